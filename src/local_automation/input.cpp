/*
 * Drives the mouse and keyboard through the desktop input backend. The click, type and key
 * functions open a session, run their steps in order and stop at the first that fails, returning
 * that step with its error text. The simulate functions call them and fill a result record,
 * wording the failure for the user. The one setting kept between calls is the click wait, read
 * afresh at each simulated click.
 */
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/tunable.h"
#include "local_automation/local_automation.h"
#include "platform/desktop.h"

namespace local_automation {

namespace {

const core::Tunable<std::chrono::milliseconds> click_wait_setting{std::chrono::milliseconds(50)};

// A backend that faults is reported like one that refuses.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  // The return type is the callable's own, so f must return a type that fail() converts to; a
  // callable returning a plain value would not compile.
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

std::chrono::milliseconds click_wait() { return click_wait_setting.get(); }
void set_click_wait(std::chrono::milliseconds wait) { click_wait_setting.set(wait); }

namespace {

InputStatus refused(InputStep step, std::string error) { return std::unexpected(InputFailure{step, std::move(error)}); }

Result<std::unique_ptr<platform::desktop::InputSession>> open_session() {
  // backend() is called inside the guard, so a fault while looking it up also counts as a failed
  // open.
  return guarded([] { return platform::desktop::backend()->open_input(); });
}

std::string click_failure(const InputFailure& f) {
  switch (f.step) {
    case InputStep::open: return "初始化输入模拟器失败: " + f.error;
    case InputStep::move: return "移动鼠标失败: " + f.error;
    // click_at never reports type or key; they are listed so that the switch names every step, and
    // they share the click wording.
    case InputStep::click:
    case InputStep::type:
    case InputStep::key: break;
  }
  return "点击失败: " + f.error;
}

}  // namespace

InputStatus click_at(int32_t x, int32_t y, std::chrono::milliseconds settle, core::Sleeper& sleeper) {
  auto session = open_session();
  if (!session) return refused(InputStep::open, session.error());
  if (auto moved = guarded([&] { return (*session)->move_to(x, y); }); !moved) {
    return refused(InputStep::move, moved.error());
  }
  // Reached only after a successful move, so a refused move costs no wait and never clicks at the
  // old position. The session stays open across the wait.
  sleeper.sleep_for(settle);
  if (auto clicked = guarded([&] { return (*session)->click_left(); }); !clicked) {
    return refused(InputStep::click, clicked.error());
  }
  return {};
}

InputStatus type_at_focus(std::string_view text) {
  auto session = open_session();
  if (!session) return refused(InputStep::open, session.error());
  if (auto typed = guarded([&] { return (*session)->type_text(text); }); !typed) {
    return refused(InputStep::type, typed.error());
  }
  return {};
}

InputStatus press_key(platform::desktop::Key key) {
  auto session = open_session();
  if (!session) return refused(InputStep::open, session.error());
  if (auto pressed = guarded([&] { return (*session)->press_key(key); }); !pressed) {
    return refused(InputStep::key, pressed.error());
  }
  return {};
}

ClickResult simulate_mouse_click(int32_t x, int32_t y) {
  ClickResult r;
  r.x = x;
  r.y = y;
  if (auto clicked = click_at(x, y, click_wait(), core::real_sleeper()); !clicked) {
    r.error = click_failure(clicked.error());
    return r;
  }
  r.success = true;
  return r;
}

TypeResult simulate_keyboard_type(const std::string& text) {
  TypeResult r;
  r.text = text;
  if (auto typed = type_at_focus(text); !typed) {
    const InputFailure& f = typed.error();
    // type_at_focus fails only with open or type, so two wordings cover it.
    r.error = (f.step == InputStep::open ? "初始化输入模拟器失败: " : "输入文本失败: ") + f.error;
    return r;
  }
  r.success = true;
  return r;
}

std::pair<int32_t, int32_t> get_mouse_position() {
  auto session = open_session();
  if (!session) return {0, 0};
  auto at = guarded([&] { return (*session)->pointer(); });
  // A failed read looks the same as a pointer at the top left corner.
  return at ? *at : std::pair<int32_t, int32_t>{0, 0};
}

std::optional<int32_t> read_coordinate(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values from 2^63 up are refused here, because reading them as int64_t below would
  // change them.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  // Going through unsigned types keeps the low 32 bits: 4294967297 becomes 1, 4294967295 becomes
  // -1. A number such as 10.0 was already refused above as not an integer.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(it->get<int64_t>())));
}

}  // namespace local_automation
