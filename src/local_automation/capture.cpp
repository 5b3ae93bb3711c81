/*
 * Takes screenshots of a screen or of one application's window and returns them as base64 PNG with
 * their size. The main path goes through the desktop capture service: pick a screen or window,
 * grab its pixels, encode them. Window captures fall back to asking AppleScript for the window's
 * bounds and running "screencapture" on that rectangle. Exceptions from the capture service are
 * turned into error results on the way out, so callers check the result and need no handler for
 * them.
 */
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/base64.h"
#include "core/diag.h"
#include "core/fs.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/tunable.h"
#include "local_automation/local_automation.h"
#include "local_automation/tools.h"
#include "media/image.h"
#include "platform/desktop.h"

namespace local_automation {

namespace {

namespace desk = platform::desktop;

constexpr const char* kService = "X11";
constexpr const char* kServiceLower = "x11";
constexpr const char* kRuntime = "asio";

// How long capture_app_window waits between activating the application and capturing it, so that
// the window has time to come to the front.
const core::Tunable<std::chrono::milliseconds> activation_wait_setting{std::chrono::milliseconds(200)};

ScreenshotResult failed(std::string error) {
  ScreenshotResult r;
  r.error = std::move(error);
  return r;
}

ScreenshotResult shot_of_base64(std::string base64, uint32_t width, uint32_t height) {
  ScreenshotResult r;
  r.success = true;
  r.image_base64 = std::move(base64);
  r.width = width;
  r.height = height;
  return r;
}

ScreenshotResult shot_of(const std::string& png, uint32_t width, uint32_t height) {
  return shot_of_base64(core::base64_encode(png), width, height);
}

// A directory of our own under TMPDIR (or /tmp), so another local user can
// neither plant a link at the file's name nor meet a second capture there.
class PrivateDir {
 public:
  // mkdtemp overwrites the X characters in place, which is why it gets the string's own writable
  // buffer; the finished name is then kept in path_. An unset or empty TMPDIR selects /tmp. On
  // failure path_ stays empty and error_ says why, so the owner must check path() before building
  // a file name from it.
  PrivateDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/sorvane-shot-XXXXXX";
    if (::mkdtemp(pattern.data())) {
      path_ = pattern;
    } else {
      error_ = core::errno_text(errno);
    }
  }
  ~PrivateDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code form does not throw on a file-system error, which matters in a destructor; a
    // directory that cannot be removed is left behind.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_, error_;
};

// The process id separates running programs and the atomic counter separates calls within one,
// also across threads: process 4242 yields names ending in 4242_0.png, then 4242_1.png.
std::string fallback_name() {
  static std::atomic<uint64_t> counter{0};
  return "vantrel_screenshot_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)) + ".png";
}

// Builds "x,y,width,height", used in log lines and as the rectangle argument of screencapture. The
// sizes are 64-bit so that signed and unsigned 32-bit values both print unchanged.
std::string rect_text(int32_t x, int32_t y, int64_t w, int64_t h) {
  return std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h);
}

