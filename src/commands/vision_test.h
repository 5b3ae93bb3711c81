#pragma once
// The vision test commands: start one run of the vision loop on an
// application, stop it, ask for its state and result, and take a preview
// picture of an application's window. Each recorded step is pushed to the
// page as "vision_test:step", the end as "vision_test:complete".
//
// Only one test runs at a time. VISION_TEST holds the test's state under
// its own mutex: whether a run goes on (set when a start is accepted and
// cleared only by the end of that run, or by a start refused for a disabled
// model), the run's cancel token, and the last finished run's result. The
// mutex is held only to read or change these and never across the run. The
// state lives in the services set and is made on first use; a run keeps it
// alive until it ends.
//
// Threads: every command runs on the blocking pool; the run itself is a job
// of its own there, started without waiting and owned by the services set,
// whose stop step "vision test" cancels a run still going, waits for it (at
// most 3 s) and lets none start after it. Events go through the application
// handle, which may be called from any thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/cancel.h"
#include "core/services.h"
#include "vision_automation/vision_automation.h"

namespace core {
struct RgbaImage;
}  // namespace core

namespace platform::desktop {
struct Bitmap;
}  // namespace platform::desktop

namespace commands::vision_test {

namespace va = vision_automation;

struct VisionTestState {
  std::mutex lock;
  bool running = false;
  core::CancelToken cancel;
  std::optional<va::VisionTestResult> result;
};

extern core::ServiceSlot<VisionTestState> VISION_TEST;

// Payload of "vision_test:step": the pictures cut to their first 50,000
// (window) and 80,000 (screen) characters.
struct VisionStepEvent {
  uint32_t iteration = 0;
  std::string action_type;
  int32_t x = 0, y = 0;
  std::optional<std::string> text;
  std::optional<std::string> reasoning;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> thumbnail;
  std::optional<std::string> screen_thumbnail;
};
void to_json(core::OrderedJson& j, const VisionStepEvent& e);
VisionStepEvent step_event(const va::VisionTestStep& step);

// Payload of "vision_test:complete".
struct VisionCompleteEvent {
  bool success = false;
  uint32_t total_iterations = 0;
  std::string final_status;
  std::optional<std::string> error;
};
void to_json(core::OrderedJson& j, const VisionCompleteEvent& e);

struct VisionTestStatus {
  bool running = false;
  std::optional<va::VisionTestResult> result;
};
void to_json(core::OrderedJson& j, const VisionTestStatus& s);

struct VisionPreview {
  std::string image_base64;  // a PNG file in standard base64
  uint32_t width = 0, height = 0;
};
void to_json(core::OrderedJson& j, const VisionPreview& p);

// The bitmap (any of the layer's pixel forms) as a base64 PNG with its
// size; "PNG 编码失败: " and the reason otherwise.
Result<VisionPreview> bitmap_to_base64_png(const platform::desktop::Bitmap& bitmap);
Result<VisionPreview> encode_rgba_to_base64_png(const core::RgbaImage& image);

// The first window, in the window service's order, whose title or else
// whose bundle identifier contains the name (any case), as a PNG.
Result<VisionPreview> vision_test_capture_preview(const std::string& app_name);

// What runs reach the desktop and time through (the program's own unless a
// test puts fakes in place).
void set_run_desktop(va::Desktop desktop);

}  // namespace commands::vision_test
