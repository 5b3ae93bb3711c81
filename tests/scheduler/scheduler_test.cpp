// The scheduler's start, its two loops and their passes, on a manual clock.
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/services.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "support/scoped_tz.h"
#include "support/temp_home.h"

namespace {

using database::ScheduledTaskInput;
using scheduler::Scheduler;
using scheduler::SchedulerOptions;
using namespace std::chrono_literals;

constexpr auto kRealLimit = 10s;

class SchedulerTest : public ::testing::Test {
 protected:
  // The database gets the manual clock before anything is written, so stored times and due checks
  // follow the same time as the loops. Installing the log center on this database is what lets
  // log_lines() read the log back.
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = *opened;
    db->use_clock(clock);
    log_center::install(services, db);
  }
  void TearDown() override {
    // Ends the loops (and the log writer) before the clock goes.
    services.stop();
  }

  // Uses the normal operation, which works out the next run from the manual clock. A refusal
  // records a failure and returns 0, so the test goes on.
  int64_t add(const std::string& name, const std::string& type, const std::string& schedule) {
    auto id = db->add_scheduled_task(ScheduledTaskInput{name, type, schedule, "do " + name});
    EXPECT_TRUE(id) << id.error();
    return id.value_or(0);
  }
  // A row written as it is, for times and values the operations never write.
  void insert(const std::string& values) {
    // The values are pasted in as SQL and must follow this column order; several rows may be
    // given, separated by commas. Columns not listed, such as last_run, keep the table's defaults.
    auto r = db->execute_raw(
        "INSERT INTO scheduled_tasks (name, task_type, schedule, prompt, next_run, last_result, run_count, "
        "created_at, updated_at) VALUES " + values);
    ASSERT_TRUE(r) << r.error();
  }
  // The result has two layers: the read may fail, or it may succeed without finding a row. Both
  // record a failure and give a default task.
  database::ScheduledTask task(int64_t id) {
    auto t = db->get_scheduled_task(id);
    EXPECT_TRUE(t && *t);
    return t && *t ? **t : database::ScheduledTask{};
  }
  std::string brain(const std::string& key) {
    auto v = db->get_brain_config(key);
    return v && *v ? **v : "<none>";
  }
  // Walks the rows backwards so that the first element is the oldest line and back() the latest. A
  // failed read gives an empty list.
  std::vector<std::string> log_lines(const std::string& source) {
    auto rows = db->get_logs(1000, std::nullopt, 0);
    std::vector<std::string> out;
    if (!rows) return out;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it)
      if (it->source == source) out.push_back(it->message);
    return out;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // What the stand-ins saw: the task's name or "cycle", and the clock's
  // seconds since the start.
  struct Seen {
    std::string what;
    int64_t at;
  };
  // Returns a copy taken under the lock, because the loops may record from their own threads.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex);
    return seen_;
  }
  void record(std::string what) {
    std::lock_guard lock(mutex);
    seen_.push_back({std::move(what), std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start_time).count()});
  }
  SchedulerOptions options(std::chrono::seconds task_takes = 0s, std::chrono::seconds cycle_takes = 0s) {
    SchedulerOptions o;
    o.clock = &clock;
    o.run_task = [this, task_takes](const database::DbHandle&, const database::ScheduledTask& t) -> Result<std::string> {
      record(t.name);
      if (task_takes > 0s) clock.advance(task_takes);
      // A task whose name starts with "fail" reports an error, so a test chooses the outcome
      // through the name.
      if (t.name.starts_with("fail")) return fail("boom " + t.name);
      return t.name + " done";
    };
    o.full_cycle = [this, cycle_takes](const database::DbHandle&) -> Result<std::string> {
      record("cycle");
      if (cycle_takes > 0s) clock.advance(cycle_takes);
      return std::string("thought");
    };
    return o;
  }
  // Both loops asleep: every pass that was due has ended.
  void settle() { ASSERT_TRUE(clock.wait_for_sleepers(2, kRealLimit)); }

  // The order matters: members are destroyed from the last to the first, so the home outlives the
  // database in it, and start_time must follow the clock it is read from.
  testing_support::TempHome home;
  core::Services services;
  core::CurrentServices current{services};
  core::ManualClock clock;
  const core::SystemTime start_time = clock.now();
  std::shared_ptr<database::Database> db;
  // Guards seen_.
  std::mutex mutex;
  std::vector<Seen> seen_;
};