// The window path itself; any fault escaping the service is caught by the
// caller's guard.
Result<WindowCapture> capture_window(const std::string& name) {
  const std::string p = std::string(kService) + " ";
  auto service = desk::backend()->open_capture();
  // Access is requested only when it is missing, and the capture goes on at once if the request is
  // granted.
  if (!service->has_access() && !service->request_access()) {
    return fail(p + "无法获取屏幕录制权限（" + kService + "）");
  }
  auto windows = service->windows();
  if (!windows) return fail(p + "获取窗口列表失败: " + windows.error());
  // Both sides are lower-cased, so "wechat" finds "WeChat". An empty name is contained in every
  // string and therefore matches every window.
  const std::string wanted = core::to_lower_unicode(name);
  const desk::WindowInfo* best = nullptr;
  double best_area = 0;
  for (const auto& w : *windows) {
    std::string app;
    // A window whose application name cannot be read stays in the search: app is empty then, but
    // the title or the bundle id can still match.
    try {
      auto n = service->application_name(w);
      if (n) app = *n;
    } catch (...) {
      app.clear();
    }
    const bool match = core::to_lower_unicode(w.title).find(wanted) != std::string::npos ||
                       core::to_lower_unicode(w.bundle_id).find(wanted) != std::string::npos ||
                       core::to_lower_unicode(app).find(wanted) != std::string::npos;
    if (!match) continue;
    const double area = w.width * w.height;
    // The largest match wins, so an 800x600 main window (480,000) beats a 200x100 pop-up (20,000).
    // Since best_area starts at 0 and the test is strict, windows without area are never chosen
    // and the first of two equal ones is kept.
    if (area > best_area) {
      // Points into the list held by windows, which must stay unchanged until the capture has been
      // configured.
      best = &w;
      best_area = area;
    }
  }
  if (!best) return fail(p + "未找到 " + name + " 的窗口");
  // Fractions are cut towards zero, so 10.9 becomes 10 and -0.5 becomes 0.
  const WindowBounds bounds{static_cast<int32_t>(std::trunc(best->x)), static_cast<int32_t>(std::trunc(best->y)),
                            static_cast<int32_t>(std::trunc(best->width)),
                            static_cast<int32_t>(std::trunc(best->height))};
  core::diag(std::string("[") + kServiceLower + "] 找到 " + name + " 窗口: title=\"" + best->title + "\", bounds=(" +
             rect_text(bounds.x, bounds.y, bounds.width, bounds.height) + ")");
  auto area = service->configure(*best);
  if (!area) return fail(p + "截图配置失败: " + area.error());
  auto frame = service->take_frame(*area);
  if (!frame) return fail(p + "截图失败: " + frame.error());
  auto bitmap = service->bitmap(std::move(*frame));
  if (!bitmap) return fail(p + "bitmap 失败: " + bitmap.error());
  auto rgba = desk::to_rgba(*bitmap);
  // Done before rgba is checked, so the bitmap's buffer is given up on the failing path too. The
  // same order is used after each PNG encoding below.
  core::recycle_pixels(std::move(bitmap->data));
  if (!rgba) return fail(p + "bitmap 失败: " + rgba.error());
  auto png = media::image::encode_png(*rgba);
  core::recycle_pixels(std::move(rgba->pixels));
  if (!png) return fail("PNG 编码失败: " + png.error());
  WindowCapture out;
  out.image_base64 = core::base64_encode(*png);
  // These are the pixels of the image, while out.window keeps the window's own coordinates; the
  // two can differ on a scaled display. Moving the pixels away above left width and height
  // untouched.
  out.width = rgba->width;
  out.height = rgba->height;
  out.window = bounds;
  core::diag(std::string("[") + kServiceLower + "] 截图完成: " + std::to_string(out.width) + "x" +
             std::to_string(out.height) + " px, 窗口逻辑 " + std::to_string(bounds.width) + "x" +
             std::to_string(bounds.height));
  return out;
}

}  // namespace

void to_json(core::OrderedJson& j, const ScreenshotResult& r) {
  j = core::OrderedJson::object();
  j["success"] = r.success;
  j["image_base64"] = r.image_base64;
  j["width"] = r.width;
  j["height"] = r.height;
  j["error"] = r.error;
}

std::chrono::milliseconds activation_wait() { return activation_wait_setting.get(); }
void set_activation_wait(std::chrono::milliseconds wait) { activation_wait_setting.set(wait); }

