#include "log_center/log_center.h"

#include <mutex>
#include <string>

#include "core/diag.h"
#include "database/database.h"

namespace log_center {

core::WriteOnce<LogCenter> LOG_CENTER;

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

LogCenter::LogCenter(std::shared_ptr<database::Database> db, bool store_debug)
    : db_(std::move(db)), store_debug_(store_debug) {}

void LogCenter::log(Level level, LogSource source, std::string_view message) {
  write_line(level, source_text(source), message);
  if (level == Level::debug && !store_debug_) return;
  if (db_) {
    (void)db_->add_log(std::string(stored_level(level)), std::string(source_text(source)),
                       std::string(message));
  }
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
