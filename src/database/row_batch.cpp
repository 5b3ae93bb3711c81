// A channel message's rows written as one group, and kept for later when the
// database cannot take them now (database/row_batch.h, Database::write).
#include "database/row_batch.h"

#include <atomic>
#include <utility>

#include "core/diag.h"
#include "core/tunable.h"
#include "database/impl.h"

namespace database {

namespace {

core::Tunable<KeptRowLimits> kept_row_limits_setting;

// One row as its own operation writes it. `task` is the batch's task id so
// far: set by its row, read by its end.
Status write_row(Database& db, const RowBatch::Row& row, std::optional<int64_t>& task) {
  if (const auto* r = std::get_if<LogRow>(&row)) {
    auto id = db.add_log(r->level, r->source, r->message);
    if (!id) return fail(id.error());
  } else if (const auto* r = std::get_if<ChatRow>(&row)) {
    auto id = db.add_chat_message(r->session_id, r->role, r->content);
    if (!id) return fail(id.error());
  } else if (const auto* r = std::get_if<TaskRow>(&row)) {
    auto id = db.add_task_with_type(r->task_type, r->name);
    if (!id) return fail(id.error());
    task = *id;
  } else if (const auto* r = std::get_if<TaskEndRow>(&row)) {
    if (!task) return {};
    return r->failed ? db.fail_task(*task, r->text) : db.complete_task(*task, r->text);
  }
  return {};
}

constexpr std::string_view kUnstored = "消息记录未能保存: ";

}  // namespace

void set_kept_row_limits(const KeptRowLimits& limits) { kept_row_limits_setting.set(limits); }

KeptRowLimits kept_row_limits() { return kept_row_limits_setting.get(); }

// How one try of a batch went: stored (its refused rows left out), or not
// for now, with what is left of it still in the batch.
struct Database::Applied {
  bool stored = false;
  std::string error;  // why not, or the first refusal
  std::size_t refused = 0;
};

namespace {

// Counts `n` rows of `of` as given up with `error`, for the line that ends
// this run of failures; the owner is to hear of it once per run, from the
// writer, when `tell`. The worker's lock is held.
void give_up(KeptRows& k, std::size_t n, const RowBatch& of, const std::string& error, bool tell = true) {
  if (n == 0) return;
  k.lost.rows += n;
  if (of.message() != 0) k.lost.messages.insert(of.message());
  if (k.lost.error.empty()) k.lost.error = error;
  const std::string& owner = of.owner();
  if (!tell || owner.empty() || !k.told.insert(owner).second) return;
  auto it = k.listeners.find(owner);
  if (it == k.listeners.end() || !it->second) return;
  std::string text = std::string(kUnstored) + error;
  k.shown.insert_or_assign(owner, text);
  k.news.push_back({it->second, Unstored{std::move(text), false}});
}

void give_up_all(KeptRows& k, bool tell) {
  for (const KeptRows::Batch& b : k.batches) give_up(k, b.rows.rows().size(), b.rows, k.error, tell);
  k.batches.clear();
  k.rows = 0;
}

// Ends the run of failures: the next loss is told again. Appends the run's
// line to `lines` when it gave anything up.
void end_run(KeptRows& k, std::vector<std::string>& lines) {
  k.told.clear();
  KeptRows::Lost lost = std::exchange(k.lost, {});
  if (lost.rows == 0) return;
  const std::string rows = std::to_string(lost.rows);
  const std::string counts = lost.messages.empty()
                                 ? rows + " 条"
                                 : std::to_string(lost.messages.size()) + " 条消息, 共 " + rows + " 条记录";
  lines.push_back("[Database] " + std::string(kUnstored) + lost.error + " (" + counts + ")");
}

// A stored batch ends the run of failures, and the loss its owner heard of;
// its refused rows are a loss of their own, said at once.
void stored(KeptRows& k, std::vector<std::string>& lines, const RowBatch& batch, std::size_t refused,
            const std::string& error) {
  end_run(k, lines);
  if (auto it = k.shown.find(batch.owner()); it != k.shown.end() && refused == 0) {
    if (auto l = k.listeners.find(it->first); l != k.listeners.end() && l->second) {
      k.news.push_back({l->second, Unstored{std::move(it->second), true}});
    }
    k.shown.erase(it);
  }
  give_up(k, refused, batch, error);
  end_run(k, lines);
}

void say(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) core::diag(line);
}

// On the writer's thread: says `lines` and tells what is queued, with the
// worker's lock let go.
void tell(KeptRows& k, core::Worker::Lock& held, const std::vector<std::string>& lines = {}) {
  std::deque<KeptRows::News> news = std::exchange(k.news, {});
  if (news.empty() && lines.empty()) return;
  k.telling = true;
  held.unlock();
  say(lines);
  for (const KeptRows::News& n : news) n.tell(n.what);
  held.lock();
  k.telling = false;
}

// Quitting's writer pauses this long between tries.
constexpr std::chrono::milliseconds kHurriedPause{50};

}  // namespace

