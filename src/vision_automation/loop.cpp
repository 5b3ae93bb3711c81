// The vision test loop and the pictures it sends.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "core/base64.h"
#include "core/diag.h"
#include "core/text.h"
#include "media/image.h"
#include "vision_automation/vision_automation.h"

namespace vision_automation {

namespace {

using namespace std::chrono_literals;

// Waits are cut into slices so that a cancel is noticed within about 100 ms; ten of them give the
// window one second to settle after activation.
constexpr auto kSlice = 100ms;
constexpr int kSettleSlices = 10;

// The sum is taken in 64 bits, then clamped, so a window near the edge of the int32_t range cannot
// overflow. An origin of -1920 with size 1920 gives -960.
int32_t centre(int32_t origin, uint32_t size) {
  const int64_t c = int64_t(origin) + size / 2;
  return static_cast<int32_t>(std::clamp<int64_t>(c, INT32_MIN, INT32_MAX));
}

// "error" exists for the step record alone: such an action is neither executed nor added to the
// history the model sees.
AiAction error_action(std::string reasoning) {
  AiAction a;
  a.action_type = "error";
  a.reasoning = std::move(reasoning);
  return a;
}

// State of a single run. It keeps references to the caller's arguments, so it must not outlive
// them, and go() moves the result out, so it can be called once. history_ holds the actions that
// were attempted, while result_.steps also records failures and the final "done".
class Run {
 public:
  Run(const VisionTestConfig& config, const ai::AiConfig& ai_config, const StepCallback& on_step,
      const core::CancelToken& cancel, const Desktop& desktop)
      : config_(config), ai_(ai_config), on_step_(on_step), cancel_(cancel), desktop_(desktop),
        clock_(*desktop.clock) {}

  // An iteration that returns false has already filled in the result through finish(), so the loop
  // only hands it back. With max_iterations 0 the body never runs and the limit message is the
  // outcome.
  VisionTestResult go() {
    if (!ai_.enabled) {
      result_.final_status = "AI 未启用";
      result_.error = "请先在设置中启用 AI 并配置 API Key";
      // A member is not moved implicitly on return; without std::move the steps and their base64
      // pictures would be copied.
      return std::move(result_);
    }
    for (uint32_t i = 0; i < config_.max_iterations; ++i) {
      if (!iteration(i)) return std::move(result_);
    }
    result_.final_status = "达到最大迭代次数";
    result_.error = "超过最大迭代次数 " + std::to_string(config_.max_iterations);
    result_.total_iterations = config_.max_iterations;
    return std::move(result_);
  }

