/*
 * Starts programs with piped standard streams, each leading its own process group, and watches,
 * stops and reaps them. spawn() makes the pipes and enters a ChildState in the registry. run()
 * then drives the child through a Pump until it has ended and its outputs are closed, or the
 * deadline passes; a Child hands out lines on demand while a thread drains standard error. Both
 * stop through stop_order: close the input, then SIGTERM, then SIGKILL, each step taken only if
 * the group outlives the one before. stop_all applies the same steps to the registered children
 * and their descendants.
 */
#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

extern char** environ;

namespace core::process {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

// How often group membership is looked at while a stop order waits.
constexpr milliseconds kTick{5};
// How long the kills of the last step may take to land.
constexpr milliseconds kKillSettle{500};
// Serves both as the size of one read and as the longest piece of a line that Pump::take hands to
// on_line.
constexpr std::size_t kChunk = 64 * 1024;

std::string os_error(int e) { return std::error_code(e, std::generic_category()).message(); }

// Turns a limit into a point in time. Zero or less means now, and a limit too large to add without
// overflow becomes TimePoint::max(), in effect no deadline.
TimePoint after(milliseconds d) {
  auto now = Clock::now();
  if (d.count() <= 0) return now;
  if (d > std::chrono::duration_cast<milliseconds>(TimePoint::max() - now)) return TimePoint::max();
  return now + d;
}

// Milliseconds left until t, rounded up so that a wait never ends early.
int millis_until(TimePoint t) {
  auto left = t - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<milliseconds>(left).count();
  // poll takes an int, so one wait is cut at about eleven and a half days; callers loop and simply
  // wait again.
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// The number becomes -1, which marks the descriptor as closed throughout this code, so a second
// call does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Keeps our pipe ends away from 0, 1 and 2, so that moving the child's ends
// into place can never overwrite one of them (a program started with its
// standard streams closed gets those numbers first).
int above_stdio(int fd) {
  if (fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(int fds[2]) {
  // Close-on-exec keeps these ends out of programs started meanwhile by other threads; a stray
  // copy of a write end would keep the reader from ever seeing the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = above_stdio(fds[0]);
  fds[1] = above_stdio(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return false;
  }
  return true;
}

// A write that reports a reader gone as EPIPE instead of letting SIGPIPE end
// the program, without changing the disposition that the rest of the
// program (and its children) see.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write belongs to someone else and must stay pending, so
  // it is noted here and not consumed below.
  bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  // The failed write left a SIGPIPE pending on this thread. It is taken with a zero timeout before
  // the old mask returns, or it would be delivered at that moment.
  if (n < 0 && e == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The calls above may change errno, and callers decide by it between EAGAIN and a real failure.
  errno = e;
  return n;
}

// Keeps what fits under cap and counts the rest as dropped.
void keep_capped(Captured& c, std::size_t cap, std::string_view data) {
  // With a cap of 10 and 8 bytes held, 5 new bytes leave room for 2: those are appended and 3 are
  // added to dropped.
  std::size_t room = cap > c.bytes.size() ? cap - c.bytes.size() : 0;
  std::size_t keep = std::min(room, data.size());
  c.bytes.append(data.data(), keep);
  c.dropped += data.size() - keep;
}

// The waits here ask only for ended children, not stopped ones, so a status that is not a signal
// is an exit code.
ExitStatus from_wait_status(int st) {
  if (WIFSIGNALED(st)) return {ExitStatus::Kind::signal, WTERMSIG(st)};
  return {ExitStatus::Kind::code, WEXITSTATUS(st)};
}

// ---------------------------------------------------------------------------
// /proc

struct ProcEntry {
  pid_t pid = 0, ppid = 0, pgid = 0;
  char state = '?';
};

// Reads state, parent and group of one process. Nothing is returned when the process has gone or
// its line cannot be read, which callers treat as no such process.
std::optional<ProcEntry> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = 0;
  // The command name may hold anything, parentheses too: read after the last one.
  char* close_paren = std::strrchr(buf, ')');
  if (!close_paren) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  // For "12 (a) b) S 1 12" the text after the last parenthesis gives state S, parent 1 and group
  // 12.
  if (std::sscanf(close_paren + 1, " %c %d %d", &e.state, &e.ppid, &e.pgid) != 3) return std::nullopt;
  return e;
}

// A snapshot, not an atomic view: processes may start or end during the scan, so callers that wait
// for an empty result scan again.
std::vector<ProcEntry> scan_proc() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    // Entries of /proc whose names are not plain positive numbers are not processes.
    if (!end || *end || pid <= 0) continue;
    if (auto e = read_stat(static_cast<pid_t>(pid))) out.push_back(*e);
  }
  ::closedir(dir);
  return out;
}

// A zombie has ended but still holds its number until its parent waits for it; it counts as dead
// so that waits for a group or a tree do not hang on it.
bool dead(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// ---------------------------------------------------------------------------
// The registry of children

struct ChildState {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the child has ended; -1 where the kernel has none

  std::mutex m;
  int stdin_fd = -1;  // guarded by m: whoever closes it does so under m
  bool reaped = false;
  ExitStatus status;

  ~ChildState() {
    close_fd(pidfd);
    close_fd(stdin_fd);
  }
  void close_stdin() {
    std::lock_guard lock(m);
    close_fd(stdin_fd);
  }
};
using StatePtr = std::shared_ptr<ChildState>;

// Holds two separate sets of state: m guards live, and reaper_m guards the reaper's flag and
// interval, so changing the interval does not wait for a spawn or a scan.
struct Registry {
  // Held while a child is spawned and registered, and while orphans are
  // reaped, so that a child that ends at once is never taken for an orphan.
  std::mutex m;
  // Children by pid from the spawn until reap() has collected them. The shared pointer keeps a
  // ChildState usable for stop_all even when its Child is gone.
  std::map<pid_t, StatePtr> live;

  std::mutex reaper_m;
  std::condition_variable reaper_cv;
  bool reaper_running = false;
  milliseconds reap_interval{1000};
};

Registry& registry() {
  // Never destroyed: the reaper thread and late owners may use it at exit.
  static Registry* r = new Registry();
  return *r;
}

void unregister(const StatePtr& s) {
  auto& reg = registry();
  std::lock_guard lock(reg.m);
  auto it = reg.live.find(s->pid);
  // The pid is free for reuse once the child is reaped, so a newer child may already stand under
  // the same number; the comparison keeps its entry.
  if (it != reg.live.end() && it->second == s) reg.live.erase(it);
}

// Reaps the child when it has ended (or waits for that when block is set).
bool reap(const StatePtr& s, bool block) {
  {
    // The lock is held across waitpid so that two threads cannot both collect the child: the
    // second finds reaped set and gets the stored status. With block set, other users of m wait as
    // long as the child runs.
    std::lock_guard lock(s->m);
    if (s->reaped) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(s->pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG, zero means that the child is still running.
    if (r == 0) return false;
    // ECHILD: someone else waited for it; its status is lost.
    s->status = r == s->pid ? from_wait_status(st) : ExitStatus{ExitStatus::Kind::code, -1};
    s->reaped = true;
    // A later Child::write then fails with "standard input is closed" instead of writing to a
    // child that has ended.
    close_fd(s->stdin_fd);
  }
  // Runs after s->m is released, so the child's lock and the registry's lock are not held
  // together.
  unregister(s);
  return true;
}

bool is_reaped(const StatePtr& s) {
  std::lock_guard lock(s->m);
  return s->reaped;
}

ExitStatus status_of(const StatePtr& s) {
  std::lock_guard lock(s->m);
  return s->status;
}

// Reaps those that a child left behind in its group and that ended after
// being reparented to us. Only once the leader is reaped: until then the
// leader itself would be taken.
void reap_group_orphans(pid_t pgid) {
  for (;;) {
    // Zeroed because waitid also returns 0 when children exist but none has ended; si_pid then
    // stays 0 and ends the loop. Once no child is left in the group, waitid fails and ends it too.
    siginfo_t info{};
    if (::waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG) != 0) return;
    if (info.si_pid == 0) return;
  }
}

// The child has been reaped and no live process is left in its group.
bool group_gone(const StatePtr& s) {
  // The leader comes first: as an unreaped zombie it would still be a member of the group, and
  // kill() below would keep finding it.
  if (!reap(s, false)) return false;
  reap_group_orphans(s->pid);
  if (::kill(-s->pid, 0) != 0 && errno == ESRCH) return true;
  // Zombies whose parent has not waited yet still count for kill().
  for (const auto& e : scan_proc()) {
    if (e.pgid == s->pid && !dead(e.state)) return false;
  }
  return true;
}

void signal_group(const StatePtr& s, int sig) {
  // A negative number makes kill() address a group, but kill(-1) addresses nearly every process
  // there is, and our own group would include this program. Such numbers are refused.
  if (s->pid <= 1 || s->pid == ::getpgrp()) return;
  ::kill(-s->pid, sig);
  // A leader that moved to another group still gets it.
  if (!is_reaped(s)) ::kill(s->pid, sig);
}

using Idle = std::function<void(TimePoint)>;

// The stop order on one child. idle(until) lets time pass until `until` at
// most (it may return earlier) while the caller's pipes are drained.
ExitStatus stop_order(const StatePtr& s, const StopWaits& waits, const Idle& idle) {
  // Closing standard input is the mildest request: a program that reads until the end of its input
  // can finish by itself within after_close.
  s->close_stdin();
  auto wait_gone = [&](milliseconds d) {
    auto until = after(d);
    for (;;) {
      // The group is looked at before the clock, so even a wait of zero notices a child that has
      // already ended.
      if (group_gone(s)) return true;
      auto now = Clock::now();
      if (now >= until) return false;
      // The pidfd reports only the leader's end, so the wait is cut into ticks of 5 ms to notice
      // when the rest of the group goes.
      idle(std::min(until, now + kTick));
    }
  };
  if (!wait_gone(waits.after_close)) {
    signal_group(s, SIGTERM);
    if (!wait_gone(waits.after_term)) {
      signal_group(s, SIGKILL);
      // SIGKILL cannot be caught, so the leader's end is waited for without a limit and status_of
      // has a collected status to return. Only the rest of the group is bounded, by kKillSettle.
      reap(s, true);
      auto until = after(kKillSettle);
      while (!group_gone(s) && Clock::now() < until) idle(std::min(until, Clock::now() + kTick));
    }
  }
  return status_of(s);
}

// Waits for the child's end (its pidfd) or until `until`.
void wait_for_end(const StatePtr& s, TimePoint until) {
  pollfd p{s->pidfd, POLLIN, 0};
  // A pidfd stays readable after the child's end, so polling it for a reaped child would return at
  // once and turn the caller's loop into a busy one; sleeping keeps the pace.
  if (s->pidfd >= 0 && !is_reaped(s)) {
    ::poll(&p, 1, millis_until(until));
  } else {
    std::this_thread::sleep_until(until);
  }
}

// ---------------------------------------------------------------------------
// Starting

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Strings reach exec as C strings, so a NUL byte would silently cut an argument, a variable or the
// directory short; such a command is refused before any pipe is made.
Status check_command(const Command& c) {
  if (c.argv.empty()) return fail("the argument vector is empty");
  if (c.argv[0].empty()) return fail("the program name is empty");
  for (const auto& a : c.argv) {
    if (has_nul(a)) return fail("an argument contains a NUL byte");
  }
  for (const auto& e : c.env) {
    if (has_nul(e)) return fail("an environment entry contains a NUL byte");
    auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0) return fail("environment entry is not NAME=value: " + e);
  }
  if (c.cwd && (c.cwd->empty() || has_nul(*c.cwd))) return fail("the working directory is empty or contains a NUL byte");
  return {};
}

struct Spawned {
  StatePtr state;
  int out = -1;
  int err = -1;
};

// Makes three pipes, starts the program and returns our ends of its output; our end of its input
// goes into the ChildState. On failure the pipes are closed again and nothing is registered.
Result<Spawned> spawn(const Command& c) {
  if (auto ok = check_command(c); !ok) return fail(ok.error());
  auto path = resolve_program(c.argv[0], c.env, c.cwd);
  if (!path) return fail(path.error());

  int in[2], out[2], err[2];
  if (!make_pipe(in)) return fail(os_error(errno));
  if (!make_pipe(out)) {
    // The number is saved first because closing descriptors may change errno.
    int e = errno;
    close_fd(in[0]), close_fd(in[1]);
    return fail(os_error(e));
  }
  if (!make_pipe(err)) {
    int e = errno;
    close_fd(in[0]), close_fd(in[1]), close_fd(out[0]), close_fd(out[1]);
    return fail(os_error(e));
  }
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Runs after the three dup2 steps, in the order they were added: closed earlier, the pipe ends
  // would be gone before they were copied to 0, 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (c.cwd) posix_spawn_file_actions_addchdir_np(&actions, c.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the calling thread's signal mask would pass through exec. Resetting both
  // lets SIGTERM and SIGPIPE have their usual effect in the child, whatever this program has set.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 stands for the child's own pid, so pid and group id are the same number. signal_group,
  // group_gone and stop_all rely on this when they use the pid as a group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv, envp;
  // The pointers refer to strings owned by c, which must stay unchanged until posix_spawn returns;
  // the cast only fits its parameter type.
  for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : c.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  auto state = std::make_shared<ChildState>();
  int rc;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.m);
    pid_t pid = -1;
    rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc == 0) {
      state->pid = pid;
      state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      reg.live[pid] = state;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    // posix_spawn returns its error number and does not promise to set errno.
    return fail(os_error(rc));
  }
  // Our copies of the child's ends must go: while we held a write end ourselves, reading the
  // child's output would never reach its end.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  // Only our ends are made non-blocking. The two ends of a pipe have separate status flags, so the
  // child still sees ordinary blocking streams.
  set_nonblocking(in[1]);
  set_nonblocking(out[0]);
  set_nonblocking(err[0]);
  state->stdin_fd = in[1];
  return Spawned{state, out[0], err[0]};
}

