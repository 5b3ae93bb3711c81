#pragma once
// LogCenter: the one logging facade. Each message becomes one line on
// standard error and, except for debug messages (unless store_debug is set),
// one row of the `logs` table.
//
// LOG_CENTER is filled once by the setup step. Code that logs before that
// writes the same line to standard error and stores nothing: use the free
// functions log_info/log_warn/log_error/log_debug, which follow that rule.
//
// Thread rules: every function may be called from any thread. A line is
// written to standard error at once, in one locked write; the row goes to a
// queue that one writer thread per LogCenter empties in order, in batches
// of what has queued up (at most 500 rows or 4 MiB each), one transaction
// per batch, so no caller waits for the disk. A
// failed insert is otherwise ignored: a batch the database cannot take at
// the moment is kept and written once it can (Database::write); a row it
// refuses is left out and the rest of its batch is written. The database's
// get_logs and clear_logs wait for
// the rows queued before them; flush() waits for them too, and the stop step
// that install() registers drains the queue when the program quits.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/services.h"
#include "database/handle.h"

namespace database {
class Database;
}

namespace log_center {

enum class LogSource : uint8_t {
  agent,
  api,
  tool,
  scheduler,
  brain,
  auto_run,
  email,
  mcp,
  chat,
  skill,
  system,
  task,
  wechat,
  automation,
  config,
  runtime,
  vectordb,
  search,
  model_router,
};
inline constexpr int kLogSourceCount = 19;

std::string_view source_text(LogSource source);

// The level of the stored row itself, so a level never travels as text.
using Level = database::LogLevel::Named;

class LogCenter {
 public:
  explicit LogCenter(std::shared_ptr<database::Database> db, bool store_debug = false);
  // Writes what is still queued, then ends the writer.
  ~LogCenter();
  LogCenter(const LogCenter&) = delete;
  LogCenter& operator=(const LogCenter&) = delete;

  void info(LogSource source, std::string_view message);
  void warn(LogSource source, std::string_view message);
  void error(LogSource source, std::string_view message);
  void debug(LogSource source, std::string_view message);

  void log(Level level, LogSource source, std::string_view message);
  bool store_debug() const { return store_debug_; }

  // Returns once every row queued before the call has been written.
  void flush();

 private:
  struct Writer;
  std::shared_ptr<database::Database> db_;
  bool store_debug_;
  std::unique_ptr<Writer> writer_;
};

// The process-wide instance, empty until the setup step sets it.
extern core::ServiceSlot<LogCenter> LOG_CENTER;

// How long quitting waits for the queued rows.
inline constexpr std::chrono::milliseconds kDrainBound{10000};

// Sets LOG_CENTER in `services` to a LogCenter over db and registers its
// stop step, which writes the queued rows before the program ends, waited
// for up to `bound`. False when the slot was already set (nothing is
// registered then).
bool install(core::Services& services, std::shared_ptr<database::Database> db,
             std::chrono::milliseconds bound = kDrainBound);

// Through LOG_CENTER when set, else the standard-error line alone.
void log_info(LogSource source, std::string_view message);
void log_warn(LogSource source, std::string_view message);
void log_error(LogSource source, std::string_view message);
void log_debug(LogSource source, std::string_view message);

// The standard-error line itself: "[" label "][" source "] " message "\n".
void write_line(Level level, std::string_view source, std::string_view message);

}  // namespace log_center