RowBatch RowBatch::of_message(std::string owner) {
  static std::atomic<uint64_t> messages{0};
  RowBatch batch(std::move(owner));
  batch.message_ = ++messages;
  return batch;
}

// With the database lock held.
Database::Applied Database::apply(RowBatch& batch) {
  sql::Connection& conn = impl_->conn;
  const sql::BusyWait shorter(conn, static_cast<int>(impl_->kept.limits.busy_wait.count()));
  Applied out;
  const auto refused = [&](const Status& s) {
    if (out.error.empty()) out.error = s.error();
    ++out.refused;
  };
  std::optional<int64_t> task = batch.task_id_;
  {
    auto tx = sql::Transaction::begin(conn, sql::Transaction::Mode::immediate);
    if (!tx && conn.failed_for_now()) return Applied{false, tx.error()};
    bool whole = bool(tx);
    for (std::size_t i = 0; whole && i < batch.rows_.size(); ++i) {
      if (auto s = write_row(*this, batch.rows_[i], task); !s) {
        // The whole group waits for a database that can take it.
        if (conn.failed_for_now()) return Applied{false, s.error()};
        refused(s);
      }
      // A trigger's RAISE(ROLLBACK) ends the transaction itself: what
      // followed would commit row by row.
      whole = tx->active();
    }
    if (whole) {
      auto committed = tx->commit();
      if (!committed && conn.failed_for_now()) return Applied{false, committed.error()};
      if (committed) {
        batch.task_id_ = task;
        batch.rows_.clear();
        out.stored = true;
        return out;
      }
    }
  }
  // The group was rolled back whole: each row on its own, as if never grouped.
  out = Applied{};
  task = batch.task_id_;
  for (std::size_t i = 0; i < batch.rows_.size(); ++i) {
    auto s = write_row(*this, batch.rows_[i], task);
    if (!s && conn.failed_for_now()) {
      // The rows before it are in; the rest wait.
      batch.rows_.erase(batch.rows_.begin(), batch.rows_.begin() + static_cast<std::ptrdiff_t>(i));
      batch.task_id_ = task;
      return Applied{false, s.error()};
    }
    if (!s) refused(s);
  }
  batch.task_id_ = task;
  batch.rows_.clear();
  out.stored = true;
  return out;
}

Status Database::write(RowBatch& batch, WriteOptions options) {
  if (batch.rows_.empty()) return {};
  KeptRows& k = impl_->kept;
  std::vector<std::string> lines;
  Status answer;
  {
    auto [lock, conn] = impl_->locked();
    core::Worker::Lock held(k.worker.mutex());
    // While rows are kept, a new batch goes behind them untried: the
    // database is known to be unable, and the rows keep their order.
    const bool behind = !k.batches.empty() || k.in_hand;
    Applied a{false, k.error};
    if (!behind) {
      held.unlock();
      a = apply(batch);
      held.lock();
    }
    if (a.stored) {
      stored(k, lines, batch, a.refused, a.error);
      if (a.refused > 0) answer = fail(a.error);
    } else {
      answer = fail(a.error);
      k.error = a.error;
      if (options.keep) {
        const std::size_t n = batch.rows_.size();
        if (k.rows + n > k.limits.most_rows) {
          give_up(k, n, batch, a.error);
        } else {
          RowBatch rows(batch.owner_);
          rows.rows_ = std::move(batch.rows_);
          rows.task_id_ = batch.task_id_;
          rows.message_ = batch.message_;
          k.batches.push_back({std::move(rows), impl_->clock.load()->steady_now()});
          k.rows += n;
        }
        batch.rows_.clear();
      }
    }
    // The writer writes what is kept and tells the owners: never this
    // thread, which may hold a lock that a listener takes.
    if (!k.batches.empty() || !k.news.empty()) {
      if (!k.worker.started()) {
        k.worker.start(
            held, [&k] { return (!k.batches.empty() || !k.news.empty()) && !k.worker.stopping(); },
            [this](core::Worker::Lock& h) { return write_a_kept_batch(h); });
      }
      k.worker.wake();
    }
  }
  say(lines);
  return answer;
}

