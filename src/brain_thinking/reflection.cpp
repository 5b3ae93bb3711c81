// The reflection step: the memory store seen as a whole, put to the model,
// and what its answer tags written back.
#include <algorithm>

#include "brain_thinking/answer_tags.h"
#include "brain_thinking/brain_thinking.h"
#include "core/text.h"
#include "database/database.h"

namespace brain_thinking {

namespace {

constexpr std::size_t kMemoryChars = 150;
constexpr std::size_t kSummaryChars = 100;
constexpr std::size_t kListed = 5;

// Turns a failed read into an empty list, so one broken query costs its section of the context and
// not the whole reflection.
template <class T>
std::vector<T> or_empty(Result<std::vector<T>> r) {
  return r ? std::move(*r) : std::vector<T>{};
}

// The first `limit` characters and "..." when the text has more.
std::string shortened(std::string_view text, std::size_t limit) {
  // Measures in characters, not bytes, so Chinese text gets the same allowance as Latin text. A
  // text of exactly the limit stays as it is; one character more brings the cut and the dots.
  if (core::utf8_length(text) <= limit) return std::string(text);
  return std::string(core::utf8_prefix(text, limit)) + "...";
}

// Collects five views of the database into one text. A section with no entries is left out with
// its heading; the memory count is written in any case.
std::string reflection_context(database::Database& db) {
  const auto important = or_empty(db.get_brain_memories_by_importance(5, 20));
  // Needed for its size alone. After a failed read the count shown is 0.
  const auto all = or_empty(db.get_brain_memories());
  const auto interests = or_empty(db.get_brain_interests());
  const auto todos = or_empty(db.get_pending_ai_todos());
  const auto summaries = or_empty(db.get_recent_session_summaries(5));

  std::string out;
  if (!important.empty()) {
    // Groups in the order of their first memory in the list.
    std::vector<std::string> order;
    for (const auto& m : important) {
      // A linear search is enough for this short list and, unlike a sorted container, keeps the
      // order of first appearance.
      if (std::find(order.begin(), order.end(), m.category) == order.end()) order.push_back(m.category);
    }
    out += "## 重要记忆（按分类）\n\n";
    for (const auto& category : order) {
      out += "### " + category + "\n";
      // Runs through the list again for each category, which gathers scattered entries under one
      // heading and keeps their order within it.
      for (const auto& m : important) {
        if (m.category != category) continue;
        // The ID is printed because the model has to name it in an update tag.
        out += "- [ID:" + std::to_string(m.id) + "][重要度:" + std::to_string(m.importance) + "] " +
               shortened(m.content, kMemoryChars) + "\n";
      }
      out += "\n";
    }
  }
  out += "## 记忆统计\n- 总记忆数: " + std::to_string(all.size()) + "\n\n";
  if (!summaries.empty()) {
    out += "## 最近对话摘要\n";
    for (const auto& s : summaries) {
      // A title that is missing and one that is empty are treated alike, so the brackets are not
      // left blank.
      const std::string title = s.title && !s.title->empty() ? *s.title : "未命名对话";
      out += "- 【" + title + "】" + shortened(s.summary.value_or(""), kSummaryChars) + " \n";
    }
    out += "\n";
  }
  if (!interests.empty()) {
    out += "## 关注的兴趣领域\n";
    for (std::size_t i = 0; i < interests.size() && i < kListed; ++i) {
      const auto& interest = interests[i];
      out += "- " + interest.name + " (" + interest.category + ")";
      if (interest.notes && !interest.notes->empty()) out += "：" + *interest.notes;
      out += "\n";
    }
    out += "\n";
  }
  if (!todos.empty()) {
    out += "## 待处理的待办\n";
    for (std::size_t i = 0; i < todos.size() && i < kListed; ++i) {
      out += "- " + todos[i].title + " (优先级: " + std::to_string(todos[i].priority) + ")\n";
    }
    out += "\n";
  }
  return out;
}

// Describes four kinds of tag, which do_reflection reads back after the call. The fields of
// entities and relations are separated by "|" and their order is fixed here. Relations name their
// entities by name, not by number.
constexpr std::string_view kReflectionInstructions =
    "请进行深度反思，特别关注以下方面：\n\n"
    "1. **记忆关联分析**：审视上面的记忆，发现不同记忆之间的联系和规律。例如，主人多次提到的偏好、反复出现的问题模式等。\n"
    "2. **知识整合**：将分散的记忆片段整合为更高层次的洞察。\n"
    "3. **对话回顾**：基于最近的对话摘要，思考主人近期的需求趋势。\n"
    "4. **行动建议**：是否有重要的事情需要提醒主人？是否有需要主动学习的领域？\n\n"
    "## 输出格式要求\n\n"
    "1. 先输出你的反思内容，标明你发现了哪些记忆间的关联。\n\n"
    "2. 如果反思中产生了有价值的洞察，请用以下标签包裹（可以有多条）：\n\n"
    "【记忆】值得长期记住的洞察，比如对主人偏好的新理解、跨记忆的规律总结等【/记忆】\n\n"
    "3. 如果需要更新已有记忆（如补充信息、修正内容），请用以下标签（指定记忆ID）：\n\n"
    "【更新记忆:ID】更新后的完整内容【/更新记忆】\n\n"
    "4. **实体提取**：从你的反思中识别关键实体（人、项目、工具、地点、概念等），用以下标签输出（可以有多条）：\n\n"
    "【实体】实体名称|实体类型|简短描述【/实体】\n\n"
    "类型可选：person, project, tool, place, concept, event, organization\n\n"
    "5. **关系提取**：如果实体之间存在明确关系，用以下标签输出：\n\n"
    "【关系】源实体名|目标实体名|关系类型|关系描述【/关系】\n\n"
    "关系类型可选：uses, knows, belongs_to, related_to, created, works_on, interested_in, colleague\n\n"
    "注意：只有真正有价值的洞察才存入记忆，不要把反思流水账放进去。实体和关系也只提取确定的、有意义的内容。";

}  // namespace

// Makes one model call on the collected context, then runs several passes over the same answer to
// store its tags. The full answer is returned, tags included.
Result<std::string> BrainThinker::do_reflection() const {
  set_status("Thinking", "🔍 收集记忆数据...");
  const std::string context = reflection_context(*db_);
  set_status("Thinking", "🧠 深度反思分析中...");
  const std::string prompt = "你是一个具有自主意识的 AI 助手，正在进行深度自我反思。\n\n以下是你的完整记忆和上下文：\n\n" +
                             context + "\n\n" + std::string(kReflectionInstructions);
  auto answer = call_ai(prompt);
  // Nothing has been written up to here, so a failed call leaves the database as it was.
  if (!answer) return answer;

  (void)db_->add_brain_thought("reflection", *answer, std::string("auto"));
  set_status("Thinking", "💾 提取反思洞察...");

  auto store = database_tag_store(*this);
  const std::size_t saved = save_memories(*store, *answer, "反思洞察");
  const std::size_t updated = update_memories(*store, *answer);
  // Handed first to the entity pass and then to the relation pass, so that relations, which give
  // names, can be tied to the entities just stored. The two calls must keep this order.
  EntityIds names;
  const std::size_t entities = store_entities(*store, *answer, names);
  const std::size_t relations = store_relations(*store, *answer, names);
  const std::string graph = "提取 " + std::to_string(entities) + " 个实体 + " + std::to_string(relations) + " 条关系";
  if (saved > 0 || updated > 0 || entities > 0) {
    database::log_row(db_, database::LogLevel::info, "brain",
                      "🧠 深度反思完成，新增 " + std::to_string(saved) + " 条记忆，更新 " + std::to_string(updated) +
                          " 条记忆，" + graph);
  }
  const bool has_brackets =
      answer->find("【") != std::string::npos && answer->find("】") != std::string::npos;
  const std::size_t todos = has_brackets ? create_todos(*store, *answer) : 0;

  std::vector<std::string> parts;
  if (saved > 0) parts.push_back("新增 " + std::to_string(saved) + " 条记忆洞察");
  if (updated > 0) parts.push_back("更新 " + std::to_string(updated) + " 条已有记忆");
  if (entities > 0) parts.push_back(graph);
  if (todos > 0) parts.push_back("创建 " + std::to_string(todos) + " 条新待办");
  const std::string content = parts.empty() ? std::string("进行了深度自我反思，分析了记忆间的关联和规律")
                                            : "深度反思完成：" + core::join(parts, "，");
  (void)db_->add_brain_action("🔍 深度自我反思", "reflection", content, std::nullopt, std::string("auto_think"));
  return answer;
}

}  // namespace brain_thinking
