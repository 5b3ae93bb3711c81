// The one-click setups' pauses shortened for tests that run them in a real
// browser: the fixed sleeps and the waits inside the page scripts a tenth
// as long, so a whole setup takes seconds. The pages still get real time to
// render, and the long connection real time to come up.
#pragma once

#include "core/services.h"
#include "mcp/browser.h"

namespace testing_support {

inline constexpr double kSetupPauseScale = 0.1;
// For the tests of one page script at a time, which check what the page
// shows after the script's own fixed wait: on a busy machine a tenth of a
// three-second wait is shorter than a click's navigation takes.
inline constexpr double kPageStepPauseScale = 0.3;

inline void shorten_setup_pauses(core::Services& services, double scale = kSetupPauseScale) {
  mcp::browser::set_setup_pause_scale(services, scale);
}

}  // namespace testing_support
