// Expressions for the calculator skill.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "core/text.h"
#include "skills/calculator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // JSON strings are meant to hold UTF-8, so arbitrary bytes are repaired first. The result is
  // dropped: any answer or error is acceptable.
  std::string expression = core::utf8_sanitize(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)skills::CalculatorSkill().execute(nlohmann::json{{"expression", expression}});
  return 0;
}
