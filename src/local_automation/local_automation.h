#pragma once
// Desktop automation: starting and raising applications, telling whether
// one runs, the front window's bounds, window capture with its screencapture
// fallback, and named keys and key combinations.
//
// The desktop tools `open`, `osascript` and `screencapture` are run through
// the one process layer with exactly the arguments below (no shell); a tool
// that is not on PATH fails like any tool that cannot be started, with the
// system's text after the caller's prefix. Each child has the deadline of
// tool_deadline() (long: these calls wait for the tool as long as it runs).
//
// Every function blocks the calling thread until its children have ended;
// call them on the blocking pool, never on the main thread of the window.
// Nothing is cached and no lock is held; any thread may call any function.
// Standard-error lines are written through core::diag.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace core {
class Sleeper;
}
namespace platform::desktop {
enum class Key;
}

namespace local_automation {

struct AppInfo {
  std::string name;
  std::string bundle_id;
  bool is_running = false;
  bool operator==(const AppInfo&) const = default;
};
void to_json(core::OrderedJson& j, const AppInfo& a);

// Screen points; all zero means not available.
struct WindowBounds {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowBounds&) const = default;
};

struct ScreenshotResult {
  bool success = false;
  std::optional<std::string> image_base64;  // a PNG file in standard base64
  std::optional<uint32_t> width, height;    // pixels
  std::optional<std::string> error;
};
void to_json(core::OrderedJson& j, const ScreenshotResult& r);

struct WindowCaptureWithBounds {
  ScreenshotResult shot;
  WindowBounds window;
};

// What the window-capture service gives for one window.
struct WindowCapture {
  std::string image_base64;
  uint32_t width = 0, height = 0;
  WindowBounds window;
};

// The limit put on every desktop tool child (default 10 minutes).
std::chrono::milliseconds tool_deadline();
void set_tool_deadline(std::chrono::milliseconds deadline);

// The name as the inside of an AppleScript string literal: "\" and "\""
// get a backslash before them.
std::string applescript_string(std::string_view text);

// ---- Applications ------------------------------------------------------

// `open -a name`: "✅ 应用 " + name + " 已启动", or "启动应用失败: " + the
// start error or the tool's standard error.
Result<std::string> launch_application(const std::string& name);
// `open -a`, then an AppleScript activate, then System Events frontmost; the
// first that exits with success wins ("... 已激活 (open -a)", "(osascript)",
// "(System Events)", the last only when its script answers "true", i.e. a
// process matched); else "三种方式均无法激活应用: " + name.
Result<std::string> activate_application(const std::string& name);
// Whether System Events lists a process of that name; false on any failure.
bool is_app_running(const std::string& name);
// The front window's bounds; zeros when they cannot be read.
WindowBounds get_window_bounds_applescript(const std::string& name);
// The eight supported applications in fixed order, each asked whether it
// runs, one after the other.
std::vector<AppInfo> get_installed_apps();

// The AppleScript texts run above, for the name.
std::string activate_script(const std::string& name);
std::string frontmost_script(const std::string& name);
std::string window_bounds_script(const std::string& name);

// Four comma-separated integers of a bounds line: none unless there are
// exactly four parts; a part that does not read as a 32-bit integer is 0.
std::optional<WindowBounds> parse_bounds(std::string_view output);

// ---- Capture -----------------------------------------------------------
//
// The screen and windows are reached through platform/desktop.h (X11 here);
// the window-capture service is called "X11" in texts, "x11" in lower case,
// and the asynchronous runtime "asio". Each capture opens the service anew
// and closes it before it returns.

// The first screen as a PNG.
ScreenshotResult capture_full_screen();

struct ScreenAtPoint {
  ScreenshotResult shot;
  int32_t x = 0, y = 0;            // the chosen screen's origin, points
  uint32_t width = 0, height = 0;  // its logical size, points
  float scale = 1.0f;
};
// The first screen that holds the point (left and top edges inside, right
// and bottom outside), else the first screen; "[multi-screen]" lines on
// standard error.
ScreenAtPoint capture_screen_at_point(int32_t px, int32_t py);

