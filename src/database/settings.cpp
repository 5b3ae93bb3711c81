// app_config and logs. Values under secret keys are sealed before they are
// stored; every stored value is opened on the way out, so values sealed
// under any key and clear values of older files both read as plain text.
#include "core/time.h"
#include "database/impl.h"
#include "database/row_batch.h"

#include <nlohmann/json.hpp>

namespace database {

// Keys come out in the order they are assigned here, because OrderedJson keeps insertion order.
void to_json(core::OrderedJson& j, const LogEntry& e) {
  j = core::OrderedJson::object();
  j["id"] = e.id;
  j["level"] = e.level;
  j["source"] = e.source;
  j["message"] = e.message;
  j["created_at"] = e.created_at;
}

Status Database::set_config(const std::string& key, const std::string& value) {
  auto [lock, conn] = impl_->locked();
  std::string stored = value;
  if (secrets::is_secret_config_key(key)) {
    // An empty save leaves a sealed value that cannot be opened in place and still reports
    // success. get_secret_config_value hands out such a value as empty text, so a caller writing
    // back what it read would otherwise erase a secret that the right key file could still open.
    if (value.empty()) {
      auto old = conn.query_opt<std::string>("SELECT value FROM app_config WHERE key = ?1",
                                             [](sql::Row& row) { return row.text(0); }, key);
      if (old && *old && secrets::is_sealed(**old) && !impl_->secrets.open(**old)) return {};
    }
    auto sealed = impl_->secrets.seal(value);
    if (!sealed) return fail(sealed.error());
    stored = std::move(*sealed);
  }
  // For an existing key the old row is replaced, so value and updated_at always change together.
  auto r = conn.execute("INSERT OR REPLACE INTO app_config (key, value, updated_at) VALUES (?1, ?2, ?3)",
                        key, stored, core::now_rfc3339());
  if (!r) return fail(r.error());
  return {};
}

Result<std::optional<std::string>> Database::get_config_value(const std::string& key) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.query_opt<std::string>("SELECT value FROM app_config WHERE key = ?1",
                                       [](sql::Row& row) { return row.text(0); }, key);
  if (!r) return fail(r.error());
  return impl_->secrets.open_opt(*r);
}

// Answers from the raw column without the key. A sealed value that cannot be opened therefore
// still counts as text, and an empty one does not, because seal() leaves empty text empty. typeof
// excludes numbers and blobs.
Result<bool> Database::has_config_text(const std::string& key) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.query_opt<int64_t>(
      "SELECT 1 FROM app_config WHERE key = ?1 AND typeof(value) = 'text' AND value != ''",
      [](sql::Row& row) { return row.i64(0); }, key);
  if (!r) return fail(r.error());
  return r->has_value();
}

// Three outcomes are kept apart: a failed query is an error, an absent row gives a default
// SecretValue, and a value that cannot be opened gives empty text together with the reason. The
// last is not a failure of the call, so the caller can go on and show the reason.
Result<Database::SecretValue> Database::get_secret_config_value(const std::string& key) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.query_opt<std::string>("SELECT value FROM app_config WHERE key = ?1",
                                       [](sql::Row& row) { return row.text(0); }, key);
  if (!r) return fail(r.error());
  if (!*r) return SecretValue{};
  auto plain = impl_->secrets.open(**r);
  if (!plain) return SecretValue{std::string(), plain.error()};
  return SecretValue{std::move(*plain), std::nullopt};
}

// Uses a connection of its own on the default path instead of impl_, and looks for the file first.
// No path, no file and a failed query all read as false.
bool Database::has_stored_api_key() {
  auto path = default_path();
  if (!path) return false;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return false;
  auto conn = sql::Connection::open_existing(*path);
  if (!conn) return false;
  // Stored keys are sealed at rest, but an empty value stays empty, so the
  // emptiness test needs no opening.
  auto found = conn->query_opt<bool>(
      "SELECT 1 FROM app_config WHERE key = 'ai_api_key' AND typeof(value) = 'text' AND value != ''",
      [](sql::Row&) { return true; });
  return found && found->has_value();
}

