// Event payloads of Feishu's long connection as the handler reads them: the
// fields, the kind of the message, its text, its image keys and its
// scenario. Beyond not crashing: texts come out as valid UTF-8, only an
// image message needs its one download, and a reply's content reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "feishu/feishu_events.h"

namespace {

void check_text(std::string_view s) {
  if (core::utf8_sanitize(s) != s) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto event = feishu::read_event(input);
  if (!event) return 0;
  for (const auto* field : {&event->event_type, &event->event_id, &event->message_type, &event->message_id,
                            &event->chat_id, &event->sender, &event->content}) {
    check_text(*field);
  }
  const auto plan = feishu::plan_message(event->message_type, event->content);
  check_text(plan.text);
  if (plan.image_required && (plan.image_keys.size() != 1 || plan.image_keys[0].empty())) std::abort();
  if (plan.kind != feishu::MessagePlan::Kind::run && !plan.image_keys.empty()) std::abort();
  if (event->message_type == "post" && plan.kind != feishu::MessagePlan::Kind::run) std::abort();

  const std::size_t images = plan.image_keys.size();
  const std::string display = feishu::display_text(plan.text, images);
  check_text(display);
  const std::string_view scenario = feishu::scenario_for(images);
  if (scenario != (images ? "image_recognition" : "chat")) std::abort();
  const auto back = nlohmann::json::parse(feishu::text_content(plan.text));
  if (back.size() != 1 || back["text"] != plan.text) std::abort();
  return 0;
}
