/*
 * Turns one incoming bot message into an agent run and a reply. The raw data is first read into a
 * plain record without side effects; the handler then decides by its kind which text and pictures
 * the agent gets. Log and chat rows gather in one batch that travels through the run and the
 * delivery, and is written again at the end. What is kept as the bot's answer depends on whether
 * the delivery succeeded.
 */
#include "dingtalk/bot_message.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <utility>

#include "ai/client.h"
#include "ai/markdown.h"
#include "core/debug_log.h"
#include "core/diag.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "custom_channel/turn.h"
#include "database/database.h"
#include "media/gallery.h"
#include "media/media.h"

namespace dingtalk {

namespace {

using core::Json;
using database::LogLevel;

// Shortens log lines and the turn's title only; the agent, the chat rows and the reply get the
// full text.
constexpr std::size_t kPreviewChars = 50;

// dump throws on strings that are not valid UTF-8. The result only serves the log, so an empty
// text is returned and the message is still handled.
std::string pretty(const Json& j) {
  try {
    return j.dump(2);
  } catch (const Json::exception&) {
    return "";
  }
}

std::string trimmed(std::string_view s) { return std::string(core::trim_white_space(s)); }

// The first of the dotted paths that holds a text.
std::optional<std::string> first_text(const Json& j, std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths) {
    // A text that is present but empty also ends the search; later paths are tried only when this
    // one holds no text at all.
    if (auto t = core::text_at(j, path)) return t;
  }
  return std::nullopt;
}

std::string local_date_time(const core::Clock& clock) {
  // The clock is read once, so date and time belong to the same instant even around midnight.
  const auto now = clock.now();
  return core::local_date(now) + " " + core::local_time_of_day(now);
}

// The two ways a line goes besides its `logs` row.
struct Logs {
  // Held by reference: the clock must outlive this object.
  const core::Clock& clock;

  void both(std::string_view line) const { core::debug_log_both(kDebugLog, line, clock); }
  void stderr_only(std::string_view line) const { core::diag(line); }
};

}  // namespace

// The session webhook wins when both are present; the staff id then still serves deliver as its
// second attempt.
ReplyRoute BotMessage::route() const {
  if (!session_webhook.empty()) return ReplyRoute::session_webhook;
  if (!sender_staff_id.empty()) return ReplyRoute::robot_send;
  return ReplyRoute::none;
}

// Only data that does not parse is an error. A missing or unknown msgtype leaves the kind at
// unsupported, which the handler skips.
Result<BotMessage> read_bot_message(std::string_view data) {
  auto parsed = core::parse_json_value(data);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  BotMessage m;
  m.msg_id = core::text_member(j, "msgId").value_or("");
  m.sender_staff_id = core::text_member(j, "senderStaffId").value_or("");
  m.sender_nick = core::text_member(j, "senderNick").value_or("");
  m.conversation_type = core::text_member(j, "conversationType").value_or("1");
  m.msgtype = core::text_member(j, "msgtype").value_or("");
  m.session_webhook = core::text_member(j, "sessionWebhook").value_or("");

  if (m.msgtype == "text") {
    m.kind = MessageKind::text;
    m.text = trimmed(core::text_at(j, "text.content").value_or(""));
  } else if (m.msgtype == "richText") {
    m.kind = MessageKind::rich_text;
    // If the member is missing or not an array, `rich` stays empty and the message later reads as
    // "[图片]".
    if (const Json* elements = core::member_at(j, "content.richText", core::JsonKind::array)) {
      m.rich.reserve(elements->size());
      for (const Json& e : *elements) {
        // Elements with neither member are kept as well, as a pair of empty optionals that the
        // later loops pass over.
        m.rich.push_back({core::text_member(e, "text"), core::text_member(e, "downloadCode")});
      }
    }
  } else if (m.msgtype == "picture") {
    m.kind = MessageKind::picture;
    m.picture_code =
        first_text(j, {"content.downloadCode", "content.pictureDownloadCode", "downloadCode", "pictureDownloadCode"});
    // An empty code is made the same as a missing one, so the handler needs a single check before
    // it downloads.
    if (m.picture_code && m.picture_code->empty()) m.picture_code.reset();
    m.pretty_data = pretty(j);
    if (j.is_object()) {
      for (const auto& item : j.items()) m.data_keys.push_back(item.key());
    }
  } else if (m.msgtype == "audio") {
    m.kind = MessageKind::audio;
    // Without a recognition, or with one of only white space, the text is empty; the handler takes
    // that as the sign to send the voice hint.
    m.text = trimmed(first_text(j, {"content.recognition", "recognition"}).value_or(""));
    m.pretty_data = pretty(j);
  }
  return m;
}

// The flag, not the length of the text, picks the placeholder: elements with pictures only give
// "[图片]", while a single element whose text is "" gives "".
std::string rich_message_text(const std::vector<RichElement>& elements) {
  std::string text;
  bool any = false;
  for (const auto& e : elements) {
    if (!e.text) continue;
    text += *e.text;
    any = true;
  }
  return any ? text : "[图片]";
}