// ---------------------------------------------------------------------------
// run(): one poll loop over standard input, output, error and the child's end

class Pump {
 public:
  // Takes over both output descriptors and closes them in the destructor. The options are held by
  // reference and must outlive the Pump.
  Pump(const StatePtr& s, const RunOptions& o, int out, int err) : s_(s), o_(o) {
    streams_[0] = {out, o.stdout_cap, Stream::out};
    streams_[1] = {err, o.stderr_cap, Stream::err};
  }
  ~Pump() {
    for (auto& st : streams_) close_fd(st.fd);
  }

  bool outputs_closed() const { return streams_[0].fd < 0 && streams_[1].fd < 0; }

  // One wait for anything to happen, until `until` at most.
  void once(TimePoint until) {
    // Four slots are enough for input, output, error and the pidfd. The *_at indices remember
    // which slot each one got, with -1 for those not watched this time.
    pollfd fds[4];
    int n = 0, in_at = -1, out_at[2] = {-1, -1}, end_at = -1;
    int in_fd = input_fd();
    if (in_fd >= 0) fds[in_at = n++] = {in_fd, POLLOUT, 0};
    for (int i = 0; i < 2; ++i) {
      if (streams_[i].fd >= 0) fds[out_at[i] = n++] = {streams_[i].fd, POLLIN, 0};
    }
    bool watch_end = s_->pidfd >= 0 && !is_reaped(s_);
    if (watch_end) fds[end_at = n++] = {s_->pidfd, POLLIN, 0};
    int timeout = millis_until(until);
    // Without a pidfd the child's end is only seen by looking again.
    if (s_->pidfd < 0) timeout = std::min(timeout, static_cast<int>(kTick.count()));
    int r = ::poll(fds, n, timeout);
    // An interrupted poll is no failure here: callers check their conditions and call again.
    if (r < 0) return;
    if (in_at >= 0 && fds[in_at].revents) write_input();
    for (int i = 0; i < 2; ++i) {
      // At most 16 reads of 64 KiB, 1 MiB in all, per stream and turn, so a child that writes
      // without pause cannot hold back the other stream, the input or the deadline.
      if (out_at[i] >= 0 && fds[out_at[i]].revents) read_stream(streams_[i], 16);
    }
    if (end_at >= 0 && fds[end_at].revents) reap(s_, false);
    if (s_->pidfd < 0) reap(s_, false);
  }

