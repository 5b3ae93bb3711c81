// The polling and WebSocket transports' reading of what a peer sends: the
// first byte picks the message path (plain or nested), the rest is the
// answer or frame. Every item of a poll answer comes from the value itself,
// and a frame read as a message names a sender and, for JSON, a non-empty
// text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/json.h"
#include "custom_channel/custom_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view path = (data[0] & 1) ? "data.text" : "message";
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto value = core::parse_json_value(text);
  if (value) {
    const auto items = custom_channel::poll_items(*value, path);
    if (!value->is_array() && !value->is_object() && !items.empty()) std::abort();
    if (value->is_array() && items.size() != value->size()) std::abort();
    for (const auto& item : items) (void)custom_channel::extract_json_field(item, path);
  }
  const auto read = custom_channel::read_ws_message(text, path, "user_id");
  if (read) {
    if (read->user.empty()) std::abort();
    if (value && read->message.empty()) std::abort();
    if (!value && read->message != text) std::abort();
  } else if (!value) {
    std::abort();
  }
  return 0;
}
