/*
 * Checks the task registry, the task table and the lock file of a running copy, judging calls by
 * the rows they store and the exact text they write to standard error. The fixture opens a
 * database in a temporary home and reads rows back through it. The start-up cases first put a file
 * or a held lock at the lock's path, then call the clean-up of running rows, and then move a
 * manual clock by hand so that its retries fire. The registry case has to stay first, because it
 * expects that nothing in the process has asked for the registry yet. The last case compares event
 * payloads as text.
 */
#include "task_manager/task_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/clock.h"
#include "core/services.h"
#include "database/database.h"
#include "support/temp_home.h"

namespace {

using task_manager::TaskManager;

// Runs fn and answers what it wrote to standard error.
template <class F>
std::string stderr_of(F&& fn) {
  // GoogleTest allows one capture of standard error at a time, so fn must not call this helper or
  // has_entry itself, and no caller may already be capturing. The text of fn is all that comes
  // back; a result has to leave fn through a captured variable.
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// SetUp opens the database after the members are built, so the temporary home is in place by then.
// Members go in reverse order: the database first, then the home, and the services and the clock
// last.
class TaskManagerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use db without
  // checking it.
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = *opened;
  }
  std::optional<database::Task> row(int64_t id) {
    // The list is read afresh on each call and a copy of the row is returned, so a row fetched
    // before a change does not follow it. Keeping the result in a named variable keeps the list
    // alive while the loop runs. An unknown id gives nullopt, and callers that dereference the
    // answer rely on the row being there.
    auto rows = db->get_tasks(-1);
    for (auto& t : rows.value()) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }
  // Whether the registry has an entry, seen through cancel's answer (which
  // also sets the flag, so use it last).
  static bool has_entry(TaskManager& m, const std::string& id) {
    // The answer leaves the lambda through this variable, and the line that cancel writes is
    // dropped with the capture.
    bool found = false;
    stderr_of([&] { found = m.cancel_task(id); });
    return found;
  }

  // The clock and the services stand above the members that come later, so they outlive the
  // database and the home when the fixture is torn down.
  core::ManualClock clock;
  core::Services services;
  core::CurrentServices current{services};
  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
};

// First in this file: nothing before it has asked for the registry.
TEST(TaskManagerSlot, IsCreatedByTheFirstAskOnly) {
  // Asking for the existing registry must not create one, so this has to come before the first
  // task_manager() call. After that call both functions give the same object.
  EXPECT_EQ(task_manager::existing_task_manager(), nullptr);
  auto first = task_manager::task_manager();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(task_manager::task_manager(), first);
  EXPECT_EQ(task_manager::existing_task_manager(), first);
}

TEST_F(TaskManagerTest, CreateThenCompleteClosesTheRowAndTheEntry) {
  TaskManager m;
  Result<std::string> id;
  // The identifier is the row id behind a fixed prefix: row 1 gives task_1, and the log line shows
  // both forms. The result is assigned inside the lambda because the helper returns just the text.
  EXPECT_EQ(stderr_of([&] { id = m.create_task(db, "scheduled", "日报"); }),
            "[ INFO][task] Task created: task_1 (db_id=1, type=scheduled, name=日报)\n");
  ASSERT_EQ(id.value(), "task_1") << "the first row of a fresh database";
  EXPECT_EQ(row(1)->status, "running");
  EXPECT_FALSE(m.is_cancelled("task_1"));

  EXPECT_EQ(stderr_of([&] { m.complete_task(db, 1, "done"); }),
            "[ INFO][task] Task completed: task_1 (db_id=1)\n");
  // This copy is taken after the completion. One call has set the status, the progress of 100, the
  // result and the end time.
  auto t = row(1);
  EXPECT_EQ(t->status, "completed");
  EXPECT_EQ(t->progress, 100);
  EXPECT_EQ(t->result, "done");
  EXPECT_TRUE(t->completed_at.has_value());
  // A cancel that finds nothing shows the entry is gone. is_cancelled could not show it, since it
  // is false both for an entry not cancelled and for a missing one.
  EXPECT_FALSE(has_entry(m, "task_1"));
}

