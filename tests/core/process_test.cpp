/*
 * Runs real child programs and compares what they print, how they end and what they leave in /proc
 * with what the process library reports. Tests build a command with cmd() and limits with opts(),
 * then take a finished run from run_ok() or hold a proc::Child and talk to it over its pipes. The
 * /proc helpers don't rely on the library's own bookkeeping, so a process left behind shows even
 * when live_children() reads zero. The last tests make this process a subreaper before they create
 * orphans.
 */
#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/proc_file.h"
#include "support/temp_home.h"
#include "support/eventually.h"

namespace {

using testing_support::eventually;

namespace fs = std::filesystem;
namespace proc = core::process;
using namespace std::chrono_literals;
using proc::ExitStatus;
using Kind = ExitStatus::Kind;

const std::string kHelper = SORVANE_BINARY_DIR "/tests/process_helper";

proc::Command cmd(std::vector<std::string> argv) { return {std::move(argv), proc::current_environment(), {}}; }

proc::RunOptions opts(std::chrono::milliseconds deadline = 30s) {
  proc::RunOptions o;
  o.deadline = deadline;
  o.stop = {100ms, 100ms};
  return o;
}

// A failed start is recorded with EXPECT, so the caller goes on with an empty RunResult and its
// later checks may fail too. Tests that expect an error call proc::run directly.
proc::RunResult run_ok(const proc::Command& c, const proc::RunOptions& o = opts()) {
  auto r = proc::run(c, o);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : proc::RunResult{};
}

struct ProcInfo {
  pid_t pid, ppid, pgid, sid;
  char state;
};

// Still answers for a zombie, whose entry stays until its parent reaps it. An empty answer is
// therefore the check for gone and reaped, where running() asks just whether it has ended.
std::optional<ProcInfo> proc_info(pid_t pid) {
  std::string text = testing_support::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the command name in parentheses and may itself hold spaces or a ')'. In
  // "12 (a) b) S 1 12 12" the search from the end finds the one after b, so parsing starts at " S
  // 1 12 12".
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  ProcInfo p{pid, 0, 0, 0, '?'};
  if (std::sscanf(text.c_str() + paren + 1, " %c %d %d %d", &p.state, &p.ppid, &p.pgid, &p.sid) != 4) return std::nullopt;
  return p;
}

bool running(pid_t pid) {
  auto p = proc_info(pid);
  return p && p->state != 'Z' && p->state != 'X';
}

// Live processes (zombies left out) whose group is pgid.
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto p = proc_info(std::stoi(name));
    if (p && p->pgid == pgid && p->state != 'Z' && p->state != 'X') out.push_back(p->pid);
  }
  return out;
}

// 251 is prime and shares no factor with power-of-two buffer sizes. Byte 4096 is 4096 % 251 = 80,
// not 0, so a block lost or repeated at such a boundary breaks the comparison. The helper's "spew"
// has to write the same sequence.
std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// ---------------------------------------------------------------------------

TEST(ProcessRun, EachStreamIsCapturedApartWithTheExitStatus) {
  struct Case {
    const char* script;
    std::string out, err;
    ExitStatus status;
  } cases[] = {
      {"printf hello", "hello", "", {Kind::code, 0}},
      {"printf oops >&2; exit 3", "", "oops", {Kind::code, 3}},
      {"printf out; printf err >&2", "out", "err", {Kind::code, 0}},
      // Not UTF-8: comes back byte for byte.
      {"printf '\\377\\376a\\300\\n'; printf '\\351' >&2", "\xff\xfe" "a\xc0\n", "\xe9", {Kind::code, 0}},
      {"exit 7", "", "", {Kind::code, 7}},
      {"kill -KILL $$", "", "", {Kind::signal, SIGKILL}},
  };
  for (const auto& c : cases) {
    auto r = run_ok(cmd({"sh", "-c", c.script}));
    EXPECT_EQ(r.out.bytes, c.out) << c.script;
    EXPECT_EQ(r.err.bytes, c.err) << c.script;
    EXPECT_EQ(r.status, c.status) << c.script << ": " << r.status.text();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.dropped + r.err.dropped, 0u);
  }
  EXPECT_EQ(proc::live_children(), 0u);
}

