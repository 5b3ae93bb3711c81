/*
 * Feeds menu ids and tray icon events to the two tray handlers and compares the calls they make on
 * the application. The application is a recorder that keeps those calls as text in the order made,
 * and each case gets a fresh one, so nothing carries over from the case before.
 */
#include "lib/tray.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/app.h"
#include "platform/tray.h"

namespace {

// Events passed to emit() are dropped and no data directory is reported; the expectations
// therefore speak of showing the window and exiting.
class RecordingApp : public platform::AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  void show_main_window() override { calls.push_back("show"); }
  void exit(int status) override { calls.push_back("exit " + std::to_string(status)); }
  std::vector<std::string> calls;
};

TEST(TrayHandlers, MenuItems) {
  // Ids match exactly: "Show" and the visible Chinese label do nothing.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"show", {"show"}},
      {"quit", {"exit 0"}},
      {"Show", {}},
      {"", {}},
      {"显示窗口", {}},
  };
  for (const auto& [id, expected] : cases) {
    RecordingApp app;
    lib::handle_tray_menu_event(app, id);
    EXPECT_EQ(app.calls, expected) << '"' << id << '"';
  }
}

TEST(TrayHandlers, OnlyALeftClickReleaseShowsTheWindow) {
  using platform::ButtonState;
  using platform::MouseButton;
  using Type = platform::TrayIconEvent::Type;
  struct Case {
    Type type;
    MouseButton button;
    ButtonState state;
    bool shows;
  };
  // The first row is the one that shows the window. Each later row changes a single field of it,
  // so a wrong result points at that field.
  const Case cases[] = {
      {Type::click, MouseButton::left, ButtonState::up, true},
      {Type::click, MouseButton::left, ButtonState::down, false},
      {Type::click, MouseButton::right, ButtonState::up, false},
      {Type::click, MouseButton::middle, ButtonState::up, false},
      {Type::double_click, MouseButton::left, ButtonState::up, false},
      {Type::enter, MouseButton::left, ButtonState::up, false},
      {Type::move, MouseButton::left, ButtonState::up, false},
      {Type::leave, MouseButton::left, ButtonState::up, false},
  };
  for (const Case& c : cases) {
    RecordingApp app;
    platform::TrayIconEvent e;
    e.type = c.type;
    e.button = c.button;
    e.state = c.state;
    lib::handle_tray_icon_event(app, e);
    EXPECT_EQ(app.calls, c.shows ? std::vector<std::string>{"show"} : std::vector<std::string>{})
        << static_cast<int>(c.type) << " " << static_cast<int>(c.button) << " " << static_cast<int>(c.state);
  }
}

}  // namespace
