#pragma once
// The autonomous brain's engine: BrainThinker runs thinking steps over the
// memory store, keeps the brain status up to date while it does, reaches the
// model through call_ai, and keeps the vector store in step with the memory
// table.
//
// A thinker is a plain value built where a run starts (the command
// "trigger_brain_action", the scheduler's auto-run loop) and dropped after
// it. It holds the shared database handle, the web-search settings read when
// it was built, the clock its waits and local times go through, and the step
// operations a run calls (its own members unless a test gives others).
//
// Runs are not serialised: two runs at once interleave their status writes
// and the last write wins. Each database operation takes the database lock
// for its own duration only; nothing here holds a lock across a model call.
//
// Vector store (vectordb::VECTOR_DB): the reconciliation and the command
// "sync_all_memories_to_vector" hold its shared lock across every embedding
// request and pause; searches and counts run beside them, and an opening of
// the store (the exclusive lock) waits until they end. The single sync and
// the background task take the shared lock only after their embedding has
// arrived. No synchronisation ever changes a brain_memories row.
//
// Thread rules: everything here blocks (storage, model and embedding
// requests, the reconciliation's pauses): call it on the blocking pool or on
// a thread of its own. A thinker may be used by several threads at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/services.h"
#include "database/handle.h"
#include "search/search.h"

namespace core {
class Services;
}
namespace ai {
struct EmbeddingConfig;
}
namespace database {
struct BrainMemory;
}
namespace vectordb {
struct VectorDB;
}

namespace brain_thinking {

using database::DbHandle;

// The thinking steps; the numbers are not the cycle's order.
enum class ThinkingType : uint8_t {
  Reflection = 0,
  Summarize = 1,
  TodoCheck = 2,
  Learning = 3,
  NotifyJudge = 4,
  MemoryReview = 5,
};

// What current_task says while the step runs ("正在进行自我反思...", ...).
std::string_view step_status_text(ThinkingType type);

inline constexpr std::string_view kAiDisabled = "AI 未启用";
// current_task while think synchronises the vector store.
inline constexpr std::string_view kSyncTaskText = "🔄 同步记忆到向量库...";
// The pause after each memory a reconciliation embeds.
inline constexpr std::chrono::milliseconds kSyncPause{100};

class BrainThinker;

// One result link of the web search; the title may be empty, the URL never.
struct SearchLink {
  std::string title;
  std::string url;
};
// What the web search found: the cleaned text of its result pages under
// their headers, and their links in the order found, each URL once.
struct SearchOutcome {
  std::string text;
  std::vector<SearchLink> links;
};

// One page the learning step read: its link and the model's summary (or the
// start of its text when the summary call failed).
struct PageSummary {
  std::string title;
  std::string url;
  std::string summary;
};

// The operation a run calls for a step (NotifyJudge: without content).
using StepRunner = std::function<Result<std::string>(const BrainThinker& thinker, ThinkingType type)>;

// The step operations for the runs the command and the scheduler start in
// the current services set; empty in the program, so they run the thinker's
// own members. Tests put recording doubles here.
extern core::ServiceSlot<StepRunner> STEP_RUNNER;

class BrainThinker {
 public:
  // Takes the step operations from STEP_RUNNER of the current set.
  BrainThinker(DbHandle db, search::SearchConfig search_config, core::Clock* clock = &core::real_clock());
  // A thinker over the stored web-search settings.
  static BrainThinker from_db(DbHandle db, core::Clock* clock = &core::real_clock());

  const DbHandle& db() const { return db_; }
  const search::SearchConfig& search_config() const { return search_config_; }
  core::Clock& clock() const { return *clock_; }
  // Replaces the step operations; empty restores the thinker's own.
  void set_step_runner(StepRunner runner) { steps_ = std::move(runner); }

  // One step: "AI 未启用" (default settings, status untouched) or the
  // step's own result, after the status writes "Thinking" with the step's
  // text, "Thinking" with kSyncTaskText around the reconciliation, and
  // "Idle".
  Result<std::string> think(ThinkingType type) const;
  // Reflection, todo check, learning, summarising and memory review, each
  // reported on standard error; the successful outputs ("label: text")
  // joined by a blank line. A failed step is skipped. No reconciliation.
  Result<std::string> think_full_cycle() const;

  // The step operation of a type, through the step runner.
  Result<std::string> run_step(ThinkingType type) const;

  // The step operations.
  Result<std::string> do_reflection() const;
  Result<std::string> do_auto_summarize() const;
  Result<std::string> do_todo_check() const;
  Result<std::string> do_learning() const;
  Result<std::string> do_notify_judge(const std::optional<std::string>& content) const;
  Result<std::string> do_memory_review() const;

  // The shared tag passes over a model answer, writing to the database
  // (answer_tags.h); each answers how many records it wrote.
  std::size_t extract_and_save_memories(std::string_view answer, const std::string& category) const;
  std::size_t extract_and_update_memories(std::string_view answer) const;
  std::size_t extract_and_create_todos_from_tags(std::string_view answer) const;

  // The prompt as the one user message of a fresh "brain_thinking" client
  // (the whole tool catalogue; the schedule tools as "allow_ai_schedule"
  // says now) through its agent loop; the last answer or the loop's error.
  Result<std::string> call_ai(const std::string& prompt) const;

  // The web search through the browser server "playwright": the results
  // page of the query, its links and cleaned text, then the second page's.
  // Seven browser calls at most, one after another, each on the blocking
  // pool. Never fails: nothing when the page did not open (one "warn" log
  // row when the server answered with an error) or when nothing was found.
  std::optional<SearchOutcome> do_browser_search(const std::string& query) const;

