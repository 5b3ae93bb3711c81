// How the database reaches the disk: write-ahead logging, grouped writes in
// one transaction, and what a killed process keeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/services.h"
#include "database/db_test_util.h"
#include "support/eventually.h"

namespace {

const std::string kAck = SORVANE_BINARY_DIR "/tests/db_ack";

std::uintmax_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

TEST(Journal, ANewFileRunsWithTheWriteAheadLog) {
  dbtest::Fresh fresh;
  ASSERT_TRUE(fresh.db);
  EXPECT_EQ(dbtest::must(fresh.db->query_scalar("PRAGMA synchronous")), 1);  // NORMAL
  // The shell opens it as the plain database it is, while we hold it open.
  EXPECT_EQ(fresh.cli("PRAGMA journal_mode; PRAGMA integrity_check;"), "wal\nok\n");
  dbtest::must(fresh.db->add_chat_message("s", "user", "hello"));
  EXPECT_EQ(fresh.cli("SELECT content FROM chat_messages;"), "hello\n");
}

// A file of an older version, in the rollback journal, is switched where it
// lies and keeps its rows.
TEST(Journal, AnOlderFileIsSwitchedInPlace) {
  testing_support::TempHome home;
  std::filesystem::create_directories(home.config_dir());
  const auto file = home.config_dir() / "vantrel.db";
  testing_support::sqlite_cli(file,
                              "CREATE TABLE chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT "
                              "NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, created_at TEXT NOT NULL);"
                              "INSERT INTO chat_messages VALUES (7, 's', 'user', 'kept', '2024-01-01T00:00:00+00:00');");
  ASSERT_EQ(testing_support::sqlite_cli(file, "PRAGMA journal_mode;"), "delete\n");
  {
    auto db = dbtest::must_open(file);
    ASSERT_TRUE(db);
    auto rows = dbtest::must(db->get_chat_messages("s", std::nullopt));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].content, "kept");
  }
  EXPECT_EQ(testing_support::sqlite_cli(file, "PRAGMA journal_mode; PRAGMA integrity_check;"), "wal\nok\n");
  // Closed again, the log is folded into the file: one file, as before.
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "vantrel.db-wal"));
}

// The log is copied into the file once it has grown, without a commit doing
// it: the commits only ask, and the file takes the rows soon after.
TEST(Journal, AGrownLogIsCopiedIntoTheFileAfterTheCommits) {
  dbtest::Fresh fresh;
  const std::string wal = fresh.file.string() + "-wal";
  // Rows of about a page each, until the log holds more than the copier's
  // threshold (1000 pages) and less than where a commit copies it itself.
  const std::string row(3000, 'x');
  std::size_t rows = 0;
  for (; size_of(wal) < 1200u * 4096u; ++rows) dbtest::must(fresh.db->add_chat_message("s", "user", row));
  EXPECT_TRUE(testing_support::eventually([&] { return size_of(fresh.file) >= rows * row.size(); }))
      << "the file holds " << size_of(fresh.file) << " bytes of " << rows << " rows";
  EXPECT_EQ(fresh.cli("PRAGMA integrity_check;"), "ok\n");
}

// The log's bounds cut to a few dozen pages, for rows of about a page each;
// a fresh services set keeps them to one test.
struct ShortLog {
  static constexpr int64_t kKept = 256 * 1024;
  core::Services services;
  core::CurrentServices current{services};
  explicit ShortLog(std::chrono::milliseconds idle) {
    database::set_log_limits({.copy_pages = 20, .step_pages = 5, .most_pages = 50, .kept_bytes = kKept, .idle = idle});
  }
};

const std::string kPageRow(3000, 'x');

