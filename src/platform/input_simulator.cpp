/*
 * Sends fake pointer and key events over an X connection of its own and turns X errors into
 * results. create_input_simulator opens the connection, checks for XTest and registers it with
 * adopt, so that on_x_error can tell its errors from those of other connections. Each event goes
 * through checked, which waits for the server and picks up the error the handler left. Text goes
 * from type_text through keysym_of and type_keysym to press, with find_scratch supplying a key
 * code when the layout has none that fits.
 */
#include "platform/input_simulator.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's Status macro would hide ours.
#undef Status

#include <cstdlib>
#include <mutex>
#include <set>

#include "core/text.h"

namespace platform {

namespace {

// Xlib reports protocol errors through one process-wide handler whose
// default ends the process. Errors on our own connections are kept for the
// call that caused them; every other connection's go to the handler that
// was there before (GTK's, in the application).
std::mutex g_displays_mutex;
std::set<Display*> g_displays;
XErrorHandler g_previous_handler = nullptr;
// Per thread, because Xlib calls the handler on the thread that reads the error, here the one
// waiting in checked. Simulators on different threads so don't see each other's errors.
thread_local int t_last_error = 0;

int on_x_error(Display* display, XErrorEvent* event) {
  bool ours;
  {
    // The lock covers only the lookup, so the previous handler runs without it.
    std::lock_guard lock(g_displays_mutex);
    ours = g_displays.count(display) > 0;
  }
  if (ours) {
    t_last_error = event->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

void adopt(Display* display) {
  std::lock_guard lock(g_displays_mutex);
  static std::once_flag installed;
  // Installed once for the process: a second installation would save on_x_error as its own
  // previous handler, and foreign errors would recurse without end.
  std::call_once(installed, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
  g_displays.insert(display);
}

void release(Display* display) {
  std::lock_guard lock(g_displays_mutex);
  g_displays.erase(display);
}

std::string error_text(Display* display, int code) {
  char buffer[256] = {};
  XGetErrorText(display, code, buffer, sizeof buffer);
  return buffer;
}

// The keysym that enters one character.
KeySym keysym_of(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    default:
      break;
  }
  // Latin-1 keysyms equal their code points; other characters use the Unicode range, so U+20AC
  // becomes 0x010020AC.
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000 | c);
}

class XTestSimulator final : public InputSimulator {
 public:
  explicit XTestSimulator(Display* display) : display_(display) {}
  ~XTestSimulator() override {
    if (scratch_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display_, scratch_, 2, none, 1);
      // Waits for the change while the connection is still registered, so an error from it reaches
      // our handler and not the previous one.
      XSync(display_, False);
    }
    // Must come before the close: once freed, the same address could belong to another part's
    // connection.
    release(display_);
    XCloseDisplay(display_);
  }

  Status move_mouse(int32_t x, int32_t y) override {
    // Screen -1 means the screen the pointer is on.
    return checked("XTestFakeMotionEvent", [&] { return XTestFakeMotionEvent(display_, -1, x, y, CurrentTime); });
  }

  Status click_left() override {
    if (auto s = checked("XTestFakeButtonEvent", [&] { return XTestFakeButtonEvent(display_, 1, True, CurrentTime); });
        !s)
      return s;
    return checked("XTestFakeButtonEvent", [&] { return XTestFakeButtonEvent(display_, 1, False, CurrentTime); });
  }

  Status type_text(std::string_view text) override {
    for (std::size_t i = 0; i < text.size();) {
      auto [c, n] = core::utf8_decode(text, i);
      i += n;
      // Stops at the first character that fails; those before it have already been entered.
      if (auto s = type_keysym(keysym_of(c)); !s) return s;
    }
    return {};
  }

  Result<std::pair<int32_t, int32_t>> mouse_location() override {
    Window root_return, child;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    // XQueryPointer gives False when the pointer is not on the screen of the window asked about.
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root_return, &child, &root_x, &root_y, &win_x, &win_y,
                       &mask))
      return fail("the pointer is on another screen");
    return std::pair<int32_t, int32_t>{root_x, root_y};
  }