TEST_F(SchedulerTest, PassesStartAtOnceAndWaitsCountFromTheirEnd) {
  // Keeps the other loop from recording cycles. It still runs and sleeps, which settle() needs, as
  // it waits for two sleepers.
  ASSERT_TRUE(db->set_brain_config("auto_run_enabled", "false"));
  // Each run takes 100 s of clock time; b falls due during the first pass.
  const int64_t a = add("a", "once", "2026-01-01T00:00:00Z");
  // Added after a but due ten seconds earlier, so the expected order can come from the next run
  // and not from the id.
  const int64_t c = add("c", "once", "2025-12-31T23:59:50Z");
  const int64_t b = add("b", "once", "2026-01-01T00:00:50Z");

  // Tests that call start() hold the scheduler in a shared_ptr; those that call the passes
  // directly keep it on the stack.
  auto s = std::make_shared<Scheduler>(db, options(100s));
  s->start();
  settle();
  auto runs = seen();
  // c runs from 0 to 100 s and a from 100 to 200 s. b fell due at 50 s, but the pass does not pick
  // up tasks that become due while it runs.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].what, "c") << "oldest next run first";
  EXPECT_EQ(runs[0].at, 0) << "the first pass starts at once";
  EXPECT_EQ(runs[1].what, "a");
  EXPECT_EQ(runs[1].at, 100);

  // Brings the clock to 229 s, one second short of the end of the wait; the next step reaches 230
  // s.
  clock.advance(29s);
  settle();
  EXPECT_EQ(seen().size(), 2u) << "the 30 s count from the end of the pass (200 s)";
  clock.advance(1s);
  settle();
  runs = seen();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].what, "b");
  EXPECT_EQ(runs[2].at, 230);

  for (int64_t id : {a, b, c}) {
    const auto t = task(id);
    EXPECT_FALSE(t.enabled) << t.name << ": a one-time task is switched off after its run";
    EXPECT_EQ(t.next_run, std::nullopt) << t.name;
    EXPECT_EQ(t.run_count, 1) << t.name;
    EXPECT_EQ(t.last_result, t.name + " done");
  }
  // b started at 230 s and took 100 s, so its run ended at 330 s, which is 00:05:30.
  EXPECT_EQ(task(b).last_run, "2026-01-01T00:05:30+00:00") << "booked when the run ended";
  EXPECT_TRUE(s->stop());
}

TEST_F(SchedulerTest, RunsAreBookedWhateverTheirOutcome) {
  const int64_t ok = add("every", "interval", "10m");
  const int64_t failing = add("fail", "cron", "every 2 hours");
  // Added with a valid schedule so that it gets a next run at 00:05. The raw update then changes
  // the schedule alone, leaving a row that is due but has no readable next time.
  const int64_t minus = add("minus", "interval", "5m");
  // A schedule that reads as a negative amount, stored before that gave none.
  ASSERT_TRUE(db->execute_raw("UPDATE scheduled_tasks SET schedule = '-5m' WHERE id = " + std::to_string(minus)));
  // All three next runs, 00:05, 00:10 and 02:00, are now reached; the last one exactly, so a task
  // is due at its time and not just after it.
  clock.advance(2h);

  Scheduler s(db, options());
  s.check_and_run_tasks();
  // Counted from now: 02:00 + 10 min. The slots missed since 00:10 are not made up.
  EXPECT_EQ(task(ok).next_run, "2026-01-01T02:10:00+00:00");
  EXPECT_EQ(task(failing).last_result, "boom fail") << "a failed run is booked like a successful one";
  EXPECT_EQ(task(failing).next_run, "2026-01-01T04:00:00+00:00");
  EXPECT_EQ(task(minus).run_count, 1);
  EXPECT_EQ(task(minus).next_run, std::nullopt) << "-5m would be due at every pass for ever";
  // Unlike a finished one-time task it stays enabled; without a next run it is simply not picked
  // up.
  EXPECT_TRUE(task(minus).enabled);

  // The clock is at 02:05, before the earliest next run at 02:10, so the count of 3 still comes
  // from the first pass.
  clock.advance(5min);
  s.check_and_run_tasks();
  EXPECT_EQ(seen().size(), 3u) << "nothing is due at the following passes";

  // The real run with the AI off: every due task books the refusal.
  clock.advance(115min);
  // Sets the clock alone, so the scheduler uses its own way of running a task. The time is 02:05 +
  // 115 min = 04:00, when both remaining tasks are due.
  Scheduler real(db, SchedulerOptions{&clock});
  real.check_and_run_tasks();
  for (int64_t id : {ok, failing}) EXPECT_EQ(task(id).last_result, "AI 未启用，无法执行定时任务");
  EXPECT_EQ(task(ok).run_count, 2);
  EXPECT_TRUE(has(log_lines("scheduler"), "Found 2 due tasks to execute"));
  EXPECT_TRUE(has(log_lines("scheduler"), "Running task: every (" + std::to_string(ok) + ")"));
}

