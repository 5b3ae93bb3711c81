/*
 * Looks up embedded page scripts by a linear search and rewrites their text before use.
 * fill_script swaps quoted placeholders for the literals that script_literal builds, and
 * scale_waits changes the fixed pauses. Both build a new string, while page_script returns a view
 * of the embedded text.
 */
#include "core/page_scripts.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"

namespace core {

std::span<const PageScript> page_scripts() {
  return {detail::kPageScripts, detail::kPageScriptCount};
}

Result<std::string_view> page_script(std::string_view name) {
  for (const auto& s : page_scripts())
    if (s.name == name) return s.text;
  return std::unexpected("no page script " + std::string(name));
}

std::string script_literal(std::string_view value) {
  const std::string json = dump_compact(Json(utf8_sanitize(value)));
  std::string out;
  out.reserve(json.size() + 8);
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // Each of these separators takes three bytes in UTF-8, so i moves on by two here and by one
      // in the loop.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> fill_script(std::string_view script, std::span<const ScriptValue> values) {
  std::vector<std::string> quoted;
  for (const auto& [name, _] : values) {
    quoted.push_back("\"" + std::string(name) + "\"");
    if (script.find(quoted.back()) == std::string_view::npos)
      return std::unexpected("page script has no placeholder " + quoted.back());
  }
  std::string out;
  out.reserve(script.size() + 64);
  std::size_t i = 0;
  while (i < script.size()) {
    bool replaced = false;
    for (std::size_t k = 0; k < values.size() && !replaced; ++k) {
      // The scan goes on behind the placeholder in the template, so an inserted literal is not
      // searched.
      if (script.substr(i).starts_with(quoted[k])) {
        out += script_literal(values[k].second);
        i += quoted[k].size();
        replaced = true;
      }
    }
    if (!replaced) out += script[i++];
  }
  return out;
}

std::string scale_waits(std::string_view script, double scale) {
  if (scale == 1.0) return std::string(script);
  char factor[32];
  std::snprintf(factor, sizeof factor, "%.6g", scale);
  constexpr std::string_view kCall = "waitForTimeout(";
  std::string out;
  out.reserve(script.size() + 64);
  std::size_t from = 0;
  for (std::size_t at; (at = script.find(kCall, from)) != std::string_view::npos;) {
    const std::size_t open = at + kCall.size();
    // The argument runs to the parenthesis that closes the call.
    std::size_t close = open;
    for (int depth = 1; close < script.size(); ++close) {
      if (script[close] == '(') ++depth;
      if (script[close] == ')' && --depth == 0) break;
    }
    // No closing parenthesis: the rest is copied unchanged below.
    if (close >= script.size()) break;
    out.append(script.substr(from, open - from));
    // At scale 0.5, waitForTimeout(a + 200) becomes waitForTimeout((a + 200) * 0.5); the added
    // parentheses make the factor apply to the whole sum.
    out.append("(").append(script.substr(open, close - open)).append(") * ").append(factor);
    from = close;
  }
  out.append(script.substr(from));
  return out;
}

}  // namespace core