 private:
  template <class F>
  Status checked(const char* what, F&& call) {
    // Clears what an earlier call left, so that a nonzero code afterwards belongs to this one.
    t_last_error = 0;
    const bool sent = call();
    // Requests are buffered and errors arrive later; the round trip makes the server handle the
    // request and report before the code is read.
    XSync(display_, False);
    if (!sent) return fail(std::string(what) + " was refused");
    if (t_last_error) return fail(std::string(what) + ": " + error_text(display_, t_last_error));
    return {};
  }

  Status press(KeyCode code, bool shift) {
    const KeyCode shift_code = XKeysymToKeycode(display_, XK_Shift_L);
    auto fake = [&](KeyCode k, bool down) {
      return checked("XTestFakeKeyEvent", [&] { return XTestFakeKeyEvent(display_, k, down, CurrentTime); });
    };
    if (shift && shift_code) {
      if (auto s = fake(shift_code, true); !s) return s;
    }
    auto s = fake(code, true);
    if (s) s = fake(code, false);
    // Shift is released even when the key failed, or it would stay down for the user; the first
    // error is the one returned.
    if (shift && shift_code) {
      auto up = fake(shift_code, false);
      if (s) s = up;
    }
    return s;
  }

  Status type_keysym(KeySym sym) {
    // The key found may carry the symbol only at a level neither plain nor Shift reaches, so both
    // are checked: "A" sits on the "a" key at level 1 and is pressed with Shift.
    if (KeyCode code = XKeysymToKeycode(display_, sym)) {
      if (XkbKeycodeToKeysym(display_, code, 0, 0) == sym) return press(code, false);
      if (XkbKeycodeToKeysym(display_, code, 0, 1) == sym) return press(code, true);
    }
    // No key gives it unshifted or shifted: borrow an empty key code.
    if (!scratch_) {
      if (auto s = find_scratch(); !s) return s;
    }
    // The same symbol at both levels, so the result does not depend on Shift. Each new character
    // overwrites the last one on this key code.
    KeySym both[2] = {sym, sym};
    if (auto s = checked("XChangeKeyboardMapping",
                         [&] {
                           XChangeKeyboardMapping(display_, scratch_, 2, both, 1);
                           // The lambda always reports success, so only a protocol error can fail
                           // this step.
                           return 1;
                         });
        !s)
      return s;
    return press(scratch_, false);
  }

  Status find_scratch() {
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (!map) return fail("cannot read the keyboard mapping");
    // Searches from the highest code down and takes the first with no symbol at any level. The map
    // is flat: with min_code 8 and per_code 7, code 10 starts at index 14.
    for (int code = max_code; code >= min_code && !scratch_; --code) {
      bool empty = true;
      for (int j = 0; j < per_code; ++j) {
        if (map[(code - min_code) * per_code + j] != NoSymbol) empty = false;
      }
      if (empty) scratch_ = static_cast<KeyCode>(code);
    }
    XFree(map);
    if (!scratch_) return fail("no free key code to enter the character with");
    return {};
  }

  Display* display_;
  // Zero until a key code is borrowed, as X key codes start at 8; then kept for later characters
  // and emptied by the destructor.
  KeyCode scratch_ = 0;
};

}  // namespace

Result<std::unique_ptr<InputSimulator>> create_input_simulator(const std::optional<std::string>& display) {
  // A null name makes Xlib use DISPLAY, which is why the error text below reads that variable.
  const char* name = display ? display->c_str() : nullptr;
  Display* d = XOpenDisplay(name);
  if (!d) {
    const char* shown = name ? name : std::getenv("DISPLAY");
    if (!shown || !*shown) return fail("no X display (DISPLAY is not set)");
    return fail(std::string("cannot open the X display ") + shown);
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    // Closed by hand here, since no simulator owns the connection yet.
    XCloseDisplay(d);
    return fail("the X display has no XTest extension");
  }
  adopt(d);
  return std::unique_ptr<InputSimulator>(std::make_unique<XTestSimulator>(d));
}

}  // namespace platform
