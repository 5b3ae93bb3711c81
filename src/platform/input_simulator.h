#pragma once
// The mouse and keyboard input simulator: moves the pointer, clicks, enters
// text at the keyboard focus and reads the pointer's position, on the X11
// display through the XTest extension.
//
// One simulator is one connection to the display, made by
// create_input_simulator and closed when the object goes; callers make one
// per action and drop it afterwards. A simulator is for one thread at a
// time; several simulators may exist at once. Coordinates are absolute
// positions on the display's root window; positions off the screen are
// passed to the server, which keeps the pointer on the screen.
//
// Text is entered character by character whatever the keyboard layout: a
// character that no key of the current map gives is put on a spare key code
// for the time of its press, and that key is emptied again before the call
// returns.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace platform {

class InputSimulator {
 public:
  virtual ~InputSimulator() = default;
  virtual Status move_mouse(int32_t x, int32_t y) = 0;
  // Press and release of the left button.
  virtual Status click_left() = 0;
  virtual Status type_text(std::string_view text) = 0;
  virtual Result<std::pair<int32_t, int32_t>> mouse_location() = 0;
};

// A simulator on the display named (DISPLAY when none is given). Fails with
// a clear text when no display is there or it lacks XTest.
Result<std::unique_ptr<InputSimulator>> create_input_simulator(const std::optional<std::string>& display = std::nullopt);

}  // namespace platform