 private:
  // False when the run ended in this iteration.
  bool iteration(uint32_t i) {
    if (cancelled(i)) return false;
    core::diag("[vision] iter " + std::to_string(i) + " - activating " + config_.app_name + "...");
    // A failed activation is only logged; whether the run can go on is decided by the capture
    // below.
    if (auto activated = desktop_.activate(config_.app_name)) {
      core::diag("[vision] " + *activated);
    } else {
      core::diag("[vision] 激活失败: " + activated.error());
    }
    for (int s = 0; s < kSettleSlices; ++s) {
      if (cancelled(i)) return false;
      clock_.sleep_for(kSlice);
    }
    if (cancelled(i)) return false;

    auto capture = desktop_.capture_window(config_.app_name);
    const auto& shot = capture.shot;
    // At least 1, because a zero size would divide by zero in the scale and a negative one would
    // wrap to a huge unsigned number.
    const uint32_t w = static_cast<uint32_t>(std::max(capture.window.width, 1));
    const uint32_t h = static_cast<uint32_t>(std::max(capture.window.height, 1));
    const int32_t x = capture.window.x, y = capture.window.y;
    // These checks must come before the optionals are dereferenced below.
    if (!shot.success) return capture_failed(i, shot.error.value_or("截图失败"));
    if (!shot.image_base64) return capture_failed(i, "截图为空");
    if (!shot.width) return capture_failed(i, "无截图宽度");
    if (!shot.height) return capture_failed(i, "无截图高度");
    const float sx = static_cast<float>(*shot.width) / static_cast<float>(w);
    const float sy = static_cast<float>(*shot.height) / static_cast<float>(h);
    core::diag("[vision] 截图 " + std::to_string(*shot.width) + "x" + std::to_string(*shot.height) + " px, 窗口逻辑 " +
               std::to_string(w) + "x" + std::to_string(h) + " @ (" + std::to_string(x) + "," + std::to_string(y) +
               "), scale=(" + core::fixed_decimals(sx, 1) + "," + core::fixed_decimals(sy, 1) + ")");

    std::optional<std::pair<uint32_t, uint32_t>> window_size;
    // Shrinks a high-density capture to the window's own size, so that one picture pixel is one
    // window unit and the model's coordinates fit the window. A 1600x1200 capture of an 800x600
    // window has scale 2.0 and is sent as 800x600; up to 1.1 it is sent as captured.
    if (std::max(sx, sy) > 1.1f) window_size = {w, h};
    auto window_picture = prepare_picture(*shot.image_base64, window_size);
    if (!window_picture) return capture_failed(i, window_picture.error());
    core::diag("[vision] 应用截图 JPEG 大小: " + std::to_string(window_picture->jpeg_bytes / 1024) + " KB");

    std::optional<std::string> screen_picture;
    // Halves truncate towards zero, as C++ division does.
    auto screen = desktop_.capture_screen(centre(x, w), centre(y, h));
    // The screen picture goes only into the step record, not to the model. A failed or empty
    // capture is therefore just logged, but a picture that arrives and cannot be converted ends
    // the run.
    if (screen.shot.success && screen.shot.image_base64) {
      std::optional<std::pair<uint32_t, uint32_t>> screen_size;
      if (screen.scale > 1.1f && screen.width != 0 && screen.height != 0) screen_size = {screen.width, screen.height};
      static constexpr PictureTexts kScreenTexts{"屏幕截图 Base64 解码失败: ", "屏幕截图解码失败: ",
                                                 "屏幕截图 JPEG 编码失败: "};
      auto prepared = prepare_picture(*screen.shot.image_base64, screen_size, kScreenTexts);
      if (!prepared) return capture_failed(i, prepared.error());
      core::diag("[vision] 屏幕截图 JPEG 大小: " + std::to_string(prepared->jpeg_bytes / 1024) + " KB");
      screen_picture = std::move(prepared->base64);
    } else if (screen.shot.success) {
      core::diag("[vision] 屏幕截图为空");
    } else {
      core::diag("[vision] 屏幕截图失败: " + screen.shot.error.value_or("未知"));
    }
    core::diag("[vision] 窗口截图 " + std::to_string(w) + "x" + std::to_string(h) + " 逻辑, 窗口全局位置=(" +
               std::to_string(x) + "," + std::to_string(y) + "), 屏幕截图=" + (screen_picture ? "有" : "无"));
    // Last look at the token before the slow model request.
    if (cancelled(i)) return false;

    // Two layers: an empty optional means cancelled, and a Result inside it holds either the error
    // or the decision.
    auto decided = decide(window_picture->base64, w, h);
    if (!decided) {
      core::diag("[vision] AI 请求被用户取消");
      // The total is i because this iteration leaves no step; the endings that record one pass i +
      // 1. A cancel at i = 2 reports 2 iterations.
      finish(false, "用户取消（AI 分析中）", std::nullopt, i);
      return false;
    }
    VisionTestStep step;
    step.iteration = i;
    // Moved only now, since decide() still needed the picture.
    step.screenshot_base64 = std::move(window_picture->base64);
    step.screen_screenshot_base64 = std::move(screen_picture);
    if (!*decided) {
      const std::string e = decided->error();
      step.action = error_action("AI 失败: " + e);
      step.error = e;
      record(std::move(step));
      finish(false, "AI 分析失败", e, i + 1);
      return false;
    }
    Decision decision = std::move(**decided);
    core::diag("[vision] AI: " + decision.action.action_type + " (" + decision.action.reasoning.value_or("") + ")");
    step.action = decision.action;
    step.ai_raw_response = std::move(decision.raw);
    // Handled before execute_action, so "done" is recorded as a successful step but never enters
    // the history.
    if (decision.action.action_type == "done") {
      step.success = true;
      record(std::move(step));
      finish(true, decision.action.reasoning.value_or("任务完成"), std::nullopt, i + 1);
      return false;
    }
    // x and y come from the same capture as the picture, so the click matches what the model saw
    // even if the window moved between iterations.
    auto executed = execute_action(decision.action, x, y, clock_);
    // A failed action does not end the run: the error goes into the step, and the next iteration
    // shows the model the new state of the window.
    step.success = executed.has_value();
    if (!executed) step.error = executed.error();
    record(std::move(step));
    // step.action was a copy, so the decision still holds the action after the step has been moved
    // away.
    history_.push_back(std::move(decision.action));

    // Rounded down to whole slices, with one as the minimum: 250 ms waits 200 ms, and 0 still
    // waits 100 ms.
    const uint64_t slices = std::max<uint64_t>(1, config_.delay_ms / 100);
    for (uint64_t s = 0; s < slices; ++s) {
      if (cancelled(i)) return false;
      clock_.sleep_for(kSlice);
    }
    return true;
  }

