// Any text as outside JSON: parse_json_value's quick reader of plain
// documents reads whatever it reads to the values and types nlohmann gives
// (parse_json is nlohmann's reading), and refuses what nlohmann refuses,
// with the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "support/same_json_tree.h"

namespace {

void check(std::string_view text, std::size_t max_depth) {
  auto value = core::parse_json_value(text, max_depth);
  auto full = core::parse_json(text, max_depth);
  if (value.has_value() != full.has_value()) std::abort();
  if (value ? !test_support::same_json_tree(*value, *full->value) : value.error() != full.error()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, core::kMaxJsonDepth);
  // A low limit, met inside small inputs.
  check(text, 2);
  return 0;
}
