/*
 * Wraps SQLite's C handles in owning types and turns its result codes into error texts. A
 * Connection turns SQL text into a Statement, which binds and steps, and a Row reads the columns
 * of the row it stands on. A Statement borrows its connection's handle and cache, so it must end
 * before that Connection does. Transaction, BusyWait and TimeBound change the state of the same
 * handle while they live and restore it in their destructors. Error texts come from the handle's
 * latest call, so they are fetched before anything else runs on it.
 */
#include "database/sql.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <unordered_map>

namespace database::sql {

namespace {

// NULL has no case of its own and takes the default.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// SQLite may answer a null name when memory runs out, and a std::string must not be built from
// that.
std::string column_label(sqlite3_stmt* stmt, int col) {
  const char* name = sqlite3_column_name(stmt, col);
  return "index: " + std::to_string(col) + ", name: " + (name ? name : "");
}

}  // namespace

std::string type_error(int found_type, int col, std::string_view name) {
  return std::string("Invalid column type ") + type_name(found_type) + " at index: " + std::to_string(col) +
         ", name: " + std::string(name);
}

// ---------------------------------------------------------------------------
// Row

void Row::set_error(std::string text) {
  // The first error wins, since later ones may only follow from it.
  if (!error_) error_ = std::move(text);
}

bool Row::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// Every typed read passes through here. The type is asked before the value is fetched, because
// SQLite leaves it undefined once a fetch has converted the value.
bool Row::check_type(int col, int wanted) {
  if (error_) return false;
  // SQLite does not define what a column index out of range gives, so it is caught here.
  if (col < 0 || col >= sqlite3_column_count(stmt_)) {
    error_ = "Invalid column index: " + std::to_string(col);
    return false;
  }
  int type = sqlite3_column_type(stmt_, col);
  // A stored integer 3 may be read as 3.0, but a stored 3.0 is refused by i64() and i32().
  if (type == wanted || (wanted == SQLITE_FLOAT && type == SQLITE_INTEGER)) return true;
  const char* name = sqlite3_column_name(stmt_, col);
  error_ = type_error(type, col, name ? name : "");
  return false;
}

// The 0 of a failed read looks like a stored 0; only ok() tells them apart.
int64_t Row::i64(int col) {
  if (!check_type(col, SQLITE_INTEGER)) return 0;
  return sqlite3_column_int64(stmt_, col);
}

// Reads all 64 bits and then checks the range. SQLite's own 32-bit read would cut 3000000000 down
// to -1294967296 without an error.
int32_t Row::i32(int col) {
  if (!check_type(col, SQLITE_INTEGER)) return 0;
  int64_t v = sqlite3_column_int64(stmt_, col);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    error_ = "Integer " + std::to_string(v) + " out of range at " + column_label(stmt_, col);
    return 0;
  }
  return static_cast<int32_t>(v);
}

double Row::f64(int col) {
  if (!check_type(col, SQLITE_FLOAT)) return 0;
  return sqlite3_column_double(stmt_, col);
}