TEST(ProcessRun, ExitStatusReadsAsCodeOrSignal) {
  ExitStatus code{Kind::code, 3}, sig{Kind::signal, SIGTERM};
  EXPECT_EQ(code.code(), 3);
  EXPECT_EQ(code.signal(), std::nullopt);
  EXPECT_FALSE(code.success());
  EXPECT_EQ(code.text(), "exit code 3");
  EXPECT_EQ(sig.signal(), SIGTERM);
  EXPECT_EQ(sig.code(), std::nullopt);
  EXPECT_EQ(sig.text(), "signal 15 (Terminated)");
  EXPECT_TRUE((ExitStatus{Kind::code, 0}).success());
}

// 10 MiB is far beyond what a pipe holds. If one stream were read to its end before the other, the
// child would block on the second and neither side could go on.
TEST(ProcessRun, TenMegabytesOnEachStreamAtOnceDoNotDeadlock) {
  constexpr size_t kSize = 10u << 20;
  auto r = run_ok(cmd({kHelper, "spew", std::to_string(kSize), std::to_string(kSize)}), opts(120s));
  EXPECT_TRUE(r.status.success()) << r.status.text();
  ASSERT_EQ(r.out.bytes.size(), kSize);
  ASSERT_EQ(r.err.bytes.size(), kSize);
  EXPECT_TRUE(r.out.bytes == pattern(kSize));
  EXPECT_TRUE(r.err.bytes == pattern(kSize));
}

// cat stops reading once its output pipe is full, so writing all 5 MiB before reading anything
// would leave both sides waiting for each other.
TEST(ProcessRun, InputIsWrittenWhileOutputIsRead) {
  auto o = opts(60s);
  o.input = pattern(5u << 20);
  auto r = run_ok(cmd({"cat"}), o);
  EXPECT_TRUE(r.status.success());
  EXPECT_TRUE(r.out.bytes == o.input) << r.out.bytes.size();
}

TEST(ProcessRun, ACapKeepsTheFirstBytesAndCountsTheRest) {
  struct Case {
    // Of 300000 bytes per stream, a cap of 1000 keeps 1000 and drops 299000, a cap of 0 keeps none
    // and drops 300000, and 1048576 is never reached, so nothing is dropped.
    size_t cap, kept;
  } cases[] = {{1000, 1000}, {0, 0}, {1u << 20, 300000}};
  for (const auto& c : cases) {
    auto o = opts();
    o.stdout_cap = c.cap;
    o.stderr_cap = c.cap;
    auto r = run_ok(cmd({kHelper, "spew", "300000", "300000"}), o);
    EXPECT_TRUE(r.status.success()) << "cap " << c.cap;
    EXPECT_EQ(r.out.bytes, pattern(c.kept)) << "cap " << c.cap;
    EXPECT_EQ(r.out.dropped, 300000 - c.kept) << "cap " << c.cap;
    EXPECT_EQ(r.err.bytes.size(), c.kept);
    EXPECT_EQ(r.err.dropped, 300000 - c.kept);
  }
}

// If reading stopped at the cap, yes would block on a full pipe. A dropped count above zero shows
// that bytes past the first 4096 were read and counted.
TEST(ProcessRun, EndlessOutputUnderACapEndsAtTheDeadline) {
  auto o = opts(300ms);
  o.stdout_cap = 4096;
  auto r = run_ok(cmd({"yes"}), o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, (ExitStatus{Kind::signal, SIGTERM})) << r.status.text();
  ASSERT_EQ(r.out.bytes.size(), 4096u);
  EXPECT_EQ(r.out.bytes.find_first_not_of("y\n"), std::string::npos);
  EXPECT_GT(r.out.dropped, 0u);
}

