#pragma once
// What the operations of Database share inside src/database: the connection,
// the mutex that guards it and the box that seals secret columns. Internal:
// nothing outside src/database includes this header.
//
// Every operation starts with
//   auto [lock, conn] = impl_->locked();
// and keeps the lock until it returns. The lock is recursive so that the
// operations called inside Database::transaction take it again on the
// thread that holds it for the whole group.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/thread_annotations.h"
#include "core/worker.h"
#include "database/database.h"
#include "database/secrets.h"
#include "database/sql.h"

namespace database {

// Where open() finds the database: vantrel.db in the configuration
// directory (database.cpp).
Result<std::filesystem::path> default_path();

// Some of the sealed values stored in the secret-bearing columns; the
// caller holds the lock (database.cpp).
Result<std::vector<std::string>> stored_sealed_values(sql::Connection& conn);

// Copies the write-ahead log into the file on a thread and a connection of
// its own, once the log holds limits.copy_pages pages, so that no commit
// waits for the two syncs a copy makes. Its copies are passive: they never
// block a writer or a reader, and the writer starts the log anew once all of
// it is copied (database.cpp). Writes that outrun it (a long burst) make the
// committing connection copy the log itself once it holds
// limits.most_pages. When commits stop for limits.idle, it empties the log
// (a truncating copy that waits for no one, so a reader in the way only
// puts it off), and fold() does the same on request. A copy that fails is
// kept: last_failure().
class Checkpointer {
 public:
  // Null when the second connection cannot be opened; the committing
  // connection then copies the log itself, as SQLite does by default.
  static std::unique_ptr<Checkpointer> start(const std::filesystem::path& path, const LogLimits& limits);
  ~Checkpointer();
  // After a commit that left `pages` pages in the log; called with the
  // database lock held, which guards asked_at_.
  void committed(int pages);
  // Copies all of the log and empties it, and answers how that went.
  Status fold();
  std::optional<std::string> last_failure() const { return worker_.last_failure(); }

  const LogLimits limits;

 private:
  Checkpointer(sql::Connection conn, const LogLimits& limits);
  bool has_work() const;
  Status round(core::Worker::Lock& held);
  // One copy: true when done, false when a reader or a writer kept a
  // truncating copy from its end (it waits for no one), or SQLite's error.
  // A passive copy is done once it has copied what no reader holds.
  Result<bool> copy(int mode);
  void wake_for(bool due);