TEST_F(SchedulerTest, StartMovesOverdueRecurringTasksWithoutCountingARun) {
  // The daily time is read in the local zone, so the zone is fixed to make the expected UTC text
  // hold on any machine.
  testing_support::ScopedTz zone("UTC0");
  clock.advance(24h);
  // Three rows that are overdue once the clock stands at 2026-01-02T00:00:00Z. The plain 'c' and
  // 'u' stamps show later whether a row was written to.
  insert("('daily', 'cron', 'every day at 09:30', 'p', '2026-01-01T09:30:00+00:00', 'kept', 4, 'c', 'u'),"
         "('once', 'once', '2026-01-01 08:00', 'p', '2026-01-01T08:00:00+00:00', NULL, 0, 'c', 'u'),"
         "('unreadable', 'interval', '-5m', 'p', '2026-01-01T07:00:00+00:00', 'r', 2, 'c', 'u')");
  Scheduler s(db, options());
  s.reschedule_overdue_tasks();
  auto tasks = db->get_scheduled_tasks().value();
  ASSERT_EQ(tasks.size(), 3u);
  // The list gives the row inserted last first.
  const auto& unreadable = tasks[0];
  const auto& once = tasks[1];
  const auto& daily = tasks[2];
  EXPECT_EQ(daily.run_count, 4);
  EXPECT_EQ(daily.last_result, "kept");
  EXPECT_EQ(daily.last_run, std::nullopt);
  EXPECT_EQ(daily.next_run, "2026-01-02T09:30:00+00:00") << "counted from now";
  EXPECT_EQ(once.next_run, "2026-01-01T08:00:00+00:00") << "one-time tasks run at the first pass";
  EXPECT_EQ(once.updated_at, "u");
  EXPECT_EQ(unreadable.next_run, "2026-01-01T07:00:00+00:00") << "no next time: left as it is";
  // The count in the first line covers all three overdue rows, though just one of them is moved
  // and gets a line of its own.
  EXPECT_EQ(log_lines("scheduler"),
            (std::vector<std::string>{"Found 3 overdue tasks on startup, rescheduling...",
                                      "Rescheduled task 'daily' to 2026-01-02T09:30:00+00:00"}));
  EXPECT_TRUE(seen().empty()) << "nothing runs";
}

