#include "log_center/log_center.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/diag.h"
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

std::string_view stored_level(Level level) {
  switch (level) {
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
    case Level::debug:
      return "debug";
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

// The queue of rows and the one thread that writes them.
struct LogCenter::Writer final : database::Database::LogQueue {
  struct Row {
    std::string_view level, source;  // static texts
    std::string message;
  };

  explicit Writer(std::shared_ptr<database::Database> database) : db(std::move(database)) {
    thread = std::thread([this] { run(); });
    db->attach_log_queue(this);
  }

  ~Writer() override {
    db->detach_log_queue(this);
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_one();
    thread.join();
  }

  void push(Row row) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(row));
      ++queued;
    }
    wake.notify_one();
  }

  void wait_written() override {
    std::unique_lock lock(mutex);
    const uint64_t target = queued;
    done.wait(lock, [&] { return written >= target; });
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      Row row = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      (void)db->add_log(std::string(row.level), std::string(row.source), row.message);
      lock.lock();
      ++written;
      done.notify_all();
    }
  }

  std::shared_ptr<database::Database> db;
  std::mutex mutex;
  std::condition_variable wake, done;
  std::deque<Row> queue;
  uint64_t queued = 0, written = 0;
  bool stopping = false;
  std::thread thread;
};

LogCenter::LogCenter(std::shared_ptr<database::Database> db, bool store_debug)
    : db_(std::move(db)), store_debug_(store_debug) {
  if (db_) writer_ = std::make_unique<Writer>(db_);
}

LogCenter::~LogCenter() = default;

void LogCenter::log(Level level, LogSource source, std::string_view message) {
  write_line(level, source_text(source), message);
  if (level == Level::debug && !store_debug_) return;
  if (writer_) writer_->push({stored_level(level), source_text(source), std::string(message)});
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
