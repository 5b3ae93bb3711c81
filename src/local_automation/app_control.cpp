/*
 * Starts, raises and queries desktop applications by running the command-line tools "open" and
 * "osascript". The script builders return AppleScript text with the name escaped, run_tool runs a
 * command under the shared deadline and output caps, and the public functions turn its result into
 * a message, a flag or window bounds. The deadline setting is shared by every tool run through
 * run_tool, including those of the screenshot code.
 */
#include <nlohmann/json.hpp>

#include <charconv>

#include "core/diag.h"
#include "core/process.h"
#include "core/text.h"
#include "core/tunable.h"
#include "local_automation/local_automation.h"
#include "local_automation/tools.h"

namespace local_automation {

namespace {

const core::Tunable<std::chrono::milliseconds> deadline_setting{std::chrono::minutes(10)};

struct SupportedApp {
  const char* name;
  const char* bundle_id;
};

// Two names may share one bundle id, as WeChat and 微信 do; each row becomes its own entry in
// get_installed_apps.
constexpr SupportedApp kSupported[] = {
    {"WeChat", "com.tencent.xinwei"}, {"微信", "com.tencent.xinwei"}, {"QQ", "com.tencent.qq"},
    {"Finder", "com.apple.finder"},   {"Safari", "com.apple.Safari"}, {"Notes", "com.apple.Notes"},
    {"抖音", "com.ss.mac.ugc.aweme"},  {"同花顺", "com.hexin.iTHS"},
};

// A tool counts as successful only if it could be run, ended before the deadline and reported
// success; callers may read r->out only after this holds.
bool succeeded(const Result<core::process::RunResult>& r) { return r && !r->timed_out && r->status.success(); }

}  // namespace

void to_json(core::OrderedJson& j, const AppInfo& a) {
  j = core::OrderedJson::object();
  j["name"] = a.name;
  j["bundle_id"] = a.bundle_id;
  j["is_running"] = a.is_running;
}

std::chrono::milliseconds tool_deadline() { return deadline_setting.get(); }
void set_tool_deadline(std::chrono::milliseconds deadline) { deadline_setting.set(deadline); }

namespace detail {

Result<core::process::RunResult> run_tool(std::vector<std::string> argv) {
  core::process::Command command{std::move(argv), core::process::current_environment(), std::nullopt};
  core::process::RunOptions options;
  options.deadline = tool_deadline();
  // The caps are 1,048,576 bytes for standard output and 65,536 for standard error.
  options.stdout_cap = 1u << 20;
  options.stderr_cap = 64u << 10;
  return core::process::run(command, options);
}

Result<core::process::RunResult> run_script(const std::string& script) { return run_tool({"osascript", "-e", script}); }

std::string failure_text(const core::process::RunResult& r) {
  if (r.timed_out) return "timed out after " + std::to_string(tool_deadline().count()) + " ms";
  // Tool output can hold arbitrary bytes, so it is made valid UTF-8 before it goes into a message.
  return core::utf8_sanitize(r.err.bytes);
}

}  // namespace detail

// Puts a backslash before each backslash and double quote, so that a name stays inside its
// AppleScript literal: say "hi" becomes say \"hi\". Every script builder that inserts a name must
// pass it through here.
std::string applescript_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string activate_script(const std::string& name) {
  return "tell application \"" + applescript_string(name) + "\" to activate";
}

// Matches any process whose name contains the given text and raises only the first match. The
// script succeeds even with no match, so the caller must read the printed true or false and not
// just the exit status.
std::string frontmost_script(const std::string& name) {
  return "tell application \"System Events\"\n"
         "    set appList to every process whose name contains \"" +
         applescript_string(name) +
         "\"\n"
         "    if (count of appList) > 0 then\n"
         "        set frontmost of item 1 of appList to true\n"
         "    end if\n"
         "    return (count of appList) > 0\n"
         "end tell";
}

// Prints position and size as "x,y,width,height", for example "10,20,800,600", the form
// parse_bounds splits. A process without a front window makes the script fail.
std::string window_bounds_script(const std::string& name) {
  return "tell application \"System Events\"\n"
         "            tell process \"" +
         applescript_string(name) +
         "\"\n"
         "                set frontWindow to front window\n"
         "                set windowPosition to position of frontWindow\n"
         "                set windowSize to size of frontWindow\n"
         "                return (item 1 of windowPosition as string) & \",\" & (item 2 of windowPosition as string) & "
         "\",\" & (item 1 of windowSize as string) & \",\" & (item 2 of windowSize as string)\n"
         "            end tell\n"
         "        end tell";
}

Result<std::string> launch_application(const std::string& name) {
  auto r = detail::run_tool({"open", "-a", name});
  if (!r) return fail("启动应用失败: " + r.error());
  if (!succeeded(r)) return fail("启动应用失败: " + detail::failure_text(*r));
  return "✅ 应用 " + name + " 已启动";
}

// Tries three ways in turn and stops at the first that works; the errors of single attempts are
// dropped in favour of one common message.
Result<std::string> activate_application(const std::string& name) {
  if (succeeded(detail::run_tool({"open", "-a", name}))) return "✅ 应用 " + name + " 已激活 (open -a)";
  if (succeeded(detail::run_script(activate_script(name)))) return "✅ 应用 " + name + " 已激活 (osascript)";
  // The script answers whether a process matched, so that nothing raised is
  // not reported as raised.
  auto raised = detail::run_script(frontmost_script(name));
  if (succeeded(raised) && core::trim_white_space(core::utf8_sanitize(raised->out.bytes)) == "true") {
    return "✅ 应用 " + name + " 已激活 (System Events)";
  }
  return fail("三种方式均无法激活应用: " + name);
}

// Compares against whole process names, unlike the substring match of frontmost_script. A script
// that fails or times out also answers false, so false does not prove that the application is
// stopped.
bool is_app_running(const std::string& name) {
  auto r = detail::run_script("tell application \"System Events\" to (name of processes) contains \"" +
                              applescript_string(name) + "\"");
  if (!succeeded(r)) return false;
  return core::trim_white_space(core::utf8_sanitize(r->out.bytes)) == "true";
}

// Needs exactly four comma-separated parts, else answers nullopt; empty output counts as one part.
// A part that is no 32-bit integer becomes 0 without failing the rest: "10, 20,800,x" gives 10,
// 20, 800, 0.
std::optional<WindowBounds> parse_bounds(std::string_view output) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = output.find(',', start);
    parts.push_back(output.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  int32_t v[4] = {};
  for (int i = 0; i < 4; ++i) {
    std::string_view p = core::trim_white_space(parts[i]);
    // std::from_chars does not accept a leading plus sign.
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    int32_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // The end check rejects trailing text, so "12px" counts as 0 and not as 12.
    v[i] = (ec == std::errc() && end == p.data() + p.size() && !p.empty()) ? n : 0;
  }
  return WindowBounds{v[0], v[1], v[2], v[3]};
}

WindowBounds get_window_bounds_applescript(const std::string& name) {
  auto r = detail::run_script(window_bounds_script(name));
  if (!succeeded(r)) return {};
  // Failure and unreadable output both end as default bounds, so the caller cannot tell them apart
  // from the result.
  return parse_bounds(core::trim_white_space(core::utf8_sanitize(r->out.bytes))).value_or(WindowBounds{});
}

std::vector<AppInfo> get_installed_apps() {
  std::vector<AppInfo> apps;
  // Each row costs one script run, one after another, and each run may take up to the tool
  // deadline.
  for (const auto& app : kSupported) apps.push_back({app.name, app.bundle_id, is_app_running(app.name)});
  return apps;
}

}  // namespace local_automation
