// A channel message's rows written as one group (database/row_batch.h).
#include "database/row_batch.h"

#include "database/impl.h"

namespace database {

namespace {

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

}  // namespace

Status Database::write(RowBatch& batch) {
  if (batch.rows_.empty()) return {};
  auto [lock, conn] = impl_->locked();
  std::optional<int64_t> task = batch.task_id_;
  Status first;
  {
    auto tx = sql::Transaction::begin(conn, sql::Transaction::Mode::immediate);
    bool whole = bool(tx);
    for (std::size_t i = 0; whole && i < batch.rows_.size(); ++i) {
      // A refused row is left out; the others still go.
      if (auto s = write_row(*this, batch.rows_[i], task); !s && first) first = s;
      // A full disk, an I/O error or a trigger's RAISE(ROLLBACK) ends the
      // transaction itself: what followed would commit row by row.
      whole = tx->active();
    }
    if (whole && tx->commit()) {
      batch.task_id_ = task;
      batch.rows_.clear();
      return first;
    }
  }
  // The group was rolled back whole: each row on its own, as if never grouped.
  task = batch.task_id_;
  first = {};
  for (const RowBatch::Row& row : batch.rows_) {
    if (auto s = write_row(*this, row, task); !s && first) first = s;
  }
  batch.task_id_ = task;
  batch.rows_.clear();
  return first;
}

}  // namespace database
