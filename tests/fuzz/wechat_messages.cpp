// The message script's answer as the page may give it: any text, as the
// page's string value, and any JSON value it parses to. It reads exactly
// when the text is a JSON object with a "messages" list, one item per entry
// whatever their shapes, and reads the same once written back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "wechat/wechat.h"

namespace {

void check(const core::Json& value) {
  auto page = wechat::read_message_answer(value);
  std::optional<core::Json> parsed;
  if (value.is_string()) {
    if (auto p = core::parse_json_value(value.get_ref<const std::string&>())) parsed = std::move(*p);
  } else {
    parsed = core::Json::object();
  }
  const bool listed = parsed && parsed->is_object() && parsed->contains("messages") && (*parsed)["messages"].is_array();
  if (page.has_value() != listed) std::abort();
  if (!page) return;
  if (page->items.size() != (*parsed)["messages"].size()) std::abort();

  core::Json again = {{"max_idx", page->max_idx}, {"selector", page->selector}, {"messages", core::Json::array()},
                      {"all_texts", core::Json::array()}};
  for (const auto& item : page->items) {
    again["messages"].push_back(
        {{"idx", item.idx}, {"content", item.content}, {"is_self", item.is_self}, {"img_srcs", item.img_srcs}});
  }
  for (std::size_t i = 0; i < page->all_texts; ++i) again["all_texts"].push_back("");
  auto reread = wechat::read_message_answer(core::Json(core::dump_compact(again)));
  if (!reread || reread->max_idx != page->max_idx || reread->selector != page->selector ||
      reread->all_texts != page->all_texts || reread->items.size() != page->items.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < page->items.size(); ++i) {
    const auto &a = page->items[i], &b = reread->items[i];
    if (a.idx != b.idx || a.content != b.content || a.is_self != b.is_self || a.img_srcs != b.img_srcs) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check(core::Json(text));
  if (auto value = core::parse_json_value(text)) check(*value);
  return 0;
}
