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
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/json.h"
#include "core/redact.h"
#include "core/result.h"
#include "core/services.h"
#include "database/handle.h"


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

// ---- What the two one-click setups (DingTalk, Feishu) share.

// The job's answer as a setup takes it: a job that gave none is
// "任务派发失败: " + why; `checked` makes an answer that error_answer reads
// the error, as join_checked does.
Result<std::string> setup_answer(Job job, bool checked = false);

// The text after the last "### Error" heading of a reply, trimmed of white
// space; nothing when the reply has none.
std::optional<std::string_view> error_tail(std::string_view reply);

// How long the setups' pauses last, as a share of the figures their steps
// and page scripts name: 1 in the program. Tests shorten it in their
// services set; a whole process takes it from SORVANEBOT_SETUP_PAUSE_SCALE
// when the program starts (read_pause_scale_variable).
double setup_pause_scale(const core::Services& in = core::Services::current());
void set_setup_pause_scale(core::Services& in, double scale);
// Sets the scale of `in` from that variable when it holds a number above 0
// and at most 1; anything else leaves the figures as they are.
void read_pause_scale_variable(core::Services& in);
inline constexpr const char* kPauseScaleVariable = "SORVANEBOT_SETUP_PAUSE_SCALE";

// One fixed pause of a setup: `figure` times the scale, on the clock.
void setup_pause(core::Clock& clock, std::chrono::milliseconds figure);
// The arguments of a setup's browser_run_code with the waits of its "code"
// scaled (core::scale_waits); unchanged at the program's scale.
core::Json with_setup_pauses(core::Json args);

// One setup run's progress: rows of the logs table under `source`, lines of
// the run's setup file, and standard-error lines after `prefix`, each with
// every value hidden so far masked once (core::SecretMask).
class SetupLog {
 public:
  SetupLog(database::DbHandle db, std::string source, core::DebugLog file, std::string prefix);
  // Masks the value, and its JSON-escaped form, in every later line.
  void hide(std::string value) { mask_.hide(std::move(value)); }

  void row(const database::LogLevel& level, std::string_view message) const;
  void info(std::string_view message) const { row(database::LogLevel::info, message); }
  void warn(std::string_view message) const { row(database::LogLevel::warn, message); }
  void error(std::string_view message) const { row(database::LogLevel::error, message); }
  void file(std::string_view message) const;
  void err(std::string_view message) const;
  // The same text to the setup file and, with the prefix, standard error.
  void both(std::string_view message) const {
    file(message);
    err(message);
  }

 private:
  database::DbHandle db_;
  std::string source_;
  core::DebugLog file_;
  std::string prefix_;
  core::SecretMask mask_;
};

}  // namespace mcp::browser