TEST_F(TaskManagerTest, FailBuildsTheIdentifierFromTheRowId) {
  TaskManager m;
  const std::string id = m.create_task(db, "chat", "x").value();
  // This entry has no row behind it. It must survive the failure of row 1, which shows that
  // fail_task removes the one identifier it builds from the number and nothing else.
  stderr_of([&] { m.register_task("ui-42"); });
  EXPECT_EQ(stderr_of([&] { m.fail_task(db, 1, "boom"); }), "[ERROR][task] Task failed: task_1 (db_id=1)\n");
  EXPECT_EQ(row(1)->status, "error");
  EXPECT_EQ(row(1)->error, "boom");
  EXPECT_FALSE(has_entry(m, id));
  EXPECT_TRUE(has_entry(m, "ui-42")) << "a registered identifier is not a row task";

  // A row id without a row: nothing changes in the table, the line is still written.
  EXPECT_EQ(stderr_of([&] { m.complete_task(db, 99, "r"); }), "[ INFO][task] Task completed: task_99 (db_id=99)\n");
  EXPECT_EQ(stderr_of([&] { m.fail_task(db, 98, "e"); }), "[ERROR][task] Task failed: task_98 (db_id=98)\n");
  // The calls for rows 99 and 98 must not insert anything, so the row made at the start is still
  // the sole one.
  EXPECT_EQ(db->get_tasks(-1)->size(), 1u);
}

TEST_F(TaskManagerTest, CancelFlagsAndRegistration) {
  TaskManager m;
  EXPECT_EQ(stderr_of([&] { m.register_task("a"); }), "[DEBUG][task] Task registered: a\n");
  EXPECT_EQ(stderr_of([&] { EXPECT_TRUE(m.cancel_task("a")); }), "[ INFO][task] Cancel requested for task: a\n");
  EXPECT_TRUE(m.is_cancelled("a"));
  // An identifier that was never registered reads as not cancelled, without an error.
  EXPECT_FALSE(m.is_cancelled("b"));
  stderr_of([&] { EXPECT_TRUE(m.cancel_task("a")); });
  EXPECT_TRUE(m.is_cancelled("a")) << "a second cancel leaves it set";

  // The flag set above must not carry over to new work under the same name: registering replaces
  // the cancelled entry.
  stderr_of([&] { m.register_task("a"); });
  EXPECT_FALSE(m.is_cancelled("a")) << "registering again starts a fresh entry";

  // Cancelling an unknown identifier answers false and warns, while unregistering one is accepted
  // and writes the same kind of line as for a known one.
  EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(m.cancel_task("nope")); }), "[ WARN][task] Task not found for cancel: nope\n");
  EXPECT_EQ(stderr_of([&] { m.unregister_task("never"); }), "[DEBUG][task] Task unregistered: never\n");
  stderr_of([&] { m.unregister_task("a"); });
  EXPECT_FALSE(m.is_cancelled("a"));
  EXPECT_FALSE(has_entry(m, "a"));
}

TEST_F(TaskManagerTest, FailedInsertLeavesNoEntryAndNoLine) {
  TaskManager m;
  // Without the table the insert fails inside SQLite, whose own text then follows the fixed prefix
  // in the error. An empty capture shows that no creation line is written for a row that does not
  // exist.
  ASSERT_TRUE(db->execute_raw("DROP TABLE tasks"));
  Result<std::string> id;
  EXPECT_EQ(stderr_of([&] { id = m.create_task(db, "chat", "x"); }), "");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "创建任务失败: no such table: tasks");
  // Closing rows that cannot be written still removes and logs.
  EXPECT_EQ(stderr_of([&] { m.complete_task(db, 1, "r"); }), "[ INFO][task] Task completed: task_1 (db_id=1)\n");
}

