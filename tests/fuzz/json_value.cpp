// Any text as outside JSON: parse_json_value's quick reader of plain
// documents reads whatever it reads to the values and types nlohmann gives
// (parse_json is nlohmann's reading), and refuses what nlohmann refuses,
// with the same text. The lenient member readers find in what it read
// every member that a walk of the document finds, as that member is.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "support/same_json_tree.h"

namespace {

using core::JsonKind;

bool is(const core::Json& v, JsonKind kind) {
  switch (kind) {
    case JsonKind::any: return true;
    case JsonKind::object: return v.is_object();
    case JsonKind::array: return v.is_array();
    case JsonKind::string: return v.is_string();
    case JsonKind::boolean: return v.is_boolean();
    case JsonKind::number: return v.is_number();
  }
  return false;
}

// Every member up to three keys deep under node (at `path` in doc), by the
// dotted path that names it (none names a key with a dot in it).
void check_members(const core::Json& doc, const core::Json& node, const std::string& path, int depth) {
  if (depth == 3) return;
  if (!node.is_object()) {
    if (core::member(node, "") || core::text_member(node, "")) std::abort();
    return;
  }
  for (const auto& [key, value] : node.items()) {
    if (key.find('.') != std::string::npos) continue;
    const std::string at = depth == 0 ? key : path + "." + key;
    for (JsonKind kind : {JsonKind::any, JsonKind::object, JsonKind::array, JsonKind::string, JsonKind::boolean,
                          JsonKind::number}) {
      const core::Json* want = is(value, kind) ? &value : nullptr;
      if (core::member_at(doc, at, kind) != want || core::member(node, key, kind) != want) std::abort();
    }
    const auto text = core::text_at(doc, at);
    if (text != core::text_member(node, key)) std::abort();
    if (value.is_string() ? text != value.get<std::string>() : text.has_value()) std::abort();
    check_members(doc, value, at, depth + 1);
  }
}

void check(std::string_view text, std::size_t max_depth) {
  auto value = core::parse_json_value(text, max_depth);
  auto full = core::parse_json(text, max_depth);
  if (value.has_value() != full.has_value()) std::abort();
  if (value ? !test_support::same_json_tree(*value, *full->value) : value.error() != full.error()) std::abort();
  if (value) check_members(*value, *value, "", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, core::kMaxJsonDepth);
  // A low limit, met inside small inputs.
  check(text, 2);
  return 0;
}