  // Takes what has already arrived, without waiting.
  void drain_now() {
    for (auto& st : streams_) {
      // The limit of 1024 reads, 64 MiB, makes this end even if a process outside the stopped
      // group still holds the pipe and keeps writing.
      if (st.fd >= 0) read_stream(st, 1024);
    }
  }

  void finish(RunResult& r) {
    for (auto& st : streams_) {
      // A last line without a newline is still handed out.
      if (o_.on_line && !st.line.empty()) o_.on_line(st.which, st.line);
      close_fd(st.fd);
    }
    r.out = std::move(streams_[0].kept);
    r.err = std::move(streams_[1].kept);
  }

 private:
  struct StreamState {
    int fd = -1;
    std::size_t cap = 0;
    Stream which = Stream::out;
    Captured kept;
    std::string line;
  };

  int input_fd() {
    std::lock_guard lock(s_->m);
    return s_->stdin_fd;
  }

  void write_input() {
    std::lock_guard lock(s_->m);
    if (s_->stdin_fd < 0) return;
    while (written_ < o_.input.size()) {
      ssize_t n = write_no_sigpipe(s_->stdin_fd, o_.input.data() + written_, o_.input.size() - written_);
      if (n > 0) {
        written_ += static_cast<std::size_t>(n);
        continue;
      }
      // The pipe is full: written_ keeps the place, and the next turn of poll continues from
      // there.
      if (n < 0 && errno == EAGAIN) return;
      break;  // the child no longer reads: the rest is not needed
    }
    // Reached when everything is written or the child stopped reading; closing tells the child
    // that its input has ended and stops poll from reporting the pipe as writable.
    close_fd(s_->stdin_fd);
  }

