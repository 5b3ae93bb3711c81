/*
 * Turns key names and combinations into AppleScript for System Events and runs it with osascript.
 * The script builders resolve the names against two constant tables and start no process, so an
 * unsupported key or modifier is reported before anything is run. The simulate functions build the
 * script first, then pass it to run_key_script, which logs it, waits for the result and words a
 * failure with the caller's prefix.
 */
#include "core/diag.h"
#include "core/text.h"
#include "local_automation/local_automation.h"
#include "local_automation/tools.h"

namespace local_automation {

namespace {

struct KeyName {
  std::string_view name;
  uint16_t code;
};

// Names must be lower case and longer than one byte: lookups compare them with lowered input, and
// single characters are left to keystroke. Aliases repeat the code, as return and enter both give
// 36.
constexpr KeyName kKeys[] = {
    {"return", 36}, {"enter", 36},     {"tab", 48},     {"space", 49},    {"backspace", 51}, {"escape", 53},
    {"esc", 53},    {"f5", 96},        {"f6", 97},      {"f7", 98},       {"f3", 99},        {"f8", 100},
    {"f9", 101},    {"f11", 103},      {"f10", 109},    {"f12", 111},     {"home", 115},     {"pageup", 116},
    {"delete", 117}, {"f4", 118},      {"end", 119},    {"f2", 120},      {"pagedown", 121}, {"f1", 122},
    {"left", 123},  {"right", 124},    {"down", 125},   {"up", 126},
};

struct Modifier {
  std::string_view name;
  std::string_view applescript;
};

// Names must be lower case here too, since the input is lowered before the comparison. Several
// names may share one AppleScript phrase.
constexpr Modifier kModifiers[] = {
    {"cmd", "command down"},  {"command", "command down"}, {"meta", "command down"},   {"super", "command down"},
    {"shift", "shift down"},  {"alt", "option down"},      {"option", "option down"}, {"ctrl", "control down"},
    {"control", "control down"},
};

// "key code N" or a keystroke of the one ASCII character; none otherwise.
std::optional<std::string> action_for(const std::string& key) {
  // The table goes first, so "f5" gives "key code 96". What is left must be exactly one byte; an
  // accented letter takes two in UTF-8 and is refused, as is an empty key.
  if (auto code = get_macos_keycode(key)) return "key code " + std::to_string(*code);
  if (key.size() == 1) return "keystroke \"" + applescript_string(key) + "\"";
  return std::nullopt;
}

std::string script_for(const std::string& action, const std::optional<std::string>& target) {
  // Without a target the key goes to whichever application is in front.
  if (!target) return "tell application \"System Events\" to " + action;
  const std::string name = applescript_string(*target);
  // The target is brought forward first, and the half second gives it time to take the focus
  // before the key is sent. The same escaped name serves as both application and process name.
  return "tell application \"" + name +
         "\" to activate\n"
         "delay 0.5\n"
         "tell application \"System Events\"\n"
         "    tell process \"" +
         name + "\"\n        " + action +
         "\n"
         "    end tell\n"
         "end tell";
}

Status run_key_script(const std::string& tag, const std::string& script, const std::optional<std::string>& target,
                      const std::string& failure_prefix) {
  core::diag("[" + tag + "] target=" + shown_target(target) + ", osascript: " + script);
  auto r = detail::run_script(script);
  // A tool that could not start gets this fixed prefix; one that ran out of time or exited with
  // failure gets the caller's.
  if (!r) return fail("执行 osascript 失败: " + r.error());
  if (r->timed_out || !r->status.success()) return fail(failure_prefix + detail::failure_text(*r));
  return {};
}

}  // namespace

std::string shown_target(const std::optional<std::string>& target) {
  if (!target) return "None";
  std::string out = "Some(\"";
  for (char c : *target) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::optional<uint16_t> get_macos_keycode(std::string_view name) {
  const std::string lower = core::to_lower_unicode(name);
  for (const auto& k : kKeys) {
    if (k.name == lower) return k.code;
  }
  return std::nullopt;
}

Result<std::string> key_press_script(const std::string& key, const std::optional<std::string>& target) {
  auto action = action_for(key);
  if (!action) return fail("不支持的按键: " + key);
  return script_for(*action, target);
}

Result<std::string> key_combo_script(const std::string& combo, const std::optional<std::string>& target) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits at every plus sign and keeps empty parts: "ctrl+shift+t" gives three parts, "ctrl+"
  // gives "ctrl" and an empty key that is refused below. Text without a plus gives one part and
  // fails the size check.
  while (true) {
    std::size_t plus = combo.find('+', start);
    parts.push_back(combo.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (parts.size() < 2) return fail("组合键格式错误，至少需要修饰键+按键，如 ctrl+t");
  std::string modifiers;
  // Every part but the last must be a modifier. They keep the order written and duplicates are not
  // merged.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string lower = core::to_lower_unicode(parts[i]);
    const Modifier* found = nullptr;
    for (const auto& m : kModifiers) {
      if (m.name == lower) found = &m;
    }
    if (!found) return fail("不支持的修饰键: " + parts[i]);
    if (!modifiers.empty()) modifiers += ", ";
    modifiers += found->applescript;
  }
  auto action = action_for(parts.back());
  if (!action) return fail("不支持的按键: " + parts.back());
  // For "ctrl+shift+t" the action is: keystroke "t" using {control down, shift down}.
  return script_for(*action + " using {" + modifiers + "}", target);
}

Status simulate_key_press(const std::string& key, const std::optional<std::string>& target) {
  auto script = key_press_script(key, target);
  if (!script) return fail(script.error());
  return run_key_script("simulate_key_press", *script, target, "按键失败: ");
}

Status simulate_key_combo(const std::string& combo, const std::optional<std::string>& target) {
  auto script = key_combo_script(combo, target);
  if (!script) return fail(script.error());
  return run_key_script("simulate_key_combo", *script, target, "组合键失败: ");
}

}  // namespace local_automation
