/*
 * Talks to the DingTalk open platform over HTTP: it fetches and caches an access token, sends
 * robot messages, answers session webhooks and downloads pictures. Sending and downloading start
 * with get_access_token, which goes to the network when its two cells hold no token still in its
 * time; a webhook reply skips that step. The body builders make the JSON that goes out,
 * transport_error sorts out requests that brought no whole answer, and the read_ functions judge
 * the answer text. Failures come back as a Result with a text for the user.
 */
#include "dingtalk/dingtalk_client.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/channel_limits.h"
#include "core/debug_log.h"
#include "core/endpoints.h"
#include "core/text.h"
#include "media/image.h"
#include "media/media.h"

namespace dingtalk {

// The header only declares this type. That is enough for shared_ptr members, because make_shared
// in the constructor below sees the full type and keeps the way to destroy it.
template <class T>
struct DingTalkClient::Cell {
  mutable std::shared_mutex mutex;
  T value{};
};

namespace {

using core::Json;

// A constructor has no way to report a refused limit, so one is replaced by the platform limit of
// a default ChannelLimits, even when the caller asked for the download limit.
core::http::Client client_with_limit(std::chrono::milliseconds limit) {
  auto client = core::http::Client::build(core::http::ClientOptions(limit));
  if (client) return std::move(*client);
  // Only a limit that is not positive fails; the program's own holds.
  return *core::http::Client::build(core::http::ClientOptions(core::ChannelLimits{}.platform_request));
}

// Nothing is put between the two parts, so the path must bring its own leading slash.
std::string api_url(std::string_view path) { return core::endpoint_url(core::kDingtalkApi) + std::string(path); }

// Adds no token: callers that need one set the header themselves, and the webhook reply sends the
// request as it is.
core::http::Request json_post(std::string url, std::string body) {
  core::http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.header("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

// The transport failure of a request, also when the body broke off.
std::optional<std::string> transport_error(const std::expected<core::http::Response, core::http::Error>& response) {
  // The body check keeps a cut-off answer from reaching the JSON readers. An HTTP error status is
  // no transport failure here; such an answer is returned as usual and judged by its body.
  if (!response) return response.error().text;
  if (response->body_error) return *response->body_error;
  return std::nullopt;
}

void both(const core::Clock& clock, std::string_view line) {
  core::debug_log_both(kDebugLog, line, clock);
}

}  // namespace

// The secret is written out in clear, so the result is for storage or settings, not for a log
// line.
void to_json(core::OrderedJson& j, const DingTalkConfig& config) {
  j = core::OrderedJson::object();
  j["client_id"] = config.client_id;
  j["client_secret"] = config.client_secret;
}

// The clock is kept by address and must outlive the client and its copies. The platform limit is
// read once, here; a later change of the channel limits does not reach http_.
DingTalkClient::DingTalkClient(DingTalkConfig config, const core::Clock& clock)
    : config_(std::move(config)),
      access_token_(std::make_shared<Cell<std::optional<std::string>>>()),
      token_expires_at_(std::make_shared<Cell<std::optional<core::Clock::SteadyTime>>>()),
      http_(client_with_limit(core::channel_limits().platform_request)),
      clock_(&clock) {}

Result<std::string> DingTalkClient::get_access_token() const {
  {
    std::shared_lock token_lock(access_token_->mutex);
    std::shared_lock expiry_lock(token_expires_at_->mutex);
    // The comparison is strict: a token whose expiry equals the present moment is fetched anew.
    // token_expiry relies on this when it returns now for a lifetime too short to keep.
    if (access_token_->value && token_expires_at_->value && clock_->steady_now() < *token_expires_at_->value) {
      return *access_token_->value;
    }
  }
  Json body = Json::object();
  body["appKey"] = config_.client_id;
  body["appSecret"] = config_.client_secret;
  auto request = json_post(api_url(kTokenPath), core::dump_compact(body));
  request.max_body = core::http::kSmallAnswerLimit;
  request.max_error_body = core::http::kSmallAnswerLimit;
  const auto response = http_.send(request);
  if (auto error = transport_error(response)) return fail("请求 access_token 失败: " + *error);
  // The HTTP status is not looked at. A refusal shows itself by having no accessToken text, and
  // read_token_answer then puts the whole answer into the error.
  auto answer = read_token_answer(response->body);
  if (!answer) return fail(answer.error());
  // The lifetime is counted from the arrival of the answer, not from the sending of the request.
  const auto expiry = token_expiry(clock_->steady_now(), answer->expire_in);
  {
    // A reader that comes between the two writes pairs the new token with the previous expiry; if
    // that is empty or past, it requests a token itself.
    std::unique_lock lock(access_token_->mutex);
    access_token_->value = answer->access_token;
  }
  {
    std::unique_lock lock(token_expires_at_->mutex);
    token_expires_at_->value = expiry;
  }
  // The cell got its own copy above, so the local text can be moved out.
  return std::move(answer->access_token);
}

// The clock is not asked: a token past its expiry is returned too, and the caller has to compare.
DingTalkClient::CachedToken DingTalkClient::cached_token() const {
  std::shared_lock token_lock(access_token_->mutex);
  std::shared_lock expiry_lock(token_expires_at_->mutex);
  return {access_token_->value, token_expires_at_->value};
}

// The client id doubles as the robot code. Whether the message was accepted is decided by
// read_send_answer from the body, after the transport check.
Result<std::string> DingTalkClient::send_message(std::string_view user_id, std::string_view kind,
                                                 std::string_view content) const {
  auto token = get_access_token();
  if (!token) return fail(token.error());
  auto request = json_post(api_url(kBatchSendPath), batch_send_body(config_.client_id, user_id, kind, content));
  request.header(std::string(kTokenHeader), *token);
  const auto response = http_.send(request);
  if (auto error = transport_error(response)) return fail("发送消息失败: " + *error);
  return read_send_answer(response->body);
}

Result<std::string> DingTalkClient::reply_group_message(std::string_view webhook, std::string_view content) const {
  // A bare host would be guessed as http://; the address must say itself.
  if (auto bad = core::http::absolute_url_error(webhook)) return fail("回复群消息失败: " + *bad);
  const auto response = http_.send(json_post(std::string(webhook), webhook_body(content)));
  if (auto error = transport_error(response)) return fail("回复群消息失败: " + *error);
  return read_webhook_answer(response->body);
}

// Works in two requests: the first trades the download code for a file address, the second fetches
// that address. Each failure is logged and returned, and nothing is saved until size, status and
// signature have all passed.
Result<std::string> download_dingtalk_image(const DingTalkClient& client, std::string_view download_code) {
  const core::Clock& clock = client.clock();
  both(clock, "[DingTalk] 正在获取 access_token 用于下载图片...");
  auto token = client.get_access_token();
  if (!token) {
    both(clock, "[DingTalk] 获取 access_token 失败: " + token.error());
    return fail(token.error());
  }
  both(clock, "[DingTalk] access_token 获取成功");
  both(clock, "[DingTalk] 下载图片: downloadCode=" + std::string(download_code));

  // A separate client, since http_ carries the platform limit. It is built on each call and so
  // follows the current download limit.
  const auto http = client_with_limit(core::channel_limits().file_download);
  Json body = Json::object();
  body["downloadCode"] = std::string(download_code);
  body["robotCode"] = client.config().client_id;
  auto request = json_post(api_url(kFileDownloadPath), core::dump_compact(body));
  request.header(std::string(kTokenHeader), *token);
  const auto response = http.send(request);
  if (auto error = transport_error(response)) {
    both(clock, "[DingTalk] 下载图片请求失败: " + *error);
    return fail("下载图片请求失败: " + *error);
  }
  both(clock, "[DingTalk] 下载图片响应状态: " + core::http::status_text(response->status));

  auto answer = read_download_answer(response->body);
  if (!answer) {
    both(clock, "[DingTalk] " + answer.error());
    return fail(answer.error());
  }
  both(clock, "[DingTalk] 下载图片响应: " + answer->compact);
  if (!answer->download_url) {
    const std::string error = "未获取到 downloadUrl: " + answer->compact;
    both(clock, "[DingTalk] " + error);
    return fail(error);
  }
  const std::string& url = *answer->download_url;
  both(clock, "[DingTalk] 正在下载图片: " + std::string(core::utf8_prefix(url, 80)) + "...");

  auto file_error = [&](const std::string& text) -> Result<std::string> {
    both(clock, "[DingTalk] 下载图片文件失败: " + text);
    return fail("下载图片文件失败: " + text);
  };
  if (auto bad = core::http::absolute_url_error(url)) return file_error(*bad);
  // No token header is set: the address comes out of the answer and is fetched with the request's
  // defaults.
  core::http::Request get;
  get.url = url;
  const auto file = http.send(get);
  if (auto error = transport_error(file)) return file_error(*error);

  const std::string content_type = image_content_type(file->header("content-type"));
  const std::string& bytes = file->body;
  const std::string count = std::to_string(bytes.size());
  auto refuse = [&](const std::string& error) -> Result<std::string> {
    both(clock, "[DingTalk] " + error);
    return fail(error);
  };
  // Size is tested before status, so a 404 with a 20-byte body is reported as too small, not by
  // its status. Exactly 100 bytes pass.
  if (bytes.size() < kMinImageBytes) return refuse("下载的图片数据过小 (" + count + " bytes)，可能 downloadCode 无效");
  // An error page would reach the model as a picture and fail its request.
  if (file->status < 200 || file->status > 299) {
    return refuse("下载图片文件失败: HTTP " + core::http::status_text(file->status));
  }
  // The bytes themselves must look like a picture. The content type cannot decide this, as it
  // falls back to image/jpeg when the header is missing.
  if (!media::image::has_image_signature(bytes)) return refuse("下载的数据不是图片 (" + count + " bytes)");

  const std::string extension = image_extension(content_type);
  both(clock, "[DingTalk] 下载图片成功: " + count + " bytes, type=" + core::quote_outside(content_type));
  return media::save_media_file("dingtalk", bytes, extension);
}

Result<TokenAnswer> read_token_answer(std::string_view body) {
  auto parsed = core::parse_json_value(body);
  if (!parsed) return fail("解析 access_token 响应失败: " + parsed.error());
  const Json& j = *parsed;
  // Leaving here when there is no token text also means that the lifetime is looked up in an
  // object only.
  auto token = core::text_member(j, "accessToken");
  if (!token) return fail("获取 access_token 失败: " + core::quote_outside(core::dump_compact(j)));
  TokenAnswer answer;
  answer.access_token = std::move(*token);
  const auto lifetime = j.find("expireIn");
  // The JSON library calls an unsigned number an integer too, so the unsigned case comes first and
  // is checked against the int64 range. A value of 2^63, a fraction or a text such as "7200"
  // leaves the default of 7200 s; a negative number is taken over and makes the token expire at
  // once.
  if (lifetime != j.end() && lifetime->is_number_unsigned()) {
    const auto value = lifetime->get<uint64_t>();
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) answer.expire_in = static_cast<int64_t>(value);
  } else if (lifetime != j.end() && lifetime->is_number_integer()) {
    answer.expire_in = lifetime->get<int64_t>();
  }
  return answer;
}

core::Clock::SteadyTime token_expiry(core::Clock::SteadyTime now, int64_t lifetime_seconds) {
  using std::chrono::seconds;
  // With the 300 s margin a lifetime of 7200 gives now + 6900 s, 301 gives now + 1 s, and 300 or
  // less gives now. Returning early also keeps the subtraction below from overflowing on a very
  // negative lifetime.
  if (lifetime_seconds <= kTokenMargin.count()) return now;
  const int64_t keep = lifetime_seconds - kTokenMargin.count();
  using Time = core::Clock::SteadyTime;
  // Whole seconds left on the clock, compared before the addition because now + keep could
  // overflow. Both casts drop fractions, so room can be too large by part of a second: with a
  // maximum of 9.2 s and now at 0.9 s it is 9, though only 8.3 s remain. Hence >= and not >.
  const int64_t room = std::chrono::duration_cast<seconds>(Time::max().time_since_epoch()).count() -
                       std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
  // A lifetime past what the clock can hold keeps the token for good.
  if (keep >= room) return Time::max();
  return now + seconds(keep);
}

Result<std::string> read_send_answer(std::string_view body) {
  auto parsed = core::parse_json_value(body);
  if (!parsed) return fail("解析响应失败: " + parsed.error());
  // The presence of the key is enough; its value is not examined.
  if (parsed->is_object() && parsed->contains("processQueryKey")) return std::string("消息已发送");
  return fail("发送失败: " + core::quote_outside(core::dump_compact(*parsed)));
}

Result<std::string> read_webhook_answer(std::string_view body) {
  auto parsed = core::parse_json_value(body);
  if (!parsed) return fail("解析响应失败: " + parsed.error());
  const Json& j = *parsed;
  // A value that is no object takes the same way as a missing errcode. Success needs the whole
  // number 0: the text "0" or 0.0 counts as a failure.
  const auto code = j.is_object() ? j.find("errcode") : j.end();
  if (code != j.end() && code->is_number_integer() && *code == 0) return std::string("已回复");
  return fail("回复失败: " + core::quote_outside(core::dump_compact(j)));
}

// A missing address is not an error at this point. The caller reports it, with the compact text as
// the explanation.
Result<DownloadAnswer> read_download_answer(std::string_view body) {
  auto parsed = core::parse_json_value(body);
  if (!parsed) return fail("解析下载响应失败: " + parsed.error());
  DownloadAnswer answer;
  answer.compact = core::quote_outside(core::dump_compact(*parsed));
  answer.download_url = core::text_member(*parsed, "downloadUrl");
  return answer;
}

std::string image_content_type(const std::optional<std::string_view>& header) {
  if (!header) return "image/jpeg";
  for (const unsigned char c : *header) {
    // One byte outside the range, such as a line break or a UTF-8 byte, discards the whole header.
    // An empty header passes and stays empty.
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e))) return "image/jpeg";
  }
  return std::string(*header);
}

