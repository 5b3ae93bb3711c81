/*
 * Takes one raw event payload to a stored conversation and a reply. The payload is flattened into
 * fields, the message type and content become a plan, and the plan decides whether the message is
 * dropped, answered with a fixed hint or run through the agent with its images. The functions up
 * to the handler work on their arguments alone, apart from the small helpers that send, download
 * or read the clock. The handler fixes the order: de-duplicate, plan, download, count, run, reply,
 * then store how the reply went.
 */
#include "feishu/feishu_events.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/markdown.h"
#include "core/clock.h"
#include "core/diag.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "custom_channel/turn.h"
#include "database/database.h"
#include "media/gallery.h"

namespace feishu {

namespace {

using core::Json;
using database::LogLevel;

constexpr std::string_view kImagePrompt = "请描述这张图片的内容";
constexpr std::string_view kVoiceHint = "暂时不支持发送语音，请发送文字消息 🙏";

// Drops the parser's error text, for callers to whom unreadable content is just another case of
// the plan.
std::optional<Json> parse(std::string_view text) {
  auto j = core::parse_json_value(text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// A hint or error reply whose outcome nobody looks at.
void reply_text(const FeishuConfig& config, std::string_view message_id, std::string_view text) {
  (void)FeishuClient(config).reply_message(message_id, "text", text_content(text));
}

std::string local_date_time() {
  const auto now = core::real_clock().now();
  return core::local_date(now) + " " + core::local_time_of_day(now);
}

// Images of the plan as data URLs; a post drops the ones that fail, an
// image message fails with the download's error.
Result<std::vector<std::string>> download_images(const FeishuConfig& config, const EventFields& event,
                                                 const MessagePlan& plan) {
  std::vector<std::string> images;
  for (const auto& key : plan.image_keys) {
    auto image = FeishuClient(config).download_image(event.message_id, key);
    // A post's failed image leaves no gap, so the result can be shorter than image_keys.
    if (image) {
      images.push_back(std::move(*image));
    } else if (plan.image_required) {
      return fail(std::move(image.error()));
    }
  }
  return images;
}

}  // namespace

// Valid JSON of another shape still succeeds: {} gives empty fields, which the handler then treats
// as an event type it does not handle.
Result<EventFields> read_event(std::string_view payload) {
  auto parsed = core::parse_json_value(payload);
  if (!parsed) return fail(std::move(parsed.error()));
  const Json& j = *parsed;
  EventFields e;
  e.event_type = core::text_at(j, "header.event_type").value_or("");
  e.event_id = core::text_at(j, "header.event_id").value_or("");
  e.message_type = core::text_at(j, "event.message.message_type").value_or("");
  e.message_id = core::text_at(j, "event.message.message_id").value_or("");
  e.chat_id = core::text_at(j, "event.message.chat_id").value_or("");
  e.sender = core::text_at(j, "event.sender.sender_id.open_id").value_or("");
  // The default has to parse: a voice message without content then gets the hint, while content
  // that is not JSON would drop it silently.
  e.content = core::text_at(j, "event.message.content").value_or("{}");
  return e;
}

// A title "A" with the content [[{"tag":"text","text":"b"},{"tag":"img","image_key":"k"}]] gives
// the texts "A" and "b" and the image key "k".
PostContent collect_post(std::string_view content) {
  PostContent out;
  auto parsed = parse(content);
  if (!parsed || !parsed->is_object()) return out;
  if (auto title = core::text_member(*parsed, "title"); title && !title->empty()) out.texts.push_back(std::move(*title));
  const Json* paragraphs = core::member(*parsed, "content", core::JsonKind::array);
  // A title alone is still a post, so what was gathered so far is returned.
  if (!paragraphs) return out;
  for (const Json& paragraph : *paragraphs) {
    if (!paragraph.is_array()) continue;
    for (const Json& element : paragraph) {
      const auto tag = core::text_member(element, "tag");
      // An element without a tag compares unequal to both names and is passed over.
      if (tag == "text") {
        if (auto text = core::text_member(element, "text")) out.texts.push_back(std::move(*text));
      } else if (tag == "img") {
        if (auto key = core::text_member(element, "image_key")) out.image_keys.push_back(std::move(*key));
      }
    }
  }
  return out;
}

// The plan starts as Kind::drop, so a branch that finds nothing usable simply leaves it alone.
MessagePlan plan_message(std::string_view message_type, std::string_view content) {
  MessagePlan plan;
  if (message_type == "text") {
    plan.kind = MessagePlan::Kind::run;
    auto parsed = parse(content);
    // Content that is not JSON is taken as the text itself; JSON without a "text" gives an empty
    // text, which the handler stops at later.
    plan.text = parsed ? core::text_member(*parsed, "text").value_or("") : std::string(content);
  } else if (message_type == "post") {
    PostContent post = collect_post(content);
    plan.kind = MessagePlan::Kind::run;
    // Where the images stood between the texts is not kept.
    plan.text = core::join(post.texts, "\n");
    plan.image_keys = std::move(post.image_keys);
  } else if (message_type == "image") {
    auto parsed = parse(content);
    auto key = parsed ? core::text_member(*parsed, "image_key") : std::nullopt;
    // An empty key counts as missing. The handler relies on this when it takes image_keys.front()
    // of an image plan that was not dropped.
    if (key && !key->empty()) {
      plan.kind = MessagePlan::Kind::run;
      plan.text = std::string(kImagePrompt);
      plan.image_keys.push_back(std::move(*key));
      plan.image_required = true;
    }
  } else if (message_type == "audio") {
    if (auto parsed = parse(content)) {
      // Set before the kind is chosen, so both hint and run carry a value and the handler may
      // dereference it. Blanks alone trim to empty and lead to the hint.
      plan.recognition = std::string(core::trim_white_space(core::text_member(*parsed, "recognition").value_or("")));
      if (plan.recognition->empty()) {
        plan.kind = MessagePlan::Kind::hint;
        plan.text = std::string(kVoiceHint);
      } else {
        plan.kind = MessagePlan::Kind::run;
        plan.text = "[语音转文字] " + *plan.recognition;
      }
    }
  } else {
    plan.kind = MessagePlan::Kind::hint;
    plan.text = "暂不支持 " + std::string(message_type) + " 类型的消息，请发送文字或图片、语音";
  }
  return plan;
}

// Two images and a text of 40 characters give "[图片x2] " and the first 30 characters.
std::string display_text(std::string_view text, std::size_t images) {
  if (images == 0) return std::string(core::utf8_prefix(text, 50));
  return "[图片x" + std::to_string(images) + "] " + std::string(core::utf8_prefix(text, 30));
}

std::string_view scenario_for(std::size_t images) { return images > 0 ? "image_recognition" : "chat"; }

// Building it through the JSON writer escapes quotes and line breaks: a"b becomes {"text":"a\"b"}.
std::string text_content(std::string_view text) {
  core::OrderedJson j;
  j["text"] = std::string(text);
  return core::dump_compact(j);
}

// Rows gather in one batch, and each exit after planning writes it, except the two drops, where
// nothing has been added yet. A null db skips the writes, but the replies still go out.
void handle_event_message(std::string_view payload, const FeishuConfig& config, const database::DbHandle& db,
                          SharedStatus& status, core::SeenIds& processed_ids) {
  auto read = read_event(payload);
  if (!read) {
    core::diag("[Feishu] 事件 JSON 解析失败: " + read.error());
    return;
  }
  const EventFields& event = *read;
  core::diag("[Feishu] 事件类型: " + event.event_type + ", event_id: " + event.event_id);

  // Ids of events this handler ignores are recorded too.
  if (!event.event_id.empty() && !processed_ids.first_time(event.event_id)) {
    core::diag("[Feishu] 事件已处理，跳过: " + event.event_id);
    return;
  }

  if (event.event_type != kMessageEvent) {
    core::diag("[Feishu] 未处理的事件类型: " + event.event_type);
    database::log_row(db, database::LogLevel::info, kLogSource, "收到飞书事件: " + event.event_type);
    return;
  }

  core::diag("[Feishu] 消息: type=" + event.message_type + ", msg_id=" + event.message_id + ", chat=" +
             event.chat_id + ", sender=" + event.sender);

  // The branches below deal with logging and early exits. Text, posts, images with a key and
  // recognised voice all fall through to the shared path after them.
  const MessagePlan plan = plan_message(event.message_type, event.content);
  const std::string& type = event.message_type;
  database::RowBatch rows = database::RowBatch::of_message(std::string(kLogSource));
  if (type == "image") {
    if (plan.kind == MessagePlan::Kind::drop) {
      core::diag("[Feishu] 图片消息缺少 image_key");
      return;
    }
    core::diag("[Feishu] 图片消息: image_key=" + plan.image_keys.front());
  } else if (type == "audio") {
    if (plan.kind == MessagePlan::Kind::drop) {
      core::diag("[Feishu] 解析语音消息内容失败");
      return;
    }
    core::diag("[Feishu] 收到语音消息内容: " + event.content);
    // Added before the hint is told from the run, so both outcomes store the received content.
    rows.log(LogLevel::info, kLogSource, "收到语音消息: " + event.content);
    if (plan.kind == MessagePlan::Kind::hint) {
      core::diag("[Feishu] 语音消息无 recognition，提示用户发送文字");
      rows.log(LogLevel::info, kLogSource, "语音消息无 recognition，回复提示");
      if (db) (void)db->write(rows);
      reply_text(config, event.message_id, plan.text);
      return;
    }
    const std::string head(core::utf8_prefix(*plan.recognition, 50));
    core::diag("[Feishu] 使用飞书内置语音识别: " + head);
    rows.log(LogLevel::info, kLogSource, "语音识别(飞书): " + head);
  } else if (plan.kind == MessagePlan::Kind::hint) {
    core::diag("[Feishu] 暂不支持的消息类型: " + type);
    rows.log(LogLevel::info, kLogSource, "收到不支持的消息类型: " + type);
    if (db) (void)db->write(rows);
    reply_text(config, event.message_id, plan.text);
    return;
  }

  // A plan without keys makes no request and gives an empty list, so text and voice pass straight
  // through.
  auto downloaded = download_images(config, event, plan);
  // An error comes from an image message alone; a post goes on with the images that arrived.
  if (!downloaded) {
    const std::string& e = downloaded.error();
    core::diag("[Feishu] 下载图片失败: " + e);
    rows.log(LogLevel::error, kLogSource, "下载图片失败: " + e);
    if (db) (void)db->write(rows);
    reply_text(config, event.message_id, "抱歉，图片下载失败: " + e);
    return;
  }
  std::vector<std::string> images = std::move(*downloaded);
  // Reached by a blank text, or by a post with no text and no image that arrived. It returns ahead
  // of the status update, so such a message is not counted.
  if (core::trim_white_space(plan.text).empty() && images.empty()) {
    if (db) (void)db->write(rows);
    return;
  }

  // Counts the images that arrived: a post with three keys and one failed download reads "[图片x2]".
  const std::string display = display_text(plan.text, images.size());
  core::diag("[Feishu] 收到消息: " + display);
  rows.log(LogLevel::info, kLogSource, "收到飞书消息: " + display);
  // The chat row takes the whole text, unlike the shortened log row, and needs the images before
  // they are moved into the conversation.
  rows.chat(kChatSession, "user", media::with_gallery(images, plan.text));
  // Formatted ahead of the update to keep that work out of the status lock.
  const std::string at = local_date_time();
  status.update([&](FeishuStatus& s) {
    s.messages_received += 1;
    s.last_message_at = at;
  });

  // Taken before the move below, after which the vector no longer tells how many images there
  // were.
  const std::size_t image_count = images.size();
  std::vector<ai::ChatMessage> conversation{ai::ChatMessage{
      "user", plan.text, image_count ? std::optional(std::move(images)) : std::nullopt}};
  // The run's rows, the task's end among them, go in before the reply goes out.
  auto answer = custom_channel::run_channel_turn(
      db, rows,
      custom_channel::ChannelTurn{"feishu", "飞书消息: " + display, std::string(scenario_for(image_count)),
                                  std::move(conversation), std::string(kLogSource), "[Feishu]"});
  // A failed run still answers: the error text is sent like any reply and, once sent, stored as
  // the assistant's turn.
  const std::string reply = answer ? std::move(*answer) : "抱歉，AI 处理出错：" + answer.error();

  auto sent = FeishuClient(config).reply_message(event.message_id, "text",
                                                 text_content(ai::strip_markdown_for_chat(reply)));
  if (!sent) {
    core::diag("[Feishu] 回复消息失败: " + sent.error());
    rows.log(LogLevel::error, kLogSource, "回复消息失败: " + sent.error());
  } else {
    const std::string head(core::utf8_prefix(reply, 50));
    core::diag("[Feishu] 已回复: " + head);
    rows.log(LogLevel::info, kLogSource, "已回复飞书消息: " + head);
    // The history keeps the reply's markdown; the copy sent to the chat was stripped of it.
    rows.chat(kChatSession, "assistant", reply);
  }
  // How the reply went is known only now, after the turn's own rows went in, so it needs this
  // further write.
  if (db) (void)db->write(rows);
  if (sent) status.update([](FeishuStatus& s) { s.messages_replied += 1; });
}

}  // namespace feishu
