// Memory recall before the first round of the agent loop: the user's message
// is embedded once and searched in the vector store (fused with the keyword
// search when storage is at hand); the few relevant memories go into the
// conversation as one system message. Nothing here fails the run.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "ai/diag.h"
#include "ai/embedding.h"
#include "ai/loop_text.h"
#include "core/text.h"
#include "database/database.h"
#include "vectordb/vectordb.h"

namespace ai::detail {

using database::LogLevel;

namespace {

constexpr std::size_t kSearchLimit = 10;
// Applied after the relevance filter; searching for more than this leaves spare hits when some are
// filtered out.
constexpr std::size_t kKeptHits = 3;

void line(const std::string& text) { diag("[Memory Search] " + text); }

// Search by embedding alone, used when there is no database or the hybrid search failed. It takes
// the slot's lock itself and tests the store again, because recall_memories let go of its own lock
// before the embedding was made. A missing store or a failed search gives an empty list.
std::vector<vectordb::HybridSearchResult> vector_only(vectordb::VectorDbSlot& slot,
                                                      const std::vector<float>& embedding) {
  std::vector<vectordb::HybridSearchResult> kept;
  std::shared_lock lock(slot.lock);
  if (!slot.store) return kept;
  auto hits = slot.store->search_similar(embedding, kSearchLimit);
  if (!hits) return kept;
  for (auto& hit : *hits) {
    // The cutoff is strict: 0.50 is dropped, 0.51 is kept. The vector score is stored twice
    // because no separate fused score exists on this path.
    if (hit.score > 0.5f) kept.push_back({std::move(hit.memory), hit.score, hit.score, 0.0f});
  }
  return kept;
}

}  // namespace

// The checks for a store and a usable key come first, so that no embedding is requested when it
// could not be used. Each way out without memories writes a diagnostic line and returns nullopt;
// on_log is called only when something was found.
std::optional<ChatMessage> recall_memories(const AiClient& client, const std::string& user_message,
                                           const LogFn& on_log) {
  line("开始搜索记忆，查询: " + std::string(core::utf8_truncate_bytes(user_message, 50)));

  vectordb::VectorDbSlot* slot = vectordb::VECTOR_DB.get();
  if (!slot) {
    line("获取 VectorDB 失败: VectorDB not initialized");
    return std::nullopt;
  }
  {
    // The lock covers just this test and is released at the end of the block, so it is not held
    // while the embedding is generated.
    std::shared_lock lock(slot->lock);
    if (!slot->store) {
      line("VectorDB 未初始化 (guard is None)");
      return std::nullopt;
    }
  }
  line("VectorDB 已连接");

  EmbeddingConfig settings;
  if (client.db) {
    settings = load_embedding_config_from_db(client.db);
  } else {
    line("警告: 无法获取数据库引用");
  }
  if (settings.key_error) {
    line("跳过: " + stored_key_unreadable_text(*settings.key_error));
    return std::nullopt;
  }
  if (settings.api_key.empty()) {
    line("跳过: embedding API key 未配置");
    return std::nullopt;
  }
  line("使用 " + settings.api_base_url + " 生成 embedding");
  auto embedding = get_embedding(settings, user_message, client.cancel);
  if (!embedding) {
    line("Embedding 生成失败: " + embedding.error());
    return std::nullopt;
  }
  line("Embedding 生成成功，维度: " + std::to_string(embedding->size()));

  std::vector<vectordb::HybridSearchResult> kept;
  if (client.db) {
    auto hits = vectordb::hybrid_search(*client.db, user_message, *embedding, kSearchLimit);
    if (hits) {
      line("混合检索返回 " + std::to_string(hits->size()) + " 条结果");
      std::size_t k = 0;
      for (auto& hit : *hits) {
        line("结果 " + std::to_string(++k) + ": fusion=" + core::fixed_decimals(hit.score, 4) +
             ", semantic=" + core::fixed_decimals(hit.semantic_score * 100.0f, 2) +
             "%, keyword=" + core::fixed_decimals(hit.keyword_score, 4) +
             ", category=" + hit.memory.category);
        // Either signal is enough: semantic 0.31 with keyword 0.2 stays, semantic 0.31 with
        // keyword 0 goes. The hit is moved from here, so the line above must log it first.
        if (hit.semantic_score > 0.5f || hit.keyword_score > 0.0f) kept.push_back(std::move(hit));
      }
    } else {
      line("混合检索失败，回退到纯向量: " + hits.error());
      kept = vector_only(*slot, *embedding);
    }
  } else {
    kept = vector_only(*slot, *embedding);
  }
  // Keeps the front of the list in the order the search returned it; nothing is sorted here.
  if (kept.size() > kKeptHits) kept.resize(kKeptHits);

  if (kept.empty()) {
    line("无满足条件的记忆");
    return std::nullopt;
  }
  on_log(LogLevel::info, "memory", "找到 " + std::to_string(kept.size()) + " 条相关记忆（混合检索）");
  std::string block = "\n\n## 相关记忆\n以下是与当前对话相关的历史信息，供你参考：\n\n";
  for (const auto& hit : kept) {
    block += "- **[" + hit.memory.category + "]** (" + core::fixed_decimals(hit.semantic_score * 100.0f, 0) +
             "% 语义相关): " + hit.memory.content + "\n";
  }
  block += "\n请在回答时适当参考这些记忆信息。\n";
  return ChatMessage{"system", std::move(block), std::nullopt};
}

}  // namespace ai::detail
