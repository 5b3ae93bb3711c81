#pragma once
// One message a user sent to the DingTalk bot, answered by the agent.
//
// handle_bot_message reads the message data, drops an id it has handled
// before, turns the message (text, rich text, picture, voice) into a text
// and stored pictures, keeps the user's text under the chat session
// "dingtalk_channel", counts it, runs the agent on that one message,
// converts the answer to plain chat text and sends it through the
// conversation's session webhook or, failing that, the robot send, then
// keeps and counts the answer. Every failure is logged here: the DingTalk
// debug log, standard error and `logs` rows of source "dingtalk".
//
// The status record and the set of handled ids belong to the connection's
// manager, which calls this once per message, one message at a time.
// handle_bot_message blocks for the whole run (downloads, the agent,
// delivery): call it on the blocking pool. Each lock is held only for its
// few assignments, never across a request, a database call or another lock.
//
// read_bot_message is the pure reading of the data, for any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/seen_ids.h"
#include "database/handle.h"
#include "dingtalk/dingtalk_client.h"
#include "feishu/feishu_status.h"

namespace dingtalk {

// The source of the channel's `logs` rows.
inline constexpr std::string_view kLogSource = "dingtalk";

inline constexpr std::string_view kChatSession = "dingtalk_channel";
inline constexpr std::string_view kVoiceHint = "暂时不支持发送语音，请发送文字消息 🙏";
enum class MessageKind { text, rich_text, picture, audio, unsupported };

struct RichElement {
  std::optional<std::string> text;           // taken as it is
  std::optional<std::string> download_code;  // used even when empty
};

// Where an answer goes.
enum class ReplyRoute { session_webhook, robot_send, none };

struct BotMessage {
  // Missing members and members that are not texts read as their defaults.
  std::string msg_id;
  std::string sender_staff_id;
  std::string sender_nick;
  std::string conversation_type = "1";
  std::string msgtype;
  std::string session_webhook;

  MessageKind kind = MessageKind::unsupported;
  // text: the content trimmed; audio: the recognition trimmed (empty: none).
  std::string text;
  std::vector<RichElement> rich;             // rich_text, in order
  std::optional<std::string> picture_code;   // picture: a code that is not empty
  // picture and audio: the data pretty-printed; picture: its top-level keys.
  std::string pretty_data;
  std::vector<std::string> data_keys;

  ReplyRoute route() const;
};

// The parser's error text when data is not JSON.
Result<BotMessage> read_bot_message(std::string_view data);

// The rich text's texts joined without separator, or "[图片]" when none.
std::string rich_message_text(const std::vector<RichElement>& elements);

// Keys as a list in debug form: ["a", "b"].
std::string debug_key_list(const std::vector<std::string>& keys);

// Answers one message. `data` is the frame's data text ("{}" when it had
// none). The clock gives the local times written to the status record and
// the debug log.
void handle_bot_message(std::string_view data, const DingTalkConfig& config, const database::DbHandle& db,
                        feishu::SharedStatus& status, core::SeenIds& processed_ids,
                        const core::Clock& clock = core::real_clock());

}  // namespace dingtalk
