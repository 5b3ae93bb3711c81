#include "core/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/diag.h"
#include "core/thread_annotations.h"
#include "core/time.h"
#include "core/tunable.h"
#include "core/worker.h"

namespace core {

namespace {

Tunable<std::filesystem::path> dir_setting;
Tunable<std::uint64_t> cap_setting{kDebugLogCap};

// The logs of messages read are stamped to the millisecond and written
// behind; a run's log is written at once.
bool is_message_log(DebugLog log) { return log.kind == DebugLog::Kind::messages; }

// How long the writer lets lines gather after the first, and how much.
constexpr auto kGather = std::chrono::milliseconds(2);
constexpr std::size_t kGatherBytes = 256 * 1024;
// A writer this far behind (a stuck disk) makes the callers wait for it.
constexpr std::size_t kMostBehind = 4 * 1024 * 1024;

// Our own regular file at path, opened for writing, or -1. O_NONBLOCK keeps
// a FIFO planted at the name from holding the caller.
int open_own_file(const std::string& path, int extra_flags) {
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
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;

  void let_go() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // The file at path, open for appending, and its current size; -1 when it
  // cannot be had (the line is then lost).
  off_t reach(const std::string& at) {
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

// The files of the logs written so far, by name. Never destroyed: the
// writer thread may still write at exit.
HeldFile& held(DebugLog log) {
  static auto& files = *new std::map<std::string, HeldFile, std::less<>>;
  static auto& mutex = *new std::mutex;
  std::lock_guard lock(mutex);
  auto at = files.find(log.name);
  if (at == files.end()) at = files.try_emplace(std::string(log.name)).first;
  return at->second;
}

}  // namespace

void set_debug_log_dir(const std::filesystem::path& dir) { dir_setting.set(dir); }

void set_debug_log_cap(std::uint64_t bytes) {
  flush_debug_logs();  // lines given before are held to the cap they were given under
  cap_setting.set(bytes);
}

std::filesystem::path debug_log_dir() {
  auto dir = dir_setting.get();
  if (!dir.empty()) return dir;
  if (const char* env = std::getenv(kDebugLogDirVariable); env && env[0] == '/') return env;
  return "/tmp";
}

std::filesystem::path debug_log_path(DebugLog log) { return debug_log_dir() / log.name; }

namespace {

// debug_log_path() as a plain text, which a line's write needs: a path
// object would split it into parts on every line.
std::string file_path(DebugLog log) {
  std::string path = debug_log_dir().native();
  if (!path.ends_with('/')) path += '/';
  path += log.name;
  return path;
}

// Appends units (each one call's lines, kept whole) to one file after one
// check of it: at the cap the file is emptied before the unit that would
// cross it, so what is written is what unit-by-unit appends would leave.
void append_units(DebugLog log, const std::string& path, const std::string* const* units,
                  std::size_t count) {
  HeldFile& file = held(log);
  std::lock_guard lock(file.mutex);
  const off_t size = file.reach(path);
  if (size < 0) return;
  const std::uint64_t cap = cap_setting.get();
  std::uint64_t grown = static_cast<std::uint64_t>(size);
  std::size_t from = 0;
  bool emptied = false;
  for (std::size_t i = 0; i < count; ++i) {
    // Emptied rather than rotated: the name stays the one the user looks at.
    if (grown + units[i]->size() > cap) {
      emptied = true;
      from = i;
      grown = 0;
    }
    grown += units[i]->size();
  }
  if (emptied) (void)::ftruncate(file.fd, 0);
  if (count - from == 1) return write_all(file.fd, *units[from]);
  // Only the writer thread joins units; its buffer is kept between batches.
  thread_local std::string joined;
  joined.clear();
  for (std::size_t i = from; i < count; ++i) joined += *units[i];
  write_all(file.fd, joined);
}

// The message logs' lines wait here for a worker thread of their own, which
// writes what gathered in one write a file: a channel reading thousands of
// frames a second pays for a line's text, not for a file check and a write
// each. Lines keep their order; flush() waits for everything given before.
class Behind {
 public:
  void push(DebugLog log, std::string path, std::string lines) {
    core::Worker::Lock lock(worker_.mutex());
    worker_.wait(lock, [&] { return bytes_ < kMostBehind; });
    if (!worker_.started()) {  // the thread starts with the first line
      worker_.start(lock, [this] { return !entries_.empty(); }, [this](core::Worker::Lock& held) { return write(held); });
    }
    const bool first = entries_.empty();
    const bool was_small = bytes_ < kGatherBytes;
    bytes_ += lines.size();
    entries_.push_back({log, std::move(path), std::move(lines)});
    ++queued_;
    if (first || (was_small && bytes_ >= kGatherBytes)) worker_.wake();
  }

  void flush() {
    core::Worker::Lock lock(worker_.mutex());
    if (done_ == queued_) return;
    const std::uint64_t want = queued_;
    hurry_ = true;
    worker_.wake();
    worker_.wait(lock, [&] { return done_ >= want; });
  }

 private:
  struct Entry {
    DebugLog log;
    std::string path;
    std::string lines;
  };

  // One round: lets lines gather a little after the first, then writes them.
  Status write(core::Worker::Lock& held) {
    worker_.nap(held, kGather, [&] { return hurry_ || bytes_ >= kGatherBytes; });
    hurry_ = false;
    batch_.swap(entries_);
    bytes_ = 0;
    const std::uint64_t upto = queued_;
    held.unlock();
    write_runs(batch_);
    batch_.clear();
    held.lock();
    done_ = upto;
    return {};
  }

  // Runs of one file's lines go out together.
  static void write_runs(const std::vector<Entry>& batch) {
    std::vector<const std::string*> units;
    for (std::size_t at = 0; at < batch.size();) {
      std::size_t end = at;
      units.clear();
      while (end < batch.size() && batch[end].log == batch[at].log && batch[end].path == batch[at].path) {
        units.push_back(&batch[end].lines);
        ++end;
      }
      append_units(batch[at].log, batch[at].path, units.data(), units.size());
      at = end;
    }
  }

  // Never stopped: the writer outlives every caller.
  core::Worker worker_;
  std::vector<Entry> entries_ GUARDED_BY(worker_.mutex());
  std::size_t bytes_ GUARDED_BY(worker_.mutex()) = 0;
  std::uint64_t queued_ GUARDED_BY(worker_.mutex()) = 0;
  std::uint64_t done_ GUARDED_BY(worker_.mutex()) = 0;
  bool hurry_ GUARDED_BY(worker_.mutex()) = false;
  std::vector<Entry> batch_;  // the worker thread's own, kept between rounds
};

// Never destroyed, like the files it writes: threads may still log at exit.
// What waits is written when the process exits normally; lib's own quick
// exit flushes first.
Behind& behind() {
  static Behind* const writer = [] {
    auto* made = new Behind;
    std::atexit([] { flush_debug_logs(); });
    return made;
  }();
  return *writer;
}

// Stamped lines appended in one write, after one check of the file.
void append_lines(DebugLog log, std::initializer_list<std::string_view> messages, const Clock& clock) {
  const std::string stamp = "[" + local_time_of_day(clock.now(), is_message_log(log)) + "] ";
  std::string lines;
  for (std::string_view m : messages) lines.append(stamp).append(m).push_back('\n');
  std::string path = file_path(log);
  if (is_message_log(log)) return behind().push(log, std::move(path), std::move(lines));
  const std::string* unit = &lines;
  append_units(log, path, &unit, 1);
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

void flush_debug_logs() { behind().flush(); }

void clear_debug_log(DebugLog log) {
  // Lines given before the clear go first, so the clear empties them too.
  if (is_message_log(log)) flush_debug_logs();
  // Truncated only once it is known to be ours: O_TRUNC would empty another
  // user's file before the check.
  HeldFile& file = held(log);
  std::lock_guard lock(file.mutex);
  if (file.reach(file_path(log)) < 0) return;
  (void)::ftruncate(file.fd, 0);
}

}  // namespace core
