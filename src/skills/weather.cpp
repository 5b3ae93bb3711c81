/*
 * Fetches a city's weather with one blocking GET and returns the trimmed body behind the city's
 * name. create() settles the HTTP client once; a client that cannot be built is remembered as an
 * error text, which each later execute() with valid arguments reports. execute() then checks in
 * order: arguments, client, transport, status and body, each with its own error code.
 */
#include "skills/weather.h"

#include <nlohmann/json.hpp>

#include "core/charset.h"
#include "core/endpoints.h"
#include "core/text.h"

namespace skills {

std::shared_ptr<WeatherSkill> WeatherSkill::create() { return create(core::http::ClientOptions(kTimeout)); }

std::shared_ptr<WeatherSkill> WeatherSkill::create(const core::http::ClientOptions& options) {
  auto client = core::http::Client::build(options);
  // A failed build must not keep the registry from being made.
  if (!client) client = core::http::Client::build(core::http::ClientOptions(kTimeout));
  // The constructor is private, so make_shared cannot reach it. Moving out of *client leaves
  // client still holding a value, so the two arguments may be evaluated in either order.
  return std::shared_ptr<WeatherSkill>(new WeatherSkill(client ? std::optional(std::move(*client)) : std::nullopt,
                                                        client ? std::string() : client.error()));
}

std::string WeatherSkill::description() const { return "查询指定城市的天气信息，包括温度、天气状况等"; }

nlohmann::json WeatherSkill::input_schema() const {
  return string_schema({{"city", "城市名称，如 '北京'、'Shanghai'、'Tokyo'"}});
}

SkillResult WeatherSkill::execute(nlohmann::json args) const {
  auto fields = read_string_args(args, "WeatherArgs", {"city"});
  if (!fields) return std::unexpected(fields.error());
  const std::string& city = (*fields)[0];
  if (!client_) return skill_error("NETWORK_ERROR", "网络请求失败: " + build_error_);

  core::http::Request request;
  request.url = core::endpoint_url(core::kWeather) + "/" + core::percent_encode(city) + "?format=%l:+%c+%t+%h+%w";
  request.header("User-Agent", "curl/7.64.1");
  auto response = client_->send(request);
  if (!response) return skill_error("NETWORK_ERROR", "网络请求失败: " + response.error().text);
  if (response->status < 200 || response->status > 299) {
    return skill_error("API_ERROR", "天气API返回错误: " + core::http::status_text(response->status));
  }
  // A 2xx status can still come with a body that failed to be read, so this is checked before the
  // body is used.
  if (response->body_error) return skill_error("PARSE_ERROR", "解析响应失败: " + *response->body_error);
  auto content_type = response->header("Content-Type");
  std::string body = core::decode_charset(
      response->body, core::charset_of_content_type(content_type ? *content_type : std::string_view()));
  return city + "的天气: " + std::string(core::trim_white_space(body));
}

}  // namespace skills
