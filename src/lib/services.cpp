/*
 * Turns SIGTERM and SIGINT into a normal end of the main loop and carries the process from there
 * to its exit. QuitSignals keeps a signal number in received_; finish takes such a number, runs
 * the stop steps, flushes output and dies by the signal or exits. The steps for children and the
 * database are registered here, and the order of registration decides when they run.
 */
#include "lib/services.h"

#include <glib-unix.h>
#include <glib.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <cstdio>
#include <cstdlib>

#include "core/debug_log.h"
#include "core/process.h"
#include "core/services.h"
#include "database/database.h"
#include "platform/app.h"

namespace lib {

namespace {

struct SignalWatch {
  QuitSignals* owner;
  int signal;
};

}  // namespace

QuitSignals::QuitSignals(platform::AppHandle& app) : app_(app) {
  const int signals[2] = {SIGTERM, SIGINT};
  for (int i = 0; i < 2; ++i) {
    // GLib's handler only writes to its wake-up descriptor; this callback
    // runs later on the main loop, where quitting is safe.
    sources_[i] = g_unix_signal_add_full(
        G_PRIORITY_HIGH, signals[i],
        [](gpointer data) -> gboolean {
          auto* watch = static_cast<SignalWatch*>(data);
          QuitSignals* self = watch->owner;
          // The first signal wins: SIGINT followed by SIGTERM leaves received_ at SIGINT.
          if (self->received_ == 0) self->received_ = watch->signal;
          self->app_.exit(0);
          // The source stays installed, so a second signal still lands here and the id stays valid
          // for the destructor.
          return G_SOURCE_CONTINUE;
        },
        new SignalWatch{this, signals[i]}, [](gpointer data) { delete static_cast<SignalWatch*>(data); });
  }
}

QuitSignals::~QuitSignals() {
  for (unsigned id : sources_) {
    if (id) g_source_remove(id);
  }
}

Status start_process_layer(core::Services& services) {
  // Registered even when the program cannot be a subreaper: its own
  // children are still stopped then.
  services.add_stop_step("children", kChildrenStopBound, [] {
    core::process::stop_all({kChildrenAfterClose, kChildrenAfterTerm});
  });
  return core::process::become_subreaper(kReapInterval);
}

void add_database_stop(core::Services& services, std::shared_ptr<database::Database> db) {
  // The step holds its own reference, so the database object is still alive when quitting reaches
  // it.
  services.add_stop_step("database", kDatabaseStopBound, [db = std::move(db)] {
    db->write_kept(kKeptRowsStopBound);
    (void)db->fold_log();
  });
}

Result<uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::string(std::strerror(errno)));
  if (limit.rlim_cur == limit.rlim_max) return uint64_t(limit.rlim_cur);
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return uint64_t(raised.rlim_cur);
  // Saved now because the file read and the second setrlimit can overwrite errno.
  const std::string why = std::strerror(errno);
  // An unlimited hard limit still stops at the kernel's most per process.
  uint64_t most = 0;
  // With soft 1,024, hard unlimited and 1,048,576 in the file, the second try asks for 1,048,576;
  // an unreadable file leaves most at 0 and skips it.
  if (std::ifstream("/proc/sys/fs/nr_open") >> most; most > limit.rlim_cur && most < limit.rlim_max) {
    raised.rlim_cur = rlim_t(most);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return most;
  }
  return fail(why);
}

void finish(core::Services& services, int status, int signal) {
  services.stop();
  core::flush_debug_logs();
  std::fflush(nullptr);
  if (signal != 0) {
    // The default action must be back and the signal unblocked before the raise, or the process
    // would not die by it. Should raise return, signal 15 becomes status 143.
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signal);
    status = 128 + signal;
  }
  std::_Exit(status);
}

}  // namespace lib