  sql::Connection conn_;  // the worker thread's only
  int asked_at_ = 0;      // the log's length at the last request for a copy
  // Commits so far, and whether the copier rests: the log was emptied and no
  // commit came since, so a commit must wake it to watch for the next quiet.
  std::atomic<uint64_t> commits_{0};
  std::atomic<bool> resting_{false};
  // The worker's lock, taken under the database lock by committed(), is a
  // leaf: nothing is taken under it.
  core::Worker worker_;
  bool due_ GUARDED_BY(worker_.mutex()) = false;
  uint64_t folds_asked_ GUARDED_BY(worker_.mutex()) = 0;
  uint64_t folds_done_ GUARDED_BY(worker_.mutex()) = 0;
  Status folded_ GUARDED_BY(worker_.mutex());
};

// The rows of batches that could not be written when they came (the
// database busy or full), in their order, and the writer that writes them
// once it can (row_batch.cpp). The writer is also the one thread that tells
// owners of their rows, so a listener never runs where a caller of the
// database holds a lock. The worker's lock guards the rest; a write takes
// it under the database lock, and the writer lets go of it before it takes
// the database lock or tells.
struct KeptRows {
  struct Batch {
    RowBatch rows;
    core::Clock::SteadyTime since;
  };
  struct News {
    std::function<void(const Unstored&)> tell;
    Unstored what;
  };
  // What this run of failures gave up so far, said in one line at its end.
  struct Lost {
    std::size_t rows = 0;
    std::set<uint64_t> messages;
    std::string error;  // the first
  };
  KeptRowLimits limits = kept_row_limits();  // read when the Database opens
  core::Worker worker;
  std::deque<Batch> batches GUARDED_BY(worker.mutex());
  std::size_t rows GUARDED_BY(worker.mutex()) = 0;
  // The writer holds a batch it took from the front.
  bool in_hand GUARDED_BY(worker.mutex()) = false;
  // Quitting waits: the writer tries again at once, and past the wait's
  // bound gives up what is left.
  bool hurry GUARDED_BY(worker.mutex()) = false;
  bool give_up GUARDED_BY(worker.mutex()) = false;
  // The latest failure, what this run of failures gave up and the owners
  // told of it; a stored batch ends the run.
  std::string error GUARDED_BY(worker.mutex());
  Lost lost GUARDED_BY(worker.mutex());
  std::set<std::string, std::less<>> told GUARDED_BY(worker.mutex());
  // The owners told of a loss and of no stored batch since, with the text.
  std::map<std::string, std::string, std::less<>> shown GUARDED_BY(worker.mutex());
  std::map<std::string, std::function<void(const Unstored&)>, std::less<>> listeners GUARDED_BY(worker.mutex());
  // For the writer to tell, in order; `telling` while it does, outside the
  // lock.
  std::deque<News> news GUARDED_BY(worker.mutex());
  bool telling GUARDED_BY(worker.mutex()) = false;
};

struct Database::Impl {
  // Every seal happens with the lock held, so the box may read the
  // connection when it needs to know what is sealed already.
  Impl(sql::Connection c, const std::filesystem::path& key_file)
      : conn(std::move(c)), secrets(key_file, [this] { return stored_sealed_values(conn); }) {}
  // The log's copier stops before the connection whose commits it follows.
  ~Impl();

  std::pair<std::unique_lock<std::recursive_mutex>, sql::Connection&> locked() {
    return {std::unique_lock<std::recursive_mutex>(mutex), conn};
  }

  // Waits, outside the database lock, for the queued log rows. Inside a
  // transaction this thread holds the lock the log writer needs, so the
  // rows already written are all there is to wait for.
  void wait_log_queues() {
    if (transaction_thread.load() == std::this_thread::get_id()) return;
    std::lock_guard guard(log_queues_mutex);
    for (LogQueue* q : log_queues) q->wait_written();
  }

  std::recursive_mutex mutex;
  sql::Connection conn;
  // The thread running Database::transaction's body, if any.
  std::atomic<std::thread::id> transaction_thread{};
  std::atomic<core::Clock*> clock{&core::real_clock()};
  secrets::SecretBox secrets;
  std::mutex log_queues_mutex;
  std::vector<LogQueue*> log_queues;
  std::unique_ptr<Checkpointer> checkpointer;
  KeptRows kept;
  const KeywordSearchLimits search_limits = keyword_search_limits();  // read when the Database opens
  // The settings stamp's own parts (database.cpp): this Database's number
  // and the rows of the settings tables changed through its connection.
  uint64_t serial = 0;
  std::atomic<uint64_t> settings_writes{0};
};

// Counts, on the connection of `impl`, every row of the settings tables a
// statement changes (database.cpp).
void watch_settings_tables(Database::Impl& impl);

// The schema steps and upgrades run by the opening, in their order, on the
// locked connection; the first step that fails the open stops them with its
// error (schema.cpp).
Status create_schema(sql::Connection& conn, secrets::SecretBox& secrets);

// The built-in skill seed, run after the schema steps; never fails (seed.cpp).
void seed_builtin_skills(sql::Connection& conn, secrets::SecretBox& secrets);

// The last schema step: moves the older single-model settings of app_config
// into the AI model registry while the registry is empty. Reports nothing
// and never fails.
void migrate_legacy_ai_config_inner(sql::Connection& conn, secrets::SecretBox& secrets);

}  // namespace database
