// Keeping the vector store in step with the memory table: the single sync
// after the brain stores a memory, the background task after a memory
// command, and the reconciliation of the whole store, by the brain and on
// command. The store holds derived data only; nothing here writes the table.
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "ai/embedding.h"
#include "brain_thinking/brain_thinking.h"
#include "brain_thinking/brain_line.h"
#include "core/diag.h"
#include "core/clock.h"
#include "core/pool_jobs.h"
#include "core/services.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "vectordb/vectordb.h"

namespace brain_thinking {

namespace {

using log_center::LogSource;
using vectordb::VectorDbSlot;
using vectordb::VectorMemory;

std::string id_text(int64_t id) { return "(id=" + std::to_string(id) + ")"; }

// The services set's background embeddings. A cancelled embedding ends at
// once; what is left is the vector store's write of one record.
const core::ServiceSlot<core::PoolJobs> BACKGROUND_EMBEDDINGS;
constexpr std::chrono::milliseconds kEmbeddingsStopBound{5000};

// Looks the log centre up in the given services set, and writes the line directly when that set
// has none, so the message of a background job still comes out.
void log_to(core::Services& services, log_center::Level level, LogSource source, const std::string& message) {
  if (log_center::LogCenter* center = log_center::LOG_CENTER.get(services)) {
    center->log(level, source, message);
  } else {
    log_center::write_line(level, log_center::source_text(source), message);
  }
}

}  // namespace

namespace detail {

// Works in three passes: delete vectors whose memory is gone, collect memories whose vector is
// missing or outdated, then embed and store those. With memories 1, 2, 3 and stored ids 2, 3, 4,
// id 4 is stale, 1 is pending at once, and 2 and 3 are pending only if their content differs. The
// callbacks in report may be left empty, since each is tested before its call. The caller must
// keep the store locked throughout.
SyncCounts reconcile(const vectordb::VectorDB& store, const std::vector<database::BrainMemory>& memories,
                     const ai::EmbeddingConfig& config, core::Clock& clock, const SyncReport& report) {
  SyncCounts counts;
  counts.memories = memories.size();

  std::set<int64_t> stored_ids;
  // A failed listing doesn't end the run. stored_ids stays empty, so nothing counts as stale and
  // all memories are embedded again.
  if (auto ids = store.get_all_ids()) {
    stored_ids = std::move(*ids);
  } else if (report.ids_failed) {
    report.ids_failed(ids.error());
  }

  std::set<int64_t> memory_ids;
  for (const auto& m : memories) memory_ids.insert(m.id);
  std::vector<int64_t> stale;
  for (int64_t id : stored_ids) {
    // An empty memory list makes all stored ids stale and so clears the store. A caller must
    // therefore stop when reading the table fails instead of passing an empty list.
    if (!memory_ids.count(id)) stale.push_back(id);
  }
  counts.stale = stale.size();
  if (!stale.empty()) {
    // The result of the deletion is dropped, so the stale count says how many were due for
    // deletion. An id that stays behind is listed and found stale again in the next run.
    if (report.deleting) report.deleting(stale.size());
    (void)store.delete_memories(stale);
  }

  // Only the content is embedded, so only a change of content needs a new
  // vector; a lookup that fails counts as changed.
  std::vector<const database::BrainMemory*> pending;
  for (const auto& m : memories) {
    if (stored_ids.empty() || !stored_ids.count(m.id)) {
      // The pointers refer into the caller's vector, which spares copying the contents; the vector
      // must not change before the last pass ends.
      pending.push_back(&m);
      continue;
    }
    auto content = store.get_memory_content(m.id);
    // Three cases lead to a new vector: the lookup failed, the store has no content for the id, or
    // the content differs from the table's.
    if (!content || !*content || **content != m.content) pending.push_back(&m);
  }
  counts.pending = pending.size();
  // With nothing to do, the starting callback is skipped. Callers recognise this case by the same
  // test, pending and stale both zero.
  if (pending.empty() && stale.empty()) return counts;
  if (report.starting) report.starting(counts);

  for (const database::BrainMemory* m : pending) {
    // A failure affects this memory alone and the loop goes on. Each pending memory adds to either
    // stored or failed, so the two sum to pending at the end.
    auto embedding = ai::get_embedding(config, m->content);
    if (!embedding) {
      ++counts.failed;
      if (report.embedding_failed) report.embedding_failed(m->id, embedding.error(), counts.failed);
    } else {
      VectorMemory record{m->id, m->content, m->category, m->importance, m->created_at};
      if (auto s = store.add_memory(record, *embedding); s) {
        ++counts.stored;
      } else {
        ++counts.failed;
        if (report.store_failed) report.store_failed(m->id, s.error());
      }
    }
    // The pause follows failed attempts and the last one too, so a run with 10 pending memories
    // takes at least ten pauses, and the callers hold their shared lock all that time.
    clock.sleep_for(kSyncPause);
  }
  return counts;
}

}  // namespace detail

// Brings one freshly stored memory into the vector store and reports problems as log lines, since
// the caller gets no result. The embedding is fetched before the store is locked, so a slow
// request doesn't hold up whoever needs the store exclusively.
void BrainThinker::sync_single_memory_to_vector(int64_t memory_id, const std::string& content,
                                                const std::string& category, int32_t importance) const {
  const ai::EmbeddingConfig config = ai::load_embedding_config_from_db(db_);
  if (config.api_key.empty()) return;
  auto embedding = ai::get_embedding(config, content);
  if (!embedding) {
    brain_line("embedding 生成失败 " + id_text(memory_id) + ": " + embedding.error());
    return;
  }
  // Two different absences are checked: here that there is a slot at all, and after the lock is
  // taken that it holds an open store.
  if (!vectordb::VECTOR_DB) return;
  auto store = vectordb::read_vector_db();
  if (!store) return;
  VectorMemory record{memory_id, content, category, importance, local_timestamp(clock_->now())};
  if (auto s = (*store)->add_memory(record, *embedding); s) {
    brain_line("记忆已即时同步到向量库 " + id_text(memory_id));
  } else {
    brain_line("即时向量同步失败 " + id_text(memory_id) + ": " + s.error());
  }
}

// Runs the preconditions from cheap to costly and logs the one that stops it. think calls it after
// its step, and no failure here changes that step's result.
void BrainThinker::sync_recent_memories_to_vector() const {
  const ai::EmbeddingConfig config = ai::load_embedding_config_from_db(db_);
  if (config.api_key.empty()) return brain_line("跳过向量同步：未配置 embedding API Key");
  if (!vectordb::VECTOR_DB) return brain_line("跳过向量同步：向量数据库未初始化");
  // The shared lock lives in `store` until the end.
  auto store = vectordb::read_vector_db();
  if (!store) return brain_line("跳过向量同步：向量数据库实例为空");
  auto memories = db_->get_brain_memories();
  // Returning here matters: going on with an empty list would make reconcile treat all stored
  // vectors as stale.
  if (!memories) return brain_line("获取记忆列表失败: " + memories.error());

  detail::SyncReport report;
  report.ids_failed = [](const std::string& e) { brain_line("获取向量库ID列表失败: " + e); };
  report.deleting = [](std::size_t n) { brain_line("清理已删除的记忆向量: " + std::to_string(n) + " 条"); };
  report.starting = [](const detail::SyncCounts& c) {
    brain_line("开始同步: 删除 " + std::to_string(c.stale) + " 条, 新增/更新 " + std::to_string(c.pending) +
               " 条...");
  };
  // Past three failures, embedding failures are only counted.
  report.embedding_failed = [](int64_t id, const std::string& e, uint32_t failed) {
    // The count already includes the current failure, and store failures raise it too. After two
    // store failures the next embedding failure is the third and is logged; the one after that is
    // not.
    if (failed <= 3) brain_line("embedding 生成失败 " + id_text(id) + ": " + e);
  };
  report.store_failed = [](int64_t id, const std::string& e) {
    brain_line("向量存储失败 " + id_text(id) + ": " + e);
  };
  const detail::SyncCounts c = detail::reconcile(**store, *memories, config, *clock_, report);
  if (c.pending == 0 && c.stale == 0) {
    return brain_line("记忆向量已是最新 (共 " + std::to_string(c.memories) + " 条)");
  }
  brain_line("向量同步完成: 删除 " + std::to_string(c.stale) + " 条, 新增/更新成功 " + std::to_string(c.stored) +
             " 条, 失败 " + std::to_string(c.failed) + " 条");
}

// The command's form of the reconciliation: what prevents the run is returned as an error, while
// failures of single memories go to the log centre and appear as a count in a successful result.
Result<std::string> sync_all_memories_to_vector(const DbHandle& db,
                                                const Result<std::filesystem::path>& app_data_dir,
                                                core::Clock& clock) {
  const ai::EmbeddingConfig config = ai::load_embedding_config_from_db(db);
  if (config.api_key.empty()) return fail("未配置 AI API Key，无法生成向量");
  auto memories = db->get_brain_memories();
  if (!memories) return fail(memories.error());
  if (!app_data_dir) return fail("无法获取数据目录: " + app_data_dir.error());
  // Reopened before the shared lock is taken, so the swap never waits for
  // this call's own lock.
  (void)vectordb::init_vector_db(*app_data_dir, vectordb::kDimension);
  // The result of the reopening is dropped above; what decides is whether a slot and an open store
  // can be found now.
  if (!vectordb::VECTOR_DB) return fail("VectorDB not initialized");
  auto store = vectordb::read_vector_db();
  if (!store) return fail("向量数据库初始化失败");

  detail::SyncReport report;
  report.embedding_failed = [](int64_t id, const std::string& e, uint32_t) {
    // Unlike in the brain's own sync, embedding failures are logged here without a limit.
    log_center::log_error(LogSource::vectordb, "生成 embedding 失败 " + id_text(id) + ": " + e);
  };
  report.store_failed = [](int64_t id, const std::string& e) {
    log_center::log_error(LogSource::vectordb, "存储向量失败 " + id_text(id) + ": " + e);
  };
  const detail::SyncCounts c = detail::reconcile(**store, *memories, config, clock, report);
  if (c.pending == 0 && c.stale == 0) return "记忆向量已是最新，共 " + std::to_string(c.memories) + " 条";
  return "同步完成: 删除 " + std::to_string(c.stale) + " 条, 新增/更新成功 " + std::to_string(c.stored) + " 条, 失败 " +
         std::to_string(c.failed) + " 条, 总记忆 " + std::to_string(c.memories) + " 条";
}

// The body of the background job. It finds the vector store and the log through the services set
// it is given, and gives the cancel token to the embedding request, which is the long part. A
// failed or cancelled embedding ends the job without a log line.
void run_background_embedding(core::Services& services, const ai::EmbeddingConfig& config, int64_t memory_id,
                              const std::string& content, const std::string& category, int32_t importance,
                              core::Clock& clock, const core::CancelToken& cancel) {
  auto embedding = ai::get_embedding(config, content, cancel);
  if (!embedding) return;
  VectorDbSlot* slot = vectordb::VECTOR_DB.get(services);
  if (!slot) return;
  // Taken after the embedding is ready, so the lock covers just the write. The store pointer is
  // tested under the lock because a reopening may replace it.
  std::shared_lock lock(slot->lock);
  if (!slot->store) return;
  VectorMemory record{memory_id, content, category, importance, local_timestamp(clock.now())};
  if (auto s = slot->store->add_memory(record, *embedding); s) {
    log_to(services, log_center::Level::info, LogSource::brain, "记忆已自动同步到向量库 " + id_text(memory_id));
  } else {
    log_to(services, log_center::Level::error, LogSource::brain, "自动同步记忆到向量库失败: " + s.error());
  }
}

// The job outlives this call, so it owns copies of the configuration and texts. The services set
// is captured by reference and the clock by pointer, and both must live until the job has ended.
void start_background_embedding(core::Services& services, const ai::EmbeddingConfig& config, int64_t memory_id,
                                std::string content, std::string category, int32_t importance,
                                core::Clock* clock) {
  // The jobs belong to the services set, and the stop token handed to the job comes from the same
  // object, so stopping the jobs also cancels an embedding under way.
  core::PoolJobs& jobs =
      core::PoolJobs::in(services, BACKGROUND_EMBEDDINGS, "background embeddings", kEmbeddingsStopBound);
  (void)jobs.start([&services, config, memory_id, content = std::move(content), category = std::move(category),
                    importance, clock, stop = jobs.stopping()] {
    run_background_embedding(services, config, memory_id, content, category, importance, *clock, stop);
  });
}

}  // namespace brain_thinking
