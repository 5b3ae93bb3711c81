// chat_sessions (one row per conversation, keyed by the messages'
// session_id text) and the demo conversations of the first-run tour.
#include <chrono>

#include "core/time.h"
#include "database/brain_rows.h"

namespace database {

namespace {

// Shared by the queries below that read whole sessions. session_row reads these columns by
// position, so the list and the indexes there must change together.
constexpr const char* kSessionColumns =
    "id, session_id, title, message_count, is_summarized, summary, summary_at, created_at, "
    "updated_at";

// title (2), summary (5) and summary_at (6) may be NULL, since a new session has none of them.
// is_summarized is true only for a stored 1.
ChatSession session_row(sql::Row& r) {
  return ChatSession{r.i64(0),      r.text(1),     r.opt_text(2), r.i32(3),  r.i64(4) == 1,
                     r.opt_text(5), r.opt_text(6), r.text(7),     r.text(8)};
}

struct DemoSession {
  const char* session_id;
  const char* title;
  // Message i is stamped now - start_offset_s + i * step_s. For the first session, 7200 and 180
  // put message 0 at 7200 s before now and message 5 at 6300 s before. The steps together must
  // stay below the offset, or the last messages would lie in the future.
  int64_t start_offset_s;  // before now
  int64_t step_s;
  std::vector<const char*> messages;  // user first, then alternating
};

const std::vector<DemoSession>& demo_sessions() {
  // Built on the first call and kept until the program ends, so the reference stays valid and both
  // loops of generate_mock_chat_data walk the same list.
  static const std::vector<DemoSession> sessions = {
      {"mock_session_1",
       "C++ 入门与 Qt 桌面开发",
       7200,
       180,
       {
           "我想开始学习 C++，应该从哪里入手？",
           "学习 C++ 可以按这几步来：\n\n"
           "1. **选一本好教材**：从讲现代 C++（C++17 及以后）的入门书开始，少走弯路\n"
           "2. **配好工具链**：装好编译器和调试器，学会用 CMake 组织项目\n"
           "3. **理解对象的生命周期**：构造、析构和 RAII 是 C++ 的核心概念\n"
           "4. **写小项目**：从命令行工具开始，逐步积累经验\n\n"
           "你之前用过哪些编程语言？我可以结合你的背景给出更具体的建议。",
           "我主要写 Python 和 JavaScript。",
           "从 Python 和 JavaScript 转到 C++，最需要适应的是这三点：\n\n"
           "- **类型系统**：C++ 是静态类型，变量类型在编译期确定，"
           "不过 auto 能省去很多标注\n"
           "- **内存管理**：没有垃圾回收，靠 RAII 和智能指针决定对象何时释放\n"
           "- **编译期检查**：编译器会在编译时拦下类型错误，打开警告后还能发现很多隐患，"
           "刚开始会觉得繁琐，习惯后能少很多运行时错误\n\n"
           "建议先用 C++ 写几个**小型命令行工具**，比如文件批量重命名或日志统计，"
           "再去接触多线程和网络编程。",
           "那用 C++ 写桌面应用呢？我听说过 Qt。",
           "Qt 是一个成熟的跨平台界面框架，它的优点有：\n\n"
           "1. **组件齐全**：按钮、表格、图表、多媒体等常用控件一应俱全\n"
           "2. **跨平台**：同一份代码可以运行在 Windows、macOS 和 Linux 上\n"
           "3. **信号与槽**：事件处理写法清晰，界面和逻辑容易分开\n"
           "4. **工具配套**：有界面设计器和完善的文档，上手资料很多\n\n"
           "不足之处是**体积较大**，发布时要带上不少运行库，商业使用还要留意许可证条款。"
           "做桌面工具或个人项目很合适。",
       }},
      {"mock_session_2",
       "周末活动和兴趣爱好",
       86400,
       120,
       {
           "这个周末有什么好的活动推荐吗？",
           "可以看看这些方向：\n\n"
           "- **户外**：去郊外徒步或者骑行\n"
           "- **文化**：逛逛博物馆、看一场展览\n"
           "- **演出**：周末常有音乐会和现场演出\n\n"
           "你平时有什么爱好吗？我可以推荐得更有针对性。",
           "我喜欢摄影，也喜欢去听音乐会。",
           "摄影和音乐会都很适合周末！最近城里有几场户外音乐节，"
           "既能听演出也能拍现场照片。你平时主要拍什么题材？用什么器材？",
           "我用一台全画幅相机，主要拍风光和街头。",
           "全画幅拍风光和街头都很合适，推荐几个安排：\n\n"
           "1. **日出时去湖边或山顶**：清晨的光线柔和，适合拍风光，记得带三脚架\n"
           "2. **傍晚的黄金时刻去老城区**：斜射的阳光和人流很适合街头摄影\n"
           "3. **夜晚去江边或天桥**：拍城市夜景和车流光轨\n\n"
           "周六清晨拍风光，周日傍晚扫街，中间还能去听一场音乐会。",
       }},
      {"mock_session_3",
       "AI 最新动态",
       21600,
       240,
       {
           "最近 AI 领域有什么新动态？",
           "最近值得关注的有这几条：\n\n"
           "1. **多模态模型**：新一代模型能同时理解文字、图片和语音，交互更自然\n"
           "2. **智能体应用**：越来越多的产品让模型自己调用工具、分步骤完成任务\n"
           "3. **端侧模型**：小参数模型在手机和笔记本上本地运行，隐私和响应速度都更好\n\n"
           "参考来源：\n"
           "- 机器之心：https://www.jiqizhixin.com\n"
           "- 量子位：https://www.qbitai.com",
           "能介绍一下开源的通义千问模型吗？",
           "通义千问（Qwen）是阿里云推出的大语言模型系列，其中很多版本以开源形式发布：\n\n"
           "- **多种规模**：从适合本地运行的小模型到几百亿参数的大模型都有\n"
           "- **中文能力强**：在中文理解和生成上表现突出，也支持多种其他语言\n"
           "- **衍生版本丰富**：有面向代码、数学和视觉理解的专门版本\n\n"
           "参考链接：https://github.com/QwenLM",
       }},
  };
  return sessions;
}

struct DemoCategory {
  // Fixed ids let a child name its parent here, before any row exists, and let a later insert of
  // the same category be ignored.
  int64_t id;
  const char* name;
  // Absent for a root category.
  std::optional<int64_t> parent_id;
  const char* icon;
  const char* color;
  std::optional<std::string> description;
};

// Parents before their children: the reference to the parent is enforced.
const DemoCategory kDemoCategories[] = {
    {1, "知识", std::nullopt, "📚", "#6366f1", "从搜索和对话中提取的知识"},
    {2, "聊天摘要", std::nullopt, "💬", "#10b981", "对话内容的智能总结"},
    {3, "兴趣", std::nullopt, "⭐", "#f59e0b", "AI 识别的兴趣爱好"},
    {11, "技术", 1, "💻", "#3b82f6", std::nullopt},
    {12, "新闻", 1, "📰", "#ef4444", std::nullopt},
    {13, "生活", 1, "🌟", "#22c55e", std::nullopt},
};

}  // namespace

Result<ChatSession> Database::get_or_create_chat_session(const std::string& session_id) {
  // One hold of the lock covers the lookup and the insert, so two threads asking this Database for
  // the same new session cannot both find it missing.
  auto [lock, conn] = impl_->locked();
  const std::string now = core::now_rfc3339();
  auto found = conn.query_opt<ChatSession>(
      std::string("SELECT ") + kSessionColumns + " FROM chat_sessions WHERE session_id = ?1",
      session_row, session_id);
  // The outer test says whether the query worked, the inner one whether it found a row; only both
  // together give a session to return.
  if (found && *found) return std::move(**found);
  // Any failed lookup falls back to the insert; a row that exists but cannot
  // be read then fails on the unique constraint.
  auto r = conn.execute(
      "INSERT INTO chat_sessions (session_id, created_at, updated_at) VALUES (?1, ?2, ?2)",
      session_id, now);
  if (!r) return fail(r.error());
  // Assembled from what was just written instead of being read back. The insert leaves out the
  // other columns, so the 0, false and absent values here must agree with the table's defaults.
  return ChatSession{conn.last_insert_rowid(), session_id, std::nullopt, 0, false,
                     std::nullopt,             std::nullopt, now,        now};
}

Result<std::vector<ChatSession>> Database::get_unsummarized_sessions() {
  auto [lock, conn] = impl_->locked();
  // A session leaves this list once update_session_summary sets is_summarized, and a newly created
  // one stays out while its message_count is 0.
  return conn.query_list<ChatSession>(
      std::string("SELECT ") + kSessionColumns +
          " FROM chat_sessions WHERE is_summarized = 0 AND message_count > 0 "
          "ORDER BY updated_at DESC",
      session_row);
}

Status Database::update_session_summary(const std::string& session_id, const std::string& summary,
                                        const std::optional<std::string>& title) {
  auto [lock, conn] = impl_->locked();
  // ?3 serves both times, so updated_at moves along with summary_at and the session comes to the
  // front of get_recent_session_summaries. An empty summary still marks the session as summarised,
  // though that listing then passes over it.
  return sql::status_of(conn.execute(
      "UPDATE chat_sessions SET summary = ?1, title = ?2, is_summarized = 1, summary_at = ?3, "
      "updated_at = ?3 WHERE session_id = ?4",
      summary, title, core::now_rfc3339(), session_id));
}

Result<std::vector<ChatSession>> Database::get_recent_session_summaries(int64_t limit) {
  auto [lock, conn] = impl_->locked();
  // The filter looks at the summary text and not at is_summarized, so a session marked with an
  // empty summary is left out.
  return conn.query_list<ChatSession>(
      std::string("SELECT ") + kSessionColumns +
          " FROM chat_sessions WHERE summary IS NOT NULL AND summary != '' "
          "ORDER BY updated_at DESC LIMIT ?1",
      session_row, limit);
}

Status Database::generate_mock_chat_data() {
  auto [lock, conn] = impl_->locked();
  // The messages are written with a plain INSERT, which would add all of them again on a second
  // run; this count is what prevents that. Only the first demo session is looked at, so it must
  // keep its id and at least one message.
  auto existing = conn.query_row<int64_t>(
      "SELECT COUNT(*) FROM chat_messages WHERE session_id = ?1",
      [](sql::Row& r) { return r.i64(0); }, "mock_session_1");
  if (!existing) return fail(existing.error());
  if (*existing > 0) return {};

  // Read once, so the gaps between messages are exactly step_s and the session and category rows
  // all carry the same time.
  const auto now = std::chrono::system_clock::now();
  const std::string now_text = core::format_rfc3339_utc(now);
  for (const auto& s : demo_sessions()) {
    for (size_t i = 0; i < s.messages.size(); ++i) {
      // The cast keeps the product signed, like step_s and the duration it goes into.
      auto at = now - std::chrono::seconds(s.start_offset_s) +
                std::chrono::seconds(s.step_s * static_cast<int64_t>(i));
      // The parity of i picks the role, so removing a single message from the middle of a list
      // would swap the roles of those after it. Inserting in conversation order matters as well,
      // because get_chat_messages sorts by id and not by created_at.
      auto r = conn.execute(
          "INSERT INTO chat_messages (session_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4)",
          s.session_id, i % 2 == 0 ? "user" : "assistant", s.messages[i],
          core::format_rfc3339_utc(at));
      if (!r) return fail(r.error());
    }
  }
  for (const auto& s : demo_sessions()) {
    // message_count is taken from the list (6, 6 and 4), which must match the rows inserted above.
    // is_summarized is left to its default, as in get_or_create_chat_session. created_at is the
    // time of this call, later than the messages' own times.
    auto r = conn.execute(
        "INSERT OR IGNORE INTO chat_sessions (session_id, title, message_count, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
        s.session_id, s.title, static_cast<int64_t>(s.messages.size()), now_text);
    if (!r) return fail(r.error());
  }
  for (const auto& c : kDemoCategories) {
    // OR IGNORE passes over a category that already exists, but in SQLite it does not cover a
    // foreign key violation: a child inserted before its parent would still end the call with an
    // error.
    auto r = conn.execute(
        "INSERT OR IGNORE INTO memory_categories (id, name, parent_id, icon, color, description, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        c.id, c.name, c.parent_id, c.icon, c.color, c.description, now_text);
    if (!r) return fail(r.error());
  }
  return {};
}

}  // namespace database