std::string image_extension(std::string_view content_type) {
  // Looks for lower-case "png" anywhere, so "image/png; q=1" gives png; an empty type or image/gif
  // gives jpg.
  return content_type.find("png") != std::string_view::npos ? "png" : "jpg";
}

std::string batch_send_body(std::string_view robot_code, std::string_view user_id, std::string_view kind,
                            std::string_view content) {
  // The match is exact: "Markdown" with a capital is sent as plain text.
  const bool markdown = kind == "markdown";
  Json param = Json::object();
  if (markdown) {
    param["text"] = std::string(content);
    param["title"] = "回复";
  } else {
    param["content"] = std::string(content);
  }
  Json body = Json::object();
  body["msgKey"] = markdown ? "sampleMarkdown" : "sampleText";
  // msgParam is a text that itself holds JSON, so param is serialised first and then escaped as a
  // string: the content hi becomes "{\"content\":\"hi\"}". Assigning the object directly would
  // change the type of the field.
  body["msgParam"] = core::dump_compact(param);
  body["robotCode"] = std::string(robot_code);
  body["userIds"] = Json::array({std::string(user_id)});
  return core::dump_compact(body);
}

// Unlike msgParam above, the text member is a nested object and is not serialised separately.
std::string webhook_body(std::string_view content) {
  Json text = Json::object();
  text["content"] = std::string(content);
  Json body = Json::object();
  body["msgtype"] = "text";
  body["text"] = std::move(text);
  return core::dump_compact(body);
}

}  // namespace dingtalk
