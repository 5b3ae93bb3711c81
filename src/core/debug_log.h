#pragma once
// Debug logs: plain text files, one time-stamped line per message, for a
// user to read when a connection or a setup misbehaves. Each channel names
// its own logs (a DebugLog: the file's name and its kind):
//
//   messages  a connection's lines, stamped "HH:MM:SS.mmm"
//   run       one setup run's lines, stamped "HH:MM:SS"
//
// A line is "[" + local time + "] " + message + "\n"; lines of several
// threads never mix. A run log appends each call's lines in one write
// under the file's own lock. The message logs, written for every frame a
// channel reads, are written behind: a writer thread of their own appends
// what gathered (at most a few milliseconds' worth) in one write, so a line
// reaches the file shortly after the call; flush_debug_logs() waits for it,
// and a normal exit writes what waits. A file stays open between writes;
// before each the name is looked up again, and a file removed, replaced or
// moved meanwhile is let go and made anew.
// A file that would grow past the cap (10 MiB) is emptied first, keeping
// its name; a setup run's file is emptied at its start anyway.
// The files hold message texts and webhook addresses: a new file is made
// 0600, an existing one of ours is narrowed to 0600, and a symbolic link, a
// file another user owns or anything but a regular file at the name is
// left alone. Every failure only loses the line.
//
// The files live in /tmp unless set_debug_log_dir() names another
// directory (tests give each run one of its own), or else the environment
// variable SORVANE_DEBUG_LOG_DIR holds an absolute directory (each process
// an end-to-end test starts gets one of its own). Every function may be
// called from any thread. A run log's line waits for one small file
// operation; a message log's line waits only while the writer is 4 MiB
// behind (a stuck disk), and then until it has written what it holds.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/clock.h"

namespace core {

// A debug log as the channel that writes it names it.
struct DebugLog {
  enum class Kind { messages, run };
  std::string_view name;  // the file's name; a text that lives as long as the program
  Kind kind = Kind::messages;
  bool operator==(const DebugLog&) const = default;
};

inline constexpr const char* kDebugLogDirVariable = "SORVANE_DEBUG_LOG_DIR";
inline constexpr std::uint64_t kDebugLogCap = 10 * 1024 * 1024;

void set_debug_log_dir(const std::filesystem::path& dir);
// The size no file grows past (tests shorten it); kDebugLogCap by default.
void set_debug_log_cap(std::uint64_t bytes);
std::filesystem::path debug_log_dir();
std::filesystem::path debug_log_path(DebugLog log);

// Appends one line stamped with clock's local time of day.
void debug_log_line(DebugLog log, std::string_view message, const Clock& clock = real_clock());
// The same line to the file and, without the time, to standard error.
void debug_log_both(DebugLog log, std::string_view message, const Clock& clock = real_clock());
// Two such lines, written together (one check of the file, one write to
// each), for a path that logs both for every message it reads.
void debug_log_both(DebugLog log, std::string_view first, std::string_view second,
                    const Clock& clock = real_clock());
// Returns once every line given before the call is in its file (or lost).
void flush_debug_logs();
// Empties the file (making it when missing), as a setup run does first;
// lines given before are emptied too.
void clear_debug_log(DebugLog log);

}  // namespace core