// A reader holds every frame written after it began, so the log grows past
// its bounds; once it lets go, the next commits copy the log whole, start it
// anew and cut the file back to the kept size.
TEST(Journal, TheLogComesBackToItsBoundOnceTheReaderLetsGo) {
  ShortLog limits(std::chrono::hours(1));  // never idle here
  dbtest::Fresh fresh;
  const std::filesystem::path wal = fresh.file.string() + "-wal";
  testing_support::HeldReader reader(fresh.file);
  for (int i = 0; i < 300; ++i) dbtest::must(fresh.db->add_chat_message("s", "user", kPageRow));
  EXPECT_GT(size_of(wal), 2u * ShortLog::kKept) << "the reader kept the log";

  reader.end();
  int more = 0;
  for (; more < 100 && size_of(wal) > uintmax_t(ShortLog::kKept); ++more) {
    dbtest::must(fresh.db->add_chat_message("s", "user", kPageRow));
  }
  EXPECT_LE(size_of(wal), uintmax_t(ShortLog::kKept)) << "after " << more << " more rows";
  EXPECT_EQ(fresh.cli("PRAGMA integrity_check; SELECT COUNT(*) FROM chat_messages;"),
            "ok\n" + std::to_string(300 + more) + "\n");
  EXPECT_FALSE(fresh.db->log_copy_failure());
}

// Once commits stop, the copier empties the log; a fold (what quitting does)
// empties it at once, and a reader in the way makes it answer busy, not wait.
TEST(Journal, AnIdleLogIsEmptiedAndAFoldWaitsForNoReader) {
  ShortLog limits(std::chrono::milliseconds(20));
  dbtest::Fresh fresh;
  const std::filesystem::path wal = fresh.file.string() + "-wal";
  for (int i = 0; i < 30; ++i) dbtest::must(fresh.db->add_chat_message("s", "user", kPageRow));
  EXPECT_TRUE(testing_support::eventually([&] { return size_of(wal) == 0; })) << size_of(wal) << " bytes left";
  EXPECT_EQ(fresh.cli("SELECT COUNT(*) FROM chat_messages;"), "30\n");

  {
    testing_support::HeldReader reader(fresh.file);
    dbtest::must(fresh.db->add_chat_message("s", "user", "after the reader began"));
    const Status folded = fresh.db->fold_log();
    ASSERT_FALSE(folded);
    EXPECT_EQ(folded.error(), "database is locked");
    EXPECT_GT(size_of(wal), 0u);
  }
  dbtest::must(fresh.db->add_chat_message("s", "user", "after the reader ended"));
  dbtest::must(fresh.db->fold_log());
  EXPECT_EQ(size_of(wal), 0u);
  EXPECT_EQ(fresh.cli("PRAGMA integrity_check; SELECT COUNT(*) FROM chat_messages;"), "ok\n32\n");
  EXPECT_FALSE(fresh.db->log_copy_failure()) << "a reader in the way is no failure";
}

