#pragma once
// The one-click setup's way to the browser: calls of the "playwright" MCP
// server and the setup's own log file.
//
// Every call blocks until the server answers or call_mcp_tool's limit
// passes (120 s): call them from the blocking pool, where the setup
// commands run. log_to_file may be called from any thread.
#include <string>
#include <string_view>

#include "core/debug_log.h"
#include "core/json.h"
#include "core/result.h"
#include "mcp/browser.h"

namespace dingtalk {

// One tool call: the server's text, or call_mcp_tool's error unchanged.
Result<std::string> mcp_browser_call(const std::string& tool, const core::Json& args);
// browser_run_code with args {"code"}: the reply unchanged, or the trimmed
// text after its last "### Error" as the error.
Result<std::string> mcp_run_code(const core::Json& args);
// mcp_run_code, then the script's value extracted and parsed as JSON;
// "JSON 解析失败: " when it is not one JSON document.
Result<core::Json> mcp_run_code_json(const core::Json& args);
// A built page script through mcp_run_code_json; a script that could not be
// built is the error.
Result<core::Json> run_script(const Result<std::string>& script);
// Opens the page at url. A page the server could not open comes back as an
// ordinary text under "### Error"; that is this call's error.
Result<std::string> mcp_navigate(const std::string& url);

// The setup run's log.
inline constexpr core::DebugLog kSetupLog{"dingtalk_setup.log", core::DebugLog::Kind::run};

// Appends "[HH:MM:SS] message" to the setup log (0600, never through a link);
// a failure loses the line. Callers mask secrets first.
void log_to_file(std::string_view message);

// A setup run's progress log: rows with the source "dingtalk", lines of
// that file, and standard-error lines after "[DingTalk Setup] ".
mcp::browser::SetupLog setup_log(database::DbHandle db);

// The parse behind mcp_run_code_json, for a reply already checked for errors.
Result<core::Json> parse_run_code_reply(std::string_view reply);

}  // namespace dingtalk
