#include "mcp/browser.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "core/runtime.h"
#include "mcp/mcp.h"

namespace mcp::browser {

namespace {

Job start(std::string tool, core::Json arguments) {
  return core::blocking([tool = std::move(tool), arguments = std::move(arguments)] {
    return call_mcp_tool(kPlaywrightServer, tool, arguments);
  });
}

}  // namespace

Job navigate(std::string url) { return start("browser_navigate", {{"url", std::move(url)}}); }

Job run_code(std::string code) { return start("browser_run_code", {{"code", std::move(code)}}); }

Job snapshot() { return start("browser_snapshot", core::Json::object()); }

Job call(std::string tool, core::Json arguments) { return start(std::move(tool), std::move(arguments)); }

Result<Result<std::string>> join(Job& job) {
  if (!job.valid()) return fail("browser job has no result to wait for");
  try {
    return job.get();
  } catch (const std::exception& e) {
    return fail(std::string("browser job failed: ") + e.what());
  } catch (...) {
    return fail("browser job failed");
  }
}

std::optional<Result<std::string>> run_code_result(std::string_view answer) {
  constexpr std::string_view kHeading = "### Result";
  auto at = answer.rfind(kHeading);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view piece = answer.substr(at + kHeading.size());
  auto open = piece.find('"');
  if (open == std::string_view::npos) return fail("no string after the result heading");
  std::size_t end = piece.size();
  // The closing quote is the one right before the next heading; the value's
  // own quotes are escaped, so they never stand before a raw line break.
  if (auto close = piece.find("\"\n###", open + 1); close != std::string_view::npos) {
    end = close + 1;
  } else if (close = piece.find("\"\n\n###", open + 1); close != std::string_view::npos) {
    end = close + 1;
  }
  auto value = core::parse_json_value(piece.substr(open, end - open));
  if (!value) return fail(value.error());
  if (!value->is_string()) return fail("the result is not a string");
  return value->get<std::string>();
}

}  // namespace mcp::browser