TEST_F(TaskManagerTest, ManyTasksAtOnceStayIndependent) {
  TaskManager m;
  constexpr int kThreads = 8, kEach = 25;
  std::mutex ids_mutex;
  std::set<std::string> ids;
  // One capture surrounds all the threads, because a capture belongs to the whole process and a
  // second one cannot start while it is open. For that reason the threads call the manager
  // directly instead of through stderr_of.
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = m.create_task(db, "chat", "t" + std::to_string(t));
        // In a thread a fatal failure leaves just this lambda. The other threads go on, and the
        // count of identifiers below then falls short as well.
        ASSERT_TRUE(id) << id.error();
        // Thread and round make the name unique, such as ui-3-7, so a flag found set or clear
        // comes from this thread's own calls. The row task of the same round must stay uncancelled
        // beside it.
        const std::string own = "ui-" + std::to_string(t) + "-" + std::to_string(i);
        m.register_task(own);
        m.cancel_task(own);
        EXPECT_TRUE(m.is_cancelled(own));
        EXPECT_FALSE(m.is_cancelled(*id));
        m.unregister_task(own);
        // Dropping the five characters of the prefix leaves the row id: task_12 gives 12.
        m.complete_task(db, std::stoll(id->substr(5)), "ok");
        // The set needs the lock, the manager does not. Taking it after the calls under test lets
        // those calls overlap between threads.
        std::lock_guard lock(ids_mutex);
        ids.insert(*id);
      }
    });
  }
  // Joining first means that no thread still writes when the capture ends, and that the set can be
  // read below without its lock.
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStderr();
  // A set drops duplicates, so 8 times 25, or 200, is reached only when no two threads got the
  // same identifier.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(db->get_active_tasks()->empty());
  // has_entry starts its own capture, so this must come after the capture around the threads has
  // ended.
  for (const auto& id : ids) EXPECT_FALSE(has_entry(m, id));
}

// The rows a killed run leaves: two still running (one back at "running"
// after an earlier result), beside rows that ended or stand elsewhere.
TEST_F(TaskManagerTest, RowsLeftRunningEndAsFailedAndNothingElseChanges) {
  // Rows go straight into the table without a TaskManager, as after a restart: there are running
  // rows but no entries in memory for them.
  auto add = [&](const char* name) { return db->add_task_with_type("chat", name).value(); };
  const int64_t running = add("running"), resumed = add("resumed"), done = add("done"), failed = add("failed"),
                pending = add("pending");
  // Completing first stores a result, and the update after it puts the status back to running at
  // 40. In the other order the row would end as completed and would not count as left running.
  ASSERT_TRUE(db->complete_task(resumed, "partial"));
  ASSERT_TRUE(db->update_task(resumed, "running", 40));
  ASSERT_TRUE(db->complete_task(done, "ok"));
  ASSERT_TRUE(db->fail_task(failed, "earlier"));
  ASSERT_TRUE(db->update_task(pending, "pending", 5));
  std::map<int64_t, database::Task> before;
  // Whole records are kept, so the comparison after the clean-up covers more than the status.
  for (int64_t id : {done, failed, pending}) before[id] = *row(id);

  EXPECT_EQ(stderr_of([&] { task_manager::end_tasks_left_running(db, services, clock); }),
            "[ WARN][task] Ended 2 tasks an earlier run left running\n");
  EXPECT_TRUE(db->get_active_tasks()->empty());
  for (int64_t id : {running, resumed}) {
    auto t = row(id);
    EXPECT_EQ(t->status, "error") << t->name;
    EXPECT_EQ(t->error, database::kLeftRunningText) << t->name;
    EXPECT_TRUE(t->completed_at.has_value()) << t->name;
  }
  EXPECT_EQ(row(resumed)->progress, 40) << "a failure keeps the progress";
  EXPECT_EQ(row(resumed)->result, "partial") << "and the earlier result";
  for (const auto& [id, t] : before) EXPECT_EQ(*row(id), t) << t.name;

  // Nothing left to end: no line.
  EXPECT_EQ(stderr_of([&] { task_manager::end_tasks_left_running(db, services, clock); }), "");
  // With the table gone the clean-up reports the database's error as a log line and returns
  // normally. The same services made the earlier calls, and this one still gets as far as the
  // table.
  ASSERT_TRUE(db->execute_raw("DROP TABLE tasks"));
  EXPECT_EQ(stderr_of([&] { task_manager::end_tasks_left_running(db, services, clock); }),
            "[ERROR][task] Failed to end the tasks an earlier run left running: no such table: tasks\n");
}