std::string Row::text(int col) {
  if (!check_type(col, SQLITE_TEXT)) return {};
  // The text is fetched before its length, so the length counts the UTF-8 bytes just returned.
  // Copying by length keeps embedded zero bytes.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string_view Row::blob(int col) {
  if (!check_type(col, SQLITE_BLOB)) return {};
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // SQLite gives a null pointer for a zero-length BLOB, which is a valid empty value here; a NULL
  // column has already failed the type check.
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

// NULL gives none without an error, a wrong type gives none with one. So none means NULL only
// while ok() holds; the other opt_ readers work alike.
std::optional<int64_t> Row::opt_i64(int col) {
  if (error_ || is_null(col)) return std::nullopt;
  int64_t v = i64(col);
  return error_ ? std::nullopt : std::optional<int64_t>(v);
}

std::optional<int32_t> Row::opt_i32(int col) {
  if (error_ || is_null(col)) return std::nullopt;
  int32_t v = i32(col);
  return error_ ? std::nullopt : std::optional<int32_t>(v);
}

std::optional<double> Row::opt_f64(int col) {
  if (error_ || is_null(col)) return std::nullopt;
  double v = f64(col);
  return error_ ? std::nullopt : std::optional<double>(v);
}

std::optional<std::string> Row::opt_text(int col) {
  if (error_ || is_null(col)) return std::nullopt;
  std::string v = text(col);
  return error_ ? std::nullopt : std::optional<std::string>(std::move(v));
}

// ---------------------------------------------------------------------------
// Statement

struct StatementCache {
  // Dynamic texts (a table name, a list of ids) would grow it without end.
  static constexpr std::size_t kMostKept = 128;
  // Together with std::equal_to<>, lets find() look up a string_view without building a
  // std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // Owns its statements. One in use is not in here, so two live statements of the same text are
  // prepared separately.
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> idle;

  void clear() {
    for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
    idle.clear();
  }
  sqlite3_stmt* take(std::string_view sql) {
    auto it = idle.find(sql);
    if (it == idle.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    idle.erase(it);
    return stmt;
  }
  // The reset ends the run and its locks; clearing the bindings keeps the next user from
  // inheriting old values.
  void give_back(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // Nothing is evicted: with 128 idle, or the same text already idle, the returned statement is
    // finalized instead.
    if (idle.size() >= kMostKept || !idle.try_emplace(sqlite3_sql(stmt), stmt).second) sqlite3_finalize(stmt);
  }
};

// Finalizing a null statement does nothing, so default and moved-from objects need no test.
void Statement::release() {
  if (cache_ && stmt_) {
    cache_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_ = std::exchange(o.cache_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Must follow the failed call directly, as the next call on the connection may replace the
// message.
std::unexpected<std::string> Statement::error() const { return fail(sqlite3_errmsg(db_)); }

// Like the other overloads, fails for an index the text has no parameter for, and on a statement
// stepped but not reset.
Status Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return error();
  return {};
}

Status Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return error();
  return {};
}

// Without this overload an int would be ambiguous between int64_t and double.
Status Statement::bind(int index, int32_t value) { return bind(index, static_cast<int64_t>(value)); }

Status Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return error();
  return {};
}

Status Statement::bind(int index, std::string_view value) {
  // The empty text must stay text, not NULL: pass a non-null pointer.
  const char* p = value.empty() ? "" : value.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the caller's string need not live until
  // step().
  if (sqlite3_bind_text64(stmt_, index, p, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return error();
  }
  return {};
}

Status Statement::bind(int index, Blob value) {
  // A zero-length BLOB must stay a BLOB, not NULL: pass a non-null pointer.
  const char* p = value.bytes.empty() ? "" : value.bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, p, value.bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) return error();
  return {};
}

// The result is ignored because it only repeats the failure step() has already reported.
void Statement::reset() { sqlite3_reset(stmt_); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error();
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection() : cache_(std::make_unique<StatementCache>()) {}
Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}
// The cache object keeps its address, so statements already handed out still point to it. The
// source is left without one, which is why close() and prepare() test cache_.
Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

// Idle statements go first, since sqlite3_close_v2 puts off the real close while any statement
// remains.
void Connection::close() {
  if (cache_) cache_->clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    std::swap(cache_, o.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // Wrapped before rc is looked at: a failed open usually still yields a handle that has to be
  // closed.
  Connection conn(db);
  if (rc != SQLITE_OK) {
    return fail(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // This system's SQLite leaves foreign keys off by default; the schema's
  // cascades and refusals depend on them.
  int enabled = 0;
  // enabled receives the setting in force after the call, so a call that succeeds without effect
  // is caught too.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled) != SQLITE_OK || !enabled) {
    return fail("Failed to enable foreign keys: " + std::string(sqlite3_errmsg(db)));
  }
  return conn;
}

// Foreign keys stay at the library's default here, so cascades cannot be relied on over this
// connection.
Result<Connection> Connection::open_existing(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection conn(db);
  if (rc != SQLITE_OK) return fail(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return conn;
}

Result<Connection> Connection::open_private(const std::filesystem::path& path, bool* created) {
  bool made = false;
  // O_EXCL fails when the path exists, so a valid descriptor proves that this call made the file.
  // Any other failure is left for open() to report.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    made = true;
  }
  auto conn = open(path);
  // Only a file made here is removed, never one that was there before.
  if (!conn && made) {
    ::unlink(path.c_str());
    made = false;
  }
  if (created) *created = made;
  return conn;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sqlite3_stmt* kept = cache_ ? cache_->take(sql) : nullptr) return Statement(db_, kept, cache_.get());
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  // Blank text or a lone comment compiles without an error but yields no statement.
  if (!stmt) return fail("Statement is empty");
  // Kept only when the whole text is this one statement, so the key is exact.
  const bool whole = tail == sql.data() + sql.size();
  // For "SELECT 1; SELECT 2" only the first statement is returned and the rest ignored; the tail
  // is not at the end, so it is not cached.
  return Statement(db_, stmt, whole ? cache_.get() : nullptr);
}

Result<Statement> Connection::prepare_single(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  if (!stmt) return fail("Statement is empty");
  // Owns the statement from here on, so the refusal below finalizes it.
  Statement first(db_, stmt);
  // What follows may only be blanks, semicolons and comments.
  std::string_view rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
  sqlite3_stmt* next = nullptr;
  rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
  sqlite3_finalize(next);
  // A remainder that does not compile is refused with the same text as a second statement.
  if (rc != SQLITE_OK || next) return fail("Multiple statements provided");
  return first;
}

// Stops at the first failure; outside a transaction, the statements before it stay applied.
Status Connection::exec_batch(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return fail(text);
  }
  return {};
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Counts the latest INSERT, UPDATE or DELETE, without rows changed by cascades. Other statements
// leave the earlier number standing.
uint64_t Connection::changes() const { return static_cast<uint64_t>(sqlite3_changes64(db_)); }

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

bool Connection::failed_for_now() const {
  // The low byte is the primary code, so extended ones match too: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xff is 5, SQLITE_BUSY.
  switch (sqlite3_extended_errcode(db_) & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
      return true;
    default:
      return false;
  }
}

BusyWait::BusyWait(Connection& conn, int ms) : db_(conn.raw()) { sqlite3_busy_timeout(db_, ms); }

// Sets the fixed default, not the earlier value, so an inner BusyWait also ends an outer one's
// wait.
BusyWait::~BusyWait() { sqlite3_busy_timeout(db_, kBusyTimeoutMs); }

TimeBound::TimeBound(Connection& conn, std::chrono::steady_clock::duration bound)
    : db_(conn.raw()), end_(std::chrono::steady_clock::now() + bound) {
  // A connection has one progress handler: a second TimeBound replaces the first, and its end
  // leaves none.
  sqlite3_progress_handler(db_, kBlock, &TimeBound::check, this);
}

TimeBound::~TimeBound() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

int TimeBound::check(void* self) {
  auto* bound = static_cast<TimeBound*>(self);
  // Once passed it stays passed, so later statements are interrupted at their checks too.
  bound->passed_ = bound->passed_ || std::chrono::steady_clock::now() >= bound->end_;
  return bound->passed_ ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Transaction

Result<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  // Inside an open transaction a savepoint, so that this one's rollback
  // undoes only its own writes and its commit waits for the outer one.
  const bool nested = !sqlite3_get_autocommit(conn.raw());
  // Every depth uses the same name; SQLite takes the innermost match, so nested transactions must
  // end in reverse order. The mode has no effect on a savepoint.
  const char* statement = nested ? "SAVEPOINT nested" : mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN";
  if (auto s = conn.exec_batch(statement); !s) return fail(s.error());
  return Transaction(&conn, nested);
}

bool Transaction::active() const { return conn_ && !sqlite3_get_autocommit(conn_->raw()); }

// conn_ is null after a commit or a move. ROLLBACK TO undoes the writes but leaves the savepoint
// open, hence the RELEASE after it.
Transaction::~Transaction() {
  if (!conn_) return;
  (void)conn_->exec_batch(nested_ ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK");
}

Status Transaction::commit() {
  if (!conn_) return fail("Transaction already finished");
  auto s = conn_->exec_batch(nested_ ? "RELEASE nested" : "COMMIT");
  // Cleared only on success: after a failed commit the caller may try again, or the destructor
  // rolls back.
  if (s) conn_ = nullptr;
  return s;
}

// ---------------------------------------------------------------------------

Result<std::vector<std::string>> column_names(Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!stmt) return fail(stmt.error());
  std::vector<std::string> names;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    // An unknown table has no rows here, so it gives an empty list, not an error.
    if (!*more) return names;
    if (sqlite3_column_type(stmt->get(), 1) == SQLITE_TEXT) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 1)));
    }
  }
}

}  // namespace database::sql
