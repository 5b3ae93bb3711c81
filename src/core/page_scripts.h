#pragma once
// Browser page scripts: the files under src/<module>/scripts/, compiled in at
// build time so a setup run never reads them from disk. Each is the source of
// one asynchronous arrow function taking the automation library's page object.
// Names drop the "scripts/" folder: "dingtalk/save.js". Immutable; any thread.
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace core {

struct PageScript {
  std::string_view name;
  std::string_view text;
};

// Every embedded script, in file-name order.
std::span<const PageScript> page_scripts();

// The text of one script; the error names the missing one.
Result<std::string_view> page_script(std::string_view name);

// A value of the run as a JSON string literal, which reads the same as a
// script literal: bytes that are not UTF-8 become U+FFFD, and U+2028,
// U+2029 and "<" are escaped, so no value ends a line, a literal or an
// enclosing <script> element.
std::string script_literal(std::string_view value);

// `script` with every placeholder, a whole double-quoted literal such as
// "__APP_ID__" (quotes included), replaced by script_literal of its value.
// Only the template is searched, so a value never meets another
// placeholder; the error names a placeholder the template lacks.
using ScriptValue = std::pair<std::string_view, std::string_view>;
Result<std::string> fill_script(std::string_view script, std::span<const ScriptValue> values);

// `script` with the argument of every waitForTimeout call multiplied by
// `scale`, so a test can shorten the fixed pauses inside a page; at 1 the
// text is unchanged. Only the calls are touched: a click's own limit stays.
std::string scale_waits(std::string_view script, double scale);

namespace detail {
extern const PageScript kPageScripts[];
extern const std::size_t kPageScriptCount;
}  // namespace detail

}  // namespace core
