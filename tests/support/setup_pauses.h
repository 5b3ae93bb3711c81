// The one-click setups' pauses shortened for tests that run them in a real
// browser: the fixed sleeps and the waits inside the page scripts a tenth
// as long, so a whole setup takes seconds. The pages still get real time to
// render, and the long connection real time to come up.
#pragma once

#include "core/services.h"
#include "mcp/browser.h"

namespace testing_support {

inline constexpr double kSetupPauseScale = 0.1;

inline void shorten_setup_pauses(core::Services& services) {
  mcp::browser::set_setup_pause_scale(services, kSetupPauseScale);
}

}  // namespace testing_support
