#pragma once
// The custom channel: one user-configured endpoint bridged to the agent.
// This header holds what its transports, the channel commands and the
// page share:
//
//   CustomChannelConfig   the settings, stored sealed under
//                         "custom_channel_config" (load_config, save_config)
//   extract_json_field    the dotted-path lookup of incoming JSON
//   STATE                 the process-wide state: the running settings, the
//                         status the page shows, the stop signal
//   process_message       one incoming message through the agent, answered
//                         with one reply text
//
// Thread rules:
// - STATE is created on first use and guarded by one lock. Every reader and
//   writer holds it only for a copy or a few assignments and calls nothing
//   else meanwhile (no wait, no row, no request). Code on a runtime thread
//   never waits on it: it hands get_status, update_status_error and
//   update() to the blocking pool.
// - load_config, save_config and process_message block on storage (and
//   process_message on model calls and tools for the whole agent run): call
//   them on the blocking pool. They take no lock of their own but STATE's.
// - The records are plain values; extract_json_field is pure. All may be
//   used from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel_options.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "core/services.h"
#include "core/watch.h"
#include "database/handle.h"

namespace custom_channel {

using database::DbHandle;

// The transports, in this order.
enum class ChannelMode { websocket, http_polling, http_webhook };

// "websocket", "http_polling", "http_webhook": the JSON form.
std::string_view to_string(ChannelMode mode);
// "WebSocket", "HTTP 轮询", "HTTP Webhook": the label the status shows.
std::string_view label(ChannelMode mode);
// Exactly one of the three JSON strings; any other value or case fails.
Status read_value(const core::JsonReader& ctx, ChannelMode& out);

// The settings as the page sends them and as they are stored. Absent
// optional fields stay absent: the transports apply their defaults where
// they use a field. An empty text is a present value.
struct CustomChannelConfig {
  std::string name;
  ChannelMode mode = ChannelMode::websocket;
  std::optional<std::string> ws_url;
  std::optional<std::string> poll_url;
  std::optional<std::string> reply_url;
  std::optional<uint64_t> poll_interval_secs;
  std::optional<uint16_t> webhook_port;
  std::optional<std::string> auth_header;  // the endpoint's credential
  std::optional<std::string> message_field;
  std::optional<std::string> user_id_field;
  std::optional<std::string> reply_field;
  bool operator==(const CustomChannelConfig&) const = default;
};
// "name" and "mode" required, the rest absent or null for none; a key twice
// fails, unknown keys are ignored.
void read_json(core::JsonReader& r, CustomChannelConfig& c);
// All eleven keys in field order, null for an absent field.
void to_json(core::OrderedJson& j, const CustomChannelConfig& c);

// The stored form: compact, all eleven keys, non-ASCII as it is; fails
// with the writer's text only for a text that is not UTF-8.
Result<std::string> write_config_text(const CustomChannelConfig& c);
// The stored form read back by the same rules as the command argument.
Result<CustomChannelConfig> read_config_text(std::string_view text);

// The source of the channel's `logs` rows.
inline constexpr std::string_view kLogSource = "custom_channel";
inline constexpr const char* kConfigKey = "custom_channel_config";

// What a field the settings leave absent stands for, in every transport.
inline constexpr std::string_view kDefaultMessageField = "message";
inline constexpr std::string_view kDefaultUserIdField = "user_id";
inline constexpr std::string_view kDefaultReplyField = "reply";
inline constexpr uint64_t kDefaultPollSecs = 5;
inline constexpr uint16_t kDefaultWebhookPort = 9800;

// The settings as the transports read them: the configuration with the
// defaults in place of absent fields. The one reading of them.
struct TransportSettings {
  std::string message_field{kDefaultMessageField};
  std::string user_id_field{kDefaultUserIdField};
  std::string reply_field{kDefaultReplyField};
  std::optional<std::string> auth;  // none: no check (absent or empty)
  uint64_t poll_interval_secs = kDefaultPollSecs;
  uint16_t webhook_port = kDefaultWebhookPort;
  // Where the webhook listens: every address when a credential guards it,
  // else only this machine.
  std::string_view webhook_host() const { return auth ? "0.0.0.0" : "127.0.0.1"; }
};
TransportSettings transport_settings(const CustomChannelConfig& c);

// The stored settings, or none: nothing stored, an empty text, a text that
// does not read, one sealed with a lost key or a failed read. Silent.
std::optional<CustomChannelConfig> load_config(const DbHandle& db);
// Stores the written form under kConfigKey, replacing the earlier value;
// fails with the writer's or the database's text unchanged.
Status save_config(const DbHandle& db, const CustomChannelConfig& c);

// The string at a dotted path of value: "." separates keys (empty segments
// kept), arrays are not indexed, and anything but a string at the end
// answers none.
std::optional<std::string> extract_json_field(const core::Json& value, std::string_view path);

// ---- State -----------------------------------------------------------------

// The live status the page and the webhook server's status request show.
struct CustomChannelStatus {
  bool connected = false;
  std::optional<std::string> mode;  // the running mode's label
  std::optional<std::string> name;
  uint64_t messages_received = 0;
  uint64_t messages_replied = 0;
  std::optional<std::string> last_message_at;  // local "HH:MM:SS"
  std::optional<std::string> error;
  std::optional<std::string> extra_info;
  // The running webhook's address as it listens ("http://" host ":" port
  // "/webhook"); none for the other transports and before it listens.
  std::optional<std::string> webhook_address;
  bool operator==(const CustomChannelStatus&) const = default;
};
// The nine keys in field order, null for an absent text. Never read back.
void to_json(core::OrderedJson& j, const CustomChannelStatus& s);

struct CustomChannelState {
  std::optional<CustomChannelConfig> config;  // of the channel last started
  CustomChannelStatus status;
  // The stop signal of the transport task last started.
  std::optional<core::WatchSender> stop_sender;
};

// CustomChannelState behind its lock.
using SharedState = core::Guarded<CustomChannelState>;

// The process-wide state; empty until state() first creates it.
extern core::ServiceSlot<SharedState> STATE;
// STATE, created with the empty status on the first call.
std::shared_ptr<SharedState> state(core::Services& services = core::Services::current());

// A copy of the status.
CustomChannelStatus get_status(core::Services& services = core::Services::current());
// Records a transport's failure: error set, connected cleared, the rest kept.
void update_status_error(const std::string& error, core::Services& services = core::Services::current());

// ---- The agent run for one message -----------------------------------------

// Answers one message from user_id through the agent ("chat" model, schedule
// tools allowed, no history): the reply unchanged, or "处理消息时出错: " +
// the error. Counts the message in STATE's status on arrival and the reply
// after a successful run, registers a "custom_channel" task and writes the
// run's log rows. Never fails; blocks for the whole run.
std::string process_message(const DbHandle& db, const std::string& message, const std::string& user_id,
                            core::Services& services = core::Services::current(),
                            const core::Clock& clock = core::real_clock());

// ---- The webhook server's requests -----------------------------------------

// How much of one request the server reads at most.
inline constexpr std::size_t kWebhookRequestLimit = 65536;

// Whether the bytes so far make a whole request: the blank line and then
// "Content-Length" bytes of body (the body that came with the headers when
// there is no usable length), or the limit reached.
bool webhook_request_complete(std::string_view bytes);

// One request as the server routes it. The text is the bytes (at most the
// limit) with each bad UTF-8 sequence replaced by U+FFFD; the method and
// path are the request line's first two words ("GET" and "/" when absent);
// the body is what follows the first blank line ("" without one).
struct WebhookRequest {
  std::string text;
  std::string method;
  std::string path;
  std::string body;
  bool has_origin = false;  // an "Origin" header: a browser page sent it
};
WebhookRequest read_webhook_request(std::string_view bytes);

// Whether a line of the request (its body lines too) begins with
// "authorization:" in any case and holds `auth` as it is.
bool webhook_authorised(const WebhookRequest& request, std::string_view auth);


// The decision before any agent run: a fixed answer, the status, or a
// message for the agent. Without an authorisation text a request that a
// browser page sent (it has an Origin) is refused like a wrong credential.
struct WebhookRoute {
  enum class Kind { answer, status, message };
  Kind kind = Kind::answer;
  std::string answer;  // kind answer: the whole response
  std::string message;
  std::string user;
};
WebhookRoute route_webhook_request(const WebhookRequest& request, const TransportSettings& settings);

// A whole response: the status line, the CORS lines, the JSON content type
// and the body's byte length, then the body. 200, 400, 401 and 405.
std::string webhook_answer(int status, std::string_view body);
// The answer to OPTIONS: 204 with the CORS lines and no body.
std::string webhook_no_content();
// {reply_field: reply, "status": "ok"} with its keys sorted.
std::string webhook_reply_body(std::string_view reply_field, const std::string& reply);

// The listener's pause after failed accepts: `first` after the first
// failure, doubling with each failure in a row up to `most`; a success
// starts over. Only the first failure of a burst is logged, so a listener
// out of descriptors neither spins nor floods standard error.
class AcceptPause {
 public:
  AcceptPause(std::chrono::milliseconds first, std::chrono::milliseconds most) : first_(first), most_(most) {}
  // After a failure: the pause before the next accept.
  std::chrono::milliseconds failed();
  // Whether the failure just counted opened a burst (the one to log).
  bool burst_began() const { return failures_ == 1; }
  void succeeded() { failures_ = 0; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds most_;
  uint64_t failures_ = 0;
};

// The items of one poll answer: an array's elements; an object holding
// the member named message_field (the whole name, not a path); else the
// elements of its "data" array or its one "data" value; else none. The
// items are moved out of `value`, so the answer is held once.
std::vector<core::Json> poll_items(core::Json value, std::string_view message_field);

// One text frame as the WebSocket transport reads it: JSON gives the
// message and the sender at their paths (none when the message is missing,
// not a string or empty; "ws_user" without a sender); any other text is the
// message itself, unchanged, from "ws_user".
struct ChannelMessage {
  std::string message;
  std::string user;
};
std::optional<ChannelMessage> read_ws_message(const std::string& text, std::string_view message_field,
                                              std::string_view user_id_field);

// ---- Running the channel ----------------------------------------------------

// Answers one message of a transport; process_message unless a test gives
// its own.
using MessageHandler = std::function<std::string(const DbHandle& db, const std::string& message,
                                                 const std::string& user_id, core::Services& services)>;
// The clock serves the transport's waits and the start's pause and must
// outlive the task; the CA file, when set, is the only one the WebSocket
// client and the polling trust.
using Options = core::ChannelOptions<MessageHandler>;

// Starts the channel for config, ending the one before: answers
// "自定义通道已启动: " + name + " (" + label + ")", or, for a mode without
// its address (absent or blank), "WebSocket URL 未配置" / "轮询 URL 未配置",
// or, for a webhook whose port cannot be listened on, "无法监听端口 " +
// port + ": " + the system's text (the earlier channel is stopped all the
// same). The webhook listens before the start answers. The transport runs
// on the runtime as a child of the services set's channel task group and
// waits on the options' clock. A running channel is signalled first and
// given 200 ms on that clock with STATE's lock released; the start row is
// written outside the lock too. Blocks: call it on the blocking pool only.
// The first start in a services set registers the stop step that quitting
// runs.
Result<std::string> start(const DbHandle& db, const CustomChannelConfig& config,
                          core::Services& services = core::Services::current(), Options options = {});
// Signals the running transport to end at its next wait, clears connected,
// error and the webhook's address, forgets the settings. The messages that
// wait for their turn are withdrawn and never reach the agent (a webhook
// request among them is closed without an answer); the turns running
// finish. Does not wait. A start does the same to the channel before it.
void stop(core::Services& services = core::Services::current());
// Waits until no task of the channel in the set runs any more (the
// transport and the webhook's connections), at most `bound` on `clock`;
// true when none runs. Tests use it; any thread but the runtime's.
bool wait_for_transports(std::chrono::milliseconds bound, core::Services& services = core::Services::current(),
                         core::Clock& clock = core::real_clock());

}  // namespace custom_channel