  void read_stream(StreamState& st, int rounds) {
    char buf[kChunk];
    for (int i = 0; i < rounds; ++i) {
      ssize_t n = ::read(st.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        close_fd(st.fd);
        return;
      }
      take(st, std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  // Stores the bytes under the cap, then cuts them into lines for on_line. The callback gets every
  // byte, including those beyond the cap.
  void take(StreamState& st, std::string_view data) {
    keep_capped(st.kept, st.cap, data);
    if (!o_.on_line) return;
    while (!data.empty()) {
      auto nl = data.find('\n');
      auto piece = data.substr(0, nl == std::string_view::npos ? data.size() : nl);
      // A line longer than kChunk is handed out in pieces: 100000 bytes arrive as 65536 and then
      // 34464, so st.line stays bounded whatever the child writes.
      std::size_t fits = std::min(piece.size(), kChunk - st.line.size());
      st.line.append(piece.data(), fits);
      data.remove_prefix(fits);
      if (st.line.size() == kChunk || (fits == piece.size() && nl != std::string_view::npos)) {
        o_.on_line(st.which, st.line);
        st.line.clear();
        // The newline is removed only when the whole piece before it fitted; otherwise the rest of
        // the line comes first in the next round.
        if (fits == piece.size() && nl != std::string_view::npos) data.remove_prefix(1);
      }
    }
  }

  StatePtr s_;
  const RunOptions& o_;
  StreamState streams_[2];
  std::size_t written_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------

std::optional<int> ExitStatus::code() const {
  if (kind == Kind::code) return value;
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (kind == Kind::signal) return value;
  return std::nullopt;
}

std::string ExitStatus::text() const {
  if (kind == Kind::code) return "exit code " + std::to_string(value);
  // The description is null for a number that is no known signal, which then reads as the number
  // alone; 9 gives "signal 9 (Killed)".
  const char* name = sigdescr_np(value);
  return "signal " + std::to_string(value) + (name ? std::string(" (") + name + ")" : std::string());
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Overwrites the first entry of that name in place, removes later ones and appends when there is
// none: setting A to 9 in A=1, B=2, A=3 leaves A=9, B=2.
void set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  bool placed = false;
  std::erase_if(env, [&](std::string& e) {
    // The size is checked first so that the character behind the name exists; requiring "=" there
    // keeps PATH from matching PATHEXT=x.
    if (e.size() <= name.size() || e.compare(0, name.size(), name) != 0 || e[name.size()] != '=') return false;
    if (placed) return true;
    e = entry;
    placed = true;
    return false;
  });
  if (!placed) env.push_back(std::move(entry));
}

// Searches the PATH of the environment meant for the child, not of this program. A name with a
// slash is returned unchecked, so a missing file is reported by the spawn.
Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env,
                                    const std::optional<std::string>& cwd) {
  if (program.empty()) return fail("the program name is empty");
  if (has_nul(program)) return fail("an argument contains a NUL byte");
  // exec happens after the change of directory, so relative names stay relative.
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/bin:/usr/bin";
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) {
      path = e.substr(5);
      break;
    }
  }
  bool denied = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An empty PATH entry is skipped and does not stand for the current directory.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + program;
    // The check runs before the change of directory and the exec after it. With PATH=bin, cwd /srv
    // and program tool, /srv/bin/tool is examined but bin/tool is returned, which names the same
    // file from /srv.
    std::string seen_from_here = candidate[0] != '/' && cwd ? *cwd + "/" + candidate : candidate;
    struct stat st;
    if (::stat(seen_from_here.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(seen_from_here.c_str(), X_OK) == 0) return candidate;
    // A match without execute permission does not end the search; it only turns the final error
    // from "not found" into "permission denied".
    denied = true;
  }
  return fail(os_error(denied ? EACCES : ENOENT));
}

Result<RunResult> run(const Command& command, const RunOptions& options) {
  if (options.deadline.count() <= 0) return fail("the deadline must be longer than zero");
  auto spawned = spawn(command);
  if (!spawned) return fail(spawned.error());
  auto s = spawned->state;
  Pump pump(s, options, spawned->out, spawned->err);
  // Without input the child sees the end of its standard input at once. With input, write_input
  // closes it after the last byte.
  if (options.input.empty()) s->close_stdin();
  auto deadline = after(options.deadline);
  RunResult result;
  result.pid = s->pid;
  for (;;) {
    // Checked before the deadline, so a run that has just finished does not count as timed out. A
    // background process that inherited an output pipe keeps the loop going after the child's own
    // end.
    if (pump.outputs_closed() && reap(s, false)) break;
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      // The pump keeps reading during the stop order, so a child blocked on a full pipe can still
      // write its last output and exit.
      stop_order(s, options.stop, [&](TimePoint until) { pump.once(until); });
      // Bytes written just before the end may still sit in the pipes.
      pump.drain_now();
      break;
    }
    pump.once(deadline);
  }
  pump.finish(result);
  result.status = status_of(s);
  return result;
}

