#pragma once
// The Feishu one-click setup's way to the browser: the setup kit's calls of
// the "playwright" MCP server (mcp/browser.h) with Feishu's own error texts,
// and the Feishu setup log file.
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

namespace feishu {

// One tool call: the server's text, or call_mcp_tool's error unchanged.
Result<std::string> mcp_browser_call(const std::string& tool, const core::Json& args);
// browser_run_code with args {"code"}: the script's value extracted from
// the reply, or "浏览器操作失败: " and the first 200 characters of the
// trimmed text after the last "### Error".
Result<std::string> mcp_run_code(const core::Json& args);
// mcp_run_code parsed as JSON: the whole text, else its slice from the
// first "{" to the last "}"; "无法解析浏览器返回结果: " when neither parses.
Result<core::Json> mcp_run_code_json(const core::Json& args);
// Opens the page at url; a page the server could not open (its "### Error"
// text) is this call's error.
Result<std::string> mcp_navigate(const std::string& url);

// The setup run's log.
inline constexpr core::DebugLog kSetupLog{"feishu_setup.log", core::DebugLog::Kind::run};

// Appends "[HH:MM:SS] message" to the Feishu setup log (0600, never through
// a link); a failure loses the line. Callers mask secrets first.
void log_to_file(std::string_view message);

// A setup run's progress log: rows with the source "feishu", lines of that
// file, and standard-error lines after "[Feishu Setup] ".
mcp::browser::SetupLog setup_log(database::DbHandle db);

// What mcp_run_code makes of the server's text.
Result<std::string> read_run_code_reply(std::string_view reply);
// The parse behind mcp_run_code_json, for an already extracted text.
Result<core::Json> parse_run_code_text(std::string_view text);

}  // namespace feishu
