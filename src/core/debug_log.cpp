#include "core/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <initializer_list>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/diag.h"
#include "core/time.h"
#include "core/tunable.h"

namespace core {

namespace {

Tunable<std::filesystem::path> dir_setting;
Tunable<std::uint64_t> cap_setting{kDebugLogCap};

bool stamped_with_millis(DebugLog log) { return log == DebugLog::dingtalk_debug || log == DebugLog::wechat_debug; }

// Our own regular file at path, opened for writing, or -1. O_NONBLOCK keeps
// a FIFO planted at the name from holding the caller.
int open_own_file(const std::filesystem::path& path, int extra_flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  // A file left by an older build may still be readable by others.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A file kept open between lines. Each line checks that the name still
// leads to the file held (one lstat instead of an open and a close), so a
// file removed, replaced or moved meanwhile is let go and made anew, and the
// same check gives the size the cap is measured against.
struct HeldFile {
  std::mutex mutex;
  int fd = -1;
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;

  void let_go() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // The file at path, open for appending, and its current size; -1 when it
  // cannot be had (the line is then lost).
  off_t reach(const std::filesystem::path& at) {
    struct stat st {};
    if (fd >= 0 && at == path && ::lstat(at.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      return st.st_size;
    }
    let_go();
    fd = open_own_file(at, O_APPEND);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      let_go();
      return -1;
    }
    path = at;
    dev = st.st_dev;
    ino = st.st_ino;
    return st.st_size;
  }
};

std::array<HeldFile, 4> held_files;

HeldFile& held(DebugLog log) { return held_files[static_cast<std::size_t>(log)]; }

}  // namespace

std::string_view debug_log_name(DebugLog log) {
  switch (log) {
    case DebugLog::dingtalk_debug:
      return "dingtalk_debug.log";
    case DebugLog::wechat_debug:
      return "wechat_debug.log";
    case DebugLog::dingtalk_setup:
      return "dingtalk_setup.log";
    case DebugLog::feishu_setup:
      return "feishu_setup.log";
  }
  return "debug.log";
}

void set_debug_log_dir(const std::filesystem::path& dir) { dir_setting.set(dir); }

void set_debug_log_cap(std::uint64_t bytes) { cap_setting.set(bytes); }

std::filesystem::path debug_log_dir() {
  auto dir = dir_setting.get();
  if (!dir.empty()) return dir;
  if (const char* env = std::getenv(kDebugLogDirVariable); env && env[0] == '/') return env;
  return "/tmp";
}

std::filesystem::path debug_log_path(DebugLog log) { return debug_log_dir() / debug_log_name(log); }

namespace {

// Stamped lines appended in one write, after one check of the file.
void append_lines(DebugLog log, std::initializer_list<std::string_view> messages, const Clock& clock) {
  const std::string stamp = "[" + local_time_of_day(clock.now(), stamped_with_millis(log)) + "] ";
  std::string lines;
  for (std::string_view m : messages) lines.append(stamp).append(m).push_back('\n');
  HeldFile& file = held(log);
  std::lock_guard lock(file.mutex);
  const off_t size = file.reach(debug_log_path(log));
  if (size < 0) return;
  // Emptied rather than rotated: the name stays the one the user looks at.
  if (static_cast<std::uint64_t>(size) + lines.size() > cap_setting.get()) (void)::ftruncate(file.fd, 0);
  write_all(file.fd, lines);
}

}  // namespace

void debug_log_line(DebugLog log, std::string_view message, const Clock& clock) {
  append_lines(log, {message}, clock);
}

void debug_log_both(DebugLog log, std::string_view message, const Clock& clock) {
  debug_log_line(log, message, clock);
  diag(message);
}

void debug_log_both(DebugLog log, std::string_view first, std::string_view second, const Clock& clock) {
  append_lines(log, {first, second}, clock);
  std::string text;
  text.reserve(first.size() + second.size() + 2);
  text.append(first).append("\n").append(second).append("\n");
  write_stderr(text);
}

void clear_debug_log(DebugLog log) {
  // Truncated only once it is known to be ours: O_TRUNC would empty another
  // user's file before the check.
  HeldFile& file = held(log);
  std::lock_guard lock(file.mutex);
  if (file.reach(debug_log_path(log)) < 0) return;
  (void)::ftruncate(file.fd, 0);
}

}  // namespace core
