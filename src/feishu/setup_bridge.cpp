/*
 * Turns the browser server's replies into plain script values, JSON or Chinese error texts.
 * mcp_run_code_json passes its script to mcp_run_code, which sends it through mcp_browser_call and
 * reads the reply with read_run_code_reply; parse_run_code_text then parses that value. A failed
 * stage ends the chain, and its error reaches the caller unchanged.
 */
#include "feishu/setup_bridge.h"

#include <nlohmann/json.hpp>

#include "core/debug_log.h"
#include "core/text.h"
#include "mcp/browser.h"

namespace feishu {

Result<std::string> mcp_browser_call(const std::string& tool, const core::Json& args) {
  return mcp::browser::setup_answer(mcp::browser::call(tool, args));
}

Result<std::string> mcp_navigate(const std::string& url) {
  return mcp::browser::setup_answer(mcp::browser::navigate(url), true);
}

Result<std::string> mcp_run_code(const core::Json& args) {
  auto reply = mcp_browser_call("browser_run_code", mcp::browser::with_setup_pauses(args));
  if (!reply) return reply;
  return read_run_code_reply(*reply);
}

Result<std::string> read_run_code_reply(std::string_view reply) {
  // The error check comes before the extraction, so a reply with an error tail is not taken for a
  // script's value.
  if (auto message = mcp::browser::error_tail(reply)) {
    return fail("浏览器操作失败: " + std::string(core::utf8_prefix(*message, 200)));
  }
  return mcp::browser::extract_mcp_run_code_result(reply);
}

Result<core::Json> parse_run_code_text(std::string_view text) {
  if (auto whole = core::parse_json_value(text)) return whole;
  // Text around the JSON is tolerated: done {"ok":true} fails as a whole, then parses from its
  // braces. For "} {" the test close > open fails, which keeps the unsigned length from wrapping.
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    if (auto slice = core::parse_json_value(text.substr(open, close - open + 1))) return slice;
  }
  return fail("无法解析浏览器返回结果: " + std::string(core::utf8_prefix(text, 200)));
}

Result<core::Json> mcp_run_code_json(const core::Json& args) {
  auto text = mcp_run_code(args);
  if (!text) return fail(text.error());
  return parse_run_code_text(*text);
}

void log_to_file(std::string_view message) { core::debug_log_line(kSetupLog, message); }

mcp::browser::SetupLog setup_log(database::DbHandle db) {
  return {std::move(db), "feishu", kSetupLog, "[Feishu Setup] "};
}

}  // namespace feishu
