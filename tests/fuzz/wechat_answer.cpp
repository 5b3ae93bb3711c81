// Model answers and window-origin outputs of the WeChat window commands:
// readable lists survive a round trip, a reader's error is valid UTF-8, and
// an origin that reads is never negative.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/wechat_native.h"
#include "core/text.h"

namespace w = commands::wechat_native;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto answer = w::read_answer(text);
  if (!answer && core::utf8_sanitize(answer.error()) != answer.error()) std::abort();
  if (answer) {
    auto contacts = w::contacts_of(*answer);
    auto messages = w::messages_of(*answer);
    for (const char* key : {"x", "y"}) (void)w::coordinate(*answer, key);
    core::OrderedJson again = core::OrderedJson::object();
    again["contacts"] = contacts;
    again["messages"] = messages;
    auto reread = w::read_answer(core::dump_compact(again));
    if (!reread || w::contacts_of(*reread) != contacts || w::messages_of(*reread) != messages) std::abort();
  }

  if (auto origin = w::parse_window_origin(text)) {
    if (origin->first < 0 || origin->second < 0) std::abort();
    auto back = w::parse_window_origin(std::to_string(origin->first) + "," + std::to_string(origin->second));
    if (back != origin) std::abort();
  }
  return 0;
}
