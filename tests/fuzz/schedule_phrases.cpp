// Task types and schedule texts as the user or the model writes them: both
// next-run functions answer none or a time in the stored UTC form that reads
// back as itself, whatever the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/time.h"
#include "database/database.h"
#include "database/next_run.h"
#include "scheduler/scheduler.h"

namespace {

void check(const std::optional<std::string>& t) {
  if (!t) return;
  if (!t->ends_with("+00:00")) std::abort();
  auto back = core::parse_rfc3339(*t);
  if (!back || core::format_rfc3339_utc(*back) != *t) std::abort();
}

}  // namespace

// The first line is the type when the input has one; the rest, and the
// whole input, are also tried under each known type.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view type = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
  const std::string_view schedule = nl == std::string_view::npos ? text : text.substr(nl + 1);
  const auto now = core::SystemTime(std::chrono::seconds(1748826000));  // 2025-06-02T01:00:00Z
  for (std::string_view t : {type, std::string_view("once"), std::string_view("cron"), std::string_view("interval")}) {
    for (std::string_view s : {schedule, text}) {
      check(database::calculate_next_run_at(t, s, now));
      database::ScheduledTask task;
      task.task_type = t;
      task.schedule = s;
      check(scheduler::calculate_next_run_from_task_at(task, now));
    }
  }
  return 0;
}
