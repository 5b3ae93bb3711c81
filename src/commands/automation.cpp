/*
 * Runs desktop automation steps one at a time and enters the automation commands in the command
 * table. run_automation_sequence hands each step to run_step, which picks a branch by the action's
 * name, reads the parameters leniently, does the work and returns an Outcome; the sequence
 * collects the lines until a step fails. A screenshot travels apart from the outcome, through a
 * reference that outlives the single step. The commands for single actions skip this path and call
 * local_automation almost directly.
 */
#include "commands/automation.h"

#include <limits>

#include "commands/registry.h"
#include "core/clock.h"
#include "local_automation/local_automation.h"

namespace commands::automation {

namespace la = local_automation;

void read_json(core::JsonReader& reader, AutomationStep& step) {
  reader.record("struct AutomationStep").no_duplicates().req("action", step.action).req("params", step.params);
}

void to_json(core::OrderedJson& j, const AutomationResult& r) {
  j = core::OrderedJson::object();
  j["success"] = r.success;
  j["steps_completed"] = r.steps_completed;
  j["results"] = r.results;
  j["error"] = r.error;
  j["screenshot"] = r.screenshot;
}

namespace {

// Returns a pointer into params, so it must not outlive them. Null means a non-object or an absent
// key; a key holding JSON null still gives a pointer, and the callers' type checks sort that out.
const core::Json* param(const core::Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::string text_param(const core::Json& params, const char* key) {
  const core::Json* v = param(params, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Takes whole numbers only: 250 gives 250, while 2.5, a quoted "250" or an absent key gives the
// fallback.
int64_t int_param(const core::Json& params, const char* key, int64_t fallback) {
  const core::Json* v = param(params, key);
  if (!v) return fallback;
  // Tested first because is_number_integer is also true for unsigned values, and a number above
  // the signed maximum would then wrap to a negative one instead of giving the fallback.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u <= uint64_t(std::numeric_limits<int64_t>::max()) ? int64_t(u) : fallback;
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return fallback;
}

// Sleeps in pieces so that a wait of any length stays within the clock's
// range.
void wait_ms(core::Clock& clock, int64_t ms) {
  // One day, 86,400,000 ms. A wait of 90,000,000 ms sleeps 86,400,000 and then 3,600,000; zero or
  // less never enters the loop.
  constexpr int64_t kPiece = 24LL * 3600 * 1000;
  while (ms > 0) {
    const int64_t piece = ms < kPiece ? ms : kPiece;
    clock.sleep_for(std::chrono::milliseconds(piece));
    ms -= piece;
  }
}

// What one step did: its line, or why it failed (none: a record without an
// error text).
struct Outcome {
  bool ok = true;
  std::string line;
  std::optional<std::string> error;
};

Outcome failed(std::optional<std::string> error) { return {false, "", std::move(error)}; }

Outcome from(const Result<std::string>& r, std::string line) {
  return r ? Outcome{true, std::move(line), std::nullopt} : failed(r.error());
}

// Sets screenshot only after a successful capture, so any other step leaves an earlier image in
// place.
Outcome run_step(const AutomationStep& step, core::Clock& clock, std::optional<std::string>& screenshot) {
  const std::string& a = step.action;
  const core::Json& p = step.params;
  if (a == "click") {
    const int32_t x = la::read_coordinate(p, "x").value_or(0);
    const int32_t y = la::read_coordinate(p, "y").value_or(0);
    auto r = la::simulate_mouse_click(x, y);
    if (!r.success) return failed(r.error);
    return {true, "点击 (" + std::to_string(x) + ", " + std::to_string(y) + ")", std::nullopt};
  }
  if (a == "type") {
    const std::string text = text_param(p, "text");
    auto r = la::simulate_keyboard_type(text);
    if (!r.success) return failed(r.error);
    return {true, "输入文本: " + text, std::nullopt};
  }
  if (a == "key") {
    const std::string key = text_param(p, "key");
    auto r = la::simulate_key_press(key, std::nullopt);
    if (!r) return failed(r.error());
    return {true, "按键: " + key, std::nullopt};
  }
  if (a == "wait") {
    int64_t ms = int_param(p, "ms", 1000);
    // A negative wait falls back to 1000 ms; 0 is kept and does not sleep. The line reports the
    // value after this correction.
    if (ms < 0) ms = 1000;
    wait_ms(clock, ms);
    return {true, "等待 " + std::to_string(ms) + "ms", std::nullopt};
  }
  if (a == "launch") {
    const std::string app = text_param(p, "app");
    return from(la::launch_application(app), "启动应用: " + app);
  }
  if (a == "activate") {
    const std::string app = text_param(p, "app");
    return from(la::activate_application(app), "激活应用: " + app);
  }
  if (a == "screenshot") {
    const core::Json* app = param(p, "app");
    // Only a string selects a window; a missing app or one of another type captures the full
    // screen.
    const bool of_app = app && app->is_string();
    auto r = of_app ? la::capture_app_window(app->get<std::string>()) : la::capture_full_screen();
    if (!r.success) return failed(r.error);
    screenshot = std::move(r.image_base64);
    return {true, of_app ? "截取应用窗口成功: " + app->get<std::string>() : std::string("全屏截图成功"),
            std::nullopt};
  }
  // An unrecognised action is reported in its line and counts as completed, so the sequence goes
  // on.
  return {true, "未知操作: " + a, std::nullopt};
}

}  // namespace

// Each completed step adds one line and one count, so steps_completed equals the size of results.
// If the second of three steps fails, the result has success false, a count of 1, one line and the
// step's error; the third step does not run, and an image already taken is left out, since it is
// handed over only at the end. An empty list succeeds with a count of 0.
AutomationResult run_automation_sequence(const std::vector<AutomationStep>& steps, core::Clock& clock) {
  AutomationResult out;
  std::optional<std::string> screenshot;
  for (const auto& step : steps) {
    Outcome o = run_step(step, clock, screenshot);
    if (!o.ok) {
      out.error = std::move(o.error);
      return out;
    }
    out.results.push_back(std::move(o.line));
    ++out.steps_completed;
  }
  out.success = true;
  out.screenshot = std::move(screenshot);
  return out;
}

namespace {

// Supplies the real clock, so that the command takes nothing but the steps from the page.
AutomationResult run_sequence(const std::vector<AutomationStep>& steps) {
  return run_automation_sequence(steps, core::real_clock());
}

Status simulate_key(const std::string& key) { return la::simulate_key_press(key, std::nullopt); }

}  // namespace

}  // namespace commands::automation

namespace commands {

void register_automation_commands(CommandTable& table) {
  namespace a = automation;
  namespace la = local_automation;
  // All of them wait for children or the display: synchronous to the page,
  // run off the main thread.
  constexpr Kind k = Kind::blocking;
  table.add("capture_app_screen", k, handler(&la::capture_app_window, arg<std::string>("appName")));
  table.add("capture_screen", k, handler(&la::capture_full_screen));
  table.add("launch_app", k, handler(&la::launch_application, arg<std::string>("appName")));
  table.add("activate_app", k, handler(&la::activate_application, arg<std::string>("appName")));
  table.add("is_app_running", k, handler(&la::is_app_running, arg<std::string>("appName")));
  table.add("get_installed_apps", k, handler(&la::get_installed_apps));
  table.add("simulate_click", k, handler(&la::simulate_mouse_click, arg<int32_t>("x"), arg<int32_t>("y")));
  table.add("simulate_type", k, handler(&la::simulate_keyboard_type, arg<std::string>("text")));
  table.add("simulate_key", k, handler(&a::simulate_key, arg<std::string>("key")));
  table.add("get_mouse_position", k, handler(&la::get_mouse_position));
  table.add("run_automation_sequence", k,
            handler(&a::run_sequence, arg<std::vector<a::AutomationStep>>("steps")));
}

}  // namespace commands
