// What MCP servers send and what users type as server arguments: answer
// lines, event streams, the records in list answers and shell-word texts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "mcp/client.h"
#include "mcp/protocol.h"
#include "mcp/records.h"

namespace {

// Single-quotes a word so that the shell splitter reads it back unchanged.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto words = mcp::split_shell_words(text);
  if (words) {
    std::string joined;
    for (const auto& w : *words) joined += quoted(w) + " ";
    auto again = mcp::split_shell_words(joined);
    if (!again || *again != *words) std::abort();
  }
  for (const auto& w : mcp::split_white_space(text)) {
    if (w.empty()) std::abort();
  }

  auto outcome = mcp::read_answer_line(text, 1);
  if (auto* r = std::get_if<Result<core::Json>>(&outcome); r && !*r) {
    const std::string& e = r->error();
    if (e.starts_with("Failed to parse response: ") && !e.ends_with(" - Raw: " + core::quote_outside(core::trim_white_space(text)))) {
      std::abort();
    }
  }
  // A stream read in pieces, as it arrives, ends as the whole body does.
  auto whole = mcp::read_event_stream_answer(text, 1);
  mcp::EventStreamReader pieces(1);
  auto early = pieces.feed(text.substr(0, size / 3));
  if (!early) early = pieces.feed(text.substr(size / 3));
  auto split = early ? std::move(*early) : pieces.finish();
  if (whole.has_value() != split.has_value()) std::abort();
  if (whole ? core::dump_compact(*whole) != core::dump_compact(*split) : whole.error() != split.error()) std::abort();

  auto value = core::Json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    core::OrderedJson written = mcp::list_member<mcp::McpTool>(value, "tools");
    written = mcp::list_member<mcp::McpResourceContent>(value, "contents");
    written = mcp::list_member<mcp::McpPromptMessage>(value, "messages");
    (void)written.dump(-1, ' ', false, core::OrderedJson::error_handler_t::replace);
  }
  return 0;
}
