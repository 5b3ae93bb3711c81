#include "core/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/diag.h"
#include "core/time.h"
#include "core/tunable.h"

namespace core {

namespace {

Tunable<std::filesystem::path> dir_setting;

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

std::filesystem::path debug_log_dir() {
  auto dir = dir_setting.get();
  return dir.empty() ? std::filesystem::path("/tmp") : dir;
}

std::filesystem::path debug_log_path(DebugLog log) { return debug_log_dir() / debug_log_name(log); }

void debug_log_line(DebugLog log, std::string_view message, const Clock& clock) {
  std::string line = "[" + local_time_of_day(clock.now(), stamped_with_millis(log)) + "] ";
  line.append(message);
  line += '\n';
  const int fd = open_own_file(debug_log_path(log), O_APPEND);
  if (fd < 0) return;
  write_all(fd, line);
  ::close(fd);
}

void debug_log_both(DebugLog log, std::string_view message, const Clock& clock) {
  debug_log_line(log, message, clock);
  diag(message);
}

void clear_debug_log(DebugLog log) {
  // Truncated only once it is known to be ours: O_TRUNC would empty another
  // user's file before the check.
  const int fd = open_own_file(debug_log_path(log), 0);
  if (fd < 0) return;
  (void)::ftruncate(fd, 0);
  ::close(fd);
}

}  // namespace core
