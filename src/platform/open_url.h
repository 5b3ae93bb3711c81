#pragma once
// Opens a web address in the system's browser: "xdg-open" from PATH,
// started through the process layer with the address as its one argument,
// never through a shell. Only a web address (core::http::web_address) is
// handed over: xdg-open reads a leading "-" as an option and takes no "--",
// and any other scheme or a path would open some other program.
//
// Blocks until the opener has answered (it hands the address to the desktop
// and exits), at most `limit`; call it from the blocking pool. Any thread.
// Errors: "not a web address" (nothing is started), "xdg-open" missing from
// PATH ("xdg-open: No such file or directory"), the opener's failure
// ("xdg-open failed: exit code 1" followed by what it wrote to standard
// error), or its time-out.
#include <chrono>
#include <string>

#include "core/result.h"

namespace core {
class Services;
}  // namespace core

namespace platform {

Status open_url(const std::string& address, std::chrono::milliseconds limit = std::chrono::seconds(10));

// open_url on the blocking pool, for a caller that must not block (the
// window's link clicks); a failure is a line on standard error. Owned by
// `services`: its stop step "link openers" waits for the openers still
// running (at most 1.5 s; the children's stop, later, ends what is left),
// and after it none starts.
void open_url_in_background(core::Services& services, std::string address);

}  // namespace platform
