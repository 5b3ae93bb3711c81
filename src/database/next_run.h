#pragma once
// Next-run times of scheduled tasks, from a task type and a schedule phrase.
//
// Types: "once" (a date-time), "interval" ("30m", "2h", "45s", "1d" or bare
// minutes) and "cron" (a few English phrases such as "every day at 09:30" or
// "every 2 hours"). Any other type, an unreadable schedule, a recurring
// amount of zero or less, and a time the clock cannot hold give none; the
// task is then stored without a next run and is never due.
//
// Every answer is written by core::format_rfc3339_utc ("+00:00"), so that
// comparing two stored next runs as text compares them as times.
//
// Local times go through the C library and honour TZ: a local time that does
// not exist (the spring gap) gives none for "once", and a daily clock time
// moves to the next date on which it exists; a local time that occurs twice
// takes the earlier instant.
//
// The _at forms take "now" and are pure; the others read the real clock
// once. All functions are thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace database {

// The time for a task being created, edited or switched on.
std::optional<std::string> calculate_next_run_at(std::string_view task_type, std::string_view schedule,
                                                 core::SystemTime now);
std::optional<std::string> calculate_next_run(std::string_view task_type, std::string_view schedule);

// The rules the scheduler's after-run form shares with the above.
namespace next_run {

// The schedule trimmed of Unicode white space and lower-cased.
std::string normalise(std::string_view schedule);
// Words separated by Unicode white space.
std::vector<std::string_view> words(std::string_view s);
// An optional "+" or "-" and digits, fitting 64 bits.
std::optional<int64_t> whole_signed(std::string_view word);
// now + n × unit; none for n ≤ 0 or a moment the clock cannot hold.
std::optional<core::SystemTime> after(core::SystemTime now, int64_t n, int64_t unit_seconds);
// The "interval" rules on the raw schedule.
std::optional<core::SystemTime> interval(std::string_view schedule, core::SystemTime now);
// The "every day at" rule on a normalised schedule that contains it.
std::optional<core::SystemTime> daily_at(std::string_view s, core::SystemTime now);

}  // namespace next_run

}  // namespace database