// The setting counts as on when it is missing or exactly "true". An interval that is unreadable,
// negative or too large falls back to 30 minutes: at 29 minutes "-5" must not run, nor must
// 4294967296, which is 2^32 and would become 0 if cut to 32 bits. "+10" is read as 10, and "0"
// runs at every pass.
TEST_F(SchedulerTest, AutoRunSettingsAndInterval) {
  struct Case {
    const char* enabled;   // nullptr: no row
    const char* interval;  // nullptr: no row
    std::optional<int> minutes_since_last;
    bool runs;
  } cases[] = {
      {nullptr, nullptr, std::nullopt, true},
      {nullptr, nullptr, 29, false},
      {nullptr, nullptr, 30, true},
      {"true", "30", 30, true},
      {"TRUE", nullptr, std::nullopt, false},
      {"1", nullptr, std::nullopt, false},
      {"false", "0", std::nullopt, false},
      {nullptr, "abc", 29, false},
      {nullptr, "abc", 30, true},
      {nullptr, "-5", 29, false},
      {nullptr, "4294967296", 29, false},
      {nullptr, "+10", 10, true},
      {nullptr, "10", 9, false},
      {nullptr, "0", 0, true},
  };
  // One scheduler serves all cases, because the last run is kept in the state passed in. The
  // recorded cycles add up, so they are compared with a running total.
  Scheduler s(db, options());
  int expected_runs = 0;
  for (const auto& c : cases) {
    (void)db->execute_raw("DELETE FROM brain_config WHERE key IN ('auto_run_enabled', 'auto_run_interval')");
    if (c.enabled) ASSERT_TRUE(db->set_brain_config("auto_run_enabled", c.enabled));
    if (c.interval) ASSERT_TRUE(db->set_brain_config("auto_run_interval", c.interval));
    Scheduler::AutoRunState state;
    // The last run is kept in steady time, so it is set back from steady_now() and not from the
    // calendar clock.
    if (c.minutes_since_last) state.last_run = clock.steady_now() - std::chrono::minutes(*c.minutes_since_last);
    s.auto_run_pass(state);
    if (c.runs) ++expected_runs;
    EXPECT_EQ(static_cast<int>(seen().size()), expected_runs)
        << (c.enabled ? c.enabled : "-") << " / " << (c.interval ? c.interval : "-");
    // A run resets the state to now, from which the next interval is counted.
    if (c.runs) EXPECT_EQ(state.last_run, clock.steady_now());
  }
}

TEST_F(SchedulerTest, AutoRunLoopRunsAtOnceThenEveryInterval) {
  // A fresh database: the first cycle runs at the first pass; it takes 10 s.
  auto s = std::make_shared<Scheduler>(db, options(0s, 10s));
  s->start();
  settle();
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].at, 0);
  // The start, 1767225600, plus the 10 s of the cycle.
  EXPECT_EQ(brain("last_auto_run_timestamp"), "1767225610") << "written when the cycle ended";
  // Moves one pass at a time and settles after each, so the loop is asleep again before the clock
  // moves on. Afterwards the clock is at 10 + 29 * 60 = 1750 s, which is 1740 s after the cycle
  // ended and short of the 1800 s needed.
  for (int i = 0; i < 29; ++i) {
    clock.advance(60s);
    settle();
  }
  EXPECT_EQ(seen().size(), 1u) << "29 passes later the interval has not passed";
  clock.advance(60s);
  settle();
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen()[1].at, 10 + 30 * 60) << "30 minutes after the first ended, at the next pass";

  const auto lines = log_lines("auto_run");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Started, configured interval: 30 minutes");
  EXPECT_EQ(lines[1], "🧠 自主思考触发 (间隔: 30 分钟)");
  EXPECT_EQ(lines[2], "✅ 自主思考完成（反思→待办→学习→总结→记忆整理）");
  // One completed row for each of the two cycles. A failed query gives -1 and cannot pass for a
  // count.
  auto rows = db->query_scalar("SELECT COUNT(*) FROM tasks WHERE task_type = 'brain_thinking' AND name = '自主思考' "
                               "AND status = 'completed' AND result = 'thought'");
  EXPECT_EQ(rows.value_or(-1), 2);

  EXPECT_TRUE(s->stop());
  EXPECT_EQ(log_lines("auto_run").back(), "Stopped");
  EXPECT_EQ(log_lines("scheduler").back(), "Stopped");
}

