#include "database/database.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/tunable.h"
#include "database/impl.h"
#include "core/dirs.h"

#ifndef SQLITE_ENABLE_PREUPDATE_HOOK
// The system's SQLite is built with the pre-update hook (Debian's is); its
// header declares it only to builds that define the option.
extern "C" void* sqlite3_preupdate_hook(sqlite3* db,
                                        void (*callback)(void* context, sqlite3* db, int op, const char* schema,
                                                         const char* table, sqlite3_int64 key, sqlite3_int64 new_key),
                                        void* context);
#endif

namespace database {

std::string init_failure_message(const std::string& error) {
  return "Failed to initialize database: " + error;
}

namespace {

// The schema steps, the upgrades and the seed as one transaction: a new file
// costs one commit instead of one per statement, and an open that fails
// leaves the file as it was. A failing statement inside it ends only
// itself, so a step that ignores a failure goes on as it would with each
// statement committed alone.
Status build(Database::Impl& impl) {
  auto [lock, c] = impl.locked();
  // A read-only file still opens when nothing needs writing (a deferred
  // transaction only reads); a writable one takes the write lock at once so
  // that another writer is waited for instead of failing an upgrade step
  // half-way.
  const auto mode = sqlite3_db_readonly(c.raw(), "main") == 1 ? sql::Transaction::Mode::deferred
                                                              : sql::Transaction::Mode::immediate;
  auto tx = sql::Transaction::begin(c, mode);
  if (!tx) return fail(tx.error());
  if (auto s = create_schema(c, impl.secrets); !s) return s;
  seed_builtin_skills(c, impl.secrets);
  // A full disk or an I/O error makes SQLite end the transaction itself;
  // what ran after it would have committed piecemeal.
  if (!tx->active()) return fail(c.last_error());
  return tx->commit();
}

// Write-ahead logging with normal syncs: a commit is one append to the log,
// which survives the process being killed, instead of a journal and two
// syncs of the disk. The mode is kept in the file, so an older file is
// switched in place; a file that cannot switch (read-only, or on a file
// system without shared memory) goes on as it was, with full syncs.
// The log is copied into the file by the Checkpointer's thread instead of
// inside the commit that fills it.
void use_write_ahead_log(Database::Impl& impl, const std::filesystem::path& path) {
  sql::Connection& c = impl.conn;
  auto mode = c.query_row<std::string>("PRAGMA journal_mode = WAL", [](sql::Row& r) { return r.text(0); });
  if (!mode || *mode != "wal") return;
  const LogLimits limits = log_limits();
  // The bound of the -wal file once no reader holds it: the first commit
  // after a copy has taken the whole log starts it anew and cuts the file
  // to kept_bytes (16 MiB, about the most_pages a burst that outruns the
  // copier grows it to, so steady traffic does not cut it); after idle
  // without a commit, or at quit, it is emptied to 0 bytes. A reader holding a
  // snapshot keeps every frame after it, so the log grows until it ends.
  (void)c.exec_batch("PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = " +
                     std::to_string(limits.kept_bytes));
  impl.checkpointer = Checkpointer::start(path, limits);
  if (!impl.checkpointer) return;
  // Replaces SQLite's own copy at the end of a commit.
  sqlite3_wal_hook(
      c.raw(),
      [](void* arg, sqlite3* db, const char* name, int pages) {
        auto* copier = static_cast<Checkpointer*>(arg);
        if (pages >= copier->limits.most_pages) {
          (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        copier->committed(pages);
        return SQLITE_OK;
      },
      impl.checkpointer.get());
}

core::Tunable<LogLimits> log_limits_setting;

}  // namespace

void set_log_limits(const LogLimits& limits) { log_limits_setting.set(limits); }

LogLimits log_limits() { return log_limits_setting.get(); }

std::unique_ptr<Checkpointer> Checkpointer::start(const std::filesystem::path& path, const LogLimits& limits) {
  auto conn = sql::Connection::open_existing(path);
  if (!conn) return nullptr;
  // A connection learns that the file is in the log's mode with its first
  // read; before it, a copy would do nothing.
  auto mode = conn->query_row<std::string>("PRAGMA journal_mode", [](sql::Row& r) { return r.text(0); });
  if (!mode || *mode != "wal") return nullptr;
  // The emptying copy takes the write lock: it tries once and never makes
  // a commit wait behind a reader.
  sqlite3_busy_timeout(conn->raw(), 0);
  return std::unique_ptr<Checkpointer>(new Checkpointer(std::move(*conn), limits));
}

Checkpointer::Checkpointer(sql::Connection conn, const LogLimits& l) : limits(l), conn_(std::move(conn)) {
  core::Worker::Lock lock(worker_.mutex());
  worker_.start(lock, [this] { return has_work(); }, [this](core::Worker::Lock& held) { return round(held); });
}

Checkpointer::~Checkpointer() { worker_.stop(); }

void Checkpointer::committed(int pages) {
  commits_.fetch_add(1);
  if (pages < asked_at_) asked_at_ = 0;  // the log started anew
  // From most_pages on, the commit has just copied the log itself.
  const bool due = pages >= limits.copy_pages && pages >= asked_at_ + limits.step_pages && pages < limits.most_pages;
  if (due) asked_at_ = pages;
  if (due || resting_.load()) wake_for(due);
}

void Checkpointer::wake_for(bool due) {
  {
    core::Worker::Lock lock(worker_.mutex());
    due_ = due_ || due;
    resting_ = false;
  }
  worker_.wake();
}

Status Checkpointer::fold() {
  core::Worker::Lock lock(worker_.mutex());
  const uint64_t asked = ++folds_asked_;
  worker_.wake();
  worker_.wait(lock, [&] { return folds_done_ >= asked; });
  return folded_;
}

bool Checkpointer::has_work() const {
  return due_ || folds_asked_ > folds_done_ || (!resting_.load() && !worker_.stopping());
}

Result<bool> Checkpointer::copy(int mode) {
  const int rc = sqlite3_wal_checkpoint_v2(conn_.raw(), nullptr, mode, nullptr, nullptr);
  if (rc == SQLITE_BUSY) return false;
  if (rc != SQLITE_OK) return fail(conn_.last_error());
  return true;
}

Status Checkpointer::round(core::Worker::Lock& held) {
  if (folds_asked_ > folds_done_) {
    const uint64_t asked = folds_asked_;
    due_ = false;
    held.unlock();
    auto emptied = copy(SQLITE_CHECKPOINT_TRUNCATE);
    held.lock();
    folds_done_ = asked;
    if (!emptied) return folded_ = fail(emptied.error());
    folded_ = *emptied ? Status{} : Status(fail(sqlite3_errstr(SQLITE_BUSY)));
    return {};
  }
  if (due_) {
    due_ = false;
    held.unlock();
    auto copied = copy(SQLITE_CHECKPOINT_PASSIVE);
    held.lock();
    if (!copied) return fail(copied.error());
    return {};
  }
  // Watching for the quiet after the last commit: a request, a fold or the
  // stop ends the watch early.
  const uint64_t seen = commits_.load();
  if (worker_.nap(held, limits.idle, [&] { return due_ || folds_asked_ > folds_done_; })) return {};
  if (commits_.load() != seen) return {};
  held.unlock();
  // Copied first without the write lock, so the emptying copy holds it only
  // for the truncation.
  auto emptied = copy(SQLITE_CHECKPOINT_PASSIVE);
  if (emptied && *emptied) emptied = copy(SQLITE_CHECKPOINT_TRUNCATE);
  held.lock();
  if (!emptied) return fail(emptied.error());
  if (!*emptied) return {};  // a reader or a writer in the way: watch on
  // A commit that saw the copier still watching did not wake it.
  resting_ = true;
  if (commits_.load() != seen) resting_ = false;
  return {};
}

namespace {

constexpr std::string_view kSettingsTables[] = {"skills",      "hosted_accounts", "app_config",
                                                "mcp_servers", "ai_models",       "ai_model_routing"};

bool settings_table(const char* name) {
  if (!name) return false;
  for (std::string_view t : kSettingsTables) {
    if (t == name) return true;
  }
  return false;
}

}  // namespace

void watch_settings_tables(Database::Impl& impl) {
  static std::atomic<uint64_t> serials{0};
  impl.serial = ++serials;
  // The pre-update hook sees every row before it changes, from any
  // statement, trigger or foreign-key action of this connection, the rows a
  // REPLACE removes included; while it is set, a DELETE without WHERE goes
  // row by row instead of emptying the table unseen. A same-named table of
  // an attached schema only costs a needless reread.
  sqlite3_preupdate_hook(
      impl.conn.raw(),
      [](void* arg, sqlite3*, int, const char*, const char* table, sqlite3_int64, sqlite3_int64) {
        if (settings_table(table)) static_cast<Database::Impl*>(arg)->settings_writes.fetch_add(1);
      },
      &impl);
}

std::optional<Database::SettingsStamp> Database::settings_stamp() {
  auto [lock, conn] = impl_->locked();
  if (sqlite3_get_autocommit(conn.raw()) == 0) return std::nullopt;
  const auto number = [](sql::Row& r) { return r.i64(0); };
  auto others = conn.query_row<int64_t>("PRAGMA data_version", number);
  // A dropped or altered table reports no rows; the schema's counter moves.
  auto schema = conn.query_row<int64_t>("PRAGMA schema_version", number);
  if (!others || !schema) return std::nullopt;
  return SettingsStamp{impl_->serial, impl_->settings_writes.load(), *others, *schema};
}

Database::Impl::~Impl() {
  if (checkpointer) sqlite3_wal_hook(conn.raw(), nullptr, nullptr);
  checkpointer.reset();
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() { stop_keeping(); }

Result<std::filesystem::path> default_path() {
  auto dir = core::config_dir();
  if (!dir) return fail(dir.error());
  return *dir / "vantrel.db";
}

Result<std::shared_ptr<Database>> Database::open() {
  auto path = default_path();
  if (!path) return fail(path.error());
  if (auto s = core::create_private_dir(path->parent_path()); !s) {
    return fail("Failed to create config directory: " + s.error());
  }
  return open_at(*path);
}

Result<std::vector<std::string>> stored_sealed_values(sql::Connection& conn) {
  // A few values per column are enough to tell whether a key is the right one.
  static constexpr const char* kColumns[][2] = {
      {"app_config", "value"},   {"ai_models", "api_key"},           {"mcp_servers", "env"},
      {"skills", "config"},      {"hosted_accounts", "credentials"},
  };
  std::vector<std::string> out;
  for (const auto& [table, column] : kColumns) {
    const std::string sql = std::string("SELECT ") + column + " FROM " + table + " WHERE substr(" + column +
                            ", 1, 7) = 'enc:v1:' LIMIT 4";
    auto rows = conn.query_list<std::string>(sql, [](sql::Row& r) { return r.text(0); });
    if (!rows) {
      // Tables of a schema still being built hold nothing sealed yet.
      if (rows.error().find("no such table") != std::string::npos) continue;
      return fail(rows.error());
    }
    for (auto& v : *rows) out.push_back(std::move(v));
  }
  return out;
}

Result<std::shared_ptr<Database>> Database::open_at(const std::filesystem::path& path) {
  // A new file is made private before SQLite writes a byte into it; an
  // existing one is left exactly as it is until it has opened as a database.
  bool created = false;
  auto conn = sql::Connection::open_private(path, &created);
  if (!conn) return fail(conn.error());
  auto impl = std::make_unique<Impl>(std::move(*conn), path.parent_path() / secrets::kKeyFileName);
  watch_settings_tables(*impl);
  // Built before the switch of journal, so that a failing open leaves an
  // older file exactly as it was.
  if (auto s = build(*impl); !s) {
    impl.reset();
    // Rolled back to nothing: a file this open made goes with it.
    if (created) ::unlink(path.c_str());
    return fail(s.error());
  }
  use_write_ahead_log(*impl, path);
  // Files of older versions were created with the process umask.
  ::chmod(path.c_str(), 0600);
  return std::shared_ptr<Database>(new Database(std::move(impl)));
}

Status Database::transaction(const std::function<Status()>& body) {
  auto [lock, conn] = impl_->locked();
  auto tx = sql::Transaction::begin(conn, sql::Transaction::Mode::immediate);
  if (!tx) return fail(tx.error());
  // Nested bodies run on the same thread, so the outer one's mark stays.
  const auto outer = impl_->transaction_thread.exchange(std::this_thread::get_id());
  struct Unmark {
    Database::Impl& impl;
    std::thread::id outer;
    ~Unmark() { impl.transaction_thread.store(outer); }
  } unmark{*impl_, outer};
  if (auto s = body(); !s) return s;
  // A full disk or an I/O error makes SQLite end the transaction itself.
  if (!tx->active()) return fail(conn.last_error());
  return tx->commit();
}

Status Database::fold_log() {
  if (!impl_->checkpointer) return {};
  return impl_->checkpointer->fold();
}

std::optional<std::string> Database::log_copy_failure() const {
  if (!impl_->checkpointer) return std::nullopt;
  return impl_->checkpointer->last_failure();
}

Result<uint64_t> Database::execute_raw(const std::string& sql) {
  auto [lock, conn] = impl_->locked();
  auto stmt = conn.prepare_single(sql);
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
  }
  return conn.changes();
}

Result<int64_t> Database::query_scalar(const std::string& sql) {
  auto [lock, conn] = impl_->locked();
  return conn.query_row<int64_t>(sql, [](sql::Row& r) { return r.i64(0); });
}

}  // namespace database
