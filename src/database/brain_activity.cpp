// brain_thoughts, brain_actions, brain_notifications and the dashboard
// figures counted across the brain's tables and the log rows.
#include <ctime>

#include "core/time.h"
#include "database/brain_rows.h"

namespace database {

namespace brain {

// Reads and writes the brain's thoughts, actions and notifications, and gathers the dashboard
// figures. The window function turns the local calendar day into a pair of UTC strings, and the
// statistics method uses that pair as bounds for its "today" counts. Row functions map columns by
// position, so each depends on the order in its SELECT. Stored times are compared as text, which
// works as long as the stamps share one sortable format. At offset 7200, local midnight on the
// 15th becomes 22:00 UTC on the 14th.
std::pair<std::string, std::string> local_today_window(core::SystemTime now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  // Seconds east of UTC, taken at the given moment.
  const long offset = local.tm_gmtoff;
  // timegm normalises the day after the last of a month or year.
  std::tm day{};
  // Only the date is copied, so hour, minute and second stay 0 and the value stands for midnight.
  day.tm_year = local.tm_year;
  day.tm_mon = local.tm_mon;
  day.tm_mday = local.tm_mday;
  std::tm next = day;
  next.tm_mday += 1;
  // timegm reads the local date as if it were UTC, so subtracting the offset gives the true
  // instant. East of UTC the offset is positive and the instant falls earlier; west of UTC it is
  // negative and falls later.
  const std::time_t start = timegm(&day) - offset;
  const std::time_t end = timegm(&next) - offset;
  return {core::format_rfc3339_utc(std::chrono::system_clock::from_time_t(start)),
          core::format_rfc3339_utc(std::chrono::system_clock::from_time_t(end))};
}

}  // namespace brain

namespace {

// Source is the one nullable column here; the positions match the SELECT in get_brain_thoughts.
BrainThought thought_row(sql::Row& r) {
  return BrainThought{r.i64(0), r.text(1), r.text(2), r.opt_text(3), r.text(4)};
}

BrainAction action_row(sql::Row& r) {
  return BrainAction{r.i64(0),       r.text(1),     r.text(2),     r.opt_text(3),
                     r.opt_i64(4),   r.opt_text(5), r.text(6),     r.text(7)};
}

// A nonzero is_read counts as read, while the unread count further down looks for exactly 0, so
// the two agree.
BrainNotification notification_row(sql::Row& r) {
  return BrainNotification{r.i64(0), r.text(1), r.text(2), r.text(3),
                           r.i32(4) != 0, r.opt_text(5), r.text(6)};
}

}  // namespace

// Newest first, 50 rows when no limit is given. SQLite treats a negative limit as no limit, and 0
// gives an empty list.
Result<std::vector<BrainThought>> Database::get_brain_thoughts(std::optional<int64_t> limit) {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<BrainThought>(
      "SELECT id, thought_type, content, source, created_at FROM brain_thoughts "
      "ORDER BY created_at DESC LIMIT ?1",
      thought_row, limit.value_or(50));
}

Result<int64_t> Database::add_brain_thought(const std::string& thought_type,
                                            const std::string& content,
                                            const std::optional<std::string>& source) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.execute(
      "INSERT INTO brain_thoughts (thought_type, content, source, created_at) VALUES (?1, ?2, ?3, ?4)",
      thought_type, content, source, core::now_rfc3339());
  // The helper gets both the connection and the insert's result, and runs while the lock is held,
  // so no other insert made under that lock can come between.
  return brain::inserted(conn, r);
}

Status Database::delete_brain_thought(int64_t id) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("DELETE FROM brain_thoughts WHERE id = ?1", id));
}

// Returns the number of rows deleted. Without a type the whole table is emptied, so an absent
// argument is the widest choice, not a no-op; an empty string is still a type and matches only
// rows with that exact text.
Result<uint64_t> Database::clear_brain_thoughts(const std::optional<std::string>& thought_type) {
  auto [lock, conn] = impl_->locked();
  if (thought_type) {
    return conn.execute("DELETE FROM brain_thoughts WHERE thought_type = ?1", *thought_type);
  }
  return conn.execute("DELETE FROM brain_thoughts");
}

// Takes no limit, unlike the thoughts and notifications lists, so the result grows with the table.
Result<std::vector<BrainAction>> Database::get_brain_actions() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<BrainAction>(
      "SELECT id, title, action_type, content, related_todo_id, source, status, created_at "
      "FROM brain_actions ORDER BY created_at DESC",
      action_row);
}

