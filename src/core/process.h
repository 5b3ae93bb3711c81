#pragma once
// Child processes: the one way the program starts another program.
//
// A child is started with posix_spawn from an argument vector (no shell
// unless the caller passes "sh", "-c" itself), with:
//   - every descriptor of ours closed except its standard input, output and
//     error, which are pipes to us;
//   - a process group of its own (its group id is its pid), so that a stop
//     reaches what it started in that group too;
//   - exactly the environment the caller gives (current_environment() is the
//     program's own, set_variable() changes one entry);
//   - signal dispositions and mask reset to the defaults;
//   - a program name without a slash looked up by us on the PATH of the
//     child's environment (or "/bin:/usr/bin" when it has none; empty PATH
//     entries are skipped, so the working directory is never searched).
//     A name with a slash is used as it is, relative to the child's working
//     directory.
//
// Two ways to use a child:
//   run()    starts it, writes the given input, drains standard output and
//            error at the same time (each kept up to a byte cap; the rest is
//            read, dropped and counted), and waits until it ends or its
//            deadline passes. For the shell tool, installers, probes and the
//            desktop tools.
//   Child    a long-running child (MCP stdio servers): the owner writes
//            lines to its standard input and reads its standard output one
//            line at a time with a time limit per read. Its standard error is
//            drained by a thread of its own (kept up to a cap, the rest
//            dropped) so that a chatty child never stalls.
//
// The stop order, used at a deadline, by Child::stop and at quit:
//   close standard input; wait up to StopWaits::after_close for the group
//   to end; SIGTERM to the group; wait up to StopWaits::after_term; SIGKILL
//   to the group; reap. A step is skipped as soon as no process of the group
//   remains. Waits of zero go on at once.
//
// Every child is registered process-wide from its start until it is reaped,
// so that stop_all() can end it at quit whoever owns it. What a child leaves
// behind in a new session or process group is found again through the child
// subreaper (become_subreaper) and ended by stop_all() as well.
//
// Bad input gives an error before anything is started: an empty argument
// vector, an empty program name, a NUL byte in any argument, environment
// entry or directory, an environment entry that is not NAME=value, a run
// deadline of zero or less. Any other character in a program path (spaces,
// quotes, "$", ";", line breaks, bytes that are not UTF-8) is passed to the
// system as it is and never interpreted. Start failures give the system's
// own error text ("No such file or directory", "Permission denied"), so
// callers can put their own prefix before it.
//
// All functions may be called from any thread; what a Child allows is said
// with it. No function here throws.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace core::process {

// How a child ended: with an exit code, or by a signal.
struct ExitStatus {
  enum class Kind { code, signal };
  Kind kind = Kind::code;
  int value = 0;  // the exit code or the signal number

  bool success() const { return kind == Kind::code && value == 0; }
  std::optional<int> code() const;
  std::optional<int> signal() const;
  // "exit code 3" or "signal 15 (Terminated)".
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

// The two waits of the stop order.
struct StopWaits {
  std::chrono::milliseconds after_close{0};  // after closing standard input
  std::chrono::milliseconds after_term{0};   // after SIGTERM to the group
};

// What to start. argv[0] is the program; env is the child's whole
// environment, one "NAME=value" per entry; cwd, when given, its working
// directory.
struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::optional<std::string> cwd;
};

// The program's own environment, in order.
std::vector<std::string> current_environment();
// Replaces every NAME entry of env by one NAME=value, or adds it at the end.
void set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value);
// The file that a Command with this program and environment would run, or
// the start error ("No such file or directory", "Permission denied").
Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env,
                                    const std::optional<std::string>& cwd = std::nullopt);

// Bytes read from one stream: the first `cap` of them, and how many more
// were read and dropped.
struct Captured {
  std::string bytes;
  uint64_t dropped = 0;
};

enum class Stream { out, err };

inline constexpr std::size_t kDefaultCap = 16u << 20;

struct RunOptions {
  // From the start; must be above zero. At the deadline the stop order runs.
  std::chrono::milliseconds deadline{0};
  StopWaits stop;
  // Written to standard input, which is then closed (at once when empty).
  std::string input;
  // Bytes kept of each stream; zero keeps none and counts all as dropped.
  std::size_t stdout_cap = kDefaultCap;
  std::size_t stderr_cap = kDefaultCap;
  // When set, called on the calling thread with every line of either stream
  // as it arrives, without its "\n" (caps do not apply; a line longer than
  // 64 KiB comes in pieces of 64 KiB, a last line without "\n" at the end).
  std::function<void(Stream, std::string_view line)> on_line;
};

