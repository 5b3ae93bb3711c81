/*
 * Turns the settings record into JSON and back, and parses or checks the text forms of single
 * fields. Writing goes through one template for both JSON types, and the temperature takes a
 * detour through its decimal text so that it survives the widening to double. Reading accepts an
 * object or an array of nine values and reports problems through the reader. The number parsers
 * answer nothing for text they cannot use as a whole, which leaves the fallback to the caller. No
 * state is kept between calls.
 */
#include "ai/config.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "core/http.h"
#include "core/text.h"

namespace ai {

// The prefix test covers bare names such as "o1" or "O3-mini". Names with something in front, such
// as "openai/o3-mini", match only through the dashed form.
bool AiConfig::requires_fixed_temperature() const {
  std::string name = core::to_lower_ascii(model);
  if (name.size() < 2) return false;
  if (name.starts_with("o1") || name.starts_with("o3")) return true;
  return name.find("o1-") != std::string::npos || name.find("o3-") != std::string::npos;
}

std::string_view to_string(ApiFormat format) {
  return format == ApiFormat::claude ? "claude" : "openai";
}

std::string_view to_string(MemoryMode mode) {
  switch (mode) {
    case MemoryMode::none: return "none";
    case MemoryMode::persistent: return "persistent";
    // Leaves the switch for the return at the end, which also answers for a value outside the
    // enumeration.
    case MemoryMode::temporary: break;
  }
  return "temporary";
}

std::string temperature_text(float temperature) {
  // The shortest digits come in scientific form; they are written out in
  // positional form, as the settings page shows them.
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same float.
  // The scientific form puts one digit before the point, so 12.5 arrives as "1.25e+01".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, temperature, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(temperature);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  // These texts have no exponent, so the split at 'e' below must not see them.
  if (text == "inf" || text == "-inf" || text.find("nan") != std::string_view::npos) return std::string(text);
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus sign, so a '+' in the exponent is stepped over
  // first.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  // digits = d1 d2 ... dn, value = 0.d1...dn * 10^(exponent + 1)
  int point = exponent + 1;
  std::string out;
  // The three cases place the point before, after or inside the digits. 0.05 has digits "5" and
  // point -1, giving "0." + "0" + "5"; 100 has digits "1" and point 3, giving "1" + "00"; 12.5 has
  // digits "125" and point 2, giving "12.5".
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

namespace {

// The double whose shortest text is the float's shortest text.
double decimal_value(float temperature) {
  // A plain cast would carry the float's binary error into the double: 0.7f becomes about
  // 0.699999988. Reading the short text "0.7" as a double avoids that.
  const std::string text = temperature_text(temperature);
  double value = temperature;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

template <class J>
void write_config(J& j, const AiConfig& c) {
  j = J::object();
  j["enabled"] = c.enabled;
  j["api_format"] = to_string(c.api_format);
  j["api_base_url"] = c.api_base_url;
  j["api_key"] = c.api_key;
  j["model"] = c.model;
  j["temperature"] = decimal_value(c.temperature);
  j["max_tokens"] = c.max_tokens;
  j["system_prompt"] = c.system_prompt;
  j["memory_mode"] = to_string(c.memory_mode);
}

// Separates a value of the wrong JSON type from a string that names no known variant, so that the
// message tells which one happened.
Status unknown_variant(const core::JsonReader& ctx, std::string_view expected) {
  if (!ctx.node().is_string()) {
    return fail("invalid type: " + core::describe_json_value(ctx.node()) + ", expected " +
                std::string(expected));
  }
  return fail("unknown variant `" + ctx.node().get<std::string>() + "`, expected " +
              std::string(expected));
}

}  // namespace

void to_json(core::OrderedJson& j, const AiConfig& config) { write_config(j, config); }
void to_json(core::Json& j, const AiConfig& config) { write_config(j, config); }

Status read_value(const core::JsonReader& ctx, ApiFormat& out) {
  const auto& n = ctx.node();
  if (n.is_string() && n.get<std::string>() == "openai") {
    out = ApiFormat::openai;
    return {};
  }
  if (n.is_string() && n.get<std::string>() == "claude") {
    out = ApiFormat::claude;
    return {};
  }
  return unknown_variant(ctx, "`openai` or `claude`");
}

Status read_value(const core::JsonReader& ctx, MemoryMode& out) {
  const auto& n = ctx.node();
  // get_ref throws on a value of another type, so the string test has to come first.
  if (n.is_string()) {
    const auto& s = n.get_ref<const std::string&>();
    if (s == "none") out = MemoryMode::none;
    else if (s == "temporary") out = MemoryMode::temporary;
    else if (s == "persistent") out = MemoryMode::persistent;
    else return unknown_variant(ctx, "one of `none`, `temporary`, `persistent`");
    return {};
  }
  return unknown_variant(ctx, "one of `none`, `temporary`, `persistent`");
}

void read_json(core::JsonReader& r, AiConfig& c) {
  const auto& node = r.node();
  if (node.is_array()) {
    // The same record written as its values in declaration order.
    constexpr std::size_t kFields = 9;
    // The length is checked before any element is read, so a wrong length leaves the record
    // untouched and node[i] stays in range below.
    if (node.size() != kFields) {
      r.fail("invalid length " + std::to_string(node.size()) +
             ", expected struct AiConfig with 9 elements");
      return;
    }
    auto at = [&](std::size_t i, auto& out) {
      // After the first failure the remaining elements are skipped, which keeps that first error.
      // Fields read before it have already been stored.
      if (!r.ok()) return;
      core::JsonReader child(node[i], core::child_path(r.path(), i), r.doc());
      if (auto s = read_value(child, out); !s) r.fail(s.error());
    };
    // The indexes are fixed by hand. A new or moved field needs the same change here, in kFields,
    // in the length message, in the object form below and in write_config.
    at(0, c.enabled);
    at(1, c.api_format);
    at(2, c.api_base_url);
    at(3, c.api_key);
    at(4, c.model);
    at(5, c.temperature);
    at(6, c.max_tokens);
    at(7, c.system_prompt);
    at(8, c.memory_mode);
    return;
  }
  r.record("struct AiConfig")
      .no_duplicates()
      .req("enabled", c.enabled)
      .req("api_format", c.api_format)
      .req("api_base_url", c.api_base_url)
      .req("api_key", c.api_key)
      .req("model", c.model)
      .req("temperature", c.temperature)
      .req("max_tokens", c.max_tokens)
      .req("system_prompt", c.system_prompt)
      .req("memory_mode", c.memory_mode);
}

std::optional<uint32_t> parse_max_tokens(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused too. In "++5" the second sign fails
  // the digit test.
  if (text.empty()) return std::nullopt;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not ensure a fit: "4294967296" is one past the 32-bit range and gives nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Status check_base_url(std::string_view url) {
  // Trimming serves the test only; the caller's text is not changed.
  if (core::http::web_scheme_length(core::trim_white_space(url)) != 0) return {};
  return fail(std::string(kBaseUrlRefusal));
}

std::optional<float> parse_temperature(std::string_view text) {
  // sign? (digits ("." digits*)? | "." digits) (("e"|"E") sign? digits)?
  std::size_t i = 0, n = text.size();
  bool negative = false;
  // The sign is taken off here and put back at the end, because from_chars would refuse a leading
  // "+".
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::size_t start = i;
  auto digits = [&] {
    std::size_t from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  std::size_t whole = digits(), fraction = 0;
  if (i < n && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  // At least one digit is needed on either side of the point: ".5" and "5." pass, "." does not.
  if (whole == 0 && fraction == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // The scan must reach the end before any conversion. This keeps out "inf" and "nan", which
  // from_chars would accept, and trailing blanks.
  if (i != n) return std::nullopt;
  float value = 0;
  auto [end, ec] = std::from_chars(text.data() + start, text.data() + n, value);
  // A well-formed number can still lie outside the float range: "1e99" gives nothing.
  if (ec != std::errc() || end != text.data() + n) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace ai
