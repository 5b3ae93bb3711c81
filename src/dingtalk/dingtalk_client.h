#pragma once
// The DingTalk open-platform client of one enterprise robot app: its access
// token, robot messages to one user, replies through a conversation's
// session webhook, and the download of a picture a user sent to the bot.
//
// DingTalkClient keeps the access token until 300 s before the lifetime
// DingTalk gave it ends. Token and expiry are two cells, each behind its own
// reader-writer lock and shared by every copy of the client: a reader takes
// the token lock and then the expiry lock; a writer stores the token, lets
// go, then stores the expiry, so the two write locks are never held
// together and no lock is held while a request is in flight. Two callers on
// a stale cache both request; the later answer stays.
//
// Every operation blocks for its requests: call them on the blocking pool.
// A client may be used by several threads at once. The open-platform
// address is core::kDingtalkApi. Requests get the channels' platform limit
// (core::channel_limits), the picture download the file-download limit for
// each of its two requests. No token is ever written to a log or an error.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/http.h"
#include "core/json.h"
#include "core/result.h"

namespace dingtalk {

// The credentials of one DingTalk app; a plain value.
struct DingTalkConfig {
  std::string client_id;      // the app key
  std::string client_secret;  // the app secret
  bool operator==(const DingTalkConfig&) const = default;
};
void to_json(core::OrderedJson& j, const DingTalkConfig& config);

// The settings (app_config) the channel keeps its credentials, its bot's
// name and the setup's organisation under.
inline constexpr const char* kClientIdKey = "dingtalk_client_id";
inline constexpr const char* kClientSecretKey = "dingtalk_client_secret";
inline constexpr const char* kBotNameKey = "dingtalk_bot_name";
inline constexpr const char* kOrgNameKey = "dingtalk_org_name";

inline constexpr std::string_view kTokenPath = "/v1.0/oauth2/accessToken";
inline constexpr std::string_view kBatchSendPath = "/v1.0/robot/oToMessages/batchSend";
inline constexpr std::string_view kFileDownloadPath = "/v1.0/robot/messageFiles/download";
inline constexpr std::string_view kTokenHeader = "x-acs-dingtalk-access-token";

// A token is not served from the cache in the last part of its lifetime.
inline constexpr std::chrono::seconds kTokenMargin{300};
// The lifetime taken when "expireIn" gives no usable whole number.
inline constexpr int64_t kDefaultTokenLifetime = 7200;
// A downloaded picture shorter than this is taken for an error answer.
inline constexpr std::size_t kMinImageBytes = 100;

// The channel's debug log, shared by the client, the stream and the
// message handling.
inline constexpr core::DebugLog kDebugLog{"dingtalk_debug.log", core::DebugLog::Kind::messages};

class DingTalkClient {
 public:
  // An empty cache and an HTTP client of its own; never fails. The clock
  // gives the time the cache is checked against.
  explicit DingTalkClient(DingTalkConfig config, const core::Clock& clock = core::real_clock());

  const DingTalkConfig& config() const { return config_; }
  const core::http::Client& http_client() const { return http_; }
  const core::Clock& clock() const { return *clock_; }

  // The cached token, or a fresh one. Errors: "请求 access_token 失败: ",
  // "解析 access_token 响应失败: " or "获取 access_token 失败: " + the
  // answer as compact JSON.
  Result<std::string> get_access_token() const;

  // What the cache holds, read like get_access_token reads it, without a
  // request.
  struct CachedToken {
    std::optional<std::string> token;
    std::optional<core::Clock::SteadyTime> expires_at;
  };
  CachedToken cached_token() const;

  // A robot message to one user: "消息已发送", the token's error unchanged,
  // or "发送消息失败: ", "解析响应失败: ", "发送失败: " + the answer. Kind
  // "markdown" sends Markdown, any other plain text.
  Result<std::string> send_message(std::string_view user_id, std::string_view kind, std::string_view content) const;

  // A text to a conversation's session webhook, needing no token: "已回复",
  // or "回复群消息失败: ", "解析响应失败: ", "回复失败: " + the answer.
  Result<std::string> reply_group_message(std::string_view webhook, std::string_view content) const;

 private:
  template <class T>
  struct Cell;

  DingTalkConfig config_;
  std::shared_ptr<Cell<std::optional<std::string>>> access_token_;
  std::shared_ptr<Cell<std::optional<core::Clock::SteadyTime>>> token_expires_at_;
  core::http::Client http_;
  const core::Clock* clock_;
};

// Fetches the file of a download code and stores it in the media store
// under "dingtalk"; answers its relative path ("media/dingtalk/...") or an
// error text. Writes its progress to the DingTalk debug log and standard
// error.
Result<std::string> download_dingtalk_image(const DingTalkClient& client, std::string_view download_code);

// --- Reading the answers (pure; any thread). Each takes the body text.

struct TokenAnswer {
  std::string access_token;
  int64_t expire_in = kDefaultTokenLifetime;
};
// The token and lifetime, or the error text without the request's own
// failure prefix ("解析 access_token 响应失败: ...", "获取 access_token 失败: ...").
Result<TokenAnswer> read_token_answer(std::string_view body);
// The instant from which a token of that lifetime, got at now, is no
// longer served; now itself when the margin leaves nothing.
core::Clock::SteadyTime token_expiry(core::Clock::SteadyTime now, int64_t lifetime_seconds);
// "消息已发送", "解析响应失败: ..." or "发送失败: ...".
Result<std::string> read_send_answer(std::string_view body);
// "已回复", "解析响应失败: ..." or "回复失败: ...".
Result<std::string> read_webhook_answer(std::string_view body);
struct DownloadAnswer {
  std::string compact;                      // the answer as compact JSON
  std::optional<std::string> download_url;  // absent unless a text
};
// Fails only with "解析下载响应失败: " + the parser's text.
Result<DownloadAnswer> read_download_answer(std::string_view body);

// The content type a picture answer is stored under: the header when it is
// visible ASCII, blanks and tabs only, else "image/jpeg"; and its file
// extension.
std::string image_content_type(const std::optional<std::string_view>& header);
std::string image_extension(std::string_view content_type);

// The robot send body and the session-webhook body, keys in byte order.
std::string batch_send_body(std::string_view robot_code, std::string_view user_id, std::string_view kind,
                            std::string_view content);
std::string webhook_body(std::string_view content);

}  // namespace dingtalk