struct RunResult {
  int pid = 0;  // also the id of the child's process group
  ExitStatus status;
  Captured out;
  Captured err;
  // The deadline passed before the child ended and its output closed; the
  // stop order ran and `status` says how the child ended then.
  bool timed_out = false;
};

// Starts the child and blocks the calling thread until the child has ended
// and both its outputs have closed, or until the deadline and the stop order
// have passed (output still held open then by something that left the group
// is not waited for). Processes the child left running in its group after
// it ended normally are not stopped here; stop_all() ends them at quit.
// Call it from the blocking pool, never from the main thread or a runtime
// thread.
Result<RunResult> run(const Command& command, const RunOptions& options);

struct ChildOptions {
  // Bytes of standard error kept (stderr_text()); the rest is dropped.
  std::size_t stderr_cap = 0;
  // A standard-output line longer than this fails read_line.
  std::size_t line_cap = kDefaultCap;
  // The waits the destructor stops the child with, when it still runs.
  StopWaits stop;
};

// One result of Child::read_line.
struct Line {
  enum class Status {
    line,       // text is the line, without its "\n"
    end,        // standard output has closed and every line was read
    timed_out,  // no whole line within the limit; nothing is lost
    failed,     // text is the error; a line over line_cap is skipped up to its "\n"
  };
  Status status = Status::end;
  std::string text;
};

// A long-running child. The object owns the child: destroying it stops the
// child with ChildOptions::stop (blocking for at most those waits) unless it
// has already ended, and closes the pipes.
//
// write and close_stdin are for one thread at a time, read_line too, and a
// reader may wait in read_line while a writer writes; pid, try_wait, stop
// and stderr_text may be called from any thread, also while another thread
// waits in read_line (which then sees the end of the output).
class Child {
 public:
  static Result<Child> start(const Command& command, const ChildOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const;
  // Writes all of bytes to standard input, waiting at most `limit` for the
  // child to take them (zero: only what fits at once). Errors: the system's
  // text ("Broken pipe" when the child no longer reads), "standard input is
  // closed", "write timed out after N ms".
  Status write(std::string_view bytes, std::chrono::milliseconds limit);
  // The next line of standard output, waiting at most `limit` for it (zero:
  // only what has already arrived). A last line without "\n" comes as a line
  // before `end`.
  Line read_line(std::chrono::milliseconds limit);
  void close_stdin();
  // How the child ended, when it has; never waits.
  std::optional<ExitStatus> try_wait();
  // Runs the stop order (at once skipped when the child has ended) and
  // answers how the child ended.
  ExitStatus stop(const StopWaits& waits);
  // What standard error has brought so far, up to ChildOptions::stderr_cap.
  Captured stderr_text() const;

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How many children started here have not been reaped yet.
std::size_t live_children();

// Makes the program a child subreaper: whatever a child leaves behind when
// it ends (also in a new session, e.g. "setsid sleep 600 &") is reparented
// to us instead of to init. A thread started here reaps such orphans every
// `reap_interval` once they end. The program's own children that were not
// started here (those of GLib and WebKit: they share our process group) are
// never reaped by it. Call once at start-up, before the first child; later
// calls only change the interval.
Status become_subreaper(std::chrono::milliseconds reap_interval);

// Ends every child started here that is still running and everything they
// and earlier children left behind (descendants in any group or session,
// orphans reparented to us), in the stop order: standard inputs closed,
// after_close, SIGTERM, after_term, SIGKILL, reap. Blocks for at most the
// two waits and a short time for the kills to land.
//
// Quit calls it once, after the stop steps of the services that own
// children (so that an MCP manager can still stop its servers its own way)
// and before the process exits, from any thread that holds no lock an owner
// of a child needs. Owners may keep their Child and RunResult objects:
// after stop_all they report the child as ended. Children started after it
// began are not covered; nothing should start them once quit has begun.
void stop_all(const StopWaits& waits);

}  // namespace core::process
