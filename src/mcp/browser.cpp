/*
 * Runs tools of the Playwright MCP server as background jobs and reads their text answers. The
 * starters hand a tool name and arguments to core::blocking; join collects the job and keeps two
 * failures apart, the outer Result for the job itself and the inner one for the tool call. The
 * parsing functions then find the "### Result" or "### Error" heading and take out the value or
 * message. Browser setup also gets its pauses, scaled by one setting, and a log whose messages are
 * masked before they go out.
 */
#include "mcp/browser.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <exception>

#include "core/diag.h"
#include "core/page_scripts.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/tunable.h"
#include "database/database.h"
#include "mcp/mcp.h"

namespace mcp::browser {

namespace {

const core::Tunable<double> pause_scale_setting{1.0};

Job start(std::string tool, core::Json arguments) {
  // The job owns its copies of the tool name and arguments, so it does not depend on the caller's
  // variables while it runs.
  return core::blocking([tool = std::move(tool), arguments = std::move(arguments)] {
    return call_mcp_tool(kPlaywrightServer, tool, arguments);
  });
}

}  // namespace

// The JSON library reads a braced list of key and value pairs as an object, here with the one
// member "url".
Job navigate(std::string url) { return start("browser_navigate", {{"url", std::move(url)}}); }

Job run_code(std::string code) { return start("browser_run_code", {{"code", std::move(code)}}); }

// The empty object is spelled out because a default JSON value is null.
Job snapshot() { return start("browser_snapshot", core::Json::object()); }

Job call(std::string tool, core::Json arguments) { return start(std::move(tool), std::move(arguments)); }

Result<Result<std::string>> join(Job& job) {
  // An invalid job becomes an outer failure before get() is tried, and exceptions from get() are
  // turned into outer failures below, so callers handle values only.
  if (!job.valid()) return fail("browser job has no result to wait for");
  try {
    return job.get();
  } catch (const std::exception& e) {
    return fail(std::string("browser job failed: ") + e.what());
  } catch (...) {
    return fail("browser job failed");
  }
}

std::optional<std::string> error_answer(std::string_view answer) {
  constexpr std::string_view kHeading = "### Error";
  // The heading counts only at the very start of the trimmed answer: "### Error\nTimeout\n" gives
  // "Timeout", while a heading further down gives none.
  std::string_view text = core::trim_white_space(answer);
  if (!text.starts_with(kHeading)) return std::nullopt;
  return std::string(core::trim_white_space(text.substr(kHeading.size())));
}

Result<Result<std::string>> join_checked(Job& job) {
  auto answer = join(job);
  if (answer && *answer) {
    if (auto error = error_answer(**answer)) {
      // Built in place so that the error lands in the inner Result; returning fail() directly
      // would set the outer one and read as a job that never ran properly.
      return Result<Result<std::string>>(std::in_place, fail(std::move(*error)));
    }
  }
  return answer;
}

// Gives none without a heading, an empty view when no quote follows it, else the literal with its
// quotes still on. The view points into the answer, which must outlive it.
std::optional<std::string_view> result_literal(std::string_view answer, bool to_last_quote) {
  constexpr std::string_view kHeading = "### Result";
  auto at = answer.rfind(kHeading);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view piece = answer.substr(at + kHeading.size());
  auto open = piece.find('"');
  if (open == std::string_view::npos) return std::string_view{};
  std::size_t end = piece.size();
  // The closing quote is the one right before the next heading; the value's
  // own quotes are escaped, so they never stand before a raw line break.
  if (auto close = piece.find("\"\n###", open + 1); close != std::string_view::npos) {
    end = close + 1;
  } else if (close = piece.find("\"\n\n###", open + 1); close != std::string_view::npos) {
    end = close + 1;
  } else if (close = piece.rfind('"'); to_last_quote && close != open) {
    // Used only when the caller asks for it; otherwise the piece runs to its end, and text after
    // the literal makes the JSON parse fail. The check against open keeps a lone opening quote
    // from counting as its own close.
    end = close + 1;
  }
  return piece.substr(open, end - open);
}

std::optional<Result<std::string>> run_code_result(std::string_view answer) {
  const auto literal = result_literal(answer, false);
  // None means no result heading at all; a heading without a usable string is a failure instead.
  if (!literal) return std::nullopt;
  if (literal->empty()) return fail("no string after the result heading");
  auto value = core::parse_json_value(*literal);
  if (!value) return fail(value.error());
  if (!value->is_string()) return fail("the result is not a string");
  return value->get<std::string>();
}

std::string extract_mcp_run_code_result(std::string_view reply) {
  const auto literal = result_literal(reply, true);
  // This lenient reader never fails: whatever it cannot decode to a string comes back as the whole
  // reply.
  if (!literal || literal->empty()) return std::string(reply);
  auto value = core::parse_json_value(*literal);
  if (!value || !value->is_string()) return std::string(reply);
  return std::move(value->get_ref<std::string&>());
}

Result<std::string> setup_answer(Job job, bool checked) {
  auto answer = checked ? join_checked(job) : join(job);
  // Only the outer failure gets the dispatch prefix; the tool's own error is returned as it
  // stands.
  if (!answer) return fail("任务派发失败: " + answer.error());
  return std::move(*answer);
}

std::optional<std::string_view> error_tail(std::string_view reply) {
  constexpr std::string_view kHeading = "### Error";
  // Unlike error_answer, this takes the last heading anywhere in the reply. The result is a view
  // into the reply.
  const auto at = reply.rfind(kHeading);
  if (at == std::string_view::npos) return std::nullopt;
  return core::trim_white_space(reply.substr(at + kHeading.size()));
}

double setup_pause_scale(const core::Services& in) { return pause_scale_setting.get(in); }

void set_setup_pause_scale(core::Services& in, double scale) { pause_scale_setting.set(in, scale); }

void read_pause_scale_variable(core::Services& in) {
  const char* text = std::getenv(kPauseScaleVariable);
  if (!text || !*text) return;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  // The whole text must be a number above 0 and at most 1; "0.5x", "0", "2" and "nan" leave the
  // setting as it was.
  if (*end == '\0' && scale > 0 && scale <= 1) set_setup_pause_scale(in, scale);
}

void setup_pause(core::Clock& clock, std::chrono::milliseconds figure) {
  const double scale = setup_pause_scale();
  // A scale of 1.0 passes the figure through untouched. Otherwise it is rounded to the nearest
  // millisecond: 250 at 0.5 gives 125, and 1 at 0.25 gives 0.
  clock.sleep_for(scale == 1.0 ? figure
                               : std::chrono::milliseconds(std::llround(static_cast<double>(figure.count()) * scale)));
}

core::Json with_setup_pauses(core::Json args) {
  const double scale = setup_pause_scale();
  // Only a string under "code" is rewritten; other arguments, and values that are not objects,
  // come back unchanged.
  if (scale != 1.0 && args.is_object()) {
    if (auto code = args.find("code"); code != args.end() && code->is_string()) {
      *code = core::scale_waits(code->get_ref<const std::string&>(), scale);
    }
  }
  return args;
}

SetupLog::SetupLog(database::DbHandle db, std::string source, core::DebugLog file, std::string prefix)
    : db_(std::move(db)), source_(std::move(source)), file_(file), prefix_(std::move(prefix)) {}

void SetupLog::row(const database::LogLevel& level, std::string_view message) const {
  database::log_row(db_, level, source_, mask_(message));
}

void SetupLog::file(std::string_view message) const { core::debug_log_line(file_, mask_(message)); }

// The prefix is added before masking, so the mask sees the whole line. Rows and file lines do not
// carry it.
void SetupLog::err(std::string_view message) const { core::diag(mask_(prefix_ + std::string(message))); }

}  // namespace mcp::browser
