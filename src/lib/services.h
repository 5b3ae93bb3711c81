#pragma once
// The program's services and the way it quits.
//
// The process-wide slots live in one services set (core/services.h); the
// commands get it through their rows, the rest of the program reads the
// current set, which is the process's own. Each service registers its stop
// step when it starts, so quitting stops them in reverse order of start.
//
// Quitting: the tray's "quit" and the window's close end the main loop;
// SIGTERM and SIGINT are turned into the same end of the loop through the
// main loop's own signal-safe wake-up (QuitSignals). Then finish() runs the
// stop steps, each cut off at its bound, and ends the process: with the
// loop's exit status, or, after a signal, by that same signal with its
// default action, as the program ended before it caught them.
//
// Thread rules: QuitSignals and finish belong to the main thread.
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/result.h"

namespace core {
class Services;
}
namespace database {
class Database;
}
namespace platform {
class AppHandle;
}

namespace lib {

// How long quitting waits for each stop step.
inline constexpr std::chrono::milliseconds kMcpStopBound{1500};
inline constexpr std::chrono::milliseconds kChildrenStopBound{2500};
inline constexpr std::chrono::milliseconds kDatabaseStopBound{2000};
// Of which the rows still kept for a busy or full database get this much.
inline constexpr std::chrono::milliseconds kKeptRowsStopBound{1000};
// The stop order's waits for the children still running at quit.
inline constexpr std::chrono::milliseconds kChildrenAfterClose{200};
inline constexpr std::chrono::milliseconds kChildrenAfterTerm{1000};
// How often orphans reparented to the program are reaped.
inline constexpr std::chrono::milliseconds kReapInterval{1000};

// Starts the process layer, the first service: makes the program a child
// subreaper and registers, as the stop step that runs last, the stop of
// every child and descendant still running.
Status start_process_layer(core::Services& services);

// Registers the stop step that writes the rows still kept for a busy or
// full database (Database::write_kept), then folds the database's
// write-ahead log into its file (Database::fold_log), as closing it would:
// the program ends without closing it. Registered before the services that
// write to it, so that it runs after their stop steps.
void add_database_stop(core::Services& services, std::shared_ptr<database::Database> db);

// Raises the soft limit of open descriptors to the hard limit, so that a
// burst of connections cannot run the table out at the common soft limit
// of 1,024. Answers the soft limit now in force, or why it stays as it was.
// Children inherit the raised limit.
Result<uint64_t> raise_open_file_limit();

// While it lives, SIGTERM and SIGINT make `app` exit with status 0 on the
// main loop (the default GLib context) instead of killing the process.
class QuitSignals {
 public:
  explicit QuitSignals(platform::AppHandle& app);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // The signal that asked to quit, or 0.
  int received() const { return received_; }

 private:
  platform::AppHandle& app_;
  int received_ = 0;
  unsigned sources_[2] = {0, 0};
};

// Runs every stop step of `services` and ends the process: by `signal` with
// its default action when it is not 0, else with `status`. Standard output
// and error are flushed first; static destructors are not run.
[[noreturn]] void finish(core::Services& services, int status, int signal);

}  // namespace lib
