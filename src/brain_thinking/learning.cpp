// The learning step: one of the user's interests studied through a web
// search and the pages it finds, or thought over offline when the search
// finds nothing; the study notes become memories of "学习-" + its name.
#include <algorithm>

#include "brain_thinking/brain_thinking.h"
#include "brain_thinking/brain_line.h"
#include "core/diag.h"
#include "core/text.h"
#include "database/database.h"
#include "mcp/browser.h"

namespace brain_thinking {

namespace {

// These limits use two units. kPageBytes is measured in bytes, while kKnownChars and
// kFallbackChars are counts of characters, so a Chinese text at the same number runs to about
// three times the bytes.
constexpr std::size_t kMaxPages = 20;
constexpr std::size_t kPageBytes = 5000;
constexpr std::size_t kKnownMemories = 10;
constexpr std::size_t kKnownChars = 100;
constexpr std::size_t kListedLinks = 10;
constexpr std::size_t kFallbackChars = 2000;

// Builds the subject line shared by the query, learning and offline prompts. Name "Rust" in
// category "tech" gives "Rust (tech)", and the detail paragraph follows only when the notes are
// present and not empty.
std::string topic_of(const database::BrainInterest& interest) {
  std::string topic = interest.name + " (" + interest.category + ")";
  if (const std::string notes = interest.notes.value_or(""); !notes.empty()) topic += "\n\n兴趣详情：" + notes;
  return topic;
}

// Shows the model what it already knows, so that it looks for something new. With no memories the
// result is an empty string, heading included, and the prompts can paste it in without a check.
std::string known_block(const std::vector<database::BrainMemory>& memories) {
  if (memories.empty()) return "";
  std::string out = "## 已有知识（避免重复）\n";
  // Takes the first ten in the order the database returned them; there is no sorting here.
  for (std::size_t i = 0; i < memories.size() && i < kKnownMemories; ++i) {
    const std::string_view kept = core::utf8_prefix(memories[i].content, kKnownChars);
    out += "- ";
    out += kept;
    // The kept text is a prefix of the content, so a smaller byte size means that something was
    // cut off.
    if (kept.size() < memories[i].content.size()) out += "...";
    out += "\n";
  }
  // The extra line break leaves a blank line before whatever the prompt puts next. The prompt
  // builders add no separator of their own after this block.
  return out + "\n";
}

// Asks for the bare search phrase and nothing else, because do_learning uses the reply as the
// query after no more than trimming and removing the outer quotes.
std::string query_prompt(const std::string& topic, const std::string& known) {
  return "你正在进行自主学习，当前学习主题是：" + topic + "\n\n" + known +
         "请根据这个主题的具体内容和方向，自主思考一个你最想深入了解的具体方向，然后生成一个搜索查询词。\n"
         "要求：\n"
         "1. 仔细阅读兴趣的详细描述，围绕其核心内容展开搜索\n"
         "2. 自由选择你感兴趣的角度（最新进展、底层原理、实践案例、争议观点等）\n"
         "3. 搜索词可以用中文或英文，选择最能搜到优质内容的语言\n"
         "4. 避免搜索已知内容，主动探索新的知识边界\n"
         "5. 查询词要具体、有针对性，不要太笼统\n"
         "\n"
         "只输出搜索查询词，不要输出任何其他内容。";
}

// The phrase "无相关内容" requested here is the signal browser_fetch_and_summarize searches for to drop
// a page. Changing the wording in one place means changing it in the other.
std::string page_prompt(const std::string& name, const std::string& title, std::string_view text) {
  return "请阅读以下网页内容，提取与「" + name +
         "」相关的关键信息，用 200-400 字简明扼要地总结。\n只输出总结内容，不需要开头语。"
         "如果内容与主题无关或几乎没有有用信息，请回复\"无相关内容\"。\n\n网页标题：" +
         title + "\n网页内容：\n" + std::string(text);
}

std::string learning_prompt(const std::string& topic, const std::string& known, const std::string& material) {
  return "你正在进行自主学习，主题是：" + topic + "\n\n" + known + "以下是你通过浏览器搜索和网页浏览获得的信息：\n\n" +
         material +
         "\n\n请基于以上所有信息进行深度学习：\n"
         "1. 仔细理解兴趣的具体描述和方向，围绕其核心内容进行学习\n"
         "2. 提炼出最有价值的 3-5 个知识点（避免与已有知识重复）\n"
         "3. 对关键信息进行深入分析和总结\n"
         "4. 总结成详细的学习笔记\n"
         "5. 判断是否有需要告知主人的重要发现\n"
         "## 输出格式要求\n\n"
         "先输出你的学习总结（详细，包含关键细节和分析）。\n\n"
         "**重要：你必须将每个有价值的知识点用以下标签包裹，这样才能存入记忆体：**\n\n"
         "【记忆】具体的知识点或发现，包含关键信息和来源【/记忆】\n\n"
         "至少输出 2 条记忆标签，最多 5 条。不要遗漏重要信息。\n\n"
         "**如果学习过程中产生了其他想深入了解的方向或灵感，请用待办标签记录：**\n\n"
         "【待办】想要进一步学习或研究的主题【/待办】";
}

// The variant without material, used when the search brought nothing. It asks for the same two
// tags as learning_prompt, so the steps after the model call need not know which prompt was sent.
std::string offline_prompt(const std::string& topic, const std::string& known) {
  return "你正在进行自主学习。\n\n学习主题：" + topic + "\n\n" + known +
         "请仔细理解这个兴趣的具体描述和方向，围绕其核心内容进行思考：\n"
         "1. 提出一个值得研究的问题\n"
         "2. 如果已有相关知识，整理形成笔记\n"
         "3. 判断是否有需要告知主人的重要发现\n"
         "## 输出格式要求\n\n"
         "先输出你的学习思考结果。\n\n"
         "**重要：你必须将每个知识点用以下标签包裹，这样才能存入记忆体：**\n\n"
         "【记忆】具体的知识点或思考结论【/记忆】\n\n"
         "至少输出 1 条记忆标签。\n\n"
         "**如果思考过程中产生了其他想深入了解的方向或灵感，请用待办标签记录：**\n\n"
         "【待办】想要进一步学习或研究的主题【/待办】";
}

// The answer trimmed, then without its leading and trailing double quotes.
std::string query_of(std::string_view answer) {
  // White space goes first, because a quote behind a trailing line break would otherwise not be at
  // the end. The answer "rust async" in quotes with a newline after it becomes rust async, and an
  // answer of nothing but quotes becomes empty, which do_learning handles.
  answer = core::trim_white_space(answer);
  while (!answer.empty() && answer.front() == '"') answer.remove_prefix(1);
  while (!answer.empty() && answer.back() == '"') answer.remove_suffix(1);
  return std::string(answer);
}

// Script run in the opened page before the snapshot. It waits 2000 ms, then scrolls three screens
// with 300 ms after each, about 2.9 seconds of waiting in total, which gives content that loads
// late or on scrolling time to appear.
std::string page_script() {
  return "async (page) => {\n"
         "  await page.waitForTimeout(2000);\n"
         "  for (let i = 0; i < 3; i++) {\n"
         "    await page.evaluate(() => window.scrollBy(0, window.innerHeight));\n"
         "    await page.waitForTimeout(300);\n"
         "  }\n"
         "  return \"loaded\";\n"
         "}";
}

}  // namespace

// Works through the links one after another: open, scroll, snapshot, clean, summarise. A failure
// at one page is logged and the loop goes on, so the caller gets whatever could be gathered,
// possibly an empty list, and no error.
std::vector<PageSummary> BrainThinker::browser_fetch_and_summarize(const std::vector<SearchLink>& links,
                                                                   const std::string& name) const {
  // With 35 links n is 20, with 4 links it is 4, and with none the loop does not run.
  const std::size_t n = std::min(kMaxPages, links.size());
  brain_line("Browser fetch+summarize: starting " + std::to_string(links.size()) + " URLs (max " +
             std::to_string(kMaxPages) + ")");
  // The outcome of the write is dropped on purpose: a failed activity record must not stop the
  // reading of pages.
  const auto action = [&](const std::string& title, const std::string& content) {
    (void)db_->add_brain_action(title, "learning_browse", content, std::nullopt, std::string("auto_think"));
  };
  std::vector<PageSummary> summaries;
  // Counts from 1 because i also appears in the "[1/20]" label; the link itself is at i - 1.
  for (std::size_t i = 1; i <= n; ++i) {
    const SearchLink& link = links[i - 1];
    const std::string at = "[" + std::to_string(i) + "/" + std::to_string(n) + "]";
    brain_line("Browser fetch " + at + ": navigating to " + link.url);
    set_status("Thinking", "📖 " + at + " 浏览阅读：" + link.title);
    auto navigate = mcp::browser::navigate(link.url);
    // The joined result has two levels. The outer one tells whether the job itself came back, the
    // inner one whether the browser could open the page, and they are tested in that order since
    // the inner value exists only when the outer one does.
    const auto opened = mcp::browser::join(navigate);
    if (!opened) {
      brain_line("Browser fetch: spawn error for " + link.url);
      action("❌ " + at + " 系统错误：" + link.title, "URL: " + link.url + "\n\n错误: 任务派发失败");
      continue;
    }
    if (!*opened) {
      brain_line("Browser fetch: navigate failed for " + link.url + ": " + opened->error());
      action("❌ " + at + " 抓取失败：" + link.title, "URL: " + link.url + "\n\n错误: " + opened->error());
      continue;
    }
    // The result of the script is ignored. If scrolling fails, the page is already open and a
    // snapshot of its upper part can still be useful.
    auto scroll = mcp::browser::run_code(page_script());
    (void)mcp::browser::join(scroll);
    // The snapshot call takes no address and works on the page opened above, so it has to come
    // after the navigation and the scrolling, and before the next round navigates away.
    auto snap_job = mcp::browser::snapshot();
    const auto snap = mcp::browser::join(snap_job);
    // Checks both levels at once, the job and the snapshot. This case and the one of too little
    // content leave a line in the log but no activity record.
    if (!snap || !*snap) {
      brain_line("Browser fetch " + at + ": snapshot failed");
      continue;
    }
    const std::string cleaned = clean_search_snapshot(**snap);
    // The limit is in bytes: 100 is still skipped and 101 goes on. For Chinese text at three bytes
    // a character that is roughly 33 characters. The check saves a model call on pages that are
    // practically empty.
    if (cleaned.size() <= 100) {
      brain_line("Browser fetch " + at + ": too little content (" + std::to_string(cleaned.size()) + " chars)");
      continue;
    }
    // Limits what one page adds to the prompt. The view points into the cleaned text, which
    // therefore has to live until the end of this round.
    const std::string_view text = core::utf8_truncate_bytes(cleaned, kPageBytes);
    brain_line("Browser fetch " + at + ": got " + std::to_string(text.size()) + " chars, summarizing...");
    set_status("Thinking", "🤖 " + at + " AI总结：" + link.title);
    auto summary = call_ai(page_prompt(name, link.title, text));
    // A failed model call does not lose the page: up to 500 bytes of its raw text stand in for the
    // summary.
    if (!summary) {
      brain_line("Browser fetch " + at + ": AI summarize failed: " + summary.error());
      summaries.push_back({link.title, link.url, std::string(core::utf8_truncate_bytes(text, 500))});
    } else if (summary->size() > 20 && summary->find("无相关内容") == std::string::npos) {
      // A summary gets here with more than 20 bytes and without the no-content phrase anywhere in
      // it. The bare phrase is 15 bytes and already fails on length; the search catches it inside
      // a longer sentence.
      brain_line("Browser fetch " + at + ": summary " + std::to_string(summary->size()) + " chars");
      action("🌐 " + at + " " + link.title, "URL: " + link.url + "\n\n📝 AI总结:\n" + *summary);
      // The summary is moved out here, so the activity record above, which still reads it, has to
      // come first.
      summaries.push_back({link.title, link.url, std::move(*summary)});
    } else {
      brain_line("Browser fetch " + at + ": no relevant content");
      action("⏭️ " + at + " " + link.title, "URL: " + link.url + "\n\n⚠️ 此页面无相关内容，已跳过");
    }
  }
  // The first number includes pages kept as raw text after a failed model call, and the second is
  // the number of links tried, not the number found.
  brain_line("Browser fetch+summarize: got " + std::to_string(summaries.size()) + " / " + std::to_string(n) +
             " page summaries");
  database::log_row(db_, database::LogLevel::info, "brain",
                    "📖 浏览并总结了 " + std::to_string(summaries.size()) + " 个网页");
  return summaries;
}

Result<std::string> BrainThinker::do_learning() const {
  set_status("Thinking", std::string("📋 选择学习主题..."));
  auto read = db_->get_brain_interests();
  if (!read || read->empty()) return std::string("暂无已知兴趣领域，无法进行自主学习");
  // This reference and those to the chosen interest and its name point into the read result, which
  // must stay untouched until the end of the method.
  const std::vector<database::BrainInterest>& interests = *read;
  // The clock makes the choice, so no position has to be stored between runs. With 7 interests and
  // a second count of 1000 the index is 1000 % 7 = 6. The empty list was turned away above, which
  // keeps the divisor from being zero.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
  const std::size_t index = static_cast<std::size_t>(static_cast<uint64_t>(seconds) % interests.size());
  const database::BrainInterest& interest = interests[index];
  const std::string& name = interest.name;
  const std::string count = std::to_string(interests.size());
  set_status("Thinking", "📚 学习主题：" + name);
  brain_line("Learning: topic = " + name + " (" + interest.category + "), index = " + std::to_string(index) + "/" +
             count);
  // Records the intermediate steps under their own kind, "learning_step", apart from the closing
  // "learning" record. A failed write is ignored.
  const auto step_action = [&](const std::string& title, const std::string& content) {
    (void)db_->add_brain_action(title, "learning_step", content, std::nullopt, std::string("auto_think"));
  };
  const auto log = [&](const std::string& message) {
    database::log_row(db_, database::LogLevel::info, "brain", message);
  };
  step_action("📋 选择学习主题：" + name, "类别：" + interest.category + "\n从 " + count + " 个兴趣中选择");

  // One string serves both to read earlier knowledge and to save the new, which is how a later run
  // on the same interest finds these notes. A renamed interest starts with an empty category.
  const std::string category = "学习-" + name;
  // A failed read counts as knowing nothing yet; the worst outcome is a repeated topic.
  const std::string known = known_block(db_->get_memories_by_category(category).value_or(std::vector<database::BrainMemory>{}));
  const std::string topic = topic_of(interest);
  set_status("Thinking", "🤔 生成搜索关键词：" + name + "...");
  auto asked = call_ai(query_prompt(topic, known));
  // Two fallbacks apply: a failed call uses the interest name as it is, while an answer that is
  // empty after cleaning uses the name with "最新动态" added below.
  std::string query = asked ? query_of(*asked) : name;
  if (query.empty()) {
    brain_line("Empty search query, falling back to interest name");
    query = name + " 最新动态";
  }
  brain_line("Learning search query: " + query);
  step_action("🔍 搜索关键词：" + query,
              "学习主题：" + name + " (" + interest.category + ")\n生成搜索关键词：" + query);
  set_status("Thinking", "🌐 浏览器搜索：" + query);

  const std::optional<SearchOutcome> found = do_browser_search(query);
  Result<std::string> answer;
  // The offline path needs both parts to be missing. Search text without links, or links without
  // text, is enough to go on with the online path.
  if (!found || (found->text.empty() && found->links.empty())) {
    brain_line("Learning: browser search failed, falling back to AI thinking");
    log("📚 自主学习（离线模式）：" + name + " - 浏览器搜索失败，使用 AI 离线思考");
    set_status("Thinking", "💭 离线思考：" + name + "...");
    answer = call_ai(offline_prompt(topic, known));
  } else {
    const std::string links = std::to_string(found->links.size());
    brain_line("Learning: browser search OK (" + std::to_string(found->text.size()) + " chars, " + links + " URLs)");
    log("🌐 浏览器搜索成功：" + query + " (" + links + " 个链接)");
    std::vector<std::string> listed;
    // Shortens only the activity record to ten entries. The fetch below gets the full list and
    // applies its own limit.
    for (std::size_t i = 0; i < found->links.size() && i < kListedLinks; ++i) {
      listed.push_back("• " + found->links[i].title + " (" + found->links[i].url + ")");
    }
    step_action("🌐 搜索发现 " + links + " 个链接", "搜索关键词：" + query + "\n发现链接：\n" + core::join(listed, "\n"));
    set_status("Thinking", "📖 浏览器抓取网页内容：" + name + "...");
    const std::vector<PageSummary> pages = browser_fetch_and_summarize(found->links, name);
    // The search result text comes first and stands alone when no page gave a summary.
    std::string material = found->text;
    if (!pages.empty()) {
      material += "\n\n--- 以下是从网页抓取并逐页总结的内容 ---\n\n";
      for (std::size_t k = 0; k < pages.size(); ++k) {
        // The numbering covers the pages kept, not the links tried: if 12 of 20 gave something,
        // the headings run from [1/12] to [12/12]. The source address goes along so the notes can
        // cite it.
        material += "### [" + std::to_string(k + 1) + "/" + std::to_string(pages.size()) + "] " + pages[k].title +
                    "\n来源: " + pages[k].url + "\n\n" + pages[k].summary + "\n\n---\n\n";
      }
      brain_line("Learning: enriched with " + std::to_string(pages.size()) + " page summaries (" +
                 std::to_string(material.size()) + " total chars)");
    }
    set_status("Thinking", "📖 分析学习资料：" + name + "...");
    answer = call_ai(learning_prompt(topic, known, material));
  }
  if (!answer) return answer;

  const std::string& a = *answer;
  (void)db_->add_brain_thought("learning", a, std::string("auto"));
  set_status("Thinking", "💾 保存学习成果：" + name + "...");
  const std::string size = std::to_string(a.size());
  brain_line("Learning response: " + size + " chars, has 【记忆】 tags: " +
             (a.find("【记忆】") != std::string::npos ? "true" : "false") + ", first 200 chars: " +
             std::string(core::utf8_prefix(a, 200)));
  // Saves the tagged points under the same category that was read at the start. The count decides
  // whether the fallback below is needed.
  const std::size_t saved = extract_and_save_memories(a, category);
  brain_line("Memory extraction result: " + std::to_string(saved) + " memories from " + size + " chars response");
  if (saved > 0) {
    log("📚 自主学习完成 [" + name + "]，提取了 " + std::to_string(saved) + " 条知识记忆");
  } else if (!a.empty()) {
    // Reached when the model wrote an answer but no memory came out of it. The answer itself, up
    // to 2000 characters, is then kept as one memory of importance 5, so the run is not lost.
    brain_line("Fallback: saving entire summary as memory (" + size + " chars)");
    const std::string content(core::utf8_prefix(a, kFallbackChars));
    if (auto id = db_->add_brain_memory(category, content, 5)) {
      brain_line("Fallback memory saved with id: " + std::to_string(*id));
      // The vector entry needs the id given by the database, so it can follow only a successful
      // save. Content, category and importance are the same values as in the stored row.
      sync_single_memory_to_vector(*id, content, category, 5);
      log("📚 自主学习完成 [" + name + "]，学习摘要已存入记忆体（兜底）");
    } else {
      brain_line("Fallback memory save FAILED: " + id.error());
    }
  }
  const std::size_t todos = extract_and_create_todos_from_tags(a);
  if (todos > 0) log("💡 学习中产生了 " + std::to_string(todos) + " 条新待办");

  // Topic and query are shown on each completed run; the count lines join only when they are above
  // zero. The notes go in uncut after them.
  std::vector<std::string> lines = {"学习主题：" + name + " (" + interest.category + ")", "搜索关键词：" + query};
  if (saved > 0) lines.push_back("提取了 " + std::to_string(saved) + " 条知识笔记");
  if (todos > 0) lines.push_back("产生 " + std::to_string(todos) + " 条新学习灵感");
  lines.push_back("\n---\n📝 学习笔记：\n" + a);
  (void)db_->add_brain_action("📚 学习：" + name, "learning", core::join(lines, "\n"), std::nullopt,
                              std::string("auto_think"));
  return a;
}

}  // namespace brain_thinking
