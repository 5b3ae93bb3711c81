// One action of the model through the desktop layer's input simulator.
#include "core/diag.h"
#include "core/text.h"
#include "platform/desktop.h"
#include "vision_automation/vision_automation.h"

namespace vision_automation {

namespace {

using namespace std::chrono_literals;

// The input simulator's name in its connection failures.
constexpr std::string_view kSimulator = "XTest";
constexpr int64_t kLowest = -5000;
constexpr int64_t kHighest = 15000;

// A backend that faults is reported like one that refuses.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown fault");
  }
}

Result<std::unique_ptr<platform::desktop::InputSession>> open_session(std::string_view failure) {
  auto session = guarded([] { return platform::desktop::backend()->open_input(); });
  if (!session) return fail(std::string(kSimulator) + std::string(failure) + session.error());
  return session;
}

}  // namespace

Status execute_action(const AiAction& action, int32_t window_x, int32_t window_y, core::Clock& clock) {
  const std::string& type = action.action_type;
  if (type == "click") {
    const int64_t sx = int64_t(action.x) + window_x;
    const int64_t sy = int64_t(action.y) + window_y;
    core::diag("[vision] click: window_offset=(" + std::to_string(window_x) + "," + std::to_string(window_y) +
               ") + ai=(" + std::to_string(action.x) + "," + std::to_string(action.y) + ") => screen=(" +
               std::to_string(sx) + "," + std::to_string(sy) + ")");
    if (sx < kLowest || sx > kHighest || sy < kLowest || sy > kHighest) {
      return fail("坐标超出安全范围: (" + std::to_string(sx) + ", " + std::to_string(sy) + ")");
    }
    auto session = open_session(" 初始化失败: ");
    if (!session) return fail(session.error());
    auto& input = **session;
    if (auto moved = guarded([&] { return input.move_to(int32_t(sx), int32_t(sy)); }); !moved) {
      return fail("移动鼠标失败: " + moved.error());
    }
    clock.sleep_for(100ms);
    if (auto clicked = guarded([&] { return input.click_left(); }); !clicked) {
      return fail("点击失败: " + clicked.error());
    }
    return {};
  }
  if (type == "type") {
    if (!action.text) return {};
    auto session = open_session(" 失败: ");
    if (!session) return fail(session.error());
    if (auto typed = guarded([&] { return (*session)->type_text(*action.text); }); !typed) {
      return fail("输入失败: " + typed.error());
    }
    return {};
  }
  if (type == "key") {
    if (!action.key) return {};
    auto key = platform::desktop::key_named(core::to_lower_ascii(*action.key));
    if (!key) return fail("不支持的按键: " + *action.key);
    auto session = open_session(" 失败: ");
    if (!session) return fail(session.error());
    if (auto pressed = guarded([&] { return (*session)->press_key(*key); }); !pressed) {
      return fail("按键失败: " + pressed.error());
    }
    return {};
  }
  if (type == "wait") {
    clock.sleep_for(1s);
    return {};
  }
  if (type == "done") return {};
  return fail("未知操作: " + type);
}

}  // namespace vision_automation
