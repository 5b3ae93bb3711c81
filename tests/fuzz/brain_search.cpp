// Browser replies read by the brain's web search: the run-code unwrapping,
// the snapshot cleaning and the link-list reading take any text. The cleaned
// text stays within its 6000 bytes and marker, and every link has a URL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brain_thinking/brain_thinking.h"
#include "mcp/browser.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string inner = mcp::browser::extract_mcp_run_code_result(text);
  check(text.find("### Result") != std::string_view::npos || inner == text);

  const std::string cleaned = brain_thinking::BrainThinker::clean_search_snapshot(text);
  const std::string_view marker = "\n...(截断)";
  check(cleaned.size() <= 6000 || (cleaned.ends_with(marker) && cleaned.size() <= 6000 + marker.size()));

  for (const std::string_view input : {text, std::string_view(inner)}) {
    const auto list = brain_thinking::detail::read_link_list(input);
    if (!list || !*list) continue;
    check((*list)->links.size() <= (*list)->elements);
    for (const auto& link : (*list)->links) check(!link.url.empty());
  }
  return 0;
}