std::string debug_key_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (std::size_t at = 0; at < keys[i].size();) {
      // Walks by whole characters: c is the code point and len its bytes. Characters that need no
      // escape are copied as their original bytes, so Chinese keys stay readable.
      const auto [c, len] = core::utf8_decode(keys[i], at);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == 0) {
        out += "\\0";
      } else if (c < 0x20 || c == 0x7f) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
        out += buf;
      } else {
        out.append(keys[i], at, len);
      }
      at += len;
    }
    out += '"';
  }
  out += "]";
  return out;
}

namespace {

// Delivery of the plain answer; true when it reached the user.
bool deliver(const BotMessage& m, const DingTalkConfig& config, const std::string& answer, const Logs& logs,
             database::RowBatch& rows) {
  const std::string preview(core::utf8_prefix(answer, kPreviewChars));
  // Each route adds its own outcome to `rows` but does not write them; the caller does that after
  // this returns.
  switch (m.route()) {
    case ReplyRoute::session_webhook: {
      auto webhook = DingTalkClient(config, logs.clock).reply_group_message(m.session_webhook, answer);
      if (webhook) {
        logs.stderr_only("[DingTalk] 已通过 sessionWebhook 回复: " + preview);
        rows.log(LogLevel::info, kLogSource, "已回复钉钉消息: " + preview);
        return true;
      }
      logs.stderr_only("[DingTalk] sessionWebhook 回复失败: " + webhook.error() + ", 尝试 API 回复");
      // A webhook that fails is not the end: the same answer goes to the sender through the robot
      // send. The error row is added only when both fail, and holds both reasons.
      auto api = DingTalkClient(config, logs.clock).send_message(m.sender_staff_id, "text", answer);
      if (api) {
        logs.stderr_only("[DingTalk] 已通过 API 回复: " + preview);
        rows.log(LogLevel::info, kLogSource, "已回复钉钉消息(API): " + preview);
        return true;
      }
      logs.stderr_only("[DingTalk] API 回复也失败: " + api.error());
      rows.log(LogLevel::error, kLogSource, "回复失败: webhook=" + webhook.error() + ", api=" + api.error());
      return false;
    }
    case ReplyRoute::robot_send: {
      auto api = DingTalkClient(config, logs.clock).send_message(m.sender_staff_id, "text", answer);
      if (api) {
        logs.stderr_only("[DingTalk] 已通过 API 回复: " + preview);
        rows.log(LogLevel::info, kLogSource, "已回复钉钉消息: " + preview);
        return true;
      }
      logs.stderr_only("[DingTalk] 回复失败: " + api.error());
      rows.log(LogLevel::error, kLogSource, "回复失败: " + api.error());
      return false;
    }
    case ReplyRoute::none:
      logs.stderr_only("[DingTalk] 无法回复：缺少 sessionWebhook 和 senderStaffId");
      return false;
  }
  return false;
}

// Tries one route and drops the result. With neither a webhook nor a staff id nothing is sent.
void send_voice_hint(const BotMessage& m, const DingTalkConfig& config, const core::Clock& clock) {
  if (!m.session_webhook.empty()) {
    (void)DingTalkClient(config, clock).reply_group_message(m.session_webhook, kVoiceHint);
  } else if (!m.sender_staff_id.empty()) {
    (void)DingTalkClient(config, clock).send_message(m.sender_staff_id, "text", kVoiceHint);
  }
}

}  // namespace

