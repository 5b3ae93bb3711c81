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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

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
// "(System Events)"); else "三种方式均无法激活应用: " + name.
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

// The window-capture service of the desktop platform: the largest window
// whose title, bundle identifier or application name contains the name.
// Until a platform supplies one, every capture takes the fallback.
using WindowCaptureService = std::function<Result<WindowCapture>(const std::string& name)>;
void set_window_capture_service(WindowCaptureService service);
// The service's own answer, or "x11 窗口捕获不可用" without one.
Result<WindowCapture> find_and_capture_window(const std::string& name);

// Window capture through the service; when it fails, the AppleScript bounds
// and the screencapture fallback's image.
WindowCaptureWithBounds capture_app_window_with_bounds(const std::string& name);
// The front window's rectangle photographed by `screencapture -R x,y,w,h -x
// file` into a file of its own under /tmp, read and removed.
ScreenshotResult capture_app_window_fallback(const std::string& name);

// ---- Keys --------------------------------------------------------------

// The key code of one of the 28 known names (any case), or none.
std::optional<uint16_t> get_macos_keycode(std::string_view name);

// The script that presses the key or combination, with the target's
// activation when one is given; the error texts of the functions below
// when the key or a modifier is not supported.
Result<std::string> key_press_script(const std::string& key, const std::optional<std::string>& target);
Result<std::string> key_combo_script(const std::string& combo, const std::optional<std::string>& target);

// Run those scripts with osascript.
Status simulate_key_press(const std::string& key, const std::optional<std::string>& target);
Status simulate_key_combo(const std::string& combo, const std::optional<std::string>& target);

}  // namespace local_automation
