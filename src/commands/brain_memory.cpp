// The brain page's memory capture and search commands: memories the user
// types, a conversation the model condenses into one, and searches by
// meaning and by fused keyword ranking. All run on the blocking pool.
//
// A memory row is always stored first; its vector record is derived data,
// so a failing embedding or vector write never takes the row back.
#include <shared_mutex>

#include "ai/client.h"
#include "ai/config.h"
#include "ai/embedding.h"
#include "brain_thinking/brain_thinking.h"
#include "commands/registry.h"
#include "core/text.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "vectordb/vectordb.h"

namespace commands::brain_memory {
namespace {

using log_center::LogSource;

// The category and importance below are stored with each conversation summary; the other add
// commands take theirs from the caller.
constexpr std::string_view kSummaryCategory = "对话摘要";
constexpr int32_t kSummaryImportance = 3;
// Upper bound on the messages read from one session.
constexpr int64_t kSessionMessages = 20;
// Counts log rows before they are filtered by source: if 45 of the 50 come from elsewhere, five
// messages are left to summarise.
constexpr int64_t kLogRows = 50;
// Applies to the joined text, not to each message, so role names and line breaks use up part of
// it.
constexpr std::size_t kConversationChars = 2000;

// Detached: the command answers without waiting for the vector record.
void embed_in_background(core::Services& services, const DbHandle& db, int64_t id, const std::string& content,
                         const std::string& category, int32_t importance) {
  // The settings are read again for each memory, so a key saved a moment ago is used by the next
  // add.
  const ::ai::EmbeddingConfig config = ::ai::load_embedding_config_from_db(db);
  // Without a key the memory simply has no vector record. Nothing is returned or logged, so the
  // callers cannot tell this from a started embedding.
  if (config.api_key.empty()) return;
  brain_thinking::start_background_embedding(services, config, id, content, category, importance);
}

// Takes the category before the content, while the two adds below take the content first. Both are
// plain strings, so swapped arguments would still compile.
Result<int64_t> add_brain_memory(core::Services& services, const DbHandle& db, const std::string& category,
                                 const std::string& content, int32_t importance) {
  auto id = db->add_brain_memory(category, content, importance);
  // The background work needs the new row's id, so it starts only after a successful insert; a
  // failed insert is answered unchanged.
  if (id) embed_in_background(services, db, *id, content, category, importance);
  return id;
}

// The memory type, source and category id go to the row alone; the embedding step gets just the
// content, category and importance.
Result<int64_t> add_brain_memory_enhanced(core::Services& services, const DbHandle& db, const std::string& content,
                                          const std::string& category, int32_t importance,
                                          const std::string& memory_type, const std::optional<std::string>& source_url,
                                          const std::optional<std::string>& source_session_id,
                                          std::optional<int64_t> category_id) {
  auto id = db->add_brain_memory_enhanced(content, category, importance, memory_type, source_url, source_session_id,
                                          category_id);
  if (id) embed_in_background(services, db, *id, content, category, importance);
  return id;
}

// Only a store that was never opened is refused, after the row is stored;
// every other failure is logged and the id answered.
Result<int64_t> add_memory_with_embedding(const DbHandle& db, const std::string& content,
                                          const std::string& category, int32_t importance) {
  // Unlike the two adds above, this one makes the embedding and writes the vector inside the call,
  // so its answer waits for both.
  auto id = db->add_brain_memory(category, content, importance);
  if (!id) return id;
  const ::ai::EmbeddingConfig config = ::ai::load_embedding_config_from_db(db);
  // No key counts as success: the id is answered and nothing is logged.
  if (config.api_key.empty()) return id;
  auto embedding = ::ai::get_embedding(config, content);
  if (!embedding) {
    log_center::log_error(LogSource::vectordb, "生成 embedding 失败: " + embedding.error());
    return id;
  }
  if (!vectordb::VECTOR_DB) return fail("VectorDB not initialized");
  auto store = vectordb::read_vector_db();
  if (!store) return id;
  // The row's id is reused in the vector record, which ties the two together. The timestamp is
  // taken from the clock here, not read back from the row.
  const vectordb::VectorMemory record{*id, content, category, importance,
                                      brain_thinking::local_timestamp(core::real_clock().now())};
  if (auto s = (*store)->add_memory(record, *embedding); !s) {
    log_center::log_error(LogSource::vectordb, "存储向量失败: " + s.error());
  }
  return id;
}

// Shared first step of both searches. The caller passes the text for a missing key so that the
// user reads which kind of search was refused; that refusal comes before any embedding is
// requested.
Result<std::vector<float>> query_embedding(const DbHandle& db, const std::string& query,
                                           std::string_view not_configured) {
  const ::ai::EmbeddingConfig config = ::ai::load_embedding_config_from_db(db);
  if (config.api_key.empty()) return fail(std::string(not_configured));
  return ::ai::get_embedding(config, query);
}

Result<std::vector<vectordb::SearchResult>> search_memories_semantic(const DbHandle& db, const std::string& query,
                                                                     uint64_t limit) {
  auto embedding = query_embedding(db, query, "未配置 AI API Key，无法进行语义搜索");
  if (!embedding) return fail(std::move(embedding.error()));
  // Asked for only once the embedding is there, so nothing obtained from the store is held during
  // the embedding request.
  auto store = vectordb::read_vector_db();
  if (!store) return fail(std::move(store.error()));
  return (*store)->search_similar(*embedding, limit);
}

Result<std::vector<vectordb::HybridSearchResult>> search_memories_hybrid(const DbHandle& db,
                                                                         const std::string& query, uint64_t limit) {
  auto embedding = query_embedding(db, query, "未配置 AI API Key，无法进行混合检索");
  if (!embedding) return fail(std::move(embedding.error()));
  // Needs the query twice: as text for the keyword ranking and as an embedding for the ranking by
  // meaning.
  return vectordb::hybrid_search(*db, query, *embedding, limit);
}

// The messages to condense and the session they came from (none for log rows).
struct Conversation {
  // May be empty when a session was chosen, because choose_conversation passes an empty session on
  // and leaves the refusal to summarize.
  std::vector<database::ChatMessage> messages;
  std::optional<std::string> session_id;
};

// Tries three sources in order: the session asked for, the first unsummarised one, then the log.
// With no id given and sessions A and B waiting, A is taken. A given id is used even if that
// session already has a summary, and it never falls through to the log.
Result<Conversation> choose_conversation(const DbHandle& db, const std::optional<std::string>& session_id) {
  std::optional<std::string> session = session_id;
  if (!session) {
    auto waiting = db->get_unsummarized_sessions();
    if (!waiting) return fail(std::move(waiting.error()));
    if (!waiting->empty()) session = waiting->front().session_id;
  }
  if (session) {
    auto messages = db->get_chat_messages(*session, kSessionMessages);
    if (!messages) return fail(std::move(messages.error()));
    return Conversation{std::move(*messages), session};
  }
  // With every session summarised, the agent's and the chat's log rows stand
  // in for a conversation, newest first.
  auto rows = db->get_logs(kLogRows, std::nullopt, std::nullopt);
  if (!rows) return fail(std::move(rows.error()));
  Conversation c;
  for (auto& row : *rows) {
    if (row.source != "agent" && row.source != "chat") continue;
    // The role follows from the source: "agent" becomes "assistant" and "chat" becomes "user". The
    // session id of the conversation stays unset, so summarize updates no session for log rows.
    c.messages.push_back({row.id, "recent", row.source == "agent" ? "assistant" : "user", std::move(row.message),
                          std::move(row.created_at)});
  }
  if (c.messages.empty()) return fail("没有找到可总结的对话（所有会话都已总结过）");
  return c;
}

// Gives one "role: content" entry per message, joined by line breaks with none at the end: a
// user's "hi" and an answer "hello" become "user: hi", a line break, "assistant: hello".
std::string conversation_text(const std::vector<database::ChatMessage>& messages) {
  std::string text;
  for (const auto& m : messages) {
    if (!text.empty()) text += '\n';
    text += m.role + ": " + m.content;
  }
  return text;
}

// Nothing is stored until the model has answered, so a failure up to that point leaves no memory
// behind. After that the order matters: the row gives the id for the embedding, and the session
// and the thought are written from the finished summary.
Result<std::string> summarize(core::Services& services, const DbHandle& db,
                              const std::optional<std::string>& session_id) {
  auto conversation = choose_conversation(db, session_id);
  if (!conversation) return fail(std::move(conversation.error()));
  if (conversation->messages.empty()) return fail("没有对话记录可供总结");
  const std::string text = conversation_text(conversation->messages);

  const ::ai::AiConfig config = ::ai::load_ai_config_from_db(db);
  // Tested after the conversation is chosen, so with nothing to summarise the user reads that
  // error even while the AI is disabled.
  if (!config.enabled) return fail(std::string(brain_thinking::kAiDisabled));
  const ::ai::AiClient client(config);
  // The cut keeps the start of the text. For log rows, which come newest first, a long text
  // therefore loses its oldest entries.
  const std::string prompt = "请将以下对话内容总结成简洁的记忆点，提取关键信息和重要结论。\n\n对话内容：\n" +
                             std::string(core::utf8_prefix(text, kConversationChars)) +
                             "\n\n请用一两句话总结最重要的信息：";
  auto summary = client.chat({::ai::ChatMessage{"user", prompt, std::nullopt}});
  if (!summary) return fail(std::move(summary.error()));

  const std::string category(kSummaryCategory);
  auto id = db->add_brain_memory(category, *summary, kSummaryImportance);
  if (!id) return fail(std::move(id.error()));
  embed_in_background(services, db, *id, *summary, category, kSummaryImportance);
  // Log rows have no session to mark. For a session, the start of the summary is passed along as a
  // short text, and the result is dropped on purpose: the memory is already stored and the command
  // goes on.
  if (conversation->session_id) {
    (void)db->update_session_summary(*conversation->session_id, *summary,
                                     std::string(core::utf8_prefix(*summary, 20)));
  }
  auto thought = db->add_brain_thought(
      "summary", "已总结对话并保存到记忆: " + std::string(core::utf8_prefix(*summary, 100)), "manual_trigger");
  if (!thought) return fail(std::move(thought.error()));
  return summary;
}

// The status is "Thinking" while the command works and "Idle" on every way
// out; when the work failed, its error is the answer whatever the last
// status write gives.
Result<std::string> summarize_chat_to_memory(core::Services& services, const DbHandle& db,
                                             const std::optional<std::string>& session_id) {
  // If this first status cannot be written, the command ends here, before any model request.
  if (auto s = db->set_brain_status("Thinking", std::string("正在总结对话...")); !s) return fail(s.error());
  // The result is kept rather than returned at once, so that the "Idle" write below runs after a
  // failure too.
  auto summary = summarize(services, db, session_id);
  auto idle = db->set_brain_status("Idle", std::nullopt);
  // A good summary is answered only if the status could be reset; otherwise the caller gets the
  // status error, with the memory already stored.
  if (summary && !idle) return fail(std::move(idle.error()));
  return summary;
}

}  // namespace
}  // namespace commands::brain_memory

