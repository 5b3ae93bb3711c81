/*
 * Talks to Feishu's open platform with blocking HTTP requests and turns each answer into a value
 * or an error text. A reply, a bot query or a download first asks get_tenant_access_token, which
 * serves the cached token or fetches and stores a new one, and then sends a request carrying it.
 * JSON answers pass through read_api_answer, on which the token, reply and bot readers build; a
 * download is judged by its status and content type instead. The token cache is shared by
 * concurrent calls and guarded by its two locks.
 */
#include "feishu/feishu_client.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/channel_limits.h"
#include "core/diag.h"
#include "core/endpoints.h"
#include "core/text.h"

namespace feishu {

namespace {

using core::Json;

// A token said to live longer than this is cached for this long: the
// monotonic clock cannot hold an end much further away.
constexpr int64_t kLongestCacheSeconds = int64_t{100} * 365 * 24 * 3600;

std::string api_url(std::string_view path) { return core::endpoint_url(core::kFeishuApi) + "/open-apis/" + std::string(path); }

// A client that cannot be built becomes nullopt, which lets the constructor succeed; send then
// reports the failure on each request.
std::optional<core::http::Client> platform_client() {
  core::http::ClientOptions options(core::channel_limits().platform_request);
  auto client = core::http::Client::build(options);
  if (!client) return std::nullopt;
  return std::move(*client);
}

// Fails when there is no client or no response came. An HTTP error status still counts as a
// response here and is left to the caller.
std::expected<core::http::Response, std::string> send(const std::optional<core::http::Client>& http,
                                                      const core::http::Request& request) {
  if (!http) return std::unexpected(std::string("the HTTP client could not be built"));
  auto response = http->send(request);
  if (!response) return std::unexpected(std::move(response.error().text));
  return std::move(*response);
}

core::http::Request authorized(std::string method, std::string url, const std::string& token) {
  core::http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.header("Authorization", "Bearer " + token);
  return request;
}

std::string api_error(std::string_view prefix, const ApiAnswer& answer) {
  return std::string(prefix) + "(code=" + std::to_string(answer.code) + "): " + core::quote_outside(answer.msg);
}

// Visible ASCII (the blank included) and tabs: what a header value may
// hold to be read as text.
bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

}  // namespace

void to_json(core::OrderedJson& j, const FeishuConfig& config) {
  j = core::OrderedJson::object();
  j["app_id"] = config.app_id;
  j["app_secret"] = config.app_secret;
  j["verification_token"] = config.verification_token;
  j["encrypt_key"] = config.encrypt_key;
}

Result<ApiAnswer> read_api_answer(std::string_view body) {
  auto parsed = core::parse_json_value(body);
  if (!parsed) return fail(std::move(parsed.error()));
  ApiAnswer answer;
  answer.body = std::move(*parsed);
  answer.msg = std::string(kUnknownError);
  if (answer.body.is_object()) {
    if (auto code = answer.body.find("code"); code != answer.body.end()) {
      // is_number_integer is also true for unsigned values, so this branch takes the negative
      // numbers and the next one the rest. 18446744073709551615 does not fit int64_t and keeps -1,
      // as do 0.0 and the text "0".
      if (code->is_number_integer() && !code->is_number_unsigned()) {
        answer.code = code->get<int64_t>();
      } else if (code->is_number_unsigned() &&
                 code->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        answer.code = static_cast<int64_t>(code->get<uint64_t>());
      }
    }
    if (auto msg = answer.body.find("msg"); msg != answer.body.end() && msg->is_string()) {
      answer.msg = msg->get<std::string>();
    }
  }
  return answer;
}

Result<TenantToken> read_token_answer(std::string_view body) {
  auto answer = read_api_answer(body);
  if (!answer) return fail("解析飞书响应失败: " + answer.error());
  // A body that is not an object keeps code -1 and ends here, so j below is an object.
  if (answer->code != 0) return fail(api_error("飞书 API 错误 ", *answer));
  const Json& j = answer->body;
  auto token = j.find("tenant_access_token");
  if (token == j.end() || !token->is_string()) return fail("响应中缺少 tenant_access_token");
  TenantToken out;
  out.token = token->get<std::string>();
  if (auto expire = j.find("expire"); expire != j.end()) {
    if (expire->is_number_unsigned()) {
      out.expire = expire->get<uint64_t>();
    } else if (expire->is_number_integer() && expire->get<int64_t>() >= 0) {
      out.expire = static_cast<uint64_t>(expire->get<int64_t>());
    }
  }
  return out;
}

Result<std::string> read_reply_answer(std::string_view body) {
  auto answer = read_api_answer(body);
  if (!answer) return fail("解析响应失败: " + answer.error());
  if (answer->code != 0) return fail(api_error("回复消息失败 ", *answer));
  return std::string(kReplySuccess);
}

Result<Json> read_bot_info_answer(std::string_view body) {
  auto answer = read_api_answer(body);
  if (!answer) return fail("解析机器人信息失败: " + answer.error());
  if (answer->code != 0) return fail(api_error("获取机器人信息失败 ", *answer));
  return std::move(answer->body);
}

// The returned view points at a string literal, so it stays valid after content_type is gone.
std::string_view image_type_for(std::string_view content_type) {
  auto has = [&](std::string_view word) { return content_type.find(word) != std::string_view::npos; };
  if (has("jpeg") || has("jpg")) return "image/jpeg";
  if (has("gif")) return "image/gif";
  if (has("webp")) return "image/webp";
  return "image/png";
}

// The token and the time it falls due, stored together by a refill. The client reaches them
// through a pointer, so its const methods can refill them.
struct FeishuClient::Cache {
  mutable std::shared_mutex token_mutex;
  std::optional<std::string> access_token;
  mutable std::shared_mutex expiry_mutex;
  std::optional<core::Clock::SteadyTime> token_expires_at;
};

FeishuClient::FeishuClient(FeishuConfig config, core::Clock& clock)
    : config_(std::move(config)), clock_(&clock), cache_(std::make_shared<Cache>()), http_client_(platform_client()) {}

Result<std::string> FeishuClient::get_tenant_access_token() const {
  {
    std::shared_lock token_lock(cache_->token_mutex);
    std::shared_lock expiry_lock(cache_->expiry_mutex);
    // A token due exactly now is no longer used. The copy is made while the read locks are held,
    // so a refill cannot change the string midway.
    if (cache_->access_token && cache_->token_expires_at && clock_->steady_now() < *cache_->token_expires_at) {
      return *cache_->access_token;
    }
  }

  core::OrderedJson body;
  body["app_id"] = config_.app_id;
  body["app_secret"] = config_.app_secret;
  core::http::Request request;
  request.method = "POST";
  request.url = api_url("auth/v3/tenant_access_token/internal");
  request.header("Content-Type", "application/json");
  request.body = core::dump_compact(body);
  request.max_body = core::http::kSmallAnswerLimit;
  request.max_error_body = core::http::kSmallAnswerLimit;

  auto response = send(http_client_, request);
  if (!response) return fail("请求飞书 token 失败: " + response.error());
  // A body that stopped midway fails like one that does not parse.
  auto text = response->text();
  if (!text) return fail("解析飞书响应失败: " + text.error());
  auto token = read_token_answer(*text);
  if (!token) return fail(std::move(token.error()));

  // The minimum is taken unsigned, before the cast, so a huge expire cannot turn negative. 7200
  // gives 6900 s; 300 or less gives 0, which makes the token due at once: this call still returns
  // it, but the next one asks for a new one.
  const auto live = std::clamp<int64_t>(
      static_cast<int64_t>(std::min<uint64_t>(token->expire, kLongestCacheSeconds)) - kExpireMarginSeconds, 0,
      kLongestCacheSeconds);
  const auto due = clock_->steady_now() + std::chrono::seconds(live);
  {
    // Same lock order as in the check above, so a check and a refill cannot deadlock. Both locks
    // are held until both cells are written; otherwise a reader could pair the old token with the
    // new expiry.
    std::unique_lock token_lock(cache_->token_mutex);
    std::unique_lock expiry_lock(cache_->expiry_mutex);
    cache_->access_token = token->token;
    cache_->token_expires_at = due;
  }
  // Moved out only now, after the cache has taken its own copy.
  return std::move(token->token);
}

Result<std::string> FeishuClient::reply_message(std::string_view message_id, std::string_view msg_type,
                                                std::string_view content) const {
  auto token = get_tenant_access_token();
  if (!token) return fail(std::move(token.error()));

  core::OrderedJson body;
  // Sent as a JSON string, not as a nested object: the content {"text":"hi"} travels as
  // "{\"text\":\"hi\"}".
  body["content"] = std::string(content);
  body["msg_type"] = std::string(msg_type);
  auto request = authorized("POST", api_url("im/v1/messages/" + core::percent_encode(message_id) + "/reply"), *token);
  request.header("Content-Type", "application/json");
  request.body = core::dump_compact(body);

  auto response = send(http_client_, request);
  if (!response) return fail("回复消息失败: " + response.error());
  // A body that stopped midway fails like one that does not parse.
  auto text = response->text();
  if (!text) return fail("解析响应失败: " + text.error());
  return read_reply_answer(*text);
}

Result<Json> FeishuClient::get_bot_info() const {
  auto token = get_tenant_access_token();
  if (!token) return fail(std::move(token.error()));

  auto response = send(http_client_, authorized("GET", api_url("bot/v3/info"), *token));
  if (!response) return fail("获取机器人信息失败: " + response.error());
  // A body that stopped midway fails like one that does not parse.
  auto text = response->text();
  if (!text) return fail("解析机器人信息失败: " + text.error());
  return read_bot_info_answer(*text);
}

Result<std::string> FeishuClient::download_image(std::string_view message_id, std::string_view image_key) const {
  auto token = get_tenant_access_token();
  if (!token) return fail(std::move(token.error()));

  // A client of its own, so a large download never shares a connection
  // with the channel's small requests.
  const auto http = platform_client();
  auto response = send(http, authorized("GET",
                                        api_url("im/v1/messages/" + core::percent_encode(message_id) + "/resources/" +
                                                core::percent_encode(image_key) + "?type=image"),
                                        *token));
  if (!response) return fail("下载图片请求失败: " + response.error());

  // A successful download has no "code" to check, so the status is judged first. If the error body
  // cannot be read, the quoted part is empty and the status is still reported.
  if (response->status < 200 || response->status > 299) {
    return fail("下载图片失败 " + core::http::status_text(response->status) + ": " +
                core::quote_outside(response->text().value_or("")));
  }
  std::string content_type = "image/png";
  if (auto header = response->header("content-type"); header && is_header_text(*header)) {
    content_type = std::string(*header);
  }
  // A 2xx answer can still declare JSON in place of an image. Stopping here keeps that text from
  // being encoded and returned as a picture.
  if (content_type.find("json") != std::string::npos) {
    return fail("下载图片返回错误: " + core::quote_outside(response->text().value_or("")));
  }
  // The headers can arrive in full while the body breaks off; without this check a cut image would
  // be returned as a complete one.
  if (response->body_error) return fail("读取图片数据失败: " + *response->body_error);

  const std::string& bytes = response->body;
  const std::string_view type = image_type_for(content_type);
  std::string url;
  // Exact length, so the string grows without reallocating: 5 for "data:", the type, 8 for
  // ";base64,", and 4 characters for each started group of 3 bytes. A 10-byte image/png gives 5 +
  // 9 + 8 + 16 = 38.
  url.reserve(5 + type.size() + 8 + (bytes.size() + 2) / 3 * 4);
  url.append("data:").append(type).append(";base64,").append(core::base64_encode(bytes));
  // The logged size is rounded down to whole KB, so an image of 1023 bytes shows as 0KB.
  core::diag("[Feishu] 图片下载成功: msg=" + core::quote_outside(message_id) + ", key=" + core::quote_outside(image_key) +
             ", size=" + std::to_string(bytes.size() / 1024) + "KB");
  return url;
}

}  // namespace feishu
