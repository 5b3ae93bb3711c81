#pragma once
// The texts of DingTalk's stream mode: the gateway registration and its
// answer, the WebSocket address with its ticket, the frames that arrive on
// the socket and the answers sent back for them.
//
// The ticket is a one-time credential: every text meant for a log, the
// status or an error shows it as kTicketMask. JSON built here has its keys
// in ascending byte order.
//
// Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/result.h"
#include "dingtalk/dingtalk_client.h"

namespace dingtalk {

inline constexpr std::string_view kGatewayPath = "/v1.0/gateway/connections/open";
inline constexpr std::string_view kBotMessageTopic = "/v1.0/im/bot/messages/get";
inline constexpr std::string_view kTicketMask = "******";
// The logged WebSocket address is cut to this many bytes.
inline constexpr std::size_t kLoggedUrlBytes = 100;
// A received frame is logged with at most this many bytes.
inline constexpr std::size_t kLoggedFrameBytes = 300;

// The registration body: the credentials, the local address, the two
// subscriptions (every event, the bot-message callback) and `ua`.
std::string registration_body(const DingTalkConfig& config, std::string_view local_ip, std::string_view ua);

struct RegistrationAnswer {
  std::string masked;  // the answer as compact JSON, its ticket masked, as core::quote_outside cuts it
  std::optional<std::string> endpoint;  // absent unless a text
  std::optional<std::string> ticket;    // absent unless a text
};
// Fails only with "解析注册响应失败: " + the parser's text.
Result<RegistrationAnswer> read_registration_answer(std::string_view body);

// The endpoint with the ticket percent-encoded, and the same with the
// ticket masked and cut for the log.
std::string stream_url(std::string_view endpoint, std::string_view ticket);
std::string logged_stream_url(std::string_view endpoint);

// What a frame asks of the connection.
enum class FrameAction {
  ping_reply,       // SYSTEM "ping": answer it
  ignore,           // another SYSTEM topic
  event_ack,        // EVENT: acknowledge and log
  callback_ack,     // CALLBACK on another topic: acknowledge only
  bot_message,      // CALLBACK on the bot-message topic: acknowledge, then handle
  unknown,          // any other kind, the empty one included
};

struct StreamFrame {
  // Missing members and members that are not texts read as "".
  std::string type;
  std::string topic;
  std::string message_id;
  // Copies for the ping reply; null when the frame lacks them.
  core::Json headers;
  core::Json data;
  // The bot message data: "data" when a text, else "{}".
  std::string data_text = "{}";

  FrameAction action() const;
};
// The parser's text when the frame is not JSON.
Result<StreamFrame> read_stream_frame(std::string_view text);

// The answers sent back, as compact JSON.
std::string ping_reply(const StreamFrame& frame);
std::string event_ack(std::string_view message_id);
std::string callback_ack(std::string_view message_id);

}  // namespace dingtalk
