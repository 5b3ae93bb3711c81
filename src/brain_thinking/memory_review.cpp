// The memory review step: the whole store shown to the model, and the
// updates, deletions, importance changes and insights of its answer applied.
#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "brain_thinking/answer_tags.h"
#include "brain_thinking/brain_line.h"
#include "brain_thinking/brain_thinking.h"
#include "core/diag.h"
#include "core/text.h"
#include "database/database.h"

namespace brain_thinking {

namespace {

// Applies to the listing shown to the model, not to what is stored. A cut memory ends in "...", so
// the model sees that it has only the beginning.
constexpr std::size_t kContentChars = 500;

// The opening markers stop after the colon, because the ID follows there and "】" ends the head.
// They must match the tags promised in kReviewInstructions.
constexpr std::string_view kDeleteOpen = "【删除记忆:", kDeleteClose = "【/删除记忆】";
constexpr std::string_view kImportanceOpen = "【调整重要度:", kImportanceClose = "【/调整重要度】";

// Missing statistics become a sentence in the prompt instead of an error, so the review can go on
// without them.
std::string stats_text(database::Database& db) {
  auto stats = db.get_memory_stats();
  if (!stats) return "统计信息不可用";
  return "记忆总数: " + std::to_string(stats->total) + ", 分类数: " + std::to_string(stats->categories.size()) +
         ", 平均重要度: " + core::fixed_decimals(stats->avg_importance, 1);
}

// Groups in the order of their first memory in the list. Written straight
// into `out`: the listing of a large store runs to megabytes.
void append_listing(std::string& out, const std::vector<database::BrainMemory>& memories) {
  // The groups hold pointers and the map keys are views, both into the caller's list, so nothing
  // is copied. For categories A, B, A the result is group A with two memories and then group B
  // with one.
  std::vector<std::vector<const database::BrainMemory*>> groups;
  std::unordered_map<std::string_view, std::size_t> group_of;
  std::size_t bytes = 0;
  for (const auto& m : memories) {
    // groups.size() is the index the new group will have. It is stored only when the category is
    // new, and the group must then be added at once, or the index would point past the end.
    auto [it, fresh] = group_of.try_emplace(m.category, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(&m);
    // An estimate for the reserve: the full content, the date, and 64 bytes for labels and
    // numbers. Content of 300 bytes with a 19-byte date counts as 383. Being off costs some memory
    // or a reallocation, not correctness.
    bytes += m.content.size() + m.created_at.size() + 64;
  }
  out.reserve(out.size() + bytes);
  for (const auto& group : groups) {
    out += "### ";
    // front() needs no check, since a group is created only when a memory is about to be put into
    // it.
    out += group.front()->category;
    out += " (" + std::to_string(group.size()) + " 条)\n";
    for (const database::BrainMemory* m : group) {
      out += "- [ID:";
      out += std::to_string(m->id);
      out += "][重要度:";
      out += std::to_string(m->importance);
      out += "][创建:";
      out += m->created_at;
      out += "] ";
      const std::string_view kept = core::utf8_prefix(m->content, kContentChars);
      out += kept;
      if (kept.size() < m->content.size()) out += "...";
      out += "\n";
    }
    out += "\n";
  }
}

// The tags spelled out here are the ones the passes in do_memory_review look for, so wording and
// parsers have to change together. The advice to update before deleting matches the order in which
// those passes run.
constexpr std::string_view kReviewInstructions =
    "## 核心原则：合并优先 + 淘汰过时记忆\n\n"
    "记忆库有两个首要问题：\n"
    "1. **碎片化** — 很多相似、重叠、零散的小记忆需要合并\n"
    "2. **过时记忆堆积** — 旧的、已经不再有意义的记忆需要清理\n\n"
    "**请严格按照以下优先级执行：**\n\n"
    "### 1.【最高优先级】合并相似记忆\n"
    "找出内容相似、主题相近、或描述同一件事不同方面的记忆，将它们合并：\n"
    "- 同一主题的多条零散记忆 → 合并为一条完整的综合记忆\n"
    "- 内容有重叠的记忆 → 保留信息更全的那条，删除另一条\n"
    "- 关于同一个人/事物/话题的碎片记忆 → 合并为一条完整描述\n\n"
    "**合并操作方法**：更新保留的那条记忆（内容整合两条的精华），然后删除多余的那条。\n\n"
    "### 2.【高优先级】淘汰过时的无意义记忆\n"
    "根据记忆的创建时间和内容价值，主动识别并处理过时记忆：\n"
    "- **已过时的临时信息**：如已完成的任务提醒、过时的日程安排、已解决的问题 → 直接删除\n"
    "- **时效性已过的信息**：如过时的天气预报、已过期的链接/资源、陈旧的状态更新 → 直接删除\n"
    "- **价值递减的记忆**：如很久以前的琐碎对话内容、早期的试探性笔记 → 降低重要度或删除\n"
    "- **已被后续记忆覆盖的旧版本**：如某个认知的旧版本已有更新版本 → 删除旧版本\n"
    "- **重复的日常总结**：如每天相似的总结，只保留最近且最全面的 → 合并或删除旧的\n\n"
    "**判断标准**：\n"
    "- 这条记忆对未来还有参考价值吗？\n"
    "- 这条记忆的信息是否已过时或被其他记忆包含？\n"
    "- 如果创建时间很久远且内容很琐碎，大胆删除\n\n"
    "### 3. 调整重要度\n"
    "- 合并后的记忆通常更重要，适当提高重要度\n"
    "- 过时或不再相关但仍有一定参考价值的记忆，降低重要度（降到1-2）\n"
    "- 长期有价值的核心记忆（如主人偏好、重要关系），维持或提高重要度\n\n"
    "### 4. 删除冗余\n"
    "- 完全重复的直接删除\n"
    "- 信息价值极低的可以删除\n\n"
    "### 5. 生成洞察（少量）\n"
    "- 只有真正有价值的跨领域关联才生成新记忆\n"
    "- 不要生成空泛的洞察\n\n"
    "## 输出格式要求\n\n"
    "先输出你的整理分析报告（简洁明了），包括哪些记忆已过时需要清理。\n\n"
    "然后用以下标签执行操作：\n\n"
    "1. 更新记忆（合并时用此标签更新保留的那条）：\n"
    "【更新记忆:ID】合并后的完整内容【/更新记忆】\n\n"
    "2. 删除记忆（合并后删除多余的，或删除过时/冗余的）：\n"
    "【删除记忆:ID】删除原因【/删除记忆】\n\n"
    "3. 调整重要度：\n"
    "【调整重要度:ID:新重要度】调整原因【/调整重要度】\n\n"
    "4. 新洞察记忆（谨慎使用，只在确实有价值时）：\n"
    "【记忆】洞察内容【/记忆】\n\n"
    "**注意**：\n"
    "- 合并时先发 【更新记忆】 再发 【删除记忆】\n"
    "- 合并后的内容应该是两条记忆的精华整合，不能丢失重要信息\n"
    "- 大胆合并！碎片化是最大的问题\n"
    "- 大胆淘汰过时记忆！保持记忆库精简而有价值";

// Where the scan goes on after a tag whose head ends at `head_end` (the
// "】"): after its close marker when there is one, else after the "】".
std::size_t after_tag(std::string_view answer, std::size_t head_end, std::string_view close) {
  const std::size_t body = head_end + kBracketClose.size();
  // The search starts at the body, so a close marker belonging to an earlier tag cannot match.
  // When there is none, the scan resumes right after the head and later tags are still found.
  const std::size_t found = answer.find(close, body);
  return found == std::string_view::npos ? body : found + close.size();
}

// Reads "ID:importance" with exactly one colon. "12:8" gives 12 and 8, while "12", "12:8:3" and
// "12:high" give nothing.
std::optional<std::pair<int64_t, int32_t>> importance_head(std::string_view head) {
  const std::size_t colon = head.find(':');
  if (colon == std::string_view::npos || head.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  const auto id = core::parse_strict_int64(head.substr(0, colon));
  const auto value = core::parse_strict_int64(head.substr(colon + 1));
  // The range test has to come before the cast to 32 bits, which would otherwise turn a huge
  // number into some unrelated importance.
  if (!id || !value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return std::pair{*id, static_cast<int32_t>(*value)};
}

// The answer before its first tag, trimmed.
std::string report_of(std::string_view answer) {
  std::size_t end = answer.size();
  for (std::string_view open : {kRewriteOpen, kDeleteOpen, kImportanceOpen, kMemoryOpen}) {
    // find returns npos, the largest value of the type, when a marker is absent, so min leaves the
    // end alone. Without any tag the whole answer is the report.
    end = std::min(end, answer.find(open));
  }
  return std::string(core::trim_white_space(answer.substr(0, end)));
}

}  // namespace

namespace detail {

// Goes through the delete tags in the order of the answer and returns how many deletions
// succeeded. A failed one is logged and does not stop the rest.
std::size_t delete_memories(database::Database& db, std::string_view answer) {
  std::size_t deleted = 0;
  std::size_t pos = 0;
  while (const auto head = detail::next_id_head(answer, pos, kDeleteOpen, false)) {
    const std::string id = std::to_string(head->id);
    if (auto s = db.delete_brain_memory(head->id); s) {
      brain_line("Deleted memory ID:" + id);
      ++deleted;
    } else {
      brain_line("Failed to delete memory " + id + ": " + s.error());
    }
    // Moves on after failures too; staying at the same position would find the same tag again
    // without end.
    pos = after_tag(answer, head->close, kDeleteClose);
  }
  return deleted;
}

// Returns the number of successful changes. If the answer names one ID twice, both are written in
// turn, the later value stays and both are counted.
std::size_t adjust_importance(database::Database& db, std::string_view answer) {
  // The store read once, before the first well-formed tag: this pass never
  // changes a content, and a read per tag costs seconds on a large store.
  std::optional<Result<std::vector<database::BrainMemory>>> memories;
  // Points into the list held above, which is filled once and then left alone so that these
  // pointers stay valid.
  std::unordered_map<int64_t, const database::BrainMemory*> by_id;
  std::size_t adjusted = 0;
  std::size_t pos = 0;
  while (const auto head = next_head(answer, pos, kImportanceOpen)) {
    // Advancing comes before the checks, so the continue statements below cannot loop on the same
    // tag.
    pos = after_tag(answer, head->close, kImportanceClose);
    const auto parsed = importance_head(head->text);
    if (!parsed) continue;
    const auto [id, importance] = *parsed;
    // The outer optional tells whether a read was tried, the inner result whether it worked. After
    // a failed read the map stays empty, the read is not repeated and the remaining tags are
    // passed over.
    if (!memories) {
      memories = db.get_brain_memories();
      if (*memories) {
        by_id.reserve((*memories)->size());
        for (const auto& m : **memories) by_id.emplace(m.id, &m);
      }
    }
    const auto found = by_id.find(id);
    if (found == by_id.end()) continue;
    // The update call takes content and importance together, so the stored content has to be
    // handed back to change the importance alone.
    if (auto s = db.update_brain_memory(id, found->second->content, importance); s) {
      brain_line("Adjusted memory ID:" + std::to_string(id) + " importance to " + std::to_string(importance));
      ++adjusted;
    } else {
      brain_line("Failed to adjust memory " + std::to_string(id) + ": " + s.error());
    }
  }
  return adjusted;
}

// Takes the statistics and the time as finished text, so the prompt depends on its arguments alone
// and not on a database or clock.
std::string memory_review_prompt(const std::vector<database::BrainMemory>& memories, const std::string& stats,
                                 const std::string& now) {
  std::string out = "你是一个 AI 记忆管理专家，正在对记忆库进行回顾和整理。\n\n## 当前时间\n" + now + "\n\n## 记忆统计\n" +
                    stats + "\n\n## 当前所有记忆\n";
  append_listing(out, memories);
  out += "\n\n";
  out += kReviewInstructions;
  return out;
}
}  // namespace detail

// Reads the store, asks the model once and applies its tags in four passes over the same answer.
// An empty or unreadable store gives an ordinary text result; a failed model call returns its
// error before anything is changed.
Result<std::string> BrainThinker::do_memory_review() const {
  auto read = db_->get_brain_memories();
  if (!read || read->empty()) return std::string("暂无记忆可供整理");
  const std::vector<database::BrainMemory> memories = std::move(*read);
  const std::size_t n = memories.size();
  // Minutes only: the seconds of the shared timestamp are dropped.
  const std::string now = local_timestamp(clock_->now()).substr(0, 16);
  auto answer = call_ai(detail::memory_review_prompt(memories, stats_text(*db_), now));
  if (!answer) return answer;

  // Updates run before deletions, so merged text is written before its sources go. Importance
  // comes after both and reads the store afresh: using the list from the start of this method
  // would write the old contents back over the updates.
  const std::size_t updated = extract_and_update_memories(*answer);
  const std::size_t deleted = detail::delete_memories(*db_, *answer);
  const std::size_t adjusted = detail::adjust_importance(*db_, *answer);
  const std::size_t added = extract_and_save_memories(*answer, "记忆整理洞察");
  // An estimate, not a matching of tags: a merge is one update plus at least one deletion, so 3
  // updates and 5 deletions count as 3 merges.
  const std::size_t merged = std::min(updated, deleted);

  const std::string summary = "整理了 " + std::to_string(n) + " 条记忆：合并 " + std::to_string(merged) + " 组, 更新 " +
                              std::to_string(updated) + " 条, 删除 " + std::to_string(deleted) + " 条, 调整重要度 " +
                              std::to_string(adjusted) + " 条, 新增洞察 " + std::to_string(added) + " 条";
  const std::string report = report_of(*answer);
  // The text before the first tag is the readable part of the answer. If the model began straight
  // with a tag, the summary stands alone.
  const std::string thought = report.empty() ? summary : report + "\n\n📊 操作摘要：" + summary;
  (void)db_->add_brain_thought("memory_review", thought, std::string("auto"));
  database::log_row(db_, database::LogLevel::info, "brain", "📋 " + summary);
  if (merged + updated + deleted + adjusted + added > 0) {
    (void)db_->add_brain_action("🧹 整理 " + std::to_string(n) + " 条记忆", "memory_review", summary, std::nullopt,
                                std::string("auto_think"));
    // A change of importance alone does not start the vector sync; updated, deleted or added
    // memories do.
    if (updated + deleted + added > 0) {
      brain_line("记忆整理完成，开始同步向量数据库...");
      sync_recent_memories_to_vector();
    }
  }
  return thought;
}

}  // namespace brain_thinking
