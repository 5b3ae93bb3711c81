#pragma once
// Browser page scripts: the files under src/<module>/scripts/, compiled in at
// build time so a setup run never reads them from disk. Each is the source of
// one asynchronous arrow function taking the automation library's page object.
// Names drop the "scripts/" folder: "dingtalk/save.js". Immutable; any thread.
#include <span>
#include <string_view>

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

namespace detail {
extern const PageScript kPageScripts[];
extern const std::size_t kPageScriptCount;
}  // namespace detail

}  // namespace core
