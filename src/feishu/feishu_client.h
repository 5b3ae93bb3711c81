#pragma once
// The client of Feishu's open platform for one app: the tenant access token
// and its cache, the reply to a received message, the bot's own information
// and the download of a message's image as a data URL.
//
// Every request goes to core::endpoint_url(core::kFeishuApi) under
// "/open-apis/" and is bounded by the connect time-out and the channels'
// platform_request limit (core/channel_limits.h), read when the client is
// built (the download reads it again for its own fresh HTTP client). Ids
// and keys that go into a path are percent-encoded as one path segment.
// Nothing is retried; the callers decide what a failure means.
//
// Token, reply and bot-information answers are judged by their JSON alone
// (the HTTP status is not looked at): "code" an integer that fits int64_t,
// else -1; "msg" a text, else "未知错误"; a code other than 0 fails. The
// read_*_answer functions below are that reading, pure, for the tests and
// the fuzz target.
//
// Thread rules: every call blocks until its requests end, so call it on the
// blocking pool. A client may be used by several threads at once: the token
// cache is two cells, each behind its own reader-writer lock; a check holds
// both read locks, a refill both write locks, the token cell first each
// time, and no lock is held during a request. Two threads that find the
// cache empty both ask for a token; the later refill wins. The token never
// reaches a log or an error text.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/http.h"
#include "core/json.h"
#include "core/result.h"

namespace feishu {

// The credentials of one Feishu app. The last two travel with the
// credentials; nothing in the channel reads them. Copied by value.
struct FeishuConfig {
  std::string app_id;
  std::string app_secret;
  std::optional<std::string> verification_token;
  std::optional<std::string> encrypt_key;
  bool operator==(const FeishuConfig&) const = default;
};
// The four keys in field order, null for an absent one.
void to_json(core::OrderedJson& j, const FeishuConfig& config);

// The settings (app_config) the channel keeps its credentials, its bot's
// name and the organisation's review page under.
inline constexpr const char* kAppIdKey = "feishu_app_id";
inline constexpr const char* kAppSecretKey = "feishu_app_secret";
inline constexpr const char* kBotNameKey = "feishu_bot_name";
inline constexpr const char* kAuditPageUrlKey = "feishu_audit_page_url";

// The answer of a reply that went through, and the msg of an answer
// without one.
inline constexpr std::string_view kReplySuccess = "回复成功";
inline constexpr std::string_view kUnknownError = "未知错误";

// How long a token without "expire" lives, and how much earlier than its
// end a cached one is given up.
inline constexpr int64_t kDefaultExpireSeconds = 7200;
inline constexpr int64_t kExpireMarginSeconds = 300;

// One open-platform answer as read from its body.
struct ApiAnswer {
  core::Json body;
  int64_t code = -1;
  std::string msg;
};

// The body read as JSON (its error: the JSON reader's text) with its code
// and msg.
Result<ApiAnswer> read_api_answer(std::string_view body);

struct TenantToken {
  std::string token;
  // Seconds: "expire" when a non-negative integer, else 7200.
  uint64_t expire = kDefaultExpireSeconds;
};
// The token answer with the client's error texts ("解析飞书响应失败: ...",
// "飞书 API 错误 (code=...): ...", "响应中缺少 tenant_access_token").
Result<TenantToken> read_token_answer(std::string_view body);
// "回复成功", or "解析响应失败: ..." / "回复消息失败 (code=...): ...".
Result<std::string> read_reply_answer(std::string_view body);
// The whole answer, or "解析机器人信息失败: ..." / "获取机器人信息失败 (code=...): ...".
Result<core::Json> read_bot_info_answer(std::string_view body);

// The data URL type a download's content type gives: the first of "jpeg"
// or "jpg", "gif", "webp" found in it (case-sensitive), else "image/png".
std::string_view image_type_for(std::string_view content_type);

class FeishuClient {
 public:
  // Cannot fail. The clock times the cache; tests pass a manual one.
  explicit FeishuClient(FeishuConfig config, core::Clock& clock = core::real_clock());

  const FeishuConfig& config() const { return config_; }

  // The cached token while it is due later than now, else a new one.
  Result<std::string> get_tenant_access_token() const;
  // content is already JSON text ({"text": ...} for a text message).
  Result<std::string> reply_message(std::string_view message_id, std::string_view msg_type,
                                    std::string_view content) const;
  // The whole answer; the bot's name sits at "/bot/app_name".
  Result<core::Json> get_bot_info() const;
  // "data:" + type + ";base64," + the image. The body may be as large as
  // the HTTP client's default cap (64 MiB); a larger one, or one that stops
  // midway, is a failed download.
  Result<std::string> download_image(std::string_view message_id, std::string_view image_key) const;

 private:
  struct Cache;

  FeishuConfig config_;
  core::Clock* clock_;
  std::shared_ptr<Cache> cache_;
  std::optional<core::http::Client> http_client_;
};

}  // namespace feishu