  // The decision, or none when the run was cancelled during it: the cancel
  // ends the request at once.
  std::optional<Result<Decision>> decide(const std::string& picture, uint32_t w, uint32_t h) {
    auto decided = analyze_and_decide(ai_, picture, config_.task_description, history_, w, h, cancel_);
    // The token is consulted only after a failure, so a decision that arrived in full is kept even
    // if the cancel came just behind it.
    if (!decided && cancel_.cancelled()) return std::nullopt;
    return decided;
  }

  // Not a plain query: on a cancel it also writes the final result, so the caller has to end the
  // iteration at once.
  bool cancelled(uint32_t i) {
    if (!cancel_.cancelled()) return false;
    core::diag("[vision] 用户取消 (iter " + std::to_string(i) + ")");
    finish(false, "用户取消", std::nullopt, i);
    return true;
  }

  // Returns false in every case, so that iteration() can end the run by returning this call.
  bool capture_failed(uint32_t i, const std::string& e) {
    VisionTestStep step;
    step.iteration = i;
    step.action = error_action("截屏失败: " + e);
    step.error = e;
    record(std::move(step));
    finish(false, "截屏失败", e, i + 1);
    return false;
  }

  // The callback gets the step before it is moved into the result, and runs on the loop's own
  // thread, so a slow one delays the run.
  void record(VisionTestStep step) {
    if (on_step_) on_step_(step);
    result_.steps.push_back(std::move(step));
  }

  void finish(bool success, std::string status, std::optional<std::string> error, uint32_t total) {
    result_.success = success;
    result_.final_status = std::move(status);
    result_.error = std::move(error);
    result_.total_iterations = total;
  }

  const VisionTestConfig& config_;
  const ai::AiConfig& ai_;
  const StepCallback& on_step_;
  const core::CancelToken& cancel_;
  const Desktop& desktop_;
  // Taken from desktop.clock by dereference in the constructor, so that pointer must be set before
  // a run starts.
  core::Clock& clock_;
  std::vector<AiAction> history_;
  VisionTestResult result_;
};

}  // namespace

void to_json(core::OrderedJson& j, const VisionTestStep& s) {
  j = core::OrderedJson::object();
  j["iteration"] = s.iteration;
  j["action"] = s.action;
  j["screenshot_base64"] = s.screenshot_base64;
  j["screen_screenshot_base64"] = s.screen_screenshot_base64;
  j["ai_raw_response"] = s.ai_raw_response;
  j["success"] = s.success;
  j["error"] = s.error;
}

void to_json(core::OrderedJson& j, const VisionTestResult& r) {
  j = core::OrderedJson::object();
  j["success"] = r.success;
  j["steps"] = r.steps;
  j["total_iterations"] = r.total_iterations;
  j["final_status"] = r.final_status;
  j["error"] = r.error;
}

// Decodes, resizes if asked, and encodes again as JPEG. The target size is applied as given,
// without keeping proportions. `texts` supplies the prefix for each failing stage, which lets
// window and screen pictures report different errors.
Result<PreparedPicture> prepare_picture(std::string_view base64, std::optional<std::pair<uint32_t, uint32_t>> resize_to,
                                        const PictureTexts& texts) {
  auto bytes = core::base64_decode(base64);
  if (!bytes) return fail(std::string(texts.base64) + bytes.error());
  auto image = media::image::decode(*bytes);
  if (!image) return fail(std::string(texts.decode) + "无法识别或解码的图像数据");
  if (resize_to) {
    *image = media::image::resize_triangle(*image, static_cast<int>(resize_to->first),
                                           static_cast<int>(resize_to->second));
  }
  auto jpeg = media::image::encode_jpeg(*image, 75);
  if (!jpeg) return fail(std::string(texts.jpeg) + "编码器未能写出图像");
  PreparedPicture out;
  // The size before base64, which adds about a third: 300 KB of JPEG become some 400 KB of text in
  // the request.
  out.jpeg_bytes = jpeg->size();
  out.base64 = core::base64_encode(*jpeg);
  return out;
}

VisionTestResult run_vision_test(const VisionTestConfig& config, const ai::AiConfig& ai_config,
                                 const StepCallback& on_step, const core::CancelToken& cancel, const Desktop& desktop) {
  return Run(config, ai_config, on_step, cancel, desktop).go();
}

}  // namespace vision_automation