// A copy that cannot write the file (here: past the process's file-size
// limit, as on a full disk) is kept and readable, while the log keeps the
// rows; once the file may grow again, the next copy takes them in.
TEST(Journal, ACopyThatFailsIsKeptReadable) {
  ShortLog limits(std::chrono::hours(1));
  dbtest::Fresh fresh;
  for (int i = 0; i < 150; ++i) dbtest::must(fresh.db->add_chat_message("s", "user", kPageRow));
  dbtest::must(fresh.db->fold_log());
  const std::uintmax_t file_size = size_of(fresh.file);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
  rlimit tight = saved;
  tight.rlim_cur = file_size + 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // The log takes the rows (it is far smaller than the limit); the file
  // cannot grow to take them from it. Past most_pages a commit would copy
  // too, and its copy could take the copier's turn.
  for (int i = 0; i < 8; ++i) dbtest::must(fresh.db->add_chat_message("s", "user", kPageRow));
  const bool failed = testing_support::eventually([&] { return fresh.db->log_copy_failure().has_value(); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(failed);
  const std::string failure = *fresh.db->log_copy_failure();
  EXPECT_TRUE(failure == "disk I/O error" || failure == "database or disk is full") << failure;

  dbtest::must(fresh.db->fold_log());
  EXPECT_EQ(fresh.cli("PRAGMA integrity_check; SELECT COUNT(*) FROM chat_messages;"), "ok\n158\n");
  EXPECT_EQ(fresh.db->log_copy_failure(), failure) << "kept after a later copy succeeds";
}

struct Grouped : ::testing::Test {
  dbtest::Fresh fresh;
  database::Database& db = *fresh.db;
  int64_t count(const std::string& table) { return dbtest::must(db.query_scalar("SELECT COUNT(*) FROM " + table)); }
};

TEST_F(Grouped, WritesOfOneBodyCommitTogetherOrNotAtAll) {
  struct Case {
    const char* name;
    std::function<Status()> last;  // runs after two good writes
    bool kept;
  };
  const Case cases[] = {
      {"success", [] { return Status{}; }, true},
      {"error of the body", [] { return Status(fail("stop")); }, false},
      {"error of an operation passed up",
       [&] {
         auto r = db.execute_raw("INSERT INTO no_such_table VALUES (1)");
         return r ? Status{} : Status(fail(r.error()));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t chats = count("chat_messages"), tasks = count("tasks");
    Status s = db.transaction([&]() -> Status {
      if (auto r = db.add_chat_message("s", "user", c.name); !r) return fail(r.error());
      if (auto r = db.add_task_with_type("chat", c.name); !r) return fail(r.error());
      return c.last();
    });
    EXPECT_EQ(s.has_value(), c.kept);
    EXPECT_EQ(count("chat_messages"), chats + (c.kept ? 1 : 0));
    EXPECT_EQ(count("tasks"), tasks + (c.kept ? 1 : 0));
  }
}

TEST_F(Grouped, AnExceptionOutOfTheBodyRollsBack) {
  EXPECT_THROW((void)db.transaction([&]() -> Status {
                 (void)db.add_chat_message("s", "user", "thrown");
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_EQ(count("chat_messages"), 0);
  // The lock and the connection are free again.
  dbtest::must(db.add_chat_message("s", "user", "after"));
  EXPECT_EQ(count("chat_messages"), 1);
}

// An inner group that fails undoes only its own writes; the outer one still
// commits, also when the inner write is an operation that groups its own
// statements (add_logs).
TEST_F(Grouped, AFailingInnerGroupUndoesOnlyItself) {
  const int64_t logs = count("logs");
  Status s = db.transaction([&]() -> Status {
    (void)db.add_chat_message("s", "user", "outer");
    Status inner = db.transaction([&]() -> Status {
      (void)db.add_chat_message("s", "user", "inner");
      const database::Database::NewLog rows[] = {{database::LogLevel::info, "system", "inner log"}};
      (void)db.add_logs(rows);
      return fail("inner failed");
    });
    EXPECT_FALSE(inner);
    const database::Database::NewLog rows[] = {{database::LogLevel::info, "system", "outer log"}};
    return db.add_logs(rows);
  });
  ASSERT_TRUE(s) << s.error();
  auto chats = dbtest::must(db.get_chat_messages("s", std::nullopt));
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].content, "outer");
  EXPECT_EQ(count("logs"), logs + 1);
  EXPECT_EQ(fresh.cli("SELECT message FROM logs ORDER BY id DESC LIMIT 1;"), "outer log\n");
}

// Another thread's operation waits for the group and never lands inside it,
// so the group's rollback cannot take it along.
TEST_F(Grouped, OtherThreadsWaitOutsideTheGroup) {
  std::promise<void> inside;
  std::future<Status> other;
  Status s = db.transaction([&]() -> Status {
    (void)db.add_chat_message("s", "user", "grouped");
    other = std::async(std::launch::async, [&] {
      inside.set_value();
      auto r = db.add_chat_message("s", "user", "other");
      return r ? Status{} : Status(fail(r.error()));
    });
    inside.get_future().wait();
    // Room for the other thread to reach the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fail("undo");
  });
  EXPECT_FALSE(s);
  ASSERT_TRUE(other.get());
  auto chats = dbtest::must(db.get_chat_messages("s", std::nullopt));
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].content, "other");
}

// Starts the acknowledging helper on `file` (with `mode`, if any), reads its
// acknowledgements until `kill_after`, kills it and answers the last one read.
long acknowledged_then_killed(const std::filesystem::path& file, const std::string& mode, long kill_after) {
  std::vector<std::string> argv{kAck, file.string()};
  if (!mode.empty()) argv.push_back(mode);
  auto child =
      core::process::Child::start({argv, core::process::current_environment(), std::nullopt}, {.stderr_cap = 4096});
  EXPECT_TRUE(child) << child.error();
  if (!child) return -1;
  long last = 0;
  while (last < kill_after) {
    auto line = child->read_line(std::chrono::seconds(30));
    EXPECT_EQ(line.status, core::process::Line::Status::line) << line.text << child->stderr_text().bytes;
    if (line.status != core::process::Line::Status::line) return -1;
    last = std::stol(line.text);
  }
  EXPECT_EQ(::kill(child->pid(), SIGKILL), 0);
  EXPECT_EQ(child->stop({}).signal(), SIGKILL);
  EXPECT_EQ(testing_support::sqlite_cli(file, "PRAGMA integrity_check;"), "ok\n");
  return last;
}

// Rows that a killed process had acknowledged are all there: a chat row and
// a task row written as one group, and the task's end written after it.
TEST(KillDurability, EveryAcknowledgedRowSurvivesASigkill) {
  for (const long kill_after : {1L, 37L, 400L}) {
    SCOPED_TRACE(kill_after);
    testing_support::TempHome home;
    std::filesystem::create_directories(home.config_dir());
    const auto file = home.config_dir() / "vantrel.db";
    const long last = acknowledged_then_killed(file, "", kill_after);
    ASSERT_GE(last, kill_after);

    const std::string acked = " <= " + std::to_string(last) + ";";
    EXPECT_EQ(testing_support::sqlite_cli(
                  file, "SELECT COUNT(*) FROM chat_messages WHERE CAST(substr(content, 9) AS INTEGER)" + acked),
              std::to_string(last) + "\n");
    EXPECT_EQ(testing_support::sqlite_cli(file,
                                          "SELECT COUNT(*) FROM tasks WHERE status = 'completed' AND result = name "
                                          "AND CAST(substr(name, 9) AS INTEGER)" + acked),
              std::to_string(last) + "\n");
    // The program opens what the kill left and goes on.
    auto db = dbtest::must_open(file);
    ASSERT_TRUE(db);
    EXPECT_GE(dbtest::must(db->query_scalar("SELECT COUNT(*) FROM chat_messages")), last);
  }
}

// A channel message whose reply was handed back keeps every row it wrote
// itself (its arrival, the run's rows, its task and the task's end) when the
// process is killed right after: the rows are grouped, never held back.
TEST(KillDurability, EveryRowOfAnAnsweredChannelMessageSurvivesASigkill) {
  for (const long kill_after : {1L, 60L}) {
    SCOPED_TRACE(kill_after);
    testing_support::TempHome home;
    std::filesystem::create_directories(home.config_dir());
    const auto file = home.config_dir() / "vantrel.db";
    const long last = acknowledged_then_killed(file, "webhook", kill_after);
    ASSERT_GE(last, kill_after);

    const std::string n = std::to_string(last);
    const auto count = [&](const std::string& where) {
      return testing_support::sqlite_cli(file, "SELECT COUNT(*) FROM " + where + ";");
    };
    const std::string acked = "CAST(substr(message, instr(message, 'message ') + 8) AS INTEGER) <= " + n;
    EXPECT_EQ(count("logs WHERE source = 'custom_channel' AND message LIKE '收到消息(u-1): message %' AND " + acked),
              n + "\n");
    EXPECT_EQ(count("tasks WHERE task_type = 'custom_channel' AND status = 'completed' AND result IS NOT NULL AND "
                    "CAST(substr(name, instr(name, 'message ') + 8) AS INTEGER) <= " + n),
              n + "\n");
    // Each answered message wrote its four run rows; a message still in
    // flight at the kill may have written its first two.
    for (const char* row : {"Agent 迭代 1/100", "调用 OpenAI API...", "Agent 循环结束，返回最终回复"}) {
      SCOPED_TRACE(row);
      EXPECT_GE(std::stol(count("logs WHERE message = '" + std::string(row) + "'")), last);
    }
    EXPECT_GE(std::stol(count("logs WHERE source = 'api' AND message LIKE 'API 返回 %'")), last);
  }
}

}  // namespace