TEST(ProcessRun, TheDeadlineEndsTheWholeGroup) {
  // Without the trailing "; echo" some shells replace themselves with their last command. With it
  // sh stays as the parent and sleep is a second process in the group, which a signal to the
  // direct child alone would leave behind.
  const std::vector<std::vector<std::string>> commands = {
      {"sleep", "120"},
      {"sh", "-c", "sleep 120; echo"},
      // Its first child ends at once, the background one holds the output open.
      {"sh", "-c", "sleep 120 & echo started"},
  };
  for (const auto& argv : commands) {
    auto r = run_ok(cmd(argv), opts(200ms));
    EXPECT_TRUE(r.timed_out) << argv.back();
    EXPECT_EQ(group_members(r.pid), std::vector<pid_t>{}) << argv.back();
    EXPECT_EQ(proc::live_children(), 0u);
  }
}

TEST(ProcessRun, AChildThatIgnoresSigtermIsKilled) {
  // An ignored signal stays ignored across fork and exec, so sleep inherits it from the trap.
  // SIGTERM ends neither process, and it takes SIGKILL after the 100 ms wait.
  auto r = run_ok(cmd({"sh", "-c", "trap '' TERM; sleep 120; echo"}), opts(200ms));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, (ExitStatus{Kind::signal, SIGKILL})) << r.status.text();
  EXPECT_EQ(group_members(r.pid), std::vector<pid_t>{});
}

TEST(ProcessRun, LinesAreHandedOutAsTheyArrive) {
  std::vector<std::pair<proc::Stream, std::string>> lines;
  auto o = opts();
  o.on_line = [&](proc::Stream s, std::string_view line) { lines.emplace_back(s, std::string(line)); };
  o.stdout_cap = 0;
  auto r = run_ok(cmd({"sh", "-c", "printf 'a\\n\\nb\\n'; printf 'e\\n' >&2; printf tail"}), o);
  EXPECT_TRUE(r.status.success());
  std::vector<std::string> out, err;
  // Two pipes have no order between them, so lines are compared per stream.
  for (auto& [s, l] : lines) (s == proc::Stream::out ? out : err).push_back(l);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "", "b", "tail"}));
  EXPECT_EQ(err, (std::vector<std::string>{"e"}));
  // "a\n\nb\n" is 5 bytes and "tail" is 4. The cap of 0 keeps none of them, yet the callback still
  // saw each line.
  EXPECT_EQ(r.out.dropped, 9u);
}

TEST(ProcessRun, TheEnvironmentIsExactlyTheGivenOne) {
  auto r = run_ok({{"env"}, {"PATH=/usr/bin:/bin", "ONLY=this one"}, {}});
  EXPECT_EQ(r.out.bytes, "PATH=/usr/bin:/bin\nONLY=this one\n");

  // PATH appears twice: the new value takes the first one's place, the later duplicate goes away,
  // and C, not there before, is added at the end.
  std::vector<std::string> env = {"A=1", "PATH=/x", "B=2", "PATH=/y"};
  proc::set_variable(env, "PATH", "/usr/bin");
  proc::set_variable(env, "C", "3");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "PATH=/usr/bin", "B=2", "C=3"}));
}

TEST(ProcessRun, WorkingDirectoryIsTheGivenOne) {
  auto dir = testing_support::make_temp_dir("process-cwd");
  auto c = cmd({"pwd"});
  c.cwd = dir.string();
  auto r = run_ok(c);
  EXPECT_EQ(r.out.bytes, fs::canonical(dir).string() + "\n");
  fs::remove_all(dir);
}

TEST(ProcessRun, ManyChildrenAtOnce) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // "$$" prints the shell's own pid, which has to equal the pid in the same result. Output
        // mixed up between threads would bring the count below 8 * 10 = 80.
        auto r = proc::run(cmd({"sh", "-c", "echo $$"}), opts());
        if (r && r->status.success() && r->out.bytes == std::to_string(r->pid) + "\n") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
  EXPECT_EQ(proc::live_children(), 0u);
}

// ---------------------------------------------------------------------------

