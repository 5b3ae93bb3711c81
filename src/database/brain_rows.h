#pragma once
// Row mappings and small helpers shared by the brain's .cpp files.
// Internal to src/database.
#include "core/time.h"
#include "database/impl.h"

namespace database::brain {

// The columns every memory listing reads, in BrainMemory's field order.
inline constexpr const char* kMemoryColumns =
    "id, category, content, importance, created_at, event_time, updated_at";

inline BrainMemory memory_row(sql::Row& r) {
  return BrainMemory{r.i64(0), r.text(1), r.text(2), r.i32(3), r.text(4), r.opt_text(5),
                     r.opt_text(6)};
}

// An inserted row's id, read under the same lock as the insert.
inline Result<int64_t> inserted(sql::Connection& conn, const Result<uint64_t>& r) {
  if (!r) return fail(r.error());
  return conn.last_insert_rowid();
}

// A COUNT(*) that reads 0 when anything about it fails.
template <class... A>
int64_t count_or_zero(sql::Connection& conn, std::string_view query, const A&... args) {
  auto r = conn.query_opt<int64_t>(query, [](sql::Row& row) { return row.i64(0); }, args...);
  return r && *r ? **r : 0;
}

}  // namespace database::brain

namespace database::brain {

// Today's window for the dashboard: local midnight of the local date of
// `now` to local midnight of the next date, both moved to UTC with the one
// offset in force at `now`, as whole-second UTC texts.
std::pair<std::string, std::string> local_today_window(core::SystemTime now);

}  // namespace database::brain
