/*
 * Carries the setup's page scripts to the browser and brings back their values, with a failure at
 * any stage returned as error text. A built script passes through run_script, mcp_run_code_json
 * and mcp_run_code to mcp_browser_call, and its reply comes back through parse_run_code_reply. The
 * first error ends that path, so nothing is parsed from a failed call.
 */
#include "dingtalk/setup_bridge.h"

#include <nlohmann/json.hpp>

#include "core/debug_log.h"
#include "core/text.h"
#include "mcp/browser.h"

namespace dingtalk {

Result<std::string> mcp_browser_call(const std::string& tool, const core::Json& args) {
  return mcp::browser::setup_answer(mcp::browser::call(tool, args));
}

Result<std::string> mcp_navigate(const std::string& url) {
  return mcp::browser::setup_answer(mcp::browser::navigate(url), true);
}

Result<std::string> mcp_run_code(const core::Json& args) {
  auto reply = mcp_browser_call("browser_run_code", mcp::browser::with_setup_pauses(args));
  if (!reply) return reply;
  // A call that succeeded can still carry a script failure inside its text, so this check has to
  // come before the reply is handed on for parsing.
  if (auto error = mcp::browser::error_tail(*reply)) return fail(std::string(*error));
  return reply;
}

Result<core::Json> parse_run_code_reply(std::string_view reply) {
  const std::string text = mcp::browser::extract_mcp_run_code_result(reply);
  auto value = core::parse_json_value(text);
  if (value) return value;
  return fail("JSON 解析失败: " + value.error() + " (原始: " + std::string(core::utf8_truncate_bytes(text, 200)) + ")");
}

Result<core::Json> mcp_run_code_json(const core::Json& args) {
  auto reply = mcp_run_code(args);
  if (!reply) return fail(reply.error());
  return parse_run_code_reply(*reply);
}

Result<core::Json> run_script(const Result<std::string>& script) {
  if (!script) return fail(script.error());
  return mcp_run_code_json({{"code", *script}});
}

void log_to_file(std::string_view message) { core::debug_log_line(kSetupLog, message); }

mcp::browser::SetupLog setup_log(database::DbHandle db) {
  return {std::move(db), "dingtalk", kSetupLog, "[DingTalk Setup] "};
}

}  // namespace dingtalk
