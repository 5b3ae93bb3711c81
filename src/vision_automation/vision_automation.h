#pragma once
// Vision automation: one application driven towards a task given in words,
// one screenshot at a time. A vision-capable OpenAI-style model looks at the
// window and answers one action (AiAction); the action is performed with
// the desktop layer's input simulator; repeat until the model says "done",
// an error, a cancel or the iteration limit.
//
//   analyze_and_decide   one decision: one HTTP request, never retried
//   extract_last_json    the decision object dug out of free text
//   run_vision_test      the whole loop; every failure becomes a result
//   execute_action       one action through the input simulator
//
// Every call blocks the calling thread: run them on the blocking pool,
// never on the main thread or a runtime thread. Nothing here holds shared
// state or a lock; every function may be called from any thread.
// Diagnostics go to standard error as "[vision] ..." lines.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/config.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "local_automation/local_automation.h"

namespace vision_automation {

// ---- Decision ----------------------------------------------------------

// One decision of the model. x and y are points from the window picture's
// top-left corner.
struct AiAction {
  std::string action_type;  // "click", "type", "key", "wait", "done", or anything the model wrote
  int32_t x = 0;
  int32_t y = 0;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::string> reasoning;
  bool operator==(const AiAction&) const = default;
};

// The six keys in field order, absent texts as null.
void to_json(core::OrderedJson& j, const AiAction& a);
// An object (keys in any order, unknown keys skipped, a repeated key fails,
// action_type required, x and y JSON integers in the int32 range that are
// 0 when absent and fail when null) or an array of the six values in field
// order.
void read_json(core::JsonReader& reader, AiAction& a);

// The action and the text it was read from (the answer's content as
// received, or the object taken from its reasoning content).
struct Decision {
  AiAction action;
  std::string raw;
};

// The whole-request limit of a decision (120 s unless a test shortens it).
std::chrono::milliseconds decision_limit();
void set_decision_limit(std::chrono::milliseconds limit);

// The system prompt and the user text exactly as sent.
std::string decision_system_prompt(std::string_view task, uint32_t width, uint32_t height);
std::string decision_user_text(const std::vector<AiAction>& history);
// The request body exactly as sent: keys in ascending order, no temperature.
std::string decision_request_body(const ai::AiConfig& config, std::string_view screenshot_base64,
                                  std::string_view task, const std::vector<AiAction>& history,
                                  uint32_t width, uint32_t height);

// One POST to config.api_base_url (trailing "/"s removed) +
// "/chat/completions" with the JPEG screenshot (standard base64) as a data
// URL. Only api_base_url, api_key, key_error and model of the config are
// read; the Anthropic format is called in this form too. A stored key that
// cannot be read sends nothing and fails with the chat's text for it
// (ai::stored_key_unreadable_text). Cancelling `cancel` ends the transfer
// at once. Fails with the texts "HTTP 客户端创建失败: ", "API 请求失败: ",
// "API 错误 <status> <reason>: <body>", "解析响应失败: ",
// "AI 未生成有效操作 (finish_reason=...)" or "AI 未返回有效 JSON: ".
Result<Decision> analyze_and_decide(const ai::AiConfig& config, const std::string& screenshot_base64,
                                    const std::string& task, const std::vector<AiAction>& history,
                                    uint32_t width, uint32_t height, const core::CancelToken& cancel = {});

// The model's text with fences and surrounding white space taken off.
std::string strip_fences(std::string_view text);

// The balanced {...} that contains "action_type" and opens furthest to the
// right (braces inside double-quoted strings do not count), or none.
// Linear in the text.
std::optional<std::string> extract_last_json(std::string_view text);

// ---- Pictures ----------------------------------------------------------

// The failure prefixes of one kind of picture.
struct PictureTexts {
  std::string_view base64 = "Base64 解码失败: ";
  std::string_view decode = "图像解码失败: ";
  std::string_view jpeg = "JPEG 编码失败: ";
};

struct PreparedPicture {
  std::string base64;       // JPEG, standard alphabet
  std::size_t jpeg_bytes = 0;
};

// A base64 PNG (or any picture the media store decodes) as a quality-75
// JPEG without alpha, resized first to exactly `resize_to` (triangle
// filter) when given.
Result<PreparedPicture> prepare_picture(std::string_view base64, std::optional<std::pair<uint32_t, uint32_t>> resize_to,
                                        const PictureTexts& texts = {});

// ---- Loop --------------------------------------------------------------

struct VisionTestConfig {
  std::string app_name;
  std::string task_description;
  uint32_t max_iterations = 0;
  uint64_t delay_ms = 0;
};

struct VisionTestStep {
  uint32_t iteration = 0;
  AiAction action;
  std::optional<std::string> screenshot_base64;         // the window, as sent to the model
  std::optional<std::string> screen_screenshot_base64;  // the display holding the window's centre
  std::string ai_raw_response;
  bool success = false;
  std::optional<std::string> error;
};
void to_json(core::OrderedJson& j, const VisionTestStep& s);

struct VisionTestResult {
  bool success = false;
  std::vector<VisionTestStep> steps;
  uint32_t total_iterations = 0;
  std::string final_status;
  std::optional<std::string> error;
};
void to_json(core::OrderedJson& j, const VisionTestResult& r);

// Gets a copy of each step when it is recorded, on the run's thread, before
// the step joins the result; it must not block.
using StepCallback = std::function<void(VisionTestStep)>;

// What a run reaches the desktop and time through. The defaults are the
// program's; tests replace single members.
struct Desktop {
  core::Clock* clock = &core::real_clock();
  std::function<Result<std::string>(const std::string&)> activate = local_automation::activate_application;
  std::function<local_automation::WindowCaptureWithBounds(const std::string&)> capture_window =
      local_automation::capture_app_window_with_bounds;
  std::function<local_automation::ScreenAtPoint(int32_t, int32_t)> capture_screen =
      local_automation::capture_screen_at_point;
};

// Runs the test until "done", an error, a cancel or max_iterations. The
// token is asked at each cancel point; a cancel during a decision ends its
// transfer at once and the run with it. Blocks for the whole run.
VisionTestResult run_vision_test(const VisionTestConfig& config, const ai::AiConfig& ai_config,
                                 const StepCallback& on_step, const core::CancelToken& cancel,
                                 const Desktop& desktop = {});

// Performs the action at the window whose origin is (window_x, window_y) in
// global points. Blocks up to 1 s ("wait") or 100 ms (a click's settle) on
// the clock.
Status execute_action(const AiAction& action, int32_t window_x, int32_t window_y,
                      core::Clock& clock = core::real_clock());

}  // namespace vision_automation
