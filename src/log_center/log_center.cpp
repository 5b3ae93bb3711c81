#include "log_center/log_center.h"

#include <deque>
#include <string>
#include <vector>

#include "core/diag.h"
#include "core/worker.h"
#include "database/database.h"

namespace log_center {

core::ServiceSlot<LogCenter> LOG_CENTER;

namespace {

constexpr std::string_view kSources[kLogSourceCount] = {
    "agent", "api",    "tool",       "scheduler", "brain",   "auto_run", "email",
    "mcp",   "chat",   "skill",      "system",    "task",    "wechat",   "automation",
    "config", "runtime", "vectordb", "search",    "model_router",
};

std::string_view label(Level level) {
  switch (level) {
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
    case Level::debug:
      return "DEBUG";
  }
  return "";
}

void log_through_slot(Level level, LogSource source, std::string_view message) {
  if (LogCenter* center = LOG_CENTER.get()) {
    center->log(level, source, message);
  } else {
    write_line(level, source_text(source), message);
  }
}

}  // namespace

std::string_view source_text(LogSource source) { return kSources[static_cast<int>(source)]; }

void write_line(Level level, std::string_view source, std::string_view message) {
  std::string line;
  line.reserve(message.size() + source.size() + 12);
  line += '[';
  line += label(level);
  line += "][";
  line += source;
  line += "] ";
  line += message;
  line += '\n';
  core::write_stderr(line);
}

// The queue of rows and the one worker thread that writes them.
struct LogCenter::Writer final : database::Database::LogQueue {
  struct Row {
    database::LogLevel level;
    std::string_view source;  // a static text
    std::string message;
  };

  explicit Writer(std::shared_ptr<database::Database> database) : db(std::move(database)) {
    {
      core::Worker::Lock lock(worker.mutex());
      worker.start(lock, [this] { return !queue.empty(); }, [this](core::Worker::Lock& held) { return write(held); });
    }
    db->attach_log_queue(this);
  }

  // What is still queued is written first.
  ~Writer() override {
    db->detach_log_queue(this);
    worker.stop();
  }

  void push(Row row) {
    {
      core::Worker::Lock lock(worker.mutex());
      queue.push_back(std::move(row));
      ++queued;
    }
    worker.wake();
  }

  void wait_written() override {
    core::Worker::Lock lock(worker.mutex());
    const uint64_t target = queued;
    worker.wait(lock, [&] { return written >= target; });
  }

  // What is queued goes out in batches, one transaction each: a commit per
  // row could not keep up with a burst, and a batch's bounds keep the
  // database lock short for everyone else. A batch the database cannot take
  // at the moment is kept and written later by the database
  // (Database::write); a row it refuses is left out, the rest is written,
  // and the worker keeps the refusal.
  Status write(core::Worker::Lock& held) {
    std::size_t bytes = 0;
    while (!queue.empty() && batch.size() < kBatchRows && bytes < kBatchBytes) {
      bytes += queue.front().message.size();
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    held.unlock();
    for (const Row& row : batch) rows.push_back({row.level, row.source, row.message});
    Status stored = db->add_logs(rows);
    const std::size_t n = batch.size();
    rows.clear();
    batch.clear();
    held.lock();
    written += n;
    return stored;
  }

  static constexpr std::size_t kBatchRows = 500;
  static constexpr std::size_t kBatchBytes = std::size_t{4} << 20;

  std::shared_ptr<database::Database> db;
  core::Worker worker;
  std::deque<Row> queue GUARDED_BY(worker.mutex());
  uint64_t queued GUARDED_BY(worker.mutex()) = 0;
  uint64_t written GUARDED_BY(worker.mutex()) = 0;
  // The worker thread's own, kept between batches.
  std::vector<Row> batch;
  std::vector<database::Database::NewLog> rows;
};

LogCenter::LogCenter(std::shared_ptr<database::Database> db, bool store_debug)
    : db_(std::move(db)), store_debug_(store_debug) {
  if (db_) writer_ = std::make_unique<Writer>(db_);
}

LogCenter::~LogCenter() = default;

void LogCenter::log(Level level, LogSource source, std::string_view message) {
  write_line(level, source_text(source), message);
  if (level == Level::debug && !store_debug_) return;
  if (writer_) writer_->push({level, source_text(source), std::string(message)});
}

void LogCenter::flush() {
  if (writer_) writer_->wait_written();
}

bool install(core::Services& services, std::shared_ptr<database::Database> db, std::chrono::milliseconds bound) {
  auto center = std::make_shared<LogCenter>(std::move(db));
  if (!LOG_CENTER.set(services, center)) return false;
  services.add_stop_step("log writer", bound, [center] { center->flush(); });
  return true;
}

void LogCenter::info(LogSource s, std::string_view m) { log(Level::info, s, m); }
void LogCenter::warn(LogSource s, std::string_view m) { log(Level::warn, s, m); }
void LogCenter::error(LogSource s, std::string_view m) { log(Level::error, s, m); }
void LogCenter::debug(LogSource s, std::string_view m) { log(Level::debug, s, m); }

void log_info(LogSource s, std::string_view m) { log_through_slot(Level::info, s, m); }
void log_warn(LogSource s, std::string_view m) { log_through_slot(Level::warn, s, m); }
void log_error(LogSource s, std::string_view m) { log_through_slot(Level::error, s, m); }
void log_debug(LogSource s, std::string_view m) { log_through_slot(Level::debug, s, m); }

}  // namespace log_center
