/*
 * Opens web addresses in the user's browser through xdg-open. open_url checks the address, runs
 * the command under a deadline and turns each way it can fail into a text. open_url_in_background
 * runs the same function as a pool job, so the caller does not wait.
 */
#include "platform/open_url.h"

#include <cstdio>

#include "core/http.h"
#include "core/pool_jobs.h"
#include "core/process.h"
#include "core/text.h"

namespace platform {

Status open_url(const std::string& address, std::chrono::milliseconds limit) {
  // xdg-open takes no "--", so only an address that cannot be read as an
  // option may reach it.
  if (!core::http::web_address(address)) return fail("not a web address");
  core::process::Command command{{"xdg-open", address}, core::process::current_environment(), std::nullopt};
  core::process::RunOptions options;
  options.deadline = limit;
  options.stop = {std::chrono::milliseconds(200), std::chrono::milliseconds(500)};
  // The output serves only the error text, so a small cap is enough.
  options.stdout_cap = 4096;
  options.stderr_cap = 4096;
  auto ran = core::process::run(command, options);
  if (!ran) return fail("xdg-open: " + ran.error());
  // Tested before the exit status, so a run that was cut off is reported as a timeout and not as a
  // failed command.
  if (ran->timed_out) return fail("xdg-open did not answer within " + std::to_string(limit.count()) + " ms");
  if (!ran->status.success()) {
    std::string text = "xdg-open failed: " + ran->status.text();
    auto err = core::trim(ran->err.bytes);
    if (!err.empty()) text += ": " + std::string(err);
    return fail(text);
  }
  return {};
}

namespace {

const core::ServiceSlot<core::PoolJobs> LINK_OPENERS;
constexpr std::chrono::milliseconds kOpenersStopBound{1500};

}  // namespace

void open_url_in_background(core::Services& services, std::string address) {
  core::PoolJobs& openers = core::PoolJobs::in(services, LINK_OPENERS, "link openers", kOpenersStopBound);
  (void)openers.start([address = std::move(address)] {
    // The job owns its copy of the address. No caller waits for the result, so a failure is
    // written to stderr.
    if (auto opened = open_url(address); !opened) {
      std::fprintf(stderr, "[shell] could not open a link in the browser: %s\n", opened.error().c_str());
    }
  });
}

}  // namespace platform