// The largest window whose title, bundle identifier or application name
// contains the name (any case), as a PNG with its frame. Faults inside the
// service become "X11 内部 panic（已静默）".
Result<WindowCapture> find_and_capture_window(const std::string& name);

// Activates the application, waits activation_wait(), then captures its
// window on a thread of its own; on the main thread (no current runtime) and
// whenever the window path fails, the screencapture fallback answers.
ScreenshotResult capture_app_window(const std::string& name);
std::chrono::milliseconds activation_wait();
void set_activation_wait(std::chrono::milliseconds wait);

// Window capture through the service; when it fails, the AppleScript bounds
// and the screencapture fallback's image.
WindowCaptureWithBounds capture_app_window_with_bounds(const std::string& name);
// The front window's rectangle photographed by `screencapture -R x,y,w,h -x
// file`, the file in a private directory (mode 0700) made under TMPDIR or
// /tmp; the file and the directory are removed in every outcome.
ScreenshotResult capture_app_window_fallback(const std::string& name);

// Width and height of a PNG file's header: none unless the bytes hold at
// least 24 and start with the PNG signature.
std::optional<std::pair<uint32_t, uint32_t>> png_size(std::string_view bytes);

// ---- Input -------------------------------------------------------------
//
// The one way to the input backend (XTest here). Each call opens its own
// input session and closes it before it returns. Every step is guarded: a
// backend that throws is reported like one that refuses, "XTest: " and the
// fault's text. Coordinates are absolute screen points.

// The step of an input call that failed, with the backend's text; each
// caller words it its own way.
enum class InputStep { open, move, click, type, key };
struct InputFailure {
  InputStep step;
  std::string error;
};
using InputStatus = std::expected<void, InputFailure>;

// Moves the pointer, waits `settle` on the sleeper, clicks the left button.
InputStatus click_at(int32_t x, int32_t y, std::chrono::milliseconds settle, core::Sleeper& sleeper);
// Enters the text at the keyboard focus, whatever the layout.
InputStatus type_at_focus(std::string_view text);
// Presses one key.
InputStatus press_key(platform::desktop::Key key);

struct ClickResult {
  bool success = false;
  int32_t x = 0, y = 0;  // the requested point, always echoed
  std::optional<std::string> error;
};
void to_json(core::OrderedJson& j, const ClickResult& r);

struct TypeResult {
  bool success = false;
  std::string text;  // always echoed
  std::optional<std::string> error;
};
void to_json(core::OrderedJson& j, const TypeResult& r);

// click_at with click_wait() in real time, its failure worded
// "初始化输入模拟器失败: ", "移动鼠标失败: " or "点击失败: ".
ClickResult simulate_mouse_click(int32_t x, int32_t y);
// type_at_focus, its failure worded "初始化输入模拟器失败: " or "输入文本失败: ".
TypeResult simulate_keyboard_type(const std::string& text);
// Where the pointer is; (0, 0) when it cannot be read.
std::pair<int32_t, int32_t> get_mouse_position();
std::chrono::milliseconds click_wait();
void set_click_wait(std::chrono::milliseconds wait);

// A coordinate under `key` of a JSON object as the desktop tools read one
// leniently: an integer that fits 64 bits, kept to its low 32 bits as a
// cast to a 32-bit integer keeps them; none when the key is absent or holds
// anything else.
std::optional<int32_t> read_coordinate(const core::Json& object, std::string_view key);

// ---- Keys --------------------------------------------------------------

// The key code of one of the 28 known names (any case), or none.
std::optional<uint16_t> get_macos_keycode(std::string_view name);

// The script that presses the key or combination, with the target's
// activation when one is given; the error texts of the functions below
// when the key or a modifier is not supported.
Result<std::string> key_press_script(const std::string& key, const std::optional<std::string>& target);
Result<std::string> key_combo_script(const std::string& combo, const std::optional<std::string>& target);

// The target as the standard-error lines show it: Some("name"), with
// quotes and backslashes escaped, or None.
std::string shown_target(const std::optional<std::string>& target);

// Run those scripts with osascript.
Status simulate_key_press(const std::string& key, const std::optional<std::string>& target);
Status simulate_key_combo(const std::string& combo, const std::optional<std::string>& target);

}  // namespace local_automation
