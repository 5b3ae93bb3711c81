// The next run after a run: the same phrases as at creation read a little
// differently ("every day" is a day here, an hour there).
#include <chrono>

#include "database/database.h"
#include "database/next_run.h"
#include "scheduler/scheduler.h"

namespace scheduler {

namespace {

using core::SystemTime;
namespace nr = database::next_run;

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

std::optional<SystemTime> cron_after_run(std::string_view schedule, SystemTime now) {
  const std::string s = nr::normalise(schedule);
  auto has = [&](std::string_view part) { return s.find(part) != std::string::npos; };
  if (has("every hour")) return nr::after(now, 1, kHour);
  if (has("every day at")) return nr::daily_at(s, now);
  if (has("every day")) return nr::after(now, 1, kDay);
  if (has("every week")) return nr::after(now, 7, kDay);
  const auto words = nr::words(s);
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    if (words[i] != "every") continue;
    const auto n = nr::whole_signed(words[i + 1]);
    if (!n) continue;
    const std::string_view unit = words[i + 2];
    // A matching amount of zero or less is taken, and gives no time.
    if (unit.size() > 5 && unit.starts_with("minute")) return nr::after(now, *n, kMinute);
    if (unit.starts_with("hour")) return nr::after(now, *n, kHour);
    if (unit.starts_with("day")) return nr::after(now, *n, kDay);
  }
  return nr::after(now, 1, kHour);
}

}  // namespace

std::optional<std::string> calculate_next_run_from_task_at(const ScheduledTask& task, SystemTime now) {
  std::optional<SystemTime> t;
  if (task.task_type == "interval") {
    t = nr::interval(task.schedule, now);
  } else if (task.task_type == "cron") {
    t = cron_after_run(task.schedule, now);
  }
  if (!t) return std::nullopt;
  return core::format_rfc3339_utc(*t);
}

std::optional<std::string> calculate_next_run_from_task(const ScheduledTask& task) {
  return calculate_next_run_from_task_at(task, std::chrono::system_clock::now());
}

}  // namespace scheduler
