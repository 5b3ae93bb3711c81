#pragma once
// Browser calls through the browser-automation MCP server "playwright", and
// the one reader of its run-code answers.
//
// The job forms run one call_mcp_tool on the blocking pool and hand back a
// future, so a caller that must not hold its thread (a runtime task, a loop
// that does other work meanwhile) waits only where it wants to. A job
// answers call_mcp_tool's text or error text unchanged; join() turns a job
// that itself failed (it threw, or its future was already taken) into the
// outer error. Callers that are already on the blocking pool may call
// call_mcp_tool(kPlaywrightServer, ...) directly.
//
// Thread rules: any thread may start a job; join() blocks the calling thread
// (at most the call limit of call_mcp_tool), so call it from the blocking pool.
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace mcp::browser {

inline constexpr const char* kPlaywrightServer = "playwright";

using Job = std::future<Result<std::string>>;

Job navigate(std::string url);
Job run_code(std::string code);
// Sends exactly {} as its arguments.
Job snapshot();
Job call(std::string tool, core::Json arguments);

// The job's answer, or as the outer error why the job gave none.
Result<Result<std::string>> join(Job& job);

// The server answers a page it could not open, or a script that threw, as an
// ordinary text beginning with a "### Error" heading. For such an answer
// (white space before the heading allowed) the text after the heading,
// trimmed of white space; nothing for any other answer.
std::optional<std::string> error_answer(std::string_view answer);
// join(), with an answer that error_answer reads turned into that error.
Result<Result<std::string>> join_checked(Job& job);

// The script's return value written after the last "### Result" heading of a
// browser_run_code answer, decoded from its JSON string literal: from the
// first double quote after the heading to the quote followed by a line break
// and "###", else by two line breaks and "###", else to the end. Nothing when
// the answer has no "### Result"; an error when the piece holds no string
// literal or it does not decode.
std::optional<Result<std::string>> run_code_result(std::string_view answer);

// Where that literal lies, its quotes included: nothing without the heading,
// empty without a quote after it. `to_last_quote` adds a rung before the
// end: the last double quote after the heading, when it is not the opening
// one.
std::optional<std::string_view> result_literal(std::string_view answer, bool to_last_quote);

// The return value of a browser_run_code reply as the setups and the brain
// read it: the literal of result_literal(reply, true) decoded, where only
// white space may follow the closing quote. The whole reply, unchanged,
// when it has no "### Result", no quote after it, or a literal that does
// not decode to a string.
std::string extract_mcp_run_code_result(std::string_view reply);

}  // namespace mcp::browser