Result<int64_t> Database::add_brain_action(const std::string& title, const std::string& action_type,
                                           const std::optional<std::string>& content,
                                           std::optional<int64_t> related_todo_id,
                                           const std::optional<std::string>& source) {
  auto [lock, conn] = impl_->locked();
  // status is not in the column list, so a new action starts with the default set in the table
  // definition, and action_row reads that back.
  auto r = conn.execute(
      "INSERT INTO brain_actions (title, action_type, content, related_todo_id, source, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      title, action_type, content, related_todo_id, source, core::now_rfc3339());
  return brain::inserted(conn, r);
}

// Both columns are overwritten: absent content stores NULL rather than keeping the old text. Type,
// source, status and creation time stay as they were.
Status Database::update_brain_action(int64_t id, const std::string& title,
                                     const std::optional<std::string>& content) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("UPDATE brain_actions SET title = ?1, content = ?2 WHERE id = ?3",
                                  title, content, id));
}

Status Database::delete_brain_action(int64_t id) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("DELETE FROM brain_actions WHERE id = ?1", id));
}

Result<uint64_t> Database::clear_all_brain_actions() {
  auto [lock, conn] = impl_->locked();
  return conn.execute("DELETE FROM brain_actions");
}

// The bound is exclusive, so an action stamped exactly at it survives. The text goes to the
// comparison unparsed and must have the same form as the stored stamps.
Result<uint64_t> Database::clear_brain_actions_before(const std::string& before) {
  auto [lock, conn] = impl_->locked();
  return conn.execute("DELETE FROM brain_actions WHERE created_at < ?1", before);
}

Result<int64_t> Database::get_brain_actions_count() {
  auto [lock, conn] = impl_->locked();
  return conn.query_row<int64_t>("SELECT COUNT(*) FROM brain_actions",
                                 [](sql::Row& r) { return r.i64(0); });
}

// Read and unread rows come back together, newest first, with the same default of 50 as the
// thoughts.
Result<std::vector<BrainNotification>> Database::get_brain_notifications(
    std::optional<int64_t> limit) {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<BrainNotification>(
      "SELECT id, title, content, ntype, is_read, source, created_at FROM brain_notifications "
      "ORDER BY created_at DESC LIMIT ?1",
      notification_row, limit.value_or(50));
}

Status Database::mark_notification_read(int64_t id) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(
      conn.execute("UPDATE brain_notifications SET is_read = 1 WHERE id = ?1", id));
}

// Rows already read are written again, which leaves their value unchanged.
Status Database::mark_all_notifications_read() {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("UPDATE brain_notifications SET is_read = 1"));
}

// The figures are collected under one lock. The counts have no error path here; only a failure to
// prepare the log query fails the call.
Result<BrainActivityStats> Database::get_brain_activity_stats() {
  auto [lock, conn] = impl_->locked();
  // The window is computed once, so the "today" counts refer to the same day even if midnight
  // passes meanwhile.
  const auto [start, end] = brain::local_today_window(std::chrono::system_clock::now());
  using brain::count_or_zero;
  BrainActivityStats s;
  // The range is half-open: a thought stamped exactly at the next midnight belongs to tomorrow and
  // is not counted twice.
  s.today_thoughts = count_or_zero(
      conn, "SELECT COUNT(*) FROM brain_thoughts WHERE created_at >= ?1 AND created_at < ?2", start,
      end);
  s.today_memories = count_or_zero(
      conn, "SELECT COUNT(*) FROM brain_memories WHERE created_at >= ?1 AND created_at < ?2", start,
      end);
  s.today_todos_done = count_or_zero(conn,
                                     "SELECT COUNT(*) FROM brain_todos WHERE status = 'completed' "
                                     "AND completed_at >= ?1 AND completed_at < ?2",
                                     start, end);
  s.total_memories = count_or_zero(conn, "SELECT COUNT(*) FROM brain_memories");
  s.total_thoughts = count_or_zero(conn, "SELECT COUNT(*) FROM brain_thoughts");
  s.unread_notifications =
      count_or_zero(conn, "SELECT COUNT(*) FROM brain_notifications WHERE is_read = 0");

  // Only these two log sources are shown, at most five messages, newest first.
  auto logs = conn.prepare(
      "SELECT message FROM logs WHERE source IN ('auto_run', 'brain') "
      "ORDER BY created_at DESC LIMIT 5");
  if (!logs) return fail(logs.error());
  for (;;) {
    auto more = logs->step();
    if (!more || !*more) break;  // a stepping error keeps the messages read so far
    sql::Row row = logs->row();
    std::string message = row.text(0);
    // ok() is asked after the text was read, so a row whose message could not be read is skipped
    // and the loop goes on.
    if (row.ok()) s.recent_logs.push_back(std::move(message));
  }

  s.today_actions = count_or_zero(
      conn, "SELECT COUNT(*) FROM brain_actions WHERE created_at >= ?1 AND created_at < ?2", start,
      end);
  s.total_actions = count_or_zero(conn, "SELECT COUNT(*) FROM brain_actions");
  return s;
}

}  // namespace database
