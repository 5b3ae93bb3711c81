#include "core/endpoints.h"

#include <cstdlib>

namespace core {

const Endpoint kWeather{"WEATHER", "https://wttr.in"};
const Endpoint kBingCn{"BING_CN", "https://cn.bing.com"};

const std::vector<const Endpoint*>& endpoints() {
  static const std::vector<const Endpoint*> table = {&kWeather, &kBingCn};
  return table;
}

std::string endpoint_variable(const Endpoint& endpoint) {
  return "SORVANEBOT_ENDPOINT_" + std::string(endpoint.name);
}

std::string endpoint_url(const Endpoint& endpoint) {
  const char* value = std::getenv(endpoint_variable(endpoint).c_str());
  if (!value || !*value) return std::string(endpoint.address);
  std::string url(value);
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace core
