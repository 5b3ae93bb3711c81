// DingTalk bot message data: whatever the text, the reading never fails
// on JSON, reads only texts, trims what it trims, keeps no empty picture
// code and names a reply route that fits the fields it read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "dingtalk/bot_message.h"

using dingtalk::MessageKind;
using dingtalk::ReplyRoute;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = dingtalk::read_bot_message(text);
  if (!read) {
    if (core::parse_json_value(text)) std::abort();
    return 0;
  }
  const auto& m = *read;
  if (core::trim_white_space(m.text) != m.text) std::abort();
  if (m.picture_code && m.picture_code->empty()) std::abort();
  if (m.kind != MessageKind::picture && (m.picture_code || !m.data_keys.empty())) std::abort();
  if (m.kind != MessageKind::rich_text && !m.rich.empty()) std::abort();
  if (m.kind != MessageKind::text && m.kind != MessageKind::audio && !m.text.empty()) std::abort();
  const bool known = m.msgtype == "text" || m.msgtype == "richText" || m.msgtype == "picture" || m.msgtype == "audio";
  if (known == (m.kind == MessageKind::unsupported)) std::abort();
  const ReplyRoute want = !m.session_webhook.empty()   ? ReplyRoute::session_webhook
                          : !m.sender_staff_id.empty() ? ReplyRoute::robot_send
                                                       : ReplyRoute::none;
  if (m.route() != want) std::abort();
  if (m.kind == MessageKind::rich_text && dingtalk::rich_message_text(m.rich).empty()) {
    bool any_text = false;
    for (const auto& e : m.rich) any_text = any_text || e.text;
    if (!any_text) std::abort();
  }
  const std::string keys = dingtalk::debug_key_list(m.data_keys);
  if (!keys.starts_with("[") || !keys.ends_with("]")) std::abort();
  return 0;
}
