// A channel message's rows written as one group, and kept for later when the
// database cannot take them now (database/row_batch.h, Database::write).
#include "database/row_batch.h"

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

// Rows given up, to be said once outside every lock.
struct Loss {
  std::size_t rows = 0;
  std::string error;
  bool line = false;  // the standard-error line is still to say
  std::vector<std::function<void(const std::string&)>> told;
};

// Counts `n` rows of `owner` as given up with `error`; only what this run of
// failures has not said yet is to be said. The worker's lock is held.
void give_up(KeptRows& k, Loss& loss, std::size_t n, const std::string& owner, const std::string& error) {
  if (n == 0) return;
  loss.rows += n;
  if (loss.error.empty()) loss.error = error;
  if (!k.said_line) loss.line = k.said_line = true;
  if (owner.empty() || !k.told.insert(owner).second) return;
  if (auto it = k.listeners.find(owner); it != k.listeners.end() && it->second) loss.told.push_back(it->second);
}

void give_up_all(KeptRows& k, Loss& loss, bool tell) {
  for (const KeptRows::Batch& b : k.batches) {
    give_up(k, loss, b.rows.rows().size(), tell ? b.rows.owner() : "", k.error);
  }
  k.batches.clear();
  k.rows = 0;
}

// A stored batch ends the run of failures: the next loss is said again.
void stored(KeptRows& k, Loss& loss, const RowBatch& batch, std::size_t refused, const std::string& error) {
  k.said_line = false;
  k.told.clear();
  give_up(k, loss, refused, batch.owner(), error);
}

void say(const Loss& loss) {
  if (loss.rows == 0) return;
  const std::string text = std::string(kUnstored) + loss.error;
  if (loss.line) core::diag("[Database] " + text + " (" + std::to_string(loss.rows) + " 条)");
  for (const auto& tell : loss.told) tell(text);
}

// Quitting's writer pauses this long between tries.
constexpr std::chrono::milliseconds kHurriedPause{50};

}  // namespace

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
  Loss loss;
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
      stored(k, loss, batch, a.refused, a.error);
      if (a.refused > 0) answer = fail(a.error);
    } else {
      answer = fail(a.error);
      k.error = a.error;
      if (options.keep) {
        const std::size_t n = batch.rows_.size();
        if (k.rows + n > k.limits.most_rows) {
          give_up(k, loss, n, batch.owner_, a.error);
        } else {
          RowBatch rows(batch.owner_);
          rows.rows_ = std::move(batch.rows_);
          rows.task_id_ = batch.task_id_;
          k.batches.push_back({std::move(rows), impl_->clock.load()->steady_now()});
          k.rows += n;
          if (!k.worker.started()) {
            k.worker.start(
                held, [&k] { return !k.batches.empty() && !k.worker.stopping(); },
                [this](core::Worker::Lock& h) { return write_a_kept_batch(h); });
          }
          k.worker.wake();
        }
        batch.rows_.clear();
      }
    }
  }
  say(loss);
  return answer;
}

// One round of the writer: gives up what was kept too long, then tries the
// oldest batch; after a failure it pauses before the next round.
Status Database::write_a_kept_batch(core::Worker::Lock& held) {
  KeptRows& k = impl_->kept;
  Loss loss;
  if (k.give_up) give_up_all(k, loss, true);
  const auto now = impl_->clock.load()->steady_now();
  while (!k.batches.empty() && now - k.batches.front().since >= k.limits.kept_for) {
    const RowBatch& old = k.batches.front().rows;
    k.rows -= old.rows_.size();
    give_up(k, loss, old.rows_.size(), old.owner_, k.error);
    k.batches.pop_front();
  }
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
      stored(k, loss, next, a.refused, a.error);
    } else {
      k.error = a.error;
      k.batches.push_front({std::move(next), since});
      round = fail(a.error);
    }
  }
  k.in_hand = true;
  held.unlock();
  say(loss);
  held.lock();
  k.in_hand = false;
  if (round) return round;
  if (k.hurry) {
    k.worker.nap(held, std::min(k.limits.retry_pause, kHurriedPause), [] { return false; });
  } else {
    k.worker.nap(held, k.limits.retry_pause, [&] { return k.hurry; });
  }
  return round;
}

void Database::on_unstored(const std::string& owner, std::function<void(const std::string& text)> said) {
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
  core::Worker::Lock held(k.worker.mutex());
  if (k.batches.empty() && !k.in_hand) return;
  k.hurry = true;
  k.worker.wake();
  // Past the bound the writer gives up what is left, at its next round.
  k.worker.wait(held, [&] {
    if (std::chrono::steady_clock::now() >= until) k.give_up = true;
    return k.batches.empty() && !k.in_hand;
  });
  k.hurry = k.give_up = false;
}

// The writer ends before the connection; what it still keeps is said, on
// standard error only: the owners may be gone.
void Database::stop_keeping() {
  KeptRows& k = impl_->kept;
  k.worker.stop();
  Loss loss;
  {
    core::Worker::Lock held(k.worker.mutex());
    give_up_all(k, loss, false);
  }
  say(loss);
}

}  // namespace database
