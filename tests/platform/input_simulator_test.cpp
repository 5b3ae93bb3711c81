// The XTest input simulator on a private X server, read back through Xlib.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/input_simulator.h"
#include "support/xvfb.h"

namespace {

using testing_support::Xvfb;

// Throws where creation fails, because gtest's ASSERT macros cannot be used in a function that
// returns a value.
std::unique_ptr<platform::InputSimulator> simulator_on(const Xvfb& x) {
  auto sim = platform::create_input_simulator(x.display());
  if (!sim) throw std::runtime_error(sim.error());
  return std::move(*sim);
}

TEST(InputSimulator, WithoutADisplayCreationFailsClearly) {
  const char* old = std::getenv("DISPLAY");
  // Copied because the pointer from getenv need not stay valid once the environment changes.
  const std::string saved = old ? old : "";
  unsetenv("DISPLAY");
  auto none = platform::create_input_simulator();
  // Restored before the first assertion, since a failed ASSERT leaves the test at once.
  if (old) setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no X display (DISPLAY is not set)");
  auto absent = platform::create_input_simulator(":987");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "cannot open the X display :987");
}

TEST(InputSimulator, MovesThePointerAndClicks) {
  Xvfb x;
  auto sim = simulator_on(x);
  struct Case {
    // The screen is 1024 by 768, so 1023,767 is its last pixel; -100 is held at 0 and 5000,9000 at
    // that corner.
    int32_t x, y, want_x, want_y;
  };
  // The server keeps the pointer on the screen.
  const Case cases[] = {{123, 45, 123, 45}, {0, 0, 0, 0}, {1023, 767, 1023, 767}, {-100, 50, 0, 50},
                        {5000, 9000, 1023, 767}};
  for (const auto& c : cases) {
    ASSERT_TRUE(sim->move_mouse(c.x, c.y));
    // A second connection sees where it went.
    auto other = simulator_on(x);
    EXPECT_EQ(other->mouse_location(), (std::pair<int32_t, int32_t>{c.want_x, c.want_y})) << c.x << "," << c.y;
  }
  EXPECT_TRUE(sim->click_left());
}

// A focused window of our own that collects the keysyms of its key presses.
class KeyWindow {
 public:
  // The order matters: X refuses focus to a window that is not yet viewable, so the first Expose
  // event is awaited before the focus is set. The final XSync makes sure the server has handled
  // that before another connection sends keys.
  explicit KeyWindow(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(d_, w_, KeyPressMask | ExposureMask);
    XMapRaised(d_, w_);
    XEvent e;
    XWindowEvent(d_, w_, ExposureMask, &e);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~KeyWindow() { XCloseDisplay(d_); }

  // The text of `count` key presses, read as they arrive.
  std::string read(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      XEvent e;
      // Blocks until a key press arrives, so callers must not ask for more characters than were
      // typed.
      XWindowEvent(d_, w_, KeyPressMask, &e);
      char buffer[16] = {};
      KeySym sym = NoSymbol;
      const int n = XLookupString(&e.xkey, buffer, sizeof buffer, &sym, nullptr);
      // XLookupString gives a carriage return for this key, while the typed text holds a newline.
      if (sym == XK_Return) {
        text += "\n";
      } else if (sym == XK_Shift_L) {
        --i;  // the shift around an upper-case letter
      } else {
        text.append(buffer, n);
      }
    }
    return text;
  }

 private:
  Display* d_;
  Window w_;
};

TEST(InputSimulator, TypesTextAtTheFocus) {
  Xvfb x;
  KeyWindow window(x.display());
  auto sim = simulator_on(x);
  const std::string text = "Hi, 42!\nok";
  ASSERT_TRUE(sim->type_text(text));
  // One press per character, ten here; the Shift presses for H and the exclamation mark are not
  // counted by read.
  EXPECT_EQ(window.read(text.size()), text);
  EXPECT_TRUE(sim->type_text(""));
}

TEST(InputSimulator, CharactersWithoutAKeyAreEnteredAndTheMapIsLeftAsItWas) {
  Xvfb x;
  Display* d = XOpenDisplay(x.display().c_str());
  // Fetches the whole keyboard map from the server as raw bytes, so two snapshots can be compared
  // with ==. The size is keysyms per key times the number of key codes.
  auto map_text = [&] {
    int min_code = 0, max_code = 0, per = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(d, min_code, max_code - min_code + 1, &per);
    std::string bytes(reinterpret_cast<const char*>(map), sizeof(KeySym) * per * (max_code - min_code + 1));
    XFree(map);
    return bytes;
  };
  const std::string before = map_text();
  {
    auto sim = simulator_on(x);
    EXPECT_TRUE(sim->type_text("中文 é"));
  }
  // Compared after the simulator is destroyed, so a key borrowed for a character must be given
  // back by then.
  EXPECT_EQ(map_text(), before);
  XCloseDisplay(d);
}

}  // namespace
