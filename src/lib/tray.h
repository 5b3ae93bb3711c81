#pragma once
// The tray icon: the application's default window icon, the tooltip
// "SorvaneBot 🐱" and a menu of "show" ("显示窗口") and "quit" ("退出").
// The menu opens on a right click only; a left click shows the window.
//
// Thread rules: everything here runs on the main thread (the handlers are
// called from the main loop).
#include <string>

#include "core/result.h"

namespace platform {
class AppHandle;
class Shell;
struct TrayIconEvent;
}  // namespace platform

namespace lib {

// Builds the tray on the shell, which keeps it for the life of the application.
Status setup_tray(platform::Shell& shell);

// The menu-event handler: "show" shows the window "main" and focuses it,
// "quit" ends the application with status 0, any other id does nothing.
void handle_tray_menu_event(platform::AppHandle& app, const std::string& id);

// The tray-icon event handler: a left click, at the moment the button is
// released, does what "show" does; every other event is ignored.
void handle_tray_icon_event(platform::AppHandle& app, const platform::TrayIconEvent& event);

}  // namespace lib