TEST(ProcessStart, StartFailuresGiveTheSystemsText) {
  auto dir = testing_support::make_temp_dir("process-start");
  auto plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  struct Case {
    std::string program, error;
  } cases[] = {
      {"no-such-program-for-this-test", "No such file or directory"},
      {(dir / "missing").string(), "No such file or directory"},
      {plain.string(), "Permission denied"},
      {dir.string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    auto r = proc::run(cmd({c.program}), opts());
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error(), c.error) << c.program;
    auto child = proc::Child::start(cmd({c.program}), {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.error);
  }
  EXPECT_EQ(proc::live_children(), 0u);
  fs::remove_all(dir);
}

TEST(ProcessStart, AProgramIsLookedUpOnTheChildsPath) {
  auto dir = testing_support::make_temp_dir("process-path");
  auto tool = dir / "only-here-tool";
  // The unnamed stream closes the file at the end of the statement. Linux refuses to execute a
  // file that is still open for writing ("Text file busy"), so a named stream would have to be
  // closed first.
  std::ofstream(tool) << "#!/bin/sh\necho found \"$@\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  auto c = cmd({"only-here-tool", "a b"});
  proc::set_variable(c.env, "PATH", "/nowhere::" + dir.string() + ":/usr/bin:/bin");
  auto r = run_ok(c);
  EXPECT_EQ(r.out.bytes, "found a b\n");
  EXPECT_EQ(*proc::resolve_program("only-here-tool", c.env), tool.string());
  // The program's own PATH does not have it.
  auto own = proc::run(cmd({"only-here-tool"}), opts());
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "No such file or directory");
  // A relative PATH entry counts from the child's working directory.
  auto rel = cmd({"only-here-tool"});
  rel.cwd = dir.parent_path().string();
  // PATH is just the last component of dir and the working directory is its parent, so the two
  // together lead back to the tool.
  proc::set_variable(rel.env, "PATH", dir.filename().string());
  EXPECT_EQ(run_ok(rel).out.bytes, "found\n");
  fs::remove_all(dir);
}

TEST(ProcessStart, NoDescriptorOfOursReachesTheChild) {
  // Descriptors opened without close-on-exec, as a careless library would.
  int null_fd = ::open("/dev/null", O_RDONLY);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto r = run_ok(cmd({kHelper, "fds"}));
  EXPECT_EQ(r.out.bytes, "0\n1\n2\n");

  auto child = proc::Child::start(cmd({"cat"}), {});
  ASSERT_TRUE(child) << child.error();
  // The kernel closes close-on-exec descriptors a moment after the spawn
  // returns: an echoed line shows that cat itself is running.
  ASSERT_TRUE(child->write("ready\n", 10s));
  ASSERT_EQ(child->read_line(10s).text, "ready");
  auto fd_dir = "/proc/" + std::to_string(child->pid()) + "/fd";
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(fd_dir)) {
    names.insert(e.path().filename().string());
    EXPECT_TRUE(fs::read_symlink(e.path()).string().starts_with("pipe:")) << e.path();
  }
  EXPECT_EQ(names, (std::set<std::string>{"0", "1", "2"}));
  // In a group of its own.
  EXPECT_EQ(proc_info(child->pid())->pgid, child->pid());
  child->stop({1s, 1s});
  ::close(null_fd);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(ProcessStart, BadInputIsRefusedBeforeAnythingStarts) {
  // The explicit lengths, 9 + 1 + 1 = 11 and 3, carry the NUL into the strings; built from the
  // bare literals they would end before it. exec takes C strings and would see just "/bin/true".
  const std::string nul_program("/bin/true\0x", 11), nul_argument("a\0b", 3);
  struct Case {
    const char* what;
    proc::Command command;
    std::chrono::milliseconds deadline;
  } cases[] = {
      {"empty argument vector", {{}, {"PATH=/bin"}, {}}, 1s},
      {"empty program", {{""}, {"PATH=/bin"}, {}}, 1s},
      {"NUL in the program", {{nul_program}, {}, {}}, 1s},
      {"NUL in an argument", {{"echo", nul_argument}, {"PATH=/bin"}, {}}, 1s},
      {"entry without =", {{"true"}, {"PATH=/bin", "JUSTANAME"}, {}}, 1s},
      {"entry without a name", {{"true"}, {"PATH=/bin", "=value"}, {}}, 1s},
      {"deadline of zero", {{"true"}, {"PATH=/bin"}, {}}, 0ms},
      {"negative deadline", {{"true"}, {"PATH=/bin"}, {}}, -5ms},
  };
  for (const auto& c : cases) {
    auto r = proc::run(c.command, opts(c.deadline));
    ASSERT_FALSE(r) << c.what;
    EXPECT_FALSE(r.error().empty()) << c.what;
  }
  EXPECT_EQ(proc::live_children(), 0u);
  auto r = proc::run({{"true"}, {"JUSTANAME"}, {}}, opts());
  EXPECT_EQ(r.error(), "environment entry is not NAME=value: JUSTANAME");
  EXPECT_EQ(proc::run(cmd({"true"}), opts(0ms)).error(), "the deadline must be longer than zero");
  EXPECT_EQ(proc::run({{}, {}, {}}, opts()).error(), "the argument vector is empty");
}

