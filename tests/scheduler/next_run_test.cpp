// Next-run times: the phrase table for creation and for after a run, side by
// side, in two zones at a fixed now, the clock-change decisions in a third,
// and the text-order property the due query relies on.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "core/time.h"
#include "database/database.h"
#include "database/next_run.h"
#include "scheduler/scheduler.h"
#include "support/scoped_tz.h"

namespace {

using core::SystemTime;
using testing_support::ScopedTz;

// POSIX zone strings count hours west of Greenwich, so the sign looks reversed: CST-8 is eight
// hours ahead of UTC. The New York rule starts summer time on the second Sunday of March and ends
// it on the first Sunday of November, at 02:00 local time by default.
constexpr const char* kShanghai = "CST-8";
constexpr const char* kUtc = "UTC0";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// A text that does not parse records a test failure and yields the clock's epoch, so the caller
// still gets a usable time instead of reading an empty optional.
SystemTime at(const char* text) {
  auto t = core::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(SystemTime{});
}

// 09:00 in Shanghai, 01:00 in UTC.
const SystemTime kNow = at("2025-06-02T01:00:00Z");

// The creation side of the comparison. The default now is kNow, so a table row needs no time of
// its own.
std::optional<std::string> on_create(const char* type, const char* schedule, SystemTime now = kNow) {
  return database::calculate_next_run_at(type, schedule, now);
}
// The after-a-run side. It takes a whole task, but just the type and schedule are filled in; the
// other fields keep their defaults.
std::optional<std::string> after_run(const char* type, const char* schedule, SystemTime now = kNow) {
  database::ScheduledTask task;
  task.task_type = type;
  task.schedule = schedule;
  return scheduler::calculate_next_run_from_task_at(task, now);
}

// An expected answer: none, now + seconds, or a time that depends on the zone.
struct Want {
  // The fields are read in order of precedence: none wins over plus, and plus wins over the two
  // zone texts.
  bool none = false;
  std::optional<int64_t> plus;
  const char* shanghai = nullptr;
  const char* utc = nullptr;

