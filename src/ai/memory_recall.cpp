// Memory recall before the first round of the agent loop.
#include <nlohmann/json.hpp>

#include "ai/diag.h"
#include "ai/loop_text.h"
#include "core/text.h"

namespace ai::detail {

std::optional<ChatMessage> recall_memories(const AiClient&, const std::string& user_message,
                                           const LogFn&) {
  diag("[Memory Search] 开始搜索记忆，查询: " + std::string(core::utf8_truncate_bytes(user_message, 50)));
  // The vector store is not part of this program yet.
  diag("[Memory Search] 获取 VectorDB 失败: VectorDB not initialized");
  return std::nullopt;
}

}  // namespace ai::detail
