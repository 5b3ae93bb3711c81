#pragma once
// One event of Feishu's long connection answered: a received message is
// de-duplicated by its event id, turned into a text and images, stored in
// the chat history under "feishu_channel", counted, run through the agent
// (model, tools, at most 100 model calls) and replied to through the open
// API. Kinds the channel cannot answer get a fixed hint.
//
// handle_event_message is blocking work (downloads, the agent run, the
// reply): the connection awaits it on the blocking pool and acknowledges the
// frame after it. It never fails: every outcome is a diagnostic line on
// standard error, `logs` rows (source "feishu") and, where a Feishu user
// should know, a reply.
//
// The reading of payloads and message contents is pure and exposed for the
// tests and the fuzz target.
//
// Thread rules: the status and the id set are shared with the connection
// task; each takes its own lock for one check or one update and none is
// held across a request, the agent run or a database call. Every reply and
// every download builds a FeishuClient of its own, so each asks for a fresh
// token.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/seen_ids.h"
#include "database/handle.h"
#include "feishu/feishu_client.h"
#include "feishu/feishu_status.h"

namespace feishu {

inline constexpr std::string_view kChatSession = "feishu_channel";
inline constexpr std::string_view kMessageEvent = "im.message.receive_v1";
// The fields of an event payload the handler reads; a field that is missing
// or not a text is empty, except content, which is then "{}".
struct EventFields {
  std::string event_type;
  std::string event_id;
  std::string message_type;
  std::string message_id;
  std::string chat_id;
  std::string sender;
  std::string content;
};
// Fails with the JSON reader's text when the payload is not JSON.
Result<EventFields> read_event(std::string_view payload);

// A rich-text message's texts and image keys, in order: the title when it
// is a non-empty text, then per paragraph (an array inside the "content"
// array) the "text" of each text element (empty ones too) and the
// "image_key" of each img element. Empty for content that is not JSON.
struct PostContent {
  std::vector<std::string> texts;
  std::vector<std::string> image_keys;
};
PostContent collect_post(std::string_view content);

// What a message asks of the handler before any download.
struct MessagePlan {
  enum class Kind {
    run,      // answer `text` (with the images of `image_keys`) by the agent
    drop,     // nothing to answer: an image without key, voice that is not JSON
    hint,     // reply `text` and stop
  };
  Kind kind = Kind::drop;
  std::string text;
  std::vector<std::string> image_keys;
  // An image message: its one download must succeed; a post's images are
  // skipped when they fail.
  bool image_required = false;
  // A voice message's recognition text, trimmed (empty without one).
  std::optional<std::string> recognition;
};
MessagePlan plan_message(std::string_view message_type, std::string_view content);

// "[图片x" + n + "] " + the first 30 characters of text with images, else the
// first 50 characters.
std::string display_text(std::string_view text, std::size_t images);
// The scenario whose model answers: "image_recognition" with images.
std::string_view scenario_for(std::size_t images);
// The content of a text reply: compact JSON {"text": text}.
std::string text_content(std::string_view text);

void handle_event_message(std::string_view payload, const FeishuConfig& config, const database::DbHandle& db,
                          SharedStatus& status, core::SeenIds& processed_ids);

}  // namespace feishu
