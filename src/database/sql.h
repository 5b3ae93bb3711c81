#pragma once
// The thin layer over SQLite that every database .cpp file shares: one
// connection, prepared statements with ?N parameters, typed column reads
// with readable conversion errors, and a transaction guard.
//
// Internal to storage: only src/database and src/vectordb include this
// header, so SQLite's declarations stay out of the rest of the program.
//
// Error texts: SQLite's own message (sqlite3_errmsg) unchanged, for example
// "FOREIGN KEY constraint failed" or "UNIQUE constraint failed: skills.name";
// "Query returned no rows" for a single-row read that found none; and
// "Invalid column type Null at index: 1, name: name" or
// "Integer 3000000000 out of range at index: 9, name: run_count" for a value
// that does not fit the field it is read into.
//
// A Connection is not thread-safe; Database's mutex serialises its use.
//
// Statements are kept: prepare() hands out a statement prepared before for
// the same text when one is idle, and a statement that goes out of scope is
// reset and kept for the next prepare(), since parsing a statement costs
// more than running most of ours. A kept statement holds no lock.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace database::sql {

inline constexpr const char* kNoRows = "Query returned no rows";

// How long a connection waits for another connection's lock.
inline constexpr int kBusyTimeoutMs = 5000;

// The error of a single-row read that found no row.
inline std::unexpected<std::string> no_rows() { return fail(kNoRows); }

// The outcome of a write whose count of changed rows nobody needs.
inline Status status_of(const Result<uint64_t>& r) {
  if (!r) return fail(r.error());
  return {};
}

// Bytes bound as a BLOB (a plain string_view binds as text).
struct Blob {
  std::string_view bytes;
};

// "Invalid column type Text at index: 5, name: embedding": the text of a
// value read as another storage class than it holds.
std::string type_error(int found_type, int col, std::string_view name);

// Reads the current row of a statement. The first failing read is kept and
// every later read returns a default value, so a row maps in one expression
// list and is checked once.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int64_t i64(int col);
  int32_t i32(int col);
  double f64(int col);
  std::string text(int col);
  std::optional<int64_t> opt_i64(int col);
  std::optional<int32_t> opt_i32(int col);
  std::optional<double> opt_f64(int col);
  std::optional<std::string> opt_text(int col);
  // SQLite's own bytes, valid until the statement steps again or ends.
  std::string_view blob(int col);
  bool is_null(int col) const;

  bool ok() const { return !error_; }
  const std::optional<std::string>& error() const { return error_; }
  // Records a failure of the caller's own (e.g. a secret that cannot be opened).
  void set_error(std::string text);

 private:
  bool check_type(int col, int wanted);
  sqlite3_stmt* stmt_;
  std::optional<std::string> error_;
};

// The idle statements of a connection, by their text (sql.cpp).
struct StatementCache;

