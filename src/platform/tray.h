#pragma once
// The tray icon, exported on the session bus as a status-notifier item
// (org.kde.StatusNotifierItem at /StatusNotifierItem) with its menu as a
// com.canonical.dbusmenu object at /MenuBar. The item registers itself with
// org.kde.StatusNotifierWatcher whenever a watcher is on the bus, so a panel
// that starts later still shows it.
//
// A host's Activate (the left click) arrives as a left-button click, button
// released; SecondaryActivate as a middle-button click; ContextMenu as a
// right-button click. Hosts draw the menu themselves and report a chosen item
// through the menu's Event call.
//
// Thread rules: create and destroy on the main thread; the handlers run on
// the main thread, from the main loop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/icon.h"

namespace platform {

struct TrayMenuItem {
  std::string id;  // what the menu-event handler receives
  std::string label;
  bool enabled = true;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayIconEvent {
  enum class Type { click, double_click, enter, move, leave };
  Type type = Type::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
  int x = 0;  // screen position the host reported
  int y = 0;
};

struct TrayOptions {
  std::string id;     // a stable name for the item, e.g. "sorvanebot"
  std::string title;  // the application's name
  std::vector<Image> icon;  // one picture at several sizes
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  // When false, a left click goes to on_icon_event instead of opening the menu.
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

class TrayIcon {
 public:
  // Exports the item and its menu. Fails when the session bus cannot be
  // reached or the menu is not well formed (an empty or repeated item id).
  static Result<std::unique_ptr<TrayIcon>> create(TrayOptions options);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // The bus name the item is exported under.
  const std::string& bus_name() const;

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
