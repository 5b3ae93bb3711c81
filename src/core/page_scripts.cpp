#include "core/page_scripts.h"

#include <string>

namespace core {

std::span<const PageScript> page_scripts() {
  return {detail::kPageScripts, detail::kPageScriptCount};
}

Result<std::string_view> page_script(std::string_view name) {
  for (const auto& s : page_scripts())
    if (s.name == name) return s.text;
  return std::unexpected("no page script " + std::string(name));
}

}  // namespace core
