#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/base64.h"
#include "core/diag.h"
#include "core/text.h"
#include "local_automation/local_automation.h"
#include "local_automation/tools.h"

namespace local_automation {

namespace {

std::mutex g_service_mutex;
WindowCaptureService g_service;

// Concurrent fallbacks of one process must not share a file.
std::string fallback_path() {
  static std::atomic<uint64_t> counter{0};
  return "/tmp/vantrel_screenshot_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)) +
         ".png";
}

uint32_t big_endian32(const std::string& b, std::size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

ScreenshotResult failed(std::string error) {
  ScreenshotResult r;
  r.error = std::move(error);
  return r;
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

void set_window_capture_service(WindowCaptureService service) {
  std::lock_guard lock(g_service_mutex);
  g_service = std::move(service);
}

Result<WindowCapture> find_and_capture_window(const std::string& name) {
  WindowCaptureService service;
  {
    std::lock_guard lock(g_service_mutex);
    service = g_service;
  }
  if (!service) return fail("x11 窗口捕获不可用");
  return service(name);
}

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
  core::diag("[x11] capture_app_window_with_bounds 失败，回退到 screencapture");
  WindowCaptureWithBounds out;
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
  if (!bounds) return failed("解析窗口信息失败: " + output);

  const std::string path = fallback_path();
  const std::string rect = std::to_string(bounds->x) + "," + std::to_string(bounds->y) + "," +
                           std::to_string(bounds->width) + "," + std::to_string(bounds->height);
  auto shot = detail::run_tool({"screencapture", "-R", rect, "-x", path});
  std::error_code ignored;
  if (!shot) {
    std::filesystem::remove(path, ignored);
    return failed("执行截图命令失败: " + shot.error());
  }
  if (shot->timed_out || !shot->status.success()) {
    std::filesystem::remove(path, ignored);
    return failed("截图命令失败: " + detail::failure_text(*shot));
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const std::string reason = std::error_code(errno, std::generic_category()).message();
    std::filesystem::remove(path, ignored);
    return failed("读取截图文件失败: " + reason);
  }
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  file.close();
  std::filesystem::remove(path, ignored);

  ScreenshotResult r;
  r.success = true;
  static constexpr unsigned char kPng[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (bytes.size() >= 24 && std::equal(kPng, kPng + 8, reinterpret_cast<const unsigned char*>(bytes.data()))) {
    r.width = big_endian32(bytes, 16);
    r.height = big_endian32(bytes, 20);
  }
  r.image_base64 = core::base64_encode(bytes);
  return r;
}

}  // namespace local_automation