Status Database::ready_to_seal() {
  // The lock is held although conn is not used here: the check may ask for the stored sealed
  // values, and that callback expects the caller's locks to be held.
  auto [lock, conn] = impl_->locked();
  return impl_->secrets.ready_to_seal();
}

LogLevel::LogLevel(Named level) {
  switch (level) {
    case debug:
      text_ = "debug";
      break;
    case info:
      text_ = "info";
      break;
    case warn:
      text_ = "warn";
      break;
    case error:
      text_ = "error";
      break;
  }
}

Result<int64_t> Database::add_log(const LogLevel& level, const std::string& source, const std::string& message) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.execute("INSERT INTO logs (level, source, message, created_at) VALUES (?1, ?2, ?3, ?4)",
                        level.text(), source, message, core::now_rfc3339());
  if (!r) return fail(r.error());
  // Read under the same lock as the insert; otherwise another thread's insert on this connection
  // could change the id first.
  return conn.last_insert_rowid();
}

// Through a batch of one, owned by its source: a database that cannot take
// the row now keeps it rather than holding its lock for the busy wait.
void log_row(Database& db, const LogLevel& level, std::string_view source, std::string_view message) {
  RowBatch row{std::string(source)};
  row.log(level, source, message);
  (void)db.write(row);
}

// A null handle drops the row silently, so callers without a database need no check of their own.
void log_row(const DbHandle& db, const LogLevel& level, std::string_view source, std::string_view message) {
  if (db) log_row(*db, level, source, message);
}

std::function<void(const std::string& message)> error_rows(DbHandle db, std::string_view source) {
  // The function owns its handle and a copy of source, since it may be called long after the
  // string_view's text is gone.
  return [db = std::move(db), source = std::string(source)](const std::string& message) {
    log_row(db, LogLevel::error, source, message);
  };
}

Status Database::add_logs(std::span<const NewLog> rows) {
  RowBatch batch;
  for (const NewLog& row : rows) batch.log(row.level, row.source, row.message);
  return write(batch);
}

Result<std::vector<LogEntry>> Database::get_logs(std::optional<int64_t> limit,
                                                 std::optional<std::string> level,
                                                 std::optional<int64_t> offset) {
  // Comes before locked(), so the connection is not held during the wait.
  impl_->wait_log_queues();
  auto [lock, conn] = impl_->locked();
  auto map = [](sql::Row& r) {
    return LogEntry{r.i64(0), r.text(1), r.text(2), r.text(3), r.text(4)};
  };
  // No limit means the newest 50 rows. SQLite treats a negative LIMIT as no limit, and the value
  // is passed on unchecked.
  const int64_t n = limit.value_or(50);
  const int64_t skip = offset.value_or(0);
  if (level) {
    // id DESC settles rows with equal created_at: of ids 7 and 8 written at the same instant, 8
    // comes first. Without it, pages taken with OFFSET could repeat or skip such rows.
    return conn.query_list<LogEntry>(
        "SELECT id, level, source, message, created_at FROM logs\n"
        "WHERE level = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2 OFFSET ?3",
        map, *level, n, skip);
  }
  return conn.query_list<LogEntry>(
      "SELECT id, level, source, message, created_at FROM logs\n"
      "ORDER BY created_at DESC, id DESC LIMIT ?1 OFFSET ?2",
      map, n, skip);
}

Status Database::clear_logs() {
  impl_->wait_log_queues();
  auto [lock, conn] = impl_->locked();
  auto r = conn.execute("DELETE FROM logs");
  if (!r) return fail(r.error());
  return {};
}

// Stores the bare pointer without taking ownership, so a queue must be detached before it is
// destroyed. The list has its own mutex, separate from the connection lock.
void Database::attach_log_queue(LogQueue* queue) {
  std::lock_guard guard(impl_->log_queues_mutex);
  impl_->log_queues.push_back(queue);
}

void Database::detach_log_queue(LogQueue* queue) {
  std::lock_guard guard(impl_->log_queues_mutex);
  // Removes every entry equal to queue, and does nothing when it was never attached.
  std::erase(impl_->log_queues, queue);
}

}  // namespace database
