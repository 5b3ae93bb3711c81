// One action of the model through the desktop input calls.
#include "core/diag.h"
#include "core/text.h"
#include "platform/desktop.h"
#include "vision_automation/vision_automation.h"

namespace vision_automation {

namespace {

using namespace std::chrono_literals;

// Both ends are allowed and apply to the screen position after the window offset is added, so
// 15000 passes and 15001 fails. Negative values are accepted because a window may start left of or
// above the origin.
constexpr int64_t kLowest = -5000;
constexpr int64_t kHighest = 15000;

// The input calls' failures as the run words them; `open` names a session
// that could not start.
std::string input_failure(const local_automation::InputFailure& f, std::string_view open, std::string_view step) {
  // Only a session that failed to open gets the "XTest" prefix; a failure of any later step is
  // worded by `step`.
  if (f.step == local_automation::InputStep::open) return "XTest" + std::string(open) + f.error;
  return std::string(step) + f.error;
}

}  // namespace

// The window position matters to "click" alone; "type" and "key" name no target and rely on the
// focus the loop set by activating the application.
Status execute_action(const AiAction& action, int32_t window_x, int32_t window_y, core::Clock& clock) {
  const std::string& type = action.action_type;
  if (type == "click") {
    // Summed in 64 bits so that extreme model values cannot overflow; the range check then makes
    // the casts to int32_t lossless. A window at (300,120) and an answer of (200,150) give
    // (500,270).
    const int64_t sx = int64_t(action.x) + window_x;
    const int64_t sy = int64_t(action.y) + window_y;
    core::diag("[vision] click: window_offset=(" + std::to_string(window_x) + "," + std::to_string(window_y) +
               ") + ai=(" + std::to_string(action.x) + "," + std::to_string(action.y) + ") => screen=(" +
               std::to_string(sx) + "," + std::to_string(sy) + ")");
    if (sx < kLowest || sx > kHighest || sy < kLowest || sy > kHighest) {
      return fail("坐标超出安全范围: (" + std::to_string(sx) + ", " + std::to_string(sy) + ")");
    }
    auto clicked = local_automation::click_at(int32_t(sx), int32_t(sy), 100ms, clock);
    if (!clicked) {
      const auto& f = clicked.error();
      return fail(input_failure(f, " 初始化失败: ",
                                f.step == local_automation::InputStep::move ? "移动鼠标失败: " : "点击失败: "));
    }
    return {};
  }
  if (type == "type") {
    // A missing text counts as success with nothing typed.
    if (!action.text) return {};
    if (auto typed = local_automation::type_at_focus(*action.text); !typed) {
      return fail(input_failure(typed.error(), " 失败: ", "输入失败: "));
    }
    return {};
  }
  if (type == "key") {
    if (!action.key) return {};
    // Lower-cased so that "Enter" finds the same key as "enter"; the error below quotes the
    // model's own spelling.
    auto key = platform::desktop::key_named(core::to_lower_ascii(*action.key));
    if (!key) return fail("不支持的按键: " + *action.key);
    if (auto pressed = local_automation::press_key(*key); !pressed) {
      return fail(input_failure(pressed.error(), " 失败: ", "按键失败: "));
    }
    return {};
  }
  if (type == "wait") {
    clock.sleep_for(1s);
    return {};
  }
  // The loop ends the run on "done" before it gets here, so this only keeps the name from being
  // reported as unknown.
  if (type == "done") return {};
  return fail("未知操作: " + type);
}

}  // namespace vision_automation
