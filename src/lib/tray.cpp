/*
 * Builds the tray icon and routes its events to the application handle. setup_tray stores two
 * small callbacks in the options, which forward menu ids and icon events to the handlers above it.
 */
#include "lib/tray.h"

#include "log_center/log_center.h"
#include "platform/shell.h"
#include "platform/tray.h"

namespace lib {

void handle_tray_menu_event(platform::AppHandle& app, const std::string& id) {
  if (id == "show") {
    app.show_main_window();
  } else if (id == "quit") {
    app.exit(0);
  }
}

void handle_tray_icon_event(platform::AppHandle& app, const platform::TrayIconEvent& event) {
  using platform::TrayIconEvent;
  // A press and its release are separate states; testing for the release makes one click act once.
  if (event.type == TrayIconEvent::Type::click && event.button == platform::MouseButton::left &&
      event.state == platform::ButtonState::up) {
    app.show_main_window();
  }
}

Status setup_tray(platform::Shell& shell) {
  platform::TrayOptions options;
  options.id = "sorvanebot";
  options.title = "SorvaneBot";
  options.icon = shell.default_window_icon();
  options.tooltip = "SorvaneBot 🐱";
  options.menu = {{"show", "显示窗口", true}, {"quit", "退出", true}};
  options.menu_on_left_click = false;
  // The callbacks outlive this call, so they copy this pointer; the shell must live as long as
  // they can fire.
  platform::AppHandle* app = &shell;
  options.on_menu_event = [app](const std::string& id) { handle_tray_menu_event(*app, id); };
  options.on_icon_event = [app](const platform::TrayIconEvent& e) { handle_tray_icon_event(*app, e); };
  if (auto built = shell.create_tray(std::move(options)); !built) return built;
  log_center::log_info(log_center::LogSource::system, "System tray initialized with cute cat icon 🐱");
  return {};
}

}  // namespace lib