  // The zone is chosen by comparing pointers, not characters, so pass kShanghai itself; any other
  // pointer selects the UTC text. An offset from now needs no zone, because the answer is written
  // in UTC either way.
  std::optional<std::string> in(const char* tz) const {
    if (none) return std::nullopt;
    if (plus) return core::format_rfc3339_utc(kNow + std::chrono::seconds(*plus));
    return std::string(tz == kShanghai ? shanghai : utc);
  }
};
// These constants and helpers are used by kRows, so they must stay above it: objects in one file
// are initialised in the order they are defined.
const Want kNone{true};
Want plus(int64_t s) { return Want{false, s}; }
Want local(const char* shanghai, const char* utc) { return Want{false, std::nullopt, shanghai, utc}; }

// Lengths in seconds, so plus(30 * M) means kNow + 1800 s.
constexpr int64_t M = 60, H = 3600, D = 86400;
// At kNow it is 09:00 in Shanghai and 01:00 in UTC, so 09:30 is still ahead today in both zones:
// 09:30 - 8 h = 01:30 UTC for Shanghai, and 09:30 as it stands for UTC.
const Want k0930 = local("2025-06-02T01:30:00+00:00", "2025-06-02T09:30:00+00:00");
const Want k0905 = local("2025-06-02T01:05:00+00:00", "2025-06-02T09:05:00+00:00");
// In Shanghai this is kNow itself. It serves the "once" rows, where a time equal to now is still
// accepted; a daily time equal to now would move to tomorrow.
const Want k0900 = local("2025-06-02T01:00:00+00:00", "2025-06-02T09:00:00+00:00");

// One phrase with its two expected answers, create for on_create and run for after_run. They are
// kept apart because the two calculations do not agree on every phrase.
struct Row {
  const char* type;
  const char* schedule;
  Want create;
  Want run;
};

// Where the two columns differ, the difference is expected and must survive a change. "every 3
// days" gives one hour at creation but 3 * 86400 s after a run, and "every minute" gives 30
// minutes, then one hour. A daily time with numbers out of range, such as 24:00, gives none, while
// one that cannot be read, such as noon, falls back to a day from now. 100000d is about 273 years,
// which from 2025 passes 2262.
const Row kRows[] = {
    // The side-by-side cron table.
    {"cron", "every day at 09:30", k0930, k0930},
    {"cron", "every day at 9:5", k0905, k0905},
    {"cron", "every day at 24:00", kNone, kNone},
    {"cron", "every day at 09:60", kNone, kNone},
    {"cron", "every day at noon", plus(D), plus(D)},
    {"cron", "every hour", plus(H), plus(H)},
    {"cron", "every 30 minutes", plus(30 * M), plus(30 * M)},
    {"cron", "every minute", plus(30 * M), plus(H)},
    {"cron", "every 5minutes", plus(30 * M), plus(H)},
    {"cron", "every 5 min", plus(H), plus(H)},
    {"cron", "every 2 hours", plus(2 * H), plus(2 * H)},
    {"cron", "every hours", plus(H), plus(H)},
    {"cron", "every day", plus(H), plus(D)},
    {"cron", "every week", plus(H), plus(7 * D)},
    {"cron", "every 3 days", plus(H), plus(3 * D)},
    {"cron", "daily", plus(H), plus(H)},
    // Reading of the daily clock time.
    {"cron", "  Every Day At 09:30 ", k0930, k0930},
    {"cron", "every day at 9 : 30", plus(D), plus(D)},
    {"cron", "every day at 09:30:00", plus(D), plus(D)},
    {"cron", "every day at +9:+5", k0905, k0905},
    {"cron", "at 9:30 every day at", plus(D), plus(D)},
    // Amounts of zero or less give no time; a word that reads as one is
    // taken, not passed over for the default.
    {"cron", "every -5 minutes", kNone, kNone},
    {"cron", "every 0 hours", kNone, kNone},
    {"cron", "every -2 days", plus(H), kNone},
    {"cron", "every 1 minutes", plus(M), plus(M)},
    {"interval", "30", plus(30 * M), plus(30 * M)},
    {"interval", "30m", plus(30 * M), plus(30 * M)},
    {"interval", " 2H ", plus(2 * H), plus(2 * H)},
    {"interval", "1d", plus(D), plus(D)},
    {"interval", "45s", plus(45), plus(45)},
    {"interval", "+5m", plus(5 * M), plus(5 * M)},
    {"interval", "1s", plus(1), plus(1)},
    {"interval", "1w", kNone, kNone},
    {"interval", "1.5h", kNone, kNone},
    {"interval", "m", kNone, kNone},
    {"interval", "", kNone, kNone},
    {"interval", "ten", kNone, kNone},
    {"interval", "-5m", kNone, kNone},
    {"interval", "0m", kNone, kNone},
    {"interval", "0", kNone, kNone},
    {"interval", "+0s", kNone, kNone},
    // Past what the clock can hold (the year 2262), or past 64 bits.
    {"interval", "100000d", kNone, kNone},
    {"interval", "1000000000000000d", kNone, kNone},
    {"interval", "99999999999999999999", kNone, kNone},
    // "once": the offset form anywhere, the local forms in the zone; never
    // again after a run.
    {"once", "2025-06-02 09:00", k0900, kNone},
    {"once", "2025-06-02 09:00:00", k0900, kNone},
    {"once", "2025-06-02T09:00:00+08:00", plus(0), kNone},
    {"once", "2025-06-02T01:00:00Z", plus(0), kNone},
    {"once", "2025-06-02 09:00:00+08:00", plus(0), kNone},
    {"once", "2025-06-02T09:00:00.5+08:00", local("2025-06-02T01:00:00.500+00:00", "2025-06-02T01:00:00.500+00:00"),
     kNone},
    {"once", "2020-01-01T00:00:00Z", local("2020-01-01T00:00:00+00:00", "2020-01-01T00:00:00+00:00"), kNone},
    {"once", "2025/06/02 09:00", kNone, kNone},
    {"once", "2025-06-02 09:00 ", kNone, kNone},
    {"once", "2025-06-02T09:00:00", kNone, kNone},
    {"once", "2025-02-30 09:00", kNone, kNone},
    {"once", "2025-02-30 09:00:00", kNone, kNone},
    {"once", "2025-02-30T09:00:00Z", kNone, kNone},
    {"once", "2025-06-02 24:00", kNone, kNone},
    {"once", "2025-6-2 9:00", kNone, kNone},
    {"once", "tomorrow", kNone, kNone},
    // Types are matched exactly.
    {"Cron", "every hour", kNone, kNone},
    {"weekly", "every week", kNone, kNone},
};

// Runs each row through both calculations in both zones. A zone-dependent row must give two
// different texts, and an offset row the same text twice.
TEST(NextRun, PhraseTableInTwoZones) {
  for (const char* tz : {kShanghai, kUtc}) {
    // The zone must be in force while the calculations run, since they read local times through
    // it; it lasts for one turn of the outer loop.
    ScopedTz zone(tz);
    for (const Row& row : kRows) {
      // Names the zone and the phrase in a failure, which would otherwise point at the same two
      // lines for the whole table.
      SCOPED_TRACE(std::string(tz) + " " + row.type + " \"" + row.schedule + "\"");
      EXPECT_EQ(on_create(row.type, row.schedule), row.create.in(tz)) << "when created";
      EXPECT_EQ(after_run(row.type, row.schedule), row.run.in(tz)) << "after a run";
    }
  }
}

// A daily time has to lie strictly after now: at 09:30:00 exactly the answer is already
// tomorrow's. The last case shows that "today" is the local day, since 16:10 UTC on June 1 is
// 00:10 on June 2 in Shanghai.
TEST(NextRun, DailyTimeIsTomorrowOnceReached) {
  ScopedTz zone(kShanghai);
  struct Case {
    const char* now;
    const char* want;
  } cases[] = {
      {"2025-06-02T01:30:00Z", "2025-06-03T01:30:00+00:00"},      // 09:30:00 exactly
      {"2025-06-02T01:30:00.001Z", "2025-06-03T01:30:00+00:00"},  // just after
      {"2025-06-02T01:29:00Z", "2025-06-02T01:30:00+00:00"},      // 09:29
      {"2025-06-01T16:10:00Z", "2025-06-02T01:30:00+00:00"},      // 00:10, UTC still on the day before
  };
  for (const auto& c : cases) {
    // Both calculations must agree here, because a readable clock time leaves no room for their
    // different defaults.
    EXPECT_EQ(on_create("cron", "every day at 09:30", at(c.now)), c.want) << c.now;
    EXPECT_EQ(after_run("cron", "every day at 09:30", at(c.now)), c.want) << c.now;
  }
}

// Covers local times that do not exist or occur twice. A one-time task at a skipped time gets no
// answer, while a daily one moves on to the next day that has the time.
TEST(NextRun, ClockChangesTakeTheEarlierOrNextExistingTime) {
  ScopedTz zone(kNewYork);
  // 2025-03-09 02:00 jumps to 03:00; 2025-11-02 02:00 falls back to 01:00.
  EXPECT_EQ(on_create("once", "2025-03-09 02:30"), std::nullopt) << "a time the clock skips";
  // The clock is already on EDT, four hours behind UTC: 03:30 + 4 h = 07:30.
  EXPECT_EQ(on_create("once", "2025-03-09 03:30"), "2025-03-09T07:30:00+00:00");
  EXPECT_EQ(on_create("once", "2025-11-02 01:30:00"), "2025-11-02T05:30:00+00:00") << "the first 01:30 (EDT)";
  // 02:30 comes after the repeated hour, so it occurs once, in EST: 02:30 + 5 h = 07:30.
  EXPECT_EQ(on_create("once", "2025-11-02 02:30"), "2025-11-02T07:30:00+00:00");

  // Noon EST on the day before the jump. The next 02:30 would fall on Sunday, where it is skipped;
  // Monday's is in EDT, so 02:30 + 4 h = 06:30 UTC.
  const SystemTime saturday_noon = at("2025-03-08T17:00:00Z");
  EXPECT_EQ(on_create("cron", "every day at 02:30", saturday_noon), "2025-03-10T06:30:00+00:00")
      << "Sunday has no 02:30, so Monday's";
  EXPECT_EQ(after_run("cron", "every day at 02:30", saturday_noon), "2025-03-10T06:30:00+00:00");
  // 00:00 EDT on the day the clock falls back, with both passes of 01:30 still ahead; the earlier,
  // 05:30 UTC, is expected.
  const SystemTime sunday_midnight = at("2025-11-02T04:00:00Z");
  EXPECT_EQ(on_create("cron", "every day at 01:30", sunday_midnight), "2025-11-02T05:30:00+00:00");
  // Now is 01:45 EDT. The repeated 01:30 would come 45 minutes later, at 06:30 UTC the same day;
  // taking it would run a daily task twice in one day.
  EXPECT_EQ(on_create("cron", "every day at 01:30", at("2025-11-02T05:45:00Z")), "2025-11-03T06:30:00+00:00")
      << "after the first 01:30 the next is tomorrow's, not the repeated one";
}

// Every answer is in the stored UTC form and reads back as the same instant.
TEST(NextRun, AnswersAreUtcTextsThatReadBack) {
  // A fixed seed makes a failure repeatable.
  std::mt19937_64 rng(27);
  const char* types[] = {"once", "cron", "interval"};
  const char* units[] = {"", "s", "m", "h", "d"};
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const Row& row : kRows) inputs.emplace_back(row.type, row.schedule);
  for (int i = 0; i < 300; ++i) {
    // Gives -1000 to 1998999, so amounts below zero and, with days, amounts past the clock's range
    // are mixed in with the usual ones.
    const int64_t n = static_cast<int64_t>(rng() % 2'000'000) - 1000;
    inputs.emplace_back("interval", std::to_string(n) + units[rng() % 5]);
    inputs.emplace_back("cron", "every " + std::to_string(n) + (rng() % 2 ? " minutes" : " hours"));
  }
  for (const char* tz : {kShanghai, kNewYork}) {
    ScopedTz zone(tz);
    for (const auto& [type, schedule] : inputs) {
      // Each schedule is tried under all three types, whatever type it was listed with, so phrases
      // also reach a reader they were not written for.
      for (const char* t : types) {
        (void)type;
        // A random part of a second makes relative answers carry fractions as well.
        const SystemTime now = kNow + std::chrono::nanoseconds(rng() % 1'000'000'000);
        database::ScheduledTask task;
        task.task_type = t;
        task.schedule = schedule;
        // Both answers go through the same checks. The braced list lives until the loop ends, so
        // the reference into it stays valid.
        for (const auto& got : {database::calculate_next_run_at(t, schedule, now),
                                scheduler::calculate_next_run_from_task_at(task, now)}) {
          // No answer is allowed here; the phrase table checks which inputs must give none.
          if (!got) continue;
          ASSERT_TRUE(got->ends_with("+00:00")) << schedule << " -> " << *got;
          auto back = core::parse_rfc3339(*got);
          ASSERT_TRUE(back.has_value()) << *got;
          EXPECT_EQ(core::format_rfc3339_utc(*back), *got);
        }
      }
    }
  }
}

// Answers are compared as text, although the fraction varies in length. That works because '+'
// sorts before '.' and before the digits: "05+00:00" < "05.500+00:00" < "05.500001+00:00". A
// suffix of "Z" would sort after them and break the order.
TEST(NextRun, TextOrderIsTimeOrder) {
  std::mt19937_64 rng(1234);
  // Fractions of 0, 3, 6 and 9 digits, also within the same second.
  const int64_t steps[] = {1'000'000'000, 1'000'000, 1'000, 1};
  // Picks from just 200 seconds, so among 20000 pairs about 100 share their second and differ, if
  // at all, in the fraction.
  auto random_time = [&] {
    const int64_t secs = 1'700'000'000 + static_cast<int64_t>(rng() % 200);
    const int64_t step = steps[rng() % 4];
    // A whole number of steps below one second. For the largest step the modulus is 1, so the
    // fraction is 0; for 1'000'000 it is 0 to 999 milliseconds.
    const int64_t frac = static_cast<int64_t>(rng() % (1'000'000'000 / step)) * step;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(secs) +
                                                                       std::chrono::nanoseconds(frac)));
  };
  for (int i = 0; i < 20000; ++i) {
    const SystemTime a = random_time(), b = random_time();
    const std::string ta = core::format_rfc3339_utc(a), tb = core::format_rfc3339_utc(b);
    ASSERT_EQ(a < b, ta < tb) << ta << " vs " << tb;
    // The order check alone cannot tell "later" from "equal", so equality is checked too: one
    // instant must have exactly one text.
    ASSERT_EQ(a == b, ta == tb) << ta << " vs " << tb;
  }
}

}  // namespace