// Reads the size from the PNG header without decoding the image. The 8-byte signature, a 4-byte
// length and a 4-byte chunk type put the width at offset 16 and the height at 20, so 24 bytes are
// the least that will do. Shorter input or another signature gives nullopt.
std::optional<std::pair<uint32_t, uint32_t>> png_size(std::string_view b) {
  static constexpr unsigned char kPng[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (b.size() < 24 || !std::equal(kPng, kPng + 8, reinterpret_cast<const unsigned char*>(b.data()))) {
    return std::nullopt;
  }
  // PNG stores numbers with the high byte first: 0, 0, 4, 0 reads as 1,024. The cast to uint8_t
  // keeps bytes above 127 from being sign-extended where char is signed.
  auto be32 = [&](std::size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
  };
  return std::pair<uint32_t, uint32_t>{be32(16), be32(20)};
}

// Captures the first screen the service lists. Each failing step returns its own message, and a
// standard exception becomes a failed result.
ScreenshotResult capture_full_screen() {
  try {
    auto service = desk::backend()->open_capture();
    auto screens = service->screens();
    if (!screens) return failed("获取屏幕失败: " + screens.error());
    if (screens->empty()) return failed("没有找到可用的屏幕");
    auto image = service->capture_screen(screens->front());
    if (!image) return failed("截图失败: " + image.error());
    auto png = media::image::encode_png(*image);
    core::recycle_pixels(std::move(image->pixels));
    if (!png) return failed("图像编码失败: " + png.error());
    return shot_of(std::move(*png), image->width, image->height);
  } catch (const std::exception& e) {
    return failed("截图失败: " + std::string(e.what()));
  }
}

// Picks the screen that holds the point, captures it and reports its offset, size and scale beside
// the image, so that a caller can relate image pixels to desktop coordinates.
ScreenAtPoint capture_screen_at_point(int32_t px, int32_t py) {
  ScreenAtPoint out;
  try {
    auto service = desk::backend()->open_capture();
    auto screens = service->screens();
    if (!screens) {
      out.shot = failed("获取屏幕列表失败: " + screens.error());
      return out;
    }
    if (screens->empty()) {
      out.shot = failed("没有找到可用的屏幕");
      return out;
    }
    const desk::ScreenInfo* chosen = nullptr;
    for (const auto& s : *screens) {
      // 32-bit arithmetic, as the bounds are.
      const int32_t right = static_cast<int32_t>(static_cast<uint32_t>(s.x) + s.width);
      const int32_t bottom = static_cast<int32_t>(static_cast<uint32_t>(s.y) + s.height);
      // Left and top edges count as inside, right and bottom as outside, so a point on the border
      // of two adjacent screens matches just one. With overlapping screens the first in the list
      // wins.
      if (px >= s.x && px < right && py >= s.y && py < bottom) {
        chosen = &s;
        break;
      }
    }
    if (chosen) {
      core::diag("[multi-screen] 点 (" + std::to_string(px) + "," + std::to_string(py) + ") 在屏幕 id=" +
                 std::to_string(chosen->id) + " 范围 (" + rect_text(chosen->x, chosen->y, chosen->width, chosen->height) +
                 ") 内");
    } else {
      // A point outside every screen is not an error; the first screen is used, and x and y in the
      // result show its offset.
      chosen = &screens->front();
    }
    const desk::ScreenInfo s = *chosen;
    core::diag("[multi-screen] 截取屏幕: id=" + std::to_string(s.id) + ", offset=(" + std::to_string(s.x) + "," +
               std::to_string(s.y) + "), logical=" + std::to_string(s.width) + "x" + std::to_string(s.height) +
               ", scale=" + core::fixed_decimals(s.scale, 1));
    // Set before the capture, so a result whose shot failed still tells which screen was tried.
    // Width and height are filled in only after encoding succeeded.
    out.x = s.x;
    out.y = s.y;
    out.scale = s.scale;
    auto image = service->capture_screen(s);
    if (!image) {
      out.shot = failed("屏幕截图失败: " + image.error());
      return out;
    }
    auto png = media::image::encode_png(*image);
    core::recycle_pixels(std::move(image->pixels));
    if (!png) {
      out.shot = failed("屏幕截图编码失败: " + png.error());
      return out;
    }
    // The screen's own size goes here, and the image's pixel size goes into the shot.
    out.width = s.width;
    out.height = s.height;
    out.shot = shot_of(std::move(*png), image->width, image->height);
  } catch (const std::exception& e) {
    out.shot = failed("屏幕截图失败: " + std::string(e.what()));
  }
  return out;
}

// Catches everything, including exceptions not derived from std::exception, so the fallback paths
// of its callers are reached through an ordinary error.
Result<WindowCapture> find_and_capture_window(const std::string& name) {
  try {
    return capture_window(name);
  } catch (...) {
    return fail(std::string(kService) + " 内部 panic（已静默）");
  }
}

// Activates the application, waits, then captures on a separate thread and falls back to
// screencapture if that fails. A failed activation ends the call without any capture. The calling
// thread blocks throughout, for the wait as well as for the join.
ScreenshotResult capture_app_window(const std::string& name) {
  auto activated = activate_application(name);
  if (!activated) return failed("激活应用失败: " + activated.error());
  std::this_thread::sleep_for(activation_wait());
  // Without a current runtime on this thread the capture service is not tried at all.
  if (!core::has_current_runtime()) {
    core::diag(std::string("[capture_app_window] 无 ") + kRuntime + " runtime，回退到 screencapture");
    return capture_app_window_fallback(name);
  }
  Result<WindowCapture> outcome = fail(std::string(kService) + " 线程 panic");
  try {
    // The worker writes outcome by reference, so it may be read only after the join; name is
    // copied.
    std::thread worker([&outcome, name] {
      try {
        outcome = find_and_capture_window(name);
      } catch (...) {
        // An exception leaving a thread's function would terminate the process, so it is turned
        // into an error here.
        outcome = fail(std::string(kService) + " 线程 panic");
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    // Reached when the system cannot create the thread; the error then leads to the fallback like
    // a failed capture.
    outcome = fail(std::string(kService) + " 线程创建失败: " + e.what());
  }
  if (outcome) {
    return shot_of_base64(std::move(outcome->image_base64), outcome->width, outcome->height);
  }
  core::diag(std::string("[capture_app_window] ") + kService + " 失败: " + outcome.error() + ", 回退到 screencapture");
  return capture_app_window_fallback(name);
}

// Unlike capture_app_window, this neither activates the application nor waits, and it captures on
// the calling thread. It also returns the window's bounds along with the image.
WindowCaptureWithBounds capture_app_window_with_bounds(const std::string& name) {
  auto capture = find_and_capture_window(name);
  if (capture) {
    WindowCaptureWithBounds out;
    out.shot.success = true;
    out.shot.image_base64 = std::move(capture->image_base64);
    out.shot.width = capture->width;
    out.shot.height = capture->height;
    out.window = capture->window;
    return out;
  }
  core::diag(std::string("[") + kServiceLower + "] capture_app_window_with_bounds 失败，回退到 screencapture");
  WindowCaptureWithBounds out;
  // The fallback shot returns no bounds, so they are asked for separately, and the fallback then
  // runs the same script again for its own rectangle. A window moved in between can make the two
  // differ. If the query fails, the bounds are default ones while the shot carries its own error.
  out.window = get_window_bounds_applescript(name);
  out.shot = capture_app_window_fallback(name);
  return out;
}

ScreenshotResult capture_app_window_fallback(const std::string& name) {
  auto bounds_run = detail::run_script(window_bounds_script(name));
  if (!bounds_run) return failed("执行 AppleScript 失败: " + bounds_run.error());
  if (bounds_run->timed_out || !bounds_run->status.success()) {
    return failed("获取窗口信息失败: " + detail::failure_text(*bounds_run));
  }
  const std::string output = core::utf8_sanitize(bounds_run->out.bytes);
  auto bounds = parse_bounds(core::trim_white_space(output));
  // Only a wrong number of parts fails here; a single unreadable number has already become 0.
  if (!bounds) return failed("解析窗口信息失败: " + output);

  // Must stay in scope until the file has been read, since its destructor deletes the directory
  // with the picture. That also cleans up on each early return below.
  PrivateDir dir;
  if (dir.path().empty()) return failed("执行截图命令失败: " + dir.error());
  const std::string path = dir.path() + "/" + fallback_name();
  // -R limits the picture to the rectangle and -x turns off the capture sound. The path is an
  // argument of its own, so spaces in TMPDIR need no quoting.
  auto shot = detail::run_tool(
      {"screencapture", "-R", rect_text(bounds->x, bounds->y, bounds->width, bounds->height), "-x", path});
  if (!shot) return failed("执行截图命令失败: " + shot.error());
  if (shot->timed_out || !shot->status.success()) return failed("截图命令失败: " + detail::failure_text(*shot));
  auto read = core::read_file(path);
  if (!read) return failed("读取截图文件失败: " + read.error());
  const std::string& bytes = *read;

  ScreenshotResult r;
  r.success = true;
  // The size comes from the file and not from the bounds, because a scaled display can yield more
  // pixels than the rectangle's units. If the header cannot be read, width and height keep their
  // initial values and the bytes are still returned as a success.
  if (auto size = png_size(bytes)) {
    r.width = size->first;
    r.height = size->second;
  }
  r.image_base64 = core::base64_encode(bytes);
  return r;
}

}  // namespace local_automation