namespace fs = std::filesystem;

// Whether another open file could lock `path` now: false while a copy
// (this process included) holds it.
bool lockable(const fs::path& path) {
  // A flock lock belongs to one opening of a file, so a new descriptor conflicts with a lock held
  // elsewhere in this same process. O_NOFOLLOW refuses a link at the path, and O_NONBLOCK keeps
  // the open from waiting when a FIFO stands there.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A path that cannot be opened also answers false, so false means held only where the file is
  // known to be there and readable.
  if (fd < 0) return false;
  // LOCK_NB answers at once instead of waiting for the holder. A lock won here goes again with the
  // close, so probing leaves nothing held.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Every path under root with its kind, so a case sees what a start created.
std::map<std::string, fs::file_type> listing(const fs::path& root) {
  std::map<std::string, fs::file_type> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // The kind is that of the entry itself; status() would follow a link and report its target
    // instead.
    out[fs::relative(it->path(), root).string()] = it->symlink_status().type();
  }
  return out;
}

// What stands at the lock's path when a copy starts. Only a regular file of
// one name, or none, is used; anything else is said once, the rows are left
// as they are, nothing is made or held outside the folder, and the retries
// that follow say and make nothing until the path is clear.
TEST_F(TaskManagerTest, TheLockIsARegularFileInTheFolderOrIsNotUsed) {
  // One thing to put at the lock's path and the outcome expected of a start that finds it. created
  // marks the case where the start itself adds the lock file to the folder.
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& outside)> make;
    const char* said;  // the reason after the path; null when the lock is taken
    bool created = false;
  };
  const auto fifo = [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); };
  const auto socket_file = [](const fs::path& lock, const fs::path&) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array and strcpy does not check its size. Strictly less leaves
    // room for the terminating zero.
    ASSERT_LT(lock.string().size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, lock.c_str());
    // Binding is what creates the socket file, and the file stays after the descriptor is closed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  };
  const Case cases[] = {
      {"missing", [](auto&, auto&) {}, nullptr, true},
      {"a regular file", [](const fs::path& lock, auto&) { std::ofstream(lock) << ""; }, nullptr},
      {"a link to a missing outside file",
       [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside / "missing.lock", lock); },
       "a symbolic link, not used"},
      {"a link to an outside file",
       [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside / "notes.txt", lock); },
       "a symbolic link, not used"},
      {"a link to /dev/null", [](const fs::path& lock, auto&) { fs::create_symlink("/dev/null", lock); },
       "a symbolic link, not used"},
      {"a hard link to an outside file",
       [](const fs::path& lock, const fs::path& outside) { fs::create_hard_link(outside / "notes.txt", lock); },
       "a file with other links, not used"},
      {"a FIFO", fifo, "not a regular file, not used"},
      {"a socket", socket_file, "not a regular file, not used"},
      {"a directory", [](const fs::path& lock, auto&) { fs::create_directory(lock); }, "a directory, not used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The database is shared by all cases, so each adds one running row and ends it at the bottom
    // of the loop. That keeps the count in the expected line at 1.
    const int64_t left = db->add_task_with_type("chat", "left running").value();
    testing_support::TempHome start_home;
    const fs::path dir = start_home.config_dir(), lock = dir / task_manager::kRunningLockFile,
                   outside = start_home.root() / "outside";
    fs::create_directories(dir);
    fs::create_directories(outside);
    std::ofstream(outside / "notes.txt") << "the user's own file\n";
    c.make(lock, outside);
    // Taken after the obstacle is made, so a later difference can come only from the start or its
    // retries.
    auto before = listing(start_home.root());
    // Services of its own let a case stop its retries without touching the fixture's. The limit of
    // 10 ms matches the steps by which the clock is advanced below.
    core::Services case_services;
    task_manager::set_running_lock_limits(case_services, {std::chrono::milliseconds(10)});

    const std::string said = stderr_of([&] { task_manager::end_tasks_left_running(db, case_services, clock); });
    if (c.said) {
      EXPECT_EQ(said, "[ERROR][task] Failed to end the tasks an earlier run left running: " + lock.string() + ": " +
                          c.said + "\n");
      // Without the lock the start cannot tell a dead copy's row from a live one's, so the row
      // stays running.
      EXPECT_EQ(row(left)->status, "running");
    } else {
      EXPECT_EQ(said, "[ WARN][task] Ended 1 tasks an earlier run left running\n");
      EXPECT_EQ(row(left)->status, "error");
      EXPECT_FALSE(lockable(lock)) << "held";
    }
    if (c.created) {
      // The one change allowed is the new lock file, readable and writable by its owner alone.
      before[fs::relative(lock, start_home.root()).string()] = fs::file_type::regular;
      EXPECT_EQ(fs::status(lock).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    // Equal listings also rule out a file created through the link to a missing target.
    EXPECT_EQ(listing(start_home.root()), before);
    // A hard link shares its file with notes.txt, so locking it would lock the outside file too,
    // and this probe would show that.
    EXPECT_TRUE(lockable(outside / "notes.txt")) << "an outside file is never held";
    std::stringstream notes;
    notes << std::ifstream(outside / "notes.txt").rdbuf();
    EXPECT_EQ(notes.str(), "the user's own file\n");

    // Three steps of 10 ms make the retry due three times. The reason was given at the start and
    // must not be repeated on each try.
    EXPECT_EQ(stderr_of([&] {
                for (int i = 0; i < 3; ++i) clock.advance(std::chrono::milliseconds(10));
              }),
              "");
    EXPECT_EQ(listing(start_home.root()), before);
    if (c.said) {
      EXPECT_EQ(row(left)->status, "running");
      // Once the path is clear, the next try makes the lock and holds it.
      fs::remove(lock);
      EXPECT_EQ(stderr_of([&] { clock.advance(std::chrono::milliseconds(10)); }), "");
      EXPECT_FALSE(lockable(lock)) << "taken once it can be";
      // A row running by now may belong to a copy that started in the meantime, so a lock taken
      // late gives no right to end it.
      EXPECT_EQ(row(left)->status, "running") << "a late lock ends no row";
    }
    case_services.stop();
    // The clock is shared with the next case, where a timer left over would fire and be counted.
    EXPECT_EQ(clock.pending_timers(), 0u) << "the stop ends the tries";
    ASSERT_TRUE(db->fail_task(left, "case over"));
  }
}

// A runs with a task (its lock held here from another open file); B starts
// beside it and leaves that task alone; A quits; B runs a task of its own;
// C starts. B holds the lock by then, so C leaves B's task alone, and B's
// late lock ended no row either.
TEST_F(TaskManagerTest, ACopyStartedBesideARunningOneHoldsTheLockOnceItIsFree) {
  task_manager::set_running_lock_limits(services, {std::chrono::milliseconds(50)});
  const fs::path lock = config::get_config_dir().value() / task_manager::kRunningLockFile;
  fs::create_directories(lock.parent_path());
  const int64_t a_task = db->add_task_with_type("chat", "A's turn").value();
  // This descriptor plays copy A. It is a separate opening of the file, so its lock shuts out the
  // program's own attempt although both are in one process.
  int a = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  ASSERT_EQ(::flock(a, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(stderr_of([&] { task_manager::end_tasks_left_running(db, services, clock); }),
            "[ WARN][task] Another copy of the program is running; its running tasks are left as they are\n");
  EXPECT_EQ(row(a_task)->status, "running");
  clock.advance(std::chrono::milliseconds(50));  // A still runs: the try fails quietly

  ::close(a);
  // B's row is added after A's lock is gone but before the clock moves, so it is already running
  // when the retry takes the lock. A retry that ended running rows would be caught here.
  const int64_t b_task = db->add_task_with_type("webhook", "B's turn").value();
  EXPECT_EQ(stderr_of([&] { clock.advance(std::chrono::milliseconds(50)); }), "");
  EXPECT_EQ(row(a_task)->status, "running");
  EXPECT_EQ(row(b_task)->status, "running");

  // No third start is made; the probe stands in for C, which would meet the same held lock.
  EXPECT_FALSE(lockable(lock)) << "C finds the lock held and leaves B's task alone";
  ASSERT_TRUE(db->complete_task(b_task, "reply"));
  auto b = row(b_task);
  // The error must be empty as well: a row ended by mistake and completed later would still show
  // the text of that failure.
  EXPECT_EQ(std::tie(b->status, b->result, b->error),
            std::make_tuple(std::string("completed"), std::optional<std::string>("reply"), std::optional<std::string>()));
  EXPECT_EQ(clock.pending_timers(), 0u) << "no more tries once it is held";
}

TEST(TaskEvents, PayloadsKeepTheirKeyOrder) {
  // Each event is converted to JSON when the table is built and compared as text, since parsed
  // values would not show the order in which the keys are written.
  struct Case {
    core::OrderedJson json;
    const char* text;
  };
  // Empty optionals appear as null instead of being left out, and empty lists as []. The largest
  // 64-bit and 32-bit unsigned values must come out digit for digit, which a detour through double
  // would spoil for the first.
  const Case cases[] = {
      {task_manager::TaskStepEvent{"t1", "thinking", "开始处理", "running", std::nullopt, std::nullopt, std::nullopt},
       R"({"task_id":"t1","step_type":"thinking","name":"开始处理","status":"running","input":null,"output":null,"duration_ms":null})"},
      {task_manager::TaskStepEvent{"t1", "tool", "shell", "done", "ls", "a b", 18446744073709551615ull},
       R"({"task_id":"t1","step_type":"tool","name":"shell","status":"done","input":"ls","output":"a b","duration_ms":18446744073709551615})"},
      {task_manager::TaskCompleteEvent{"t1", "答案", "gpt-x", 4294967295u, 3, {"shell", "web_search"}, {"calculator"}, 1500},
       R"({"task_id":"t1","result":"答案","model":"gpt-x","total_tokens":4294967295,"iterations":3,"tool_calls":["shell","web_search"],"skills_used":["calculator"],"duration_ms":1500})"},
      {task_manager::TaskCompleteEvent{"t1", "", std::nullopt, std::nullopt, 0, {}, {}, 0},
       R"({"task_id":"t1","result":"","model":null,"total_tokens":null,"iterations":0,"tool_calls":[],"skills_used":[],"duration_ms":0})"},
      {task_manager::TaskErrorEvent{"t1", "任务已取消"}, R"({"task_id":"t1","error":"任务已取消"})"},
  };
  // dump() without arguments writes no spaces and leaves non-ASCII text as UTF-8, which is the
  // form the expected strings have.
  for (const auto& c : cases) EXPECT_EQ(c.json.dump(), c.text);
}

}  // namespace
