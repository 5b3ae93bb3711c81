// The chat summarising step: unsummarised conversations become session
// summaries, memories and interests found in them.
#include "brain_thinking/answer_tags.h"
#include "brain_thinking/brain_line.h"
#include "brain_thinking/brain_thinking.h"
#include "core/diag.h"
#include "core/text.h"
#include "database/database.h"

namespace brain_thinking {

namespace {

// A run makes at most three model calls, one per session. The message limit bounds what is read
// from the database, and the character limit then bounds what reaches the prompt.
constexpr std::size_t kSessionsPerRun = 3;
constexpr int32_t kMinMessages = 3;
constexpr int64_t kMessagesShown = 20;
constexpr std::size_t kConversationChars = 2000;
constexpr std::size_t kTitleChars = 20;
constexpr int32_t kInterestLevel = 5;
constexpr double kInterestWeight = 0.5;

// The two heads carry different things: a new interest has its category after the colon, an update
// the ID of an existing one.
constexpr std::string_view kNewOpen = "【新增兴趣:", kNewClose = "【/新增兴趣】";
constexpr std::string_view kUpdateOpen = "【更新兴趣:", kUpdateClose = "【/更新兴趣】";

// Lists the known interests so the model does not propose them again, with the IDs it needs for
// update tags. An empty or unreadable list gives an empty string and no heading.
std::string interest_list(database::Database& db) {
  auto interests = db.get_brain_interests();
  if (!interests || interests->empty()) return "";
  std::string out = "## 当前已有的兴趣\n";
  for (const auto& i : *interests) {
    // The stored value "chat" marks an interest of the user and is shown under the word the
    // instructions use; other sources appear as stored.
    const std::string source = i.source == "chat" ? std::string("主人") : i.source;
    out += "- [ID:" + std::to_string(i.id) + "] [" + source + "] " + i.category + " / " + i.name +
           " (等级:" + std::to_string(i.level) + ") " + i.notes.value_or("") + "\n";
  }
  out += "\n";
  return out;
}

std::string conversation(const std::vector<database::ChatMessage>& messages) {
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  for (const auto& m : messages) lines.push_back(m.role + ": " + m.content);
  // The cut comes after joining, so the limit covers the conversation as a whole. The beginning is
  // kept, and one long message can use up the room of those after it.
  return std::string(core::utf8_prefix(core::join(lines, "\n"), kConversationChars));
}

// The first "|" in an interest tag separates name and description, which is the form split_body
// expects.
constexpr std::string_view kSummaryInstructions =
    "## 任务一：对话摘要\n"
    "一两句话概括对话的核心内容和结论（不超过 200 字）。\n\n"
    "## 任务二：兴趣发现\n"
    "从对话中发现兴趣点，用于空闲时间自主学习。兴趣分两类：\n"
    "- **主人的兴趣**：从对话中分析主人关注、感兴趣的领域（source=chat）\n"
    "- **我的兴趣**：作为 AI，我在对话中被激发出想深入了解的技术或话题（source=self）\n\n"
    "兴趣要具象化，例如：\"Rust 所有权与生命周期\"、\"Kubernetes 调度机制\"、\"AI Agent 架构设计\"，而非笼统的\"编程\"。\n\n"
    "## 输出格式\n\n"
    "1. 先输出对话摘要。\n\n"
    "2. 如有值得长期记忆的信息，用标签包裹：\n"
    "【记忆】信息内容【/记忆】\n\n"
    "3. 发现新的兴趣点（不在已有列表中）：\n"
    "【新增兴趣:分类】兴趣名称|描述备注【/新增兴趣】\n\n"
    "4. 已有兴趣需要具象化或补充描述：\n"
    "【更新兴趣:ID】更具体的名称|补充描述【/更新兴趣】\n\n"
    "注意：只添加对话中确实体现的兴趣，不凭空猜测。没有明显兴趣点可以不添加。";

// A tag body split at its first "|": the trimmed name and, when there was a
// "|", the trimmed description.
struct NameAndNotes {
  std::string name;
  // No value means there was no "|"; an empty text means there was one with nothing after it.
  // add_interests writes notes in the second case but not in the first.
  std::optional<std::string> notes;
};
NameAndNotes split_body(std::string_view body) {
  const std::size_t bar = body.find('|');
  // Without a bar the body is taken as it stands, since both callers have trimmed it already.
  // "Rust|a|b" gives the name "Rust" and the notes "a|b".
  if (bar == std::string_view::npos) return {std::string(body), std::nullopt};
  return {std::string(core::trim_white_space(body.substr(0, bar))),
          std::string(core::trim_white_space(body.substr(bar + 1)))};
}

// Adds an interest for each complete tag with a category and a name, and returns how many were
// added.
std::size_t add_interests(database::Database& db, std::string_view answer) {
  std::size_t added = 0;
  std::size_t pos = 0;
  while (const auto head = detail::next_head(answer, pos, kNewOpen)) {
    const std::size_t body_begin = head->close + kBracketClose.size();
    const std::size_t close = answer.find(kNewClose, body_begin);
    // If no close marker follows this tag, none follows a later one either, so the scan can end
    // here.
    if (close == std::string_view::npos) break;
    // Set before the checks below, so that a rejected tag or a failed insert does not come up
    // again.
    pos = close + kNewClose.size();
    const std::string category(core::trim_white_space(head->text));
    const auto [name, notes] = split_body(core::trim_white_space(answer.substr(body_begin, close - body_begin)));
    if (name.empty() || category.empty()) continue;
    auto id = db.add_brain_interest_with_source(category, name, kInterestLevel, "chat", kInterestWeight);
    if (!id) {
      brain_line("Failed to add interest: " + id.error());
      continue;
    }
    // The insert takes no notes, so they follow in a second call with the same name and level. If
    // that fails, the interest still exists and is counted.
    if (notes) (void)db.update_brain_interest(*id, name, kInterestLevel, *notes);
    ++added;
    brain_line("Added interest: " + category + " / " + name + " (ID:" + std::to_string(*id) + ")");
  }
  return added;
}

// Rewrites name and notes of existing interests by ID. Incomplete tags end the scan, and tags
// without a name are passed over.
std::size_t update_interests(database::Database& db, std::string_view answer) {
  std::size_t updated = 0;
  std::size_t pos = 0;
  while (const auto head = detail::next_id_head(answer, pos, kUpdateOpen, true)) {
    const int64_t id = head->id;
    const std::size_t body_begin = head->close + kBracketClose.size();
    const std::size_t close = answer.find(kUpdateClose, body_begin);
    if (close == std::string_view::npos) break;
    pos = close + kUpdateClose.size();
    const auto [name, notes] = split_body(core::trim_white_space(answer.substr(body_begin, close - body_begin)));
    if (name.empty()) continue;
    // The update call wants a level, but the tag has none. The current level is looked up so that
    // it survives; 5 is used when the ID is not in the list or the list cannot be read.
    int32_t level = kInterestLevel;
    if (auto interests = db.get_brain_interests()) {
      for (const auto& i : *interests) {
        if (i.id == id) level = i.level;
      }
    }
    // A tag without a description passes an empty text for the notes.
    if (auto s = db.update_brain_interest(id, name, level, notes.value_or("")); s) {
      ++updated;
      brain_line("Updated interest ID:" + std::to_string(id) + " -> " + name);
    } else {
      brain_line("Failed to update interest " + std::to_string(id) + ": " + s.error());
    }
  }
  return updated;
}

}  // namespace

// Handles a few sessions per run, one model call each. A database read error ends the run with
// that error, while a failed model call skips just its session. Results already written for
// earlier sessions remain in both cases.
Result<std::string> BrainThinker::do_auto_summarize() const {
  auto candidates = db_->get_unsummarized_sessions();
  if (!candidates) return fail(candidates.error());
  if (candidates->empty()) return std::string("没有需要总结的对话");
  std::vector<database::ChatSession> chosen;
  for (const auto& s : *candidates) {
    // Short sessions are passed over without using up a place. With message counts 2, 5, 3, 8, 9
    // the sessions with 5, 3 and 8 are chosen.
    if (chosen.size() == kSessionsPerRun) break;
    if (s.message_count >= kMinMessages) chosen.push_back(s);
  }
  if (chosen.empty()) return std::string("没有足够长度的对话需要总结");

  // Read once for the whole run, so an interest found in the first session is not yet listed in
  // the prompt of the second.
  const std::string interests = interest_list(*db_);
  std::size_t summarized = 0;
  for (const auto& session : chosen) {
    auto messages = db_->get_chat_messages(session.session_id, kMessagesShown);
    if (!messages) return fail(messages.error());
    if (messages->empty()) continue;
    const std::string prompt = "请分析以下对话内容，完成两个任务：摘要总结 和 兴趣发现。\n\n" + interests + "对话内容：\n" +
                               conversation(*messages) + "\n\n" + std::string(kSummaryInstructions);
    auto answer = call_ai(prompt);
    if (!answer) {
      database::log_row(db_, database::LogLevel::error, "brain", "自动总结失败: " + answer.error());
      // Nothing is written for this session: no summary, no memories, no interests.
      continue;
    }
    // An existing title is kept. Otherwise the first 20 characters of the answer serve, which
    // works because the instructions ask for the summary first.
    const std::string title = session.title && !session.title->empty()
                                  ? *session.title
                                  : std::string(core::utf8_prefix(*answer, kTitleChars));
    (void)db_->update_session_summary(session.session_id, *answer, title);
    extract_and_save_memories(*answer, "对话摘要");
    // New interests go in before the updates, so the level lookup in update_interests already sees
    // them.
    const std::size_t added = add_interests(*db_, *answer);
    const std::size_t updated = update_interests(*db_, *answer);
    if (added > 0 || updated > 0) {
      database::log_row(db_, database::LogLevel::info, "brain",
                        "🎯 兴趣分析完成：新增 " + std::to_string(added) + " 个兴趣, 更新 " + std::to_string(updated) +
                            " 个兴趣");
      brain_line("Interest discovery: added " + std::to_string(added) + ", updated " + std::to_string(updated));
    }
    ++summarized;
    brain_line("Summarized session: " + session.session_id + " (" + title + ")");
  }

  // The thought is stored even when the count is 0, for example after failed model calls; the
  // activity record below needs at least one finished session.
  const std::string result = "自动总结完成: 已总结 " + std::to_string(summarized) + " 个对话";
  (void)db_->add_brain_thought("summary", result, std::string("auto_run"));
  if (summarized > 0) {
    (void)db_->add_brain_action("💬 总结了 " + std::to_string(summarized) + " 个对话", "summarize", result,
                                std::nullopt, std::string("auto_think"));
  }
  return result;
}

}  // namespace brain_thinking