// ---------------------------------------------------------------------------
// Child

struct Child::Impl {
  StatePtr s;
  ChildOptions options;

  int out_fd = -1;
  std::string pending;  // standard output read but not yet handed out
  // How much of pending is known to hold no newline, so a long line that arrives in pieces is not
  // searched from its start each time.
  std::size_t scanned = 0;
  bool out_ended = false;
  // Set when a line was reported as too long before its newline arrived; read_line then drops
  // bytes up to that newline.
  bool skipping = false;

  int err_fd = -1;
  int wake[2] = {-1, -1};
  mutable std::mutex err_m;
  Captured err;
  std::thread drainer;

  ~Impl() {
    if (drainer.joinable()) {
      // The byte makes wake[0] readable and so ends the drainer's unlimited poll. The join comes
      // before the descriptors close, because the thread still uses them.
      char c = 0;
      (void)!::write(wake[1], &c, 1);
      drainer.join();
    }
    close_fd(wake[0]);
    close_fd(wake[1]);
    close_fd(err_fd);
    close_fd(out_fd);
  }

  void drain_stderr() {
    char buf[kChunk];
    for (;;) {
      pollfd fds[2] = {{err_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      // The lock covers only the append, so stderr_text does not wait while the thread sits in
      // poll.
      std::lock_guard lock(err_m);
      keep_capped(err, options.stderr_cap, std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
};

// Starts the program, then the thread that drains its standard error; without it, a child that
// writes much there would block on a full pipe. If a later step fails, the child is stopped before
// the error is returned.
Result<Child> Child::start(const Command& command, const ChildOptions& options) {
  auto spawned = spawn(command);
  if (!spawned) return fail(spawned.error());
  auto impl = std::make_unique<Impl>();
  impl->s = spawned->state;
  impl->options = options;
  impl->out_fd = spawned->out;
  impl->err_fd = spawned->err;
  if (!make_pipe(impl->wake)) {
    int e = errno;
    stop_order(impl->s, {}, [&](TimePoint until) { wait_for_end(impl->s, until); });
    return fail(os_error(e));
  }
  try {
    // The thread keeps the address of the Impl, which stays the same when the Child is moved
    // because only the owning pointer moves.
    impl->drainer = std::thread([p = impl.get()] { p->drain_stderr(); });
  } catch (const std::system_error& e) {
    stop_order(impl->s, {}, [&](TimePoint until) { wait_for_end(impl->s, until); });
    return fail(std::string("cannot start the standard-error reader: ") + e.what());
  }
  return Child(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The current child is stopped before its Impl is replaced, since destroying the Impl only
    // closes descriptors and sends no signal.
    if (impl_ && !is_reaped(impl_->s)) stop(impl_->options.stop);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Child::~Child() {
  // A moved-from Child holds no Impl, and a child already reaped by try_wait or stop gets no stop
  // order. Otherwise destruction blocks for as long as the order takes.
  if (impl_ && !is_reaped(impl_->s)) stop(impl_->options.stop);
}

int Child::pid() const { return impl_->s->pid; }

// Writes as much as the pipe takes and waits for room until the limit. After a failure part of the
// bytes may already have reached the child, so repeating the whole text could send that part
// twice.
Status Child::write(std::string_view bytes, std::chrono::milliseconds limit) {
  auto until = after(limit);
  auto& s = *impl_->s;
  while (!bytes.empty()) {
    int fd;
    {
      std::lock_guard lock(s.m);
      if (s.stdin_fd < 0) return fail("standard input is closed");
      ssize_t n = write_no_sigpipe(s.stdin_fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN) return fail(os_error(errno));
      // The lock ends with this block, so close_stdin can act while this thread polls; the next
      // round looks at stdin_fd again.
      fd = s.stdin_fd;
    }
    int wait = millis_until(until);
    if (wait == 0) return fail("write timed out after " + std::to_string(limit.count()) + " ms");
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, wait);
  }
  return {};
}

// Returns one line without its newline. Bytes read beyond it stay in pending for the next call.
// That state has no lock, so only one thread at a time may read lines.
Line Child::read_line(std::chrono::milliseconds limit) {
  auto until = after(limit);
  auto& m = *impl_;
  char buf[kChunk];
  for (;;) {
    if (m.skipping) {
      auto nl = m.pending.find('\n');
      if (nl == std::string::npos) {
        m.pending.clear();
      } else {
        m.pending.erase(0, nl + 1);
        m.skipping = false;
      }
      m.scanned = 0;
    }
    if (!m.skipping) {
      auto nl = m.pending.find('\n', m.scanned);
      auto too_long = [&] {
        return Line{Line::Status::failed,
                    "a line of standard output is longer than " + std::to_string(m.options.line_cap) + " bytes"};
      };
      if (nl != std::string::npos) {
        Line line{Line::Status::line, m.pending.substr(0, nl)};
        m.pending.erase(0, nl + 1);
        m.scanned = 0;
        // The line is already removed from pending, so even when it is too long the next call
        // starts cleanly at the following line. A length of exactly line_cap is still allowed.
        return nl > m.options.line_cap ? too_long() : line;
      }
      m.scanned = m.pending.size();
      if (m.pending.size() > m.options.line_cap) {
        m.pending.clear();
        m.scanned = 0;
        // With a cap of 10, an 11th byte without a newline reports the failure once; the rest of
        // that line is then dropped as it arrives, which keeps pending small.
        m.skipping = true;
        return too_long();
      }
    }
    if (m.out_ended) {
      // The last line may lack its newline and is handed out once; the call after that answers
      // end.
      if (!m.pending.empty() && !m.skipping) {
        Line line{Line::Status::line, std::move(m.pending)};
        m.pending.clear();
        m.scanned = 0;
        return line;
      }
      return {Line::Status::end, {}};
    }
    ssize_t n = ::read(m.out_fd, buf, sizeof buf);
    if (n > 0) {
      m.pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      m.out_ended = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {Line::Status::failed, os_error(errno)};
    int wait = millis_until(until);
    // The limit is looked at only when nothing is there to read, so a limit of zero still returns
    // a line that has already arrived.
    if (wait == 0) return {Line::Status::timed_out, {}};
    pollfd p{m.out_fd, POLLIN, 0};
    ::poll(&p, 1, wait);
  }
}

void Child::close_stdin() { impl_->s->close_stdin(); }

std::optional<ExitStatus> Child::try_wait() {
  if (!reap(impl_->s, false)) return std::nullopt;
  return status_of(impl_->s);
}

ExitStatus Child::stop(const StopWaits& waits) {
  auto s = impl_->s;
  return stop_order(s, waits, [&](TimePoint until) { wait_for_end(s, until); });
}

Captured Child::stderr_text() const {
  std::lock_guard lock(impl_->err_m);
  return impl_->err;
}

// ---------------------------------------------------------------------------
// Orphans and quit

std::size_t live_children() {
  auto& reg = registry();
  std::lock_guard lock(reg.m);
  return reg.live.size();
}

namespace {

// Reaps ended children of ours that no owner waits for: orphans reparented
// to us. Children that share our process group were started by someone else
// in the program (GLib, WebKit) and are theirs to reap.
void reap_orphans() {
  auto& reg = registry();
  pid_t self = ::getpid(), own_group = ::getpgrp();
  std::lock_guard lock(reg.m);
  for (const auto& e : scan_proc()) {
    // Registered children are left to their owners, because taking one here would lose the exit
    // status that reap() has yet to collect.
    if (e.ppid != self || !dead(e.state) || e.pgid == own_group || reg.live.count(e.pid)) continue;
    int st;
    ::waitpid(e.pid, &st, WNOHANG);
  }
}

void reaper_loop() {
  auto& reg = registry();
  std::unique_lock lock(reg.reaper_m);
  for (;;) {
    reg.reaper_cv.wait_for(lock, reg.reap_interval);
    // Released during the scan so that become_subreaper can change the interval meanwhile; an
    // early wakeup merely brings the next scan forward.
    lock.unlock();
    reap_orphans();
    lock.lock();
  }
}

// Every live process that descends from a child of ours, from an orphan
// reparented to us, or that is in a group one of our children led.
std::vector<pid_t> remaining(const std::set<pid_t>& ours) {
  pid_t self = ::getpid(), own_group = ::getpgrp();
  auto procs = scan_proc();
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : procs) children.emplace(e.ppid, e.pid);
  std::map<pid_t, const ProcEntry*> by_pid;
  for (const auto& e : procs) by_pid[e.pid] = &e;

  std::set<pid_t> seen;
  std::vector<pid_t> todo;
  for (const auto& e : procs) {
    if (e.pid == self) continue;
    // Any one of three signs makes a root: a pid of ours, membership in a group of ours, or being
    // our direct child in a group other than our own. The last finds adopted orphans whose
    // ancestors are gone.
    bool root = ours.count(e.pid) || ours.count(e.pgid) || (e.ppid == self && e.pgid != own_group);
    if (root && seen.insert(e.pid).second) todo.push_back(e.pid);
  }
  for (std::size_t i = 0; i < todo.size(); ++i) {
    auto [b, end] = children.equal_range(todo[i]);
    for (auto it = b; it != end; ++it) {
      if (it->second != self && seen.insert(it->second).second) todo.push_back(it->second);
    }
  }
  std::vector<pid_t> alive;
  for (pid_t p : todo) {
    if (!dead(by_pid[p]->state)) alive.push_back(p);
  }
  return alive;
}

}  // namespace

Status become_subreaper(std::chrono::milliseconds reap_interval) {
  if (reap_interval.count() <= 0) return fail("the reap interval must be longer than zero");
  // From now on, descendants whose parent ends are reparented to this process instead of to init,
  // which is what lets remaining() and reap_orphans() find them.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return fail(os_error(errno));
  auto& reg = registry();
  std::lock_guard lock(reg.reaper_m);
  reg.reap_interval = reap_interval;
  if (!reg.reaper_running) {
    try {
      // The new thread blocks on reaper_m until this function returns, so it starts with the
      // interval set above.
      std::thread(reaper_loop).detach();
    } catch (const std::system_error& e) {
      return fail(std::string("cannot start the reaper: ") + e.what());
    }
    reg.reaper_running = true;
  }
  // Wakes a reaper that is still waiting out the previous interval.
  reg.reaper_cv.notify_all();
  return {};
}

void stop_all(const StopWaits& waits) {
  std::vector<StatePtr> states;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.m);
    // Copied so that the registry lock is free during the waits; reap() needs it to unregister
    // each child.
    for (const auto& [pid, s] : reg.live) states.push_back(s);
  }
  std::set<pid_t> ours;
  for (const auto& s : states) ours.insert(s->pid);
  pid_t self = ::getpid();

  auto reap_what_ended = [&] {
    for (const auto& s : states) reap(s, false);
    for (pid_t g : ours) reap_group_orphans(g);
    reap_orphans();
  };
  auto wait_gone = [&](milliseconds d) {
    auto until = after(d);
    for (;;) {
      reap_what_ended();
      if (remaining(ours).empty()) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(kTick, until - Clock::now()));
    }
  };
  auto signal_all = [&](int sig) {
    for (const auto& s : states) signal_group(s, sig);
    // The groups were signalled above; this reaches descendants that moved to groups of their own.
    // A process found both ways gets the signal twice.
    for (pid_t p : remaining(ours)) {
      if (p != self && p > 1) ::kill(p, sig);
    }
  };

  for (const auto& s : states) s->close_stdin();
  if (!wait_gone(waits.after_close)) {
    signal_all(SIGTERM);
    if (!wait_gone(waits.after_term)) {
      auto until = after(kKillSettle);
      do {
        // Each round scans afresh, because a process may have forked between the last scan and its
        // own kill.
        signal_all(SIGKILL);
      } while (!wait_gone(kTick) && Clock::now() < until);
    }
  }
  reap_what_ended();
}

}  // namespace core::process