  // The learning step's reading of the search's pages: the first 20 links,
  // each opened, scrolled, snapshotted and, with more than 100 bytes of
  // cleaned text, summarised by the model from its first 5000 bytes; an
  // action row for each page that failed to open or was summarised.
  std::vector<PageSummary> browser_fetch_and_summarize(const std::vector<SearchLink>& links,
                                                       const std::string& name) const;

  // A browser_snapshot outline as readable text: the lines of headings,
  // links, paragraphs and texts outside banners, navigation and notices,
  // one a line, cut at 6000 bytes (on a character boundary) with
  // "\n...(截断)" after the cut. Reads no thinker state.
  static std::string clean_search_snapshot(std::string_view snapshot);

  // Embeds one memory the brain has just stored and writes its record
  // (created_at: local time now). Reports on standard error only; stays
  // silent without an embedding key or an open store.
  void sync_single_memory_to_vector(int64_t memory_id, const std::string& content, const std::string& category,
                                    int32_t importance) const;
  // Brings the whole store in step with the memory table: stale records
  // deleted, missing or changed contents embedded again. Reports on
  // standard error; never fails.
  void sync_recent_memories_to_vector() const;

 private:
  void set_status(std::string_view status, std::optional<std::string> task) const;

  DbHandle db_;
  search::SearchConfig search_config_;
  core::Clock* clock_;
  StepRunner steps_;
};

// "%Y-%m-%d %H:%M:%S" in local time (the C library's zone, so TZ counts).
std::string local_timestamp(core::Clock::SystemTime t);

// ---- Vector synchronisation outside a thinker --------------------------------

// The background embedding a memory command starts after storing a row
// (only when the embedding settings have a key): on the blocking pool,
// logged to "brain", and owned by the services set, whose stop cancels the
// embeddings still running and waits for them; after that stop none starts.
// The clock must outlive the task.
void start_background_embedding(core::Services& services, const ai::EmbeddingConfig& config, int64_t memory_id,
                                std::string content, std::string category, int32_t importance,
                                core::Clock* clock = &core::real_clock());
// The task's body, on the calling thread; a cancel of `cancel` ends its
// embedding request.
void run_background_embedding(core::Services& services, const ai::EmbeddingConfig& config, int64_t memory_id,
                              const std::string& content, const std::string& category, int32_t importance,
                              core::Clock& clock, const core::CancelToken& cancel = {});

// "sync_all_memories_to_vector": reopens the store in app_data_dir (none:
// "无法获取数据目录: " + why), then reconciles it; the result text says what
// it did.
Result<std::string> sync_all_memories_to_vector(const DbHandle& db,
                                                const Result<std::filesystem::path>& app_data_dir,
                                                core::Clock& clock = core::real_clock());

namespace detail {

// The memory review's prompt over the whole store, newest first: its
// statistics text and the local time "%Y-%m-%d %H:%M" as given.
std::string memory_review_prompt(const std::vector<database::BrainMemory>& memories, const std::string& stats,
                                 const std::string& now);
// The memory review's deletion and importance passes over a model answer,
// written to `db`; each answers how many tags it applied.
std::size_t delete_memories(database::Database& db, std::string_view answer);
std::size_t adjust_importance(database::Database& db, std::string_view answer);

// The search engine's base address and the link-forwarding host its link
// script passes over, from the table of outside services.
std::string search_base();
std::string forward_host();
// The base address's host without a leading "www.".
std::string engine_domain(std::string_view base);
// base + "/search?q=" + the query, every UTF-8 byte but the unreserved ones
// as "%XX".
std::string search_page_address(std::string_view base, std::string_view query);

// The page scripts of the search (async functions of the page; every value
// in them a JSON string literal): the scroll answers "scrolled", the next
// page "navigated" or "no_next", the links JSON.stringify of their list.
std::string scroll_script();
std::string link_script(std::string_view domain, std::string_view forward);
std::string next_page_script();

// The links of a link-script result and how many elements its array had.
struct LinkList {
  std::vector<SearchLink> links;
  std::size_t elements = 0;
};
// The JSON array from the text's first "[" through its last "]": each
// element's string "url" and "title" (else empty), elements without a URL
// left out. Nothing when the brackets are missing or out of order; an error
// when the text between does not parse as an array.
std::optional<Result<LinkList>> read_link_list(std::string_view text);

// What one reconciliation found and did.
struct SyncCounts {
  std::size_t memories = 0;
  std::size_t stale = 0;
  std::size_t pending = 0;
  uint32_t stored = 0;
  uint32_t failed = 0;
};

// How a reconciliation reports; each member may be empty.
struct SyncReport {
  std::function<void(const std::string& error)> ids_failed;
  std::function<void(std::size_t stale)> deleting;
  std::function<void(const SyncCounts&)> starting;
  // failed is the count after this failure.
  std::function<void(int64_t id, const std::string& error, uint32_t failed)> embedding_failed;
  std::function<void(int64_t id, const std::string& error)> store_failed;
};

// The shared body of both reconciliations, under a shared lock the caller
// holds: compares the store with `memories`, deletes the stale records and
// embeds the pending memories one by one, pausing kSyncPause after each.
SyncCounts reconcile(const vectordb::VectorDB& store, const std::vector<database::BrainMemory>& memories,
                     const ai::EmbeddingConfig& config, core::Clock& clock, const SyncReport& report);

}  // namespace detail

}  // namespace brain_thinking