TEST(ProcessStart, OddCharactersInAProgramPathAreNeverInterpreted) {
  auto dir = testing_support::make_temp_dir("process-odd");
  auto marker = dir / "marker";
  // The name collects what a shell would act on: quotes, a command substitution, ";", backticks, a
  // newline, "|" and "&", plus a byte that is not valid UTF-8.
  std::string odd = (dir / "a b'\"$(touch marker);`x`\n\xff|&.sh").string();
  std::ofstream(odd) << "#!/bin/sh\nprintf 'ran %s' \"$0\"\n";
  fs::permissions(odd, fs::perms::owner_all);
  auto c = cmd({odd});
  // A relative "touch marker" would land in this directory, where the check for marker looks.
  c.cwd = dir.string();
  auto r = run_ok(c);
  EXPECT_EQ(r.out.bytes, "ran " + odd);
  auto missing = proc::run(cmd({odd + "; touch " + marker.string()}), opts());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(marker));
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------

TEST(ProcessChild, RequestLinesAndAnswerLinesWhileStderrChatters) {
  proc::ChildOptions o;
  o.stderr_cap = 1000;
  o.stop = {1s, 1s};
  auto child = proc::Child::start(cmd({kHelper, "echo"}), o);
  ASSERT_TRUE(child) << child.error();
  // 40 answers bring 10 MB of noise on stderr, far beyond a pipe's buffer.
  for (int i = 0; i < 40; ++i) {
    std::string req = "{\"id\":" + std::to_string(i) + "}";
    ASSERT_TRUE(child->write(req + "\n", 5s));
    auto line = child->read_line(30s);
    ASSERT_EQ(line.status, proc::Line::Status::line) << line.text;
    EXPECT_EQ(line.text, "got:" + req);
  }
  // The 40 requests have had their answers, so the child is alive but silent. A limit of 0 ms just
  // polls.
  EXPECT_EQ(child->read_line(50ms).status, proc::Line::Status::timed_out);
  EXPECT_EQ(child->read_line(0ms).status, proc::Line::Status::timed_out);
  EXPECT_EQ(child->try_wait(), std::nullopt);
  child->close_stdin();
  EXPECT_EQ(child->read_line(10s).status, proc::Line::Status::end);
  ASSERT_TRUE(eventually([&] { return child->try_wait().has_value(); }));
  EXPECT_TRUE(child->try_wait()->success());
  auto err = child->stderr_text();
  EXPECT_EQ(err.bytes, std::string(1000, 'n'));
  // 40 * 256 * 1024 = 10485760 bytes less the 1000 kept leaves 10484760. The count is polled
  // because the end of standard output does not tell how far standard error has been read.
  EXPECT_TRUE(eventually([&] { return child->stderr_text().dropped == 40u * 256 * 1024 - 1000; }));
  EXPECT_FALSE(child->write("late\n", 1s));
}

