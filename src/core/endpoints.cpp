#include "core/endpoints.h"

#include <cstdlib>

namespace core {

const Endpoint kWeather{"WEATHER", "https://wttr.in"};
const Endpoint kBingCn{"BING_CN", "https://cn.bing.com"};
const Endpoint kSmtpQq{"SMTP_QQ", "smtps://smtp.qq.com:465"};
const Endpoint kSmtpNetease{"SMTP_NETEASE", "smtps://smtp.163.com:465"};
const Endpoint kSmtpGmail{"SMTP_GMAIL", "smtps://smtp.gmail.com:465"};
const Endpoint kSmtpMicrosoft{"SMTP_MICROSOFT", "smtp://smtp.office365.com:587"};

const std::vector<const Endpoint*>& endpoints() {
  static const std::vector<const Endpoint*> table = {&kWeather, &kBingCn, &kSmtpQq, &kSmtpNetease, &kSmtpGmail, &kSmtpMicrosoft};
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