namespace commands {

// The quoted argument names are what the page sends. Their order must follow the parameters of the
// function being registered, since several neighbours share the type string and a swap would go
// unnoticed by the compiler.
void register_brain_memory_commands(CommandTable& table) {
  using namespace brain_memory;
  table.add("add_brain_memory", Kind::async,
            handler(&add_brain_memory, services, db, arg<std::string>("category"), arg<std::string>("content"),
                    arg<int32_t>("importance")));
  table.add("add_brain_memory_enhanced", Kind::async,
            handler(&add_brain_memory_enhanced, services, db, arg<std::string>("content"),
                    arg<std::string>("category"), arg<int32_t>("importance"), arg<std::string>("memoryType"),
                    opt<std::string>("sourceUrl"), opt<std::string>("sourceSessionId"), opt<int64_t>("categoryId")));
  table.add("add_memory_with_embedding", Kind::async,
            handler(&add_memory_with_embedding, db, arg<std::string>("content"), arg<std::string>("category"),
                    arg<int32_t>("importance")));
  table.add("search_memories_semantic", Kind::async,
            handler(&search_memories_semantic, db, arg<std::string>("query"), arg<uint64_t>("limit")));
  table.add("search_memories_hybrid", Kind::async,
            handler(&search_memories_hybrid, db, arg<std::string>("query"), arg<uint64_t>("limit")));
  table.add("summarize_chat_to_memory", Kind::async,
            handler(&summarize_chat_to_memory, services, db, opt<std::string>("sessionId")));
}

}  // namespace commands