TEST(ProcessChild, LongLinesAndALastLineWithoutNewline) {
  auto c = cmd({"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x; echo; head -c 5000 /dev/zero; echo; echo ok; printf tail"});
  proc::ChildOptions o;
  o.line_cap = 50000;
  auto child = proc::Child::start(c, o);
  ASSERT_TRUE(child) << child.error();
  auto first = child->read_line(10s);
  // The long line fails once and is skipped whole, so the next read starts at the following line
  // and not in the rest of this one.
  EXPECT_EQ(first.status, proc::Line::Status::failed);
  EXPECT_EQ(first.text, "a line of standard output is longer than 50000 bytes");
  auto second = child->read_line(10s);
  ASSERT_EQ(second.status, proc::Line::Status::line);
  EXPECT_EQ(second.text, std::string(5000, '\0'));
  EXPECT_EQ(child->read_line(10s).text, "ok");
  auto last = child->read_line(10s);
  EXPECT_EQ(last.status, proc::Line::Status::line);
  EXPECT_EQ(last.text, "tail");
  EXPECT_EQ(child->read_line(10s).status, proc::Line::Status::end);
  EXPECT_EQ(child->read_line(10s).status, proc::Line::Status::end);

  // Well over the 8 KiB of a reader's buffer, under the cap: whole.
  auto big = proc::Child::start(cmd({"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' y; echo"}), {});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->read_line(10s).text, std::string(100000, 'y'));
}