// A prepared statement; finalized when it goes out of scope, or reset and
// given back to its connection's cache when it came from there.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache = nullptr) : db_(db), stmt_(stmt), cache_(cache) {}
  Statement(Statement&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)),
        stmt_(std::exchange(o.stmt_, nullptr)),
        cache_(std::exchange(o.cache_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, like ?1 in the statement text.
  Status bind(int index, std::nullptr_t);
  Status bind(int index, int64_t value);
  Status bind(int index, int32_t value);
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind(int index, Blob value);
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Status bind_all(const A&... args) {
    [[maybe_unused]] int index = 0;
    Status s;
    ((s = s ? bind(++index, args) : s), ...);
    return s;
  }

  // Advances to the next row: true with a row, false when done.
  Result<bool> step();
  // Back to before the first row, keeping the bindings, for another run.
  void reset();
  Row row() { return Row(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  std::unexpected<std::string> error() const;
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;
};

class Connection {
 public:
  Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Read-write, created when missing, no mutex of its own (the caller
  // serialises), extended result codes, busy time-out 5000 ms, foreign keys
  // enforced.
  static Result<Connection> open(const std::filesystem::path& path);
  // The same, but a file that this call creates gets mode 0600 before SQLite
  // writes a byte into it, and is removed again when the open fails. An
  // existing file keeps its mode.
  // *created tells whether this call made the file.
  static Result<Connection> open_private(const std::filesystem::path& path, bool* created = nullptr);
  // An existing file only, read-write, busy time-out 5000 ms; nothing is
  // created.
  static Result<Connection> open_existing(const std::filesystem::path& path);

  Result<Statement> prepare(std::string_view sql);
  // The same, refusing a text that holds more than one statement.
  Result<Statement> prepare_single(std::string_view sql);
  // Runs one or more statements without parameters.
  Status exec_batch(const std::string& sql);

  // Runs one statement to its end; answers the number of rows it changed.
  template <class... A>
  Result<uint64_t> execute(std::string_view sql, const A&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind_all(args...); !s) return fail(s.error());
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
    }
    return changes();
  }

  // Every row, mapped by map(Row&) -> T; one bad row fails the whole list.
  template <class T, class F, class... A>
  Result<std::vector<T>> query_list(std::string_view sql, F&& map, const A&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind_all(args...); !s) return fail(s.error());
    std::vector<T> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) return out;
      Row row = stmt->row();
      T value = map(row);
      if (!row.ok()) return fail(*row.error());
      out.push_back(std::move(value));
    }
  }

  // The first row mapped, or none when there is no row.
  template <class T, class F, class... A>
  Result<std::optional<T>> query_opt(std::string_view sql, F&& map, const A&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind_all(args...); !s) return fail(s.error());
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return std::optional<T>();
    Row row = stmt->row();
    T value = map(row);
    if (!row.ok()) return fail(*row.error());
    return std::optional<T>(std::move(value));
  }

  // The first row mapped; no row fails with "Query returned no rows".
  template <class T, class F, class... A>
  Result<T> query_row(std::string_view sql, F&& map, const A&... args) {
    auto r = query_opt<T>(sql, std::forward<F>(map), args...);
    if (!r) return fail(r.error());
    if (!*r) return no_rows();
    return std::move(**r);
  }

  int64_t last_insert_rowid() const;
  uint64_t changes() const;
  sqlite3* raw() const { return db_; }
  std::string last_error() const;
  // Whether the last failure was the database's state rather than the
  // statement's: another connection's lock (busy past the time-out), a full
  // disk or an I/O error. Such a write may succeed later, unchanged.
  bool failed_for_now() const;

 private:
  explicit Connection(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// Shortens the connection's wait for another connection's lock while it
// lives; the time-out is kBusyTimeoutMs again afterwards.
class BusyWait {
 public:
  BusyWait(Connection& conn, int ms);
  ~BusyWait();
  BusyWait(const BusyWait&) = delete;
  BusyWait& operator=(const BusyWait&) = delete;

 private:
  sqlite3* db_;
};

// Bounds the time of the statements the connection steps while it lives:
// once `bound` has passed, the running statement fails with SQLite's
// "interrupted" at its next check, and passed() says so. SQLite checks every
// kBlock virtual-machine instructions, in nested statements too (the
// full-text index's own sorter); a count of instructions would not do, since
// the index spends seconds on a long OR in too few of them.
class TimeBound {
 public:
  static constexpr int kBlock = 1000;
  TimeBound(Connection& conn, std::chrono::steady_clock::duration bound);
  ~TimeBound();
  TimeBound(const TimeBound&) = delete;
  TimeBound& operator=(const TimeBound&) = delete;
  bool passed() const { return passed_; }

 private:
  static int check(void* self);
  sqlite3* db_;
  std::chrono::steady_clock::time_point end_;
  bool passed_ = false;
};

// BEGIN on construction; ROLLBACK unless commit() succeeded. Begun inside
// another transaction it is a savepoint of it: its rollback undoes only its
// own statements and its commit becomes durable with the outer commit.
class Transaction {
 public:
  // deferred: BEGIN; immediate: BEGIN IMMEDIATE, which takes the write lock
  // at once and so waits out other writers through the busy time-out
  // instead of failing when a read inside it turns into a write.
  enum class Mode { deferred, immediate };
  static Result<Transaction> begin(Connection& conn, Mode mode = Mode::deferred);
  // False once SQLite has ended the transaction on its own (after a full
  // disk or an I/O error), so later statements would commit one by one.
  bool active() const;
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), nested_(o.nested_) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  Transaction(Connection* conn, bool nested) : conn_(conn), nested_(nested) {}
  Connection* conn_;
  bool nested_ = false;
};

// The names of a table's columns in column order ("PRAGMA table_info");
// a name that is not text is skipped. The table name is one of ours, never
// outside input.
Result<std::vector<std::string>> column_names(Connection& conn, std::string_view table);

}  // namespace database::sql
