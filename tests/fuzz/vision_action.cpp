// Model answers read as a decision: the fences taken off, the text read as
// an AiAction, and what was read written and read back to the same action.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/json.h"
#include "vision_automation/vision_automation.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace va = vision_automation;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string stripped = va::strip_fences(text);
  // Stripping only ever takes from the ends.
  check(stripped.size() <= text.size() && text.find(stripped) != std::string_view::npos);
  for (std::string_view candidate : {text, std::string_view(stripped)}) {
    auto action = core::read_json_text<va::AiAction>(candidate);
    if (!action) continue;
    auto again = core::read_json_text<va::AiAction>(core::dump_compact(core::OrderedJson(*action)));
    check(again.has_value() && *again == *action);
  }
  return 0;
}