TEST(ProcessChild, WritingToAChildThatStoppedReadingFails) {
  auto child = proc::Child::start(cmd({"sh", "-c", "exec 0<&-; sleep 120"}), {});
  ASSERT_TRUE(child) << child.error();
  Status last;
  // Early writes can still succeed, because the shell may not have closed its input yet; hence the
  // repeat until one fails.
  ASSERT_TRUE(eventually([&] { return !(last = child->write("x\n", 100ms)); }));
  EXPECT_EQ(last.error(), "Broken pipe");
  // A child that reads nothing but keeps its input open fills the pipe.
  auto full = proc::Child::start(cmd({"sleep", "120"}), {});
  ASSERT_TRUE(full);
  // 1 MiB is more than the pipe takes and sleep never reads, so the write stays blocked until the
  // 100 ms are over.
  auto r = full->write(std::string(1u << 20, 'z'), 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write timed out after 100 ms");
}

TEST(ProcessChild, TheStopOrderGoesAsFarAsTheChildNeeds) {
  // Stopping escalates from the end of input to SIGTERM to SIGKILL, with a wait before each
  // signal. The expected status shows at which step the child ended.
  struct Case {
    std::vector<std::string> argv;
    ExitStatus status;
  } cases[] = {
      {{"cat"}, {Kind::code, 0}},                 // ends with its input
      {{"sleep", "120"}, {Kind::signal, SIGTERM}},  // ignores the end of its input
      {{kHelper, "hang"}, {Kind::signal, SIGKILL}}, // ignores SIGTERM too
  };
  for (const auto& c : cases) {
    auto child = proc::Child::start(cmd(c.argv), {});
    ASSERT_TRUE(child) << child.error();
    if (c.argv[0] == kHelper) {
      // A SIGTERM that came before the helper had set itself to ignore it would end it early, with
      // SIGTERM as the status instead of SIGKILL.
      ASSERT_EQ(child->read_line(10s).text, "ready");
    }
    int pid = child->pid();
    EXPECT_EQ(child->stop({200ms, 200ms}), c.status) << c.argv[0];
    EXPECT_EQ(child->try_wait(), c.status);
    EXPECT_FALSE(running(pid));
    EXPECT_EQ(child->stop({200ms, 200ms}), c.status) << "a second stop changes nothing";
  }
  EXPECT_EQ(proc::live_children(), 0u);
}

TEST(ProcessChild, AStopFromAnotherThreadEndsAReadInProgress) {
  auto child = proc::Child::start(cmd({"sleep", "120"}), {});
  ASSERT_TRUE(child);
  proc::Line seen;
  std::thread reader([&] { seen = child->read_line(60s); });
  // Gives the reader time to enter its read, so that stop() meets one in progress.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(child->stop({50ms, 50ms}), (ExitStatus{Kind::signal, SIGTERM}));
  reader.join();
  // "end" and not "timed_out" shows that the end of the stream woke the reader, not its 60 s
  // limit.
  EXPECT_EQ(seen.status, proc::Line::Status::end);
}

TEST(ProcessChild, DestroyingTheChildStopsIt) {
  int pid;
  {
    proc::ChildOptions o;
    o.stop = {50ms, 50ms};
    auto child = proc::Child::start(cmd({kHelper, "hang"}), o);
    ASSERT_TRUE(child);
    ASSERT_EQ(child->read_line(10s).text, "ready");
    pid = child->pid();
  }
  EXPECT_FALSE(running(pid));
  EXPECT_EQ(proc::live_children(), 0u);
}

// ---------------------------------------------------------------------------

// Starts, through sh, something that leaves sh's group and outlives it;
// answers its pid once sh has ended.
pid_t leave_behind(const std::string& what) {
  // The redirections keep the background process from holding the pipes that run() reads;
  // otherwise run() would wait for it until the deadline. "$!" stays the right pid because setsid,
  // started here without being a group leader, runs the command without forking.
  auto r = run_ok(cmd({"sh", "-c", what + " </dev/null >/dev/null 2>&1 & echo $!"}));
  EXPECT_TRUE(r.status.success()) << r.err.bytes;
  return std::atoi(r.out.bytes.c_str());
}

TEST(ProcessQuit, StopAllEndsChildrenAndWhatTheyLeftBehind) {
  // Orphaned descendants of a subreaper become its children instead of going to init, which lets
  // it reap them. This has to come before the orphans are made.
  ASSERT_TRUE(proc::become_subreaper(20ms));
  auto cat = proc::Child::start(cmd({"cat"}), {});
  auto hang = proc::Child::start(cmd({kHelper, "hang"}), {});
  ASSERT_TRUE(cat && hang);
  ASSERT_EQ(hang->read_line(10s).text, "ready");
  pid_t session = leave_behind("setsid sleep 600");
  pid_t stubborn = leave_behind("setsid sh -c \"trap '' TERM; sleep 600; echo\"");
  for (pid_t p : {session, stubborn}) {
    // Reparented to us, in a session of its own.
    ASSERT_TRUE(eventually([&] {
      auto info = proc_info(p);
      return info && info->ppid == ::getpid() && info->sid == p;
    }));
  }
  // A child of a running child that left its group.
  auto parent = proc::Child::start(cmd({"sh", "-c", "setsid sleep 600 & echo $!; wait"}), {});
  ASSERT_TRUE(parent);
  // "wait" keeps sh alive, so the background process still has sh as its parent and is no orphan
  // yet when stopping begins.
  pid_t nested = std::atoi(parent->read_line(10s).text.c_str());
  ASSERT_TRUE(running(nested));

  proc::stop_all({300ms, 300ms});

  EXPECT_EQ(cat->try_wait(), (ExitStatus{Kind::code, 0}));
  EXPECT_EQ(hang->try_wait(), (ExitStatus{Kind::signal, SIGKILL}));
  EXPECT_TRUE(parent->try_wait().has_value());
  for (pid_t p : {session, stubborn, nested}) {
    // A zombie would still have an entry in /proc, so this waits for the reaping as well as for
    // the end.
    EXPECT_TRUE(eventually([&] { return !proc_info(p); })) << p << " gone and reaped";
  }
  EXPECT_EQ(proc::live_children(), 0u);
}

TEST(ProcessQuit, OrphansThatEndAreReaped) {
  ASSERT_TRUE(proc::become_subreaper(20ms));
  // It ends by itself after 0.2 s and nothing here calls stop_all(), so the reaping has to happen
  // in the background.
  pid_t orphan = leave_behind("setsid sleep 0.2");
  EXPECT_TRUE(eventually([&] { return !proc_info(orphan); })) << "no zombie stays behind";
}

}  // namespace