// One round of the writer: tells what is queued, gives up what was kept too
// long, then tries the oldest batch; after a failure it pauses before the
// next round, telling meanwhile what comes to be told.
Status Database::write_a_kept_batch(core::Worker::Lock& held) {
  KeptRows& k = impl_->kept;
  std::vector<std::string> lines;
  if (k.give_up) give_up_all(k, true);
  const auto now = impl_->clock.load()->steady_now();
  while (!k.batches.empty() && now - k.batches.front().since >= k.limits.kept_for) {
    const RowBatch& old = k.batches.front().rows;
    k.rows -= old.rows_.size();
    give_up(k, old.rows_.size(), old, k.error);
    k.batches.pop_front();
  }
  tell(k, held);
  Status round;
  if (!k.batches.empty()) {
    RowBatch next = std::move(k.batches.front().rows);
    const auto since = k.batches.front().since;
    k.batches.pop_front();
    const std::size_t before = next.rows_.size();
    k.in_hand = true;
    held.unlock();
    Applied a;
    {
      auto [lock, conn] = impl_->locked();
      a = apply(next);
    }
    held.lock();
    k.in_hand = false;
    k.rows -= before - next.rows_.size();
    if (a.stored) {
      stored(k, lines, next, a.refused, a.error);
    } else {
      k.error = a.error;
      k.batches.push_front({std::move(next), since});
      round = fail(a.error);
    }
  }
  tell(k, held, lines);
  if (round) return round;
  if (k.hurry) {
    k.worker.nap(held, std::min(k.limits.retry_pause, kHurriedPause), [] { return false; });
    return round;
  }
  const auto until = std::chrono::steady_clock::now() + k.limits.retry_pause;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    if (!k.worker.nap(held, left, [&] { return k.hurry || !k.news.empty(); })) break;
    if (k.hurry || k.worker.stopping()) break;
    tell(k, held);
  }
  return round;
}

void Database::on_unstored(const std::string& owner, std::function<void(const Unstored&)> said) {
  KeptRows& k = impl_->kept;
  core::Worker::Lock held(k.worker.mutex());
  k.listeners[owner] = std::move(said);
}

Database::Kept Database::kept() const {
  KeptRows& k = impl_->kept;
  Kept out;
  {
    core::Worker::Lock held(k.worker.mutex());
    out.rows = k.rows;
  }
  out.failure = k.worker.last_failure();
  return out;
}

void Database::write_kept(std::chrono::milliseconds bound) {
  KeptRows& k = impl_->kept;
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> lines;
  {
    core::Worker::Lock held(k.worker.mutex());
    const auto done = [&] { return k.batches.empty() && !k.in_hand && k.news.empty() && !k.telling; };
    if (!done()) {
      k.hurry = true;
      k.worker.wake();
      // Past the bound the writer gives up what is left, at its next round.
      k.worker.wait(held, [&] {
        if (std::chrono::steady_clock::now() >= until) k.give_up = true;
        return done();
      });
      k.hurry = k.give_up = false;
    }
    end_run(k, lines);
  }
  say(lines);
}

// The writer ends before the connection; what it still keeps is said, on
// standard error only: the owners may be gone.
void Database::stop_keeping() {
  KeptRows& k = impl_->kept;
  k.worker.stop();
  std::vector<std::string> lines;
  {
    core::Worker::Lock held(k.worker.mutex());
    give_up_all(k, false);
    k.news.clear();
    end_run(k, lines);
  }
  say(lines);
}

}  // namespace database