// Bad data, a repeated id and an unsupported kind all return before any row is written or the
// status is touched. From the agent run on there is no early return: a failed run or delivery
// still reaches the final write.
void handle_bot_message(std::string_view data, const DingTalkConfig& config, const database::DbHandle& db,
                        feishu::SharedStatus& status, core::SeenIds& processed_ids, const core::Clock& clock) {
  const Logs logs{clock};
  auto read = read_bot_message(data);
  if (!read) {
    logs.stderr_only("[DingTalk] 消息 data 解析失败: " + read.error());
    return;
  }
  const BotMessage& m = *read;
  logs.both("[DingTalk] 消息: msgtype=" + core::quote_outside(m.msgtype) + ", msg_id=" + core::quote_outside(m.msg_id) +
            ", sender=" + core::quote_outside(m.sender_nick) + " (" + core::quote_outside(m.sender_staff_id) +
            "), type=" + core::quote_outside(m.conversation_type));

  // An empty id is never a repeat. The id counts as handled before its kind
  // is looked at, so an unsupported message is not read again either.
  if (!m.msg_id.empty() && !processed_ids.first_time(m.msg_id)) {
    logs.stderr_only("[DingTalk] 消息已处理，跳过: " + core::quote_outside(m.msg_id));
    return;
  }

  // Collects the rows of this message. A return that should keep them has to write them itself, as
  // the voice branch does.
  database::RowBatch rows = database::RowBatch::of_message(std::string(kLogSource));
  std::string text;
  std::vector<std::string> images;
  switch (m.kind) {
    case MessageKind::text:
      text = m.text;
      break;
    case MessageKind::audio:
      logs.both("[DingTalk] 收到语音消息完整数据: " + core::quote_outside(m.pretty_data));
      if (m.text.empty()) {
        logs.both("[DingTalk] 语音消息无 recognition，提示用户发送文字");
        rows.log(LogLevel::info, kLogSource, "语音消息无 recognition，回复提示");
        // This branch returns before the common write at the end, so its rows are stored here,
        // ahead of the request that sends the hint.
        if (db) (void)db->write(rows);
        send_voice_hint(m, config, clock);
        return;
      }
      logs.both("[DingTalk] 使用钉钉内置语音识别: " + std::string(core::utf8_prefix(m.text, kPreviewChars)));
      rows.log(LogLevel::info, kLogSource, "语音识别(钉钉): " + std::string(core::utf8_prefix(m.text, kPreviewChars)));
      // The prefix tells the agent, and whoever reads the chat later, that the words come from
      // speech recognition.
      text = "[语音转文字] " + m.text;
      break;
    case MessageKind::picture:
      logs.both("[DingTalk] 图片消息完整数据: " + core::quote_outside(m.pretty_data));
      logs.both("[DingTalk] 提取到 downloadCode: " + core::quote_outside(m.picture_code.value_or("(空)")));
      if (!m.picture_code) {
        logs.both("[DingTalk] 图片消息缺少 downloadCode, 完整 data keys: " + core::quote_outside(debug_key_list(m.data_keys)));
        // A picture that cannot be fetched still gets a text, so the agent runs and the user
        // receives an answer.
        text = "[图片] (无法下载: 缺少downloadCode)";
      } else if (auto path = download_dingtalk_image(DingTalkClient(config, clock), *m.picture_code)) {
        images.push_back(std::move(*path));
        text = "[图片]";
      } else {
        // `path` is declared in the condition above and is still in scope here, where it holds the
        // download error.
        logs.both("[DingTalk] 图片下载失败: " + path.error());
        text = "[图片] (无法下载)";
      }
      break;
    case MessageKind::rich_text:
      for (const auto& e : m.rich) {
        if (!e.download_code) continue;
        if (auto path = download_dingtalk_image(DingTalkClient(config, clock), *e.download_code)) {
          images.push_back(std::move(*path));
        }
      }
      text = rich_message_text(m.rich);
      break;
    case MessageKind::unsupported:
      logs.stderr_only("[DingTalk] 跳过不支持的消息类型: " + core::quote_outside(m.msgtype));
      return;
  }
  // A text message of only white space was trimmed to nothing and ends here: no chat row, no count
  // and no agent run.
  if (text.empty()) return;

  const std::string preview(core::utf8_prefix(text, kPreviewChars));
  logs.both("[DingTalk] 收到消息: " + preview);
  rows.log(LogLevel::info, kLogSource, "收到钉钉消息 (" + core::quote_outside(m.sender_nick) + ")：" + preview);
  rows.chat(kChatSession, "user", media::with_gallery(images, text));
  // Formatted before the update, so that the callback under the lock only has to assign.
  const std::string received_at = local_date_time(clock);
  status.update([&](feishu::FeishuStatus& s) {
    ++s.messages_received;
    s.last_message_at = received_at;
  });

  std::vector<std::string> data_uris;
  for (const auto& path : images) {
    // A stored picture that cannot be read back is left out of the agent's message; its path was
    // already handed to the user's chat row.
    if (auto uri = media::read_media_as_base64(path)) data_uris.push_back(std::move(*uri));
  }
  ai::ChatMessage message{"user", text, std::nullopt};
  if (!data_uris.empty()) message.images = std::move(data_uris);

  auto run = custom_channel::run_channel_turn(
      db, rows,
      custom_channel::ChannelTurn{"dingtalk", "钉钉消息: " + preview, "chat", {std::move(message)},
                                  std::string(kLogSource), "[DingTalk]"});
  // A failed run becomes an apology with the reason and takes the same way as an answer: it is
  // stripped, sent and, once delivered, stored and counted.
  const std::string answer = run ? std::move(*run) : "抱歉，AI 处理出错：" + run.error();

  // The run's rows went in before the reply goes out; the reply's own after it.
  const std::string plain = ai::strip_markdown_for_chat(answer);
  const bool delivered = deliver(m, config, plain, logs, rows);
  // Kept only when sent, so the chat history shows no answer that the user did not receive. The
  // stored text is the stripped one that went out.
  if (delivered) rows.chat(kChatSession, "assistant", plain);
  // Also runs after a failed delivery, to store its error row.
  if (db) (void)db->write(rows);
  if (delivered) status.update([](feishu::FeishuStatus& s) { ++s.messages_replied; });
}

}  // namespace dingtalk