// The stored stamp is calendar time in seconds, while the state holds steady time, so restoring
// has to convert. A stamp that cannot be read or converted is treated as no last run, and the
// cycle starts at once.
TEST_F(SchedulerTest, LastRunIsRestoredOnceAtLoopStart) {
  struct Case {
    std::string stamp;
    bool runs_at_once;
    const char* restored_line;
  } cases[] = {
      {"1767225480", false, "Restored last run time from DB (120 seconds ago)"},  // two minutes before now
      {"1767229200", false, "Restored last run time from DB (0 seconds ago)"},  // an hour ahead
      {"-9223372036854775808", true, nullptr},                                  // beyond the steady clock
      {"abc", true, nullptr},
      {" 1767225480", true, nullptr},
  };
  Scheduler s(db, options());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(db->set_brain_config("last_auto_run_timestamp", c.stamp));
    // Log lines and recorded cycles pile up over the cases, so both are noted first and just the
    // new ones are looked at.
    const auto before = log_lines("auto_run").size();
    const auto count = seen().size();
    auto state = s.restore_auto_run_state();
    s.auto_run_pass(state);
    EXPECT_EQ(seen().size() - count, c.runs_at_once ? 1u : 0u) << c.stamp;
    auto lines = log_lines("auto_run");
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_FALSE(lines.empty());
    // With nothing restored, the line about the interval comes first, which shows that no restore
    // line was written.
    if (c.restored_line) {
      EXPECT_EQ(lines[0], c.restored_line);
    } else {
      EXPECT_EQ(lines[0], "Started, configured interval: 30 minutes") << c.stamp;
    }
  }
  // A stamp in the future counts as a run just now: a whole interval waits.
  ASSERT_TRUE(db->set_brain_config("last_auto_run_timestamp", "1767229200"));
  // The stamp is an hour ahead of the clock. Taken literally it would hold the cycle back for 90
  // minutes; counted as now, it runs after 30.
  auto state = s.restore_auto_run_state();
  clock.advance(29min);
  const auto count = seen().size();
  s.auto_run_pass(state);
  EXPECT_EQ(seen().size(), count);
  clock.advance(1min);
  s.auto_run_pass(state);
  EXPECT_EQ(seen().size(), count + 1);
}

TEST_F(SchedulerTest, FailedCycleIsLoggedAndStillCounts) {
  Scheduler s(db, SchedulerOptions{&clock});  // the brain's own cycle, with the AI off
  Scheduler::AutoRunState state;
  s.auto_run_pass(state);
  const auto lines = log_lines("auto_run");
  ASSERT_EQ(lines.size(), 2u) << "no line that says the cycle was done";
  EXPECT_EQ(lines[0], "🧠 自主思考触发 (间隔: 30 分钟)");
  EXPECT_EQ(lines[1], "Full cycle failed: AI 未启用");
  // The failure counts as a run, so the next attempt waits a whole interval instead of coming at
  // the next pass. The stored stamp follows the same rule and so holds after a restart.
  EXPECT_EQ(state.last_run, clock.steady_now());
  EXPECT_EQ(brain("last_auto_run_timestamp"), "1767225600");
  EXPECT_EQ(db->query_scalar("SELECT COUNT(*) FROM tasks WHERE task_type = 'brain_thinking' AND status = 'error' "
                             "AND error = 'AI 未启用'")
                .value_or(-1),
            1);
}

TEST_F(SchedulerTest, SecondStartLaunchesNothing) {
  ASSERT_TRUE(db->set_brain_config("auto_run_enabled", "false"));
  // Due at the clock's start, so the first pass runs it once. A second set of loops could show up
  // as another run or another "Started" line.
  add("due", "once", "2026-01-01T00:00:00Z");
  auto s = std::make_shared<Scheduler>(db, options());
  EXPECT_FALSE(s->is_running());
  s->start();
  settle();
  s->start();
  EXPECT_TRUE(s->is_running());
  EXPECT_EQ(seen().size(), 1u);
  const auto lines = log_lines("scheduler");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Started"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Already running"), 1);
  // The stop step the start registered wakes both loops, which end.
  auto outcomes = services.stop();
  ASSERT_FALSE(outcomes.empty());
  EXPECT_TRUE(std::any_of(outcomes.begin(), outcomes.end(),
                          [](const core::StopOutcome& o) { return o.name == "scheduler" && o.finished; }));
  EXPECT_FALSE(s->is_running());
}

TEST_F(SchedulerTest, ReadFailuresAreLoggedAndTheLoopGoesOn) {
  // Makes the reads of both passes fail. Each must log its own text and return, and the comparison
  // with the full list shows that nothing else is logged.
  ASSERT_TRUE(db->execute_raw("DROP TABLE scheduled_tasks"));
  Scheduler s(db, options());
  s.reschedule_overdue_tasks();
  s.check_and_run_tasks();
  EXPECT_EQ(log_lines("scheduler"),
            (std::vector<std::string>{"Failed to check overdue tasks: no such table: scheduled_tasks",
                                      "Error checking tasks: no such table: scheduled_tasks"}));
}

}  // namespace
