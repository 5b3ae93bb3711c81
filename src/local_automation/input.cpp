#include <atomic>
#include <thread>

#include "local_automation/local_automation.h"
#include "platform/desktop.h"

namespace local_automation {

namespace {

std::atomic<int64_t> g_click_wait_ms{50};

// A backend that faults is reported like one that refuses.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(std::string("XTest: ") + e.what());
  } catch (...) {
    return fail("XTest: unknown fault");
  }
}

}  // namespace

void to_json(core::OrderedJson& j, const ClickResult& r) {
  j = core::OrderedJson::object();
  j["success"] = r.success;
  j["x"] = r.x;
  j["y"] = r.y;
  j["error"] = r.error;
}

void to_json(core::OrderedJson& j, const TypeResult& r) {
  j = core::OrderedJson::object();
  j["success"] = r.success;
  j["text"] = r.text;
  j["error"] = r.error;
}

std::chrono::milliseconds click_wait() { return std::chrono::milliseconds(g_click_wait_ms.load()); }
void set_click_wait(std::chrono::milliseconds wait) { g_click_wait_ms.store(wait.count()); }

ClickResult simulate_mouse_click(int32_t x, int32_t y) {
  ClickResult r;
  r.x = x;
  r.y = y;
  auto session = guarded([] { return platform::desktop::backend()->open_input(); });
  if (!session) {
    r.error = "初始化输入模拟器失败: " + session.error();
    return r;
  }
  if (auto moved = guarded([&] { return (*session)->move_to(x, y); }); !moved) {
    r.error = "移动鼠标失败: " + moved.error();
    return r;
  }
  std::this_thread::sleep_for(click_wait());
  if (auto clicked = guarded([&] { return (*session)->click_left(); }); !clicked) {
    r.error = "点击失败: " + clicked.error();
    return r;
  }
  r.success = true;
  return r;
}

TypeResult simulate_keyboard_type(const std::string& text) {
  TypeResult r;
  r.text = text;
  auto session = guarded([] { return platform::desktop::backend()->open_input(); });
  if (!session) {
    r.error = "初始化输入模拟器失败: " + session.error();
    return r;
  }
  if (auto typed = guarded([&] { return (*session)->type_text(text); }); !typed) {
    r.error = "输入文本失败: " + typed.error();
    return r;
  }
  r.success = true;
  return r;
}

std::pair<int32_t, int32_t> get_mouse_position() {
  auto session = guarded([] { return platform::desktop::backend()->open_input(); });
  if (!session) return {0, 0};
  auto at = guarded([&] { return (*session)->pointer(); });
  return at ? *at : std::pair<int32_t, int32_t>{0, 0};
}

}  // namespace local_automation
