// The learning step against the loopback model peer (answering by the words
// of each prompt) and the stand-in browser server: the topic the clock
// picks, the known knowledge and query it asks with, the offline and online
// branches with their pages, and the rows, memories and actions each leaves.
#include "brain_fixture.h"

#include <gmock/gmock.h>

#include "core/text.h"
#include "mcp/fake_channel.h"
#include "support/playwright_peer.h"
#include "support/scoped_env.h"
#include "support/web_fixture.h"

namespace {

using brain_test::BrainFixture;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using testing_support::PlaywrightPeer;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing_support::kChat;
// Each phrase marks one kind of prompt. Peer rules use them to choose a reply and prompts() uses
// them to pick out requests, so a change in the prompt wording has to be made here too.
constexpr const char* kQuery = "然后生成一个搜索查询词";
constexpr const char* kPage = "请阅读以下网页内容";
constexpr const char* kStudy = "以下是你通过浏览器搜索和网页浏览获得的信息";
constexpr const char* kOffline = "围绕其核心内容进行思考";

// How the offline and the study prompts end (after the known knowledge and
// after the study material): the tasks line by line, then the format lines
// each followed by an empty line, the last one bare.
std::string instructions(const std::string& name) { return brain_test::golden("learning", name + "_instructions.txt"); }

// The peer is declared before the fixture, so it is destroyed after it and outlives the database
// and stores that were pointed at it.
struct LearningTest : ::testing::Test {
  ModelPeer peer;
  BrainFixture f;
  // One clock serves every run() of a test, so time added between two runs carries over to the
  // second.
  core::ManualClock clock{core::ManualClock::Sleeps::pass};
  // The two call waits add up to the exchange limit: 5 s + 55 s = 60 s.
  mcptest::ShortLimits limits{{.exchange = 60s, .call_first_wait = 5s, .call_more_wait = 55s, .stop_wait = 300ms}};
  void SetUp() override {
    f.use_peer(peer);
    f.open_store();
  }
  // Adds an interest with the same fixed figures each time and returns its id. Notes go in through
  // a second call, which is skipped when none are given. A failed insert throws from value() and
  // ends the test.
  int64_t interest(const std::string& category, const std::string& name, const std::string& notes = "") {
    const int64_t id = f.db->add_brain_interest_with_source(category, name, 5, "chat", 0.5).value();
    if (!notes.empty()) EXPECT_TRUE(f.db->update_brain_interest(id, name, 5, notes));
    return id;
  }
  // Runs one learning step with a new thinker on the shared clock and drops what it writes to
  // stderr. GoogleTest allows one stderr capture at a time, so the capture is closed before
  // returning and a test may call this repeatedly.
  Result<std::string> run() {
    testing::internal::CaptureStderr();
    auto r = f.thinker(&clock).do_learning();
    testing::internal::GetCapturedStderr();
    return r;
  }
  // Returns the matching prompts in the order they were sent. Its size tells how often the step
  // asked that kind of question, and zero shows that a branch was not taken.
  std::vector<std::string> prompts(const std::string& containing) {
    std::vector<std::string> out;
    for (const auto& r : peer.requests(kChat)) {
      const std::string p = brain_test::prompt_of(r);
      if (p.find(containing) != std::string::npos) out.push_back(p);
    }
    return out;
  }
  // Ordering by id gives the order of insertion, so comparing the whole array also checks the
  // sequence of the steps.
  Json actions() { return f.rows("SELECT title, action_type, source FROM brain_actions ORDER BY id"); }
  Json logs() { return f.rows("SELECT level, message FROM logs ORDER BY id"); }
};

TEST_F(LearningTest, WithoutInterestsNothingIsWritten) {
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "暂无已知兴趣领域，无法进行自主学习");
  EXPECT_EQ(peer.request_count(kChat), 0u);
  EXPECT_EQ(actions(), Json::array());
}

TEST_F(LearningTest, TheClockPicksTheTopic) {
  interest("语言", "Rust");
  interest("数据库", "SQLite");
  interest("网络", "QUIC");
  // The clock starts at a multiple of 3 seconds.
  clock.advance(2s);
  // With three interests the second count modulo 3 is the index: 2 picks the third, QUIC. One more
  // second makes 3, which wraps to 0 and picks the first, Rust.
  ASSERT_TRUE(run());
  clock.advance(1s);
  ASSERT_TRUE(run());
  const Json rows = f.rows("SELECT title, content FROM brain_actions WHERE title LIKE '📋%' ORDER BY id");
  EXPECT_EQ(rows, (Json{{{"title", "📋 选择学习主题：QUIC"}, {"content", "类别：网络\n从 3 个兴趣中选择"}},
                        {{"title", "📋 选择学习主题：Rust"}, {"content", "类别：语言\n从 3 个兴趣中选择"}}}));
}

TEST_F(LearningTest, TheOfflineBranchWithKnownKnowledgeAndAnEmptyQuery) {
  interest("语言", "Rust", "所有权与借用");
  // Twelve memories are two more than the prompt lists, so the oldest two must be missing from it.
  // The newest has 150 characters to show the cut at 100.
  for (int i = 1; i <= 12; ++i) {
    const std::string content = i == 12 ? brain_test::repeat("长", 150) : "已知第 " + std::to_string(i) + " 条";
    // Adding 10 keeps the seconds at two digits, 11 to 22, so the times are distinct and sort the
    // same way as text and as time.
    f.memory(content, "学习-Rust", 5, "2026-01-01T00:00:" + std::to_string(10 + i) + "+00:00");
  }
  // Blanks around quotes only; quotes with a blank between them would leave
  // that blank as the query, since no second trim follows.
  peer.add_rule(kChat, kQuery, PeerReply::with_text(" \n\"\"\"  "));
  // The reply has no memory tag, so the step stores the whole text as one memory, which the log
  // marks as the fallback. The to-do tag is still counted as one new idea, and it stays in the
  // returned text.
  peer.add_rule(kChat, kOffline, PeerReply::with_text("离线想到的笔记，没有标签。【待办】研究 Rust 的异步运行时【/待办】"));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "离线想到的笔记，没有标签。【待办】研究 Rust 的异步运行时【/待办】");

  // Newest first: the 150-character memory, then 11 down to 3.
  std::string known = "## 已有知识（避免重复）\n- " + brain_test::repeat("长", 100) + "...\n";
  // One shortened entry plus the nine from 11 down to 3 make ten; entries 2 and 1 are left out.
  for (int i = 11; i >= 3; --i) known += "- 已知第 " + std::to_string(i) + " 条\n";
  known += "\n";
  const auto asked = prompts(kQuery);
  ASSERT_EQ(asked.size(), 1u);
  // The query prompt and the offline prompt must carry the same block of known knowledge, so one
  // string is used to check both.
  EXPECT_THAT(asked[0], testing::StartsWith("你正在进行自主学习，当前学习主题是：Rust (语言)\n\n兴趣详情：所有权与借用\n\n" +
                                            known + "请根据这个主题"));
  const auto offline = prompts(kOffline);
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_THAT(offline[0], testing::StartsWith("你正在进行自主学习。\n\n学习主题：Rust (语言)\n\n兴趣详情：所有权与借用\n\n" +
                                              known + "请仔细理解"));
  // The block is joined directly to the instructions, which shows that nothing else stands between
  // them.
  EXPECT_THAT(offline[0], testing::EndsWith(known + instructions("offline")));

  // The model's query reply was only blanks and quotes, so nothing was left after trimming and the
  // step made its own query from the topic name and "最新动态".
  EXPECT_EQ(actions(), Json::parse(R"([
    {"title":"📋 选择学习主题：Rust","action_type":"learning_step","source":"auto_think"},
    {"title":"🔍 搜索关键词：Rust 最新动态","action_type":"learning_step","source":"auto_think"},
    {"title":"📚 学习：Rust","action_type":"learning","source":"auto_think"}])"));
  const Json rows = logs();
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  EXPECT_EQ(rows[0]["level"], "warn") << "the search without a browser server";
  EXPECT_EQ(rows[1], (Json{{"level", "info"}, {"message", "📚 自主学习（离线模式）：Rust - 浏览器搜索失败，使用 AI 离线思考"}}));
  EXPECT_EQ(rows[2], (Json{{"level", "info"}, {"message", "📚 自主学习完成 [Rust]，学习摘要已存入记忆体（兜底）"}}));
  EXPECT_EQ(rows[3], (Json{{"level", "info"}, {"message", "💡 学习中产生了 1 条新待办"}}));
  // The twelve seeded memories share this category, so the row with the highest id is the one the
  // step added.
  EXPECT_EQ(f.rows("SELECT content, importance FROM brain_memories WHERE category = '学习-Rust' ORDER BY id DESC LIMIT 1"),
            (Json{{{"content", *r}, {"importance", 5}}}));
  EXPECT_EQ(f.rows("SELECT content FROM brain_actions WHERE action_type = 'learning'"),
            (Json{{{"content", "学习主题：Rust (语言)\n搜索关键词：Rust 最新动态\n产生 1 条新学习灵感\n\n---\n📝 学习笔记：\n" + *r}}}));
  EXPECT_EQ(f.rows("SELECT thought_type, content, source FROM brain_thoughts"),
            (Json{{{"thought_type", "learning"}, {"content", *r}, {"source", "auto"}}}));
}

TEST_F(LearningTest, AFailedLearningCallWritesNoLearningRows) {
  interest("语言", "Rust");
  // Only the learning call fails. The query call matches no rule and gets the peer's ordinary
  // reply, so the topic and query steps are already written when the error comes back.
  peer.add_rule(kChat, kOffline, PeerReply::with_status(400));
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM brain_thoughts")[0]["n"], 0);
  EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM brain_actions WHERE action_type = 'learning'")[0]["n"], 0);
  EXPECT_EQ(actions().size(), 2u) << "the topic and query steps stay";
}

TEST_F(LearningTest, TheOnlineBranchReadsTwentyOfTwentyFivePages) {
  interest("语言", "Rust");
  PlaywrightPeer browser(PlaywrightPeer::Kind::stand_in, f.home.root() / "pw");
  ASSERT_TRUE(browser.started()) << browser.started().error();
  // Twenty-five links are more than the step will open, so the limit of twenty can be seen in the
  // navigation count.
  Json links = Json::array();
  for (int i = 1; i <= 25; ++i) {
    links.push_back({{"title", "T" + std::to_string(i)}, {"url", "https://p.example/" + std::to_string(i)}});
  }
  // Page 1: 100 bytes once cleaned; 2: 101; 3, 4, 5: enough; the rest empty.
  Json snapshots = {{{"text", "- main\n- text: 搜索结果页的文字"}},
                    {{"text", "- text: " + std::string(99, 'a')}},
                    {{"text", "- text: " + std::string(100, 'b')}}};
  // The first snapshot belongs to the search page, so result page n gets snapshot n + 1. Page 1
  // with 100 bytes is passed over and page 2 with 101 is sent to the model, which fixes both sides
  // of the length limit. These three pages are well above it: 9 bytes of title plus 60 times 6
  // make 369.
  for (const char* page : {"第三页", "第四页", "第五页"}) {
    snapshots.push_back({{"text", "- paragraph: " + std::string(page) + brain_test::repeat("内容", 60)}});
  }
  // The three script replies are used in order for the one search page: the scroll, the link list,
  // and the look for a next page. The last one ends the search after a single page of results.
  browser.script({{"browser_run_code", {{{"text", brain_test::run_code_reply("scrolled")}},
                                        {{"text", brain_test::run_code_reply(links.dump())}},
                                        {{"text", brain_test::run_code_reply("no_next")}}}},
                  {"browser_snapshot", snapshots}});
  peer.add_rule(kChat, kQuery, PeerReply::with_text("\"Rust 所有权\"\n"));
  // The line break after the title keeps T2 from also matching T20 to T25. The 20-digit reply is
  // dropped and the 21-digit one for T3 is kept, so a summary needs more than 20. T4 is long
  // enough but is dropped for saying there is no relevant content, and T5 gets a model error, so
  // its own page text is used instead.
  peer.add_rule(kChat, "网页标题：T2\n", PeerReply::with_text("12345678901234567890"));
  peer.add_rule(kChat, "网页标题：T3\n", PeerReply::with_text("123456789012345678901"));
  peer.add_rule(kChat, "网页标题：T4\n", PeerReply::with_text("这一页无相关内容，跳过它吧"));
  peer.add_rule(kChat, "网页标题：T5\n", PeerReply::with_status(400));
  peer.add_rule(kChat, kStudy, PeerReply::with_text("学习总结。【记忆】Rust 的所有权规则保证了内存安全【/记忆】"));
  auto r = run();
  ASSERT_TRUE(r) << r.error();

  std::size_t navigations = 0;
  for (const auto& c : browser.calls()) navigations += c["tool"] == "browser_navigate";
  EXPECT_EQ(navigations, 21u) << "the search page and 20 result pages";
  // Page 1 is too short and pages 6 to 20 are empty, so the model is asked about four pages only.
  EXPECT_EQ(prompts(kPage).size(), 4u) << "pages 2 to 5";
  std::vector<std::string> first_ten;
  // The action row lists just the first ten links, although its title gives the full count of 25.
  for (int i = 1; i <= 10; ++i) first_ten.push_back("• T" + std::to_string(i) + " (https://p.example/" + std::to_string(i) + ")");
  EXPECT_EQ(f.rows("SELECT content FROM brain_actions WHERE title = '🌐 搜索发现 25 个链接'"),
            (Json{{{"content", "搜索关键词：Rust 所有权\n发现链接：\n" + core::join(first_ten, "\n")}}}));
  // The first number is the page's place among the 20 opened, not among the 25 found. A dropped
  // summary gets the skip sign, and T5, whose model call failed, leaves no row here even though
  // its text is used.
  EXPECT_EQ(f.rows("SELECT title FROM brain_actions WHERE action_type = 'learning_browse' ORDER BY id"),
            Json::parse(R"([{"title":"⏭️ [2/20] T2"},{"title":"🌐 [3/20] T3"},{"title":"⏭️ [4/20] T4"}])"));

  const auto study = prompts(kStudy);
  ASSERT_EQ(study.size(), 1u);
  // T5 carries the cleaned page text, which ends in a line break of its own; hence the extra break
  // before its separator.
  const std::string page5 = "第五页" + brain_test::repeat("内容", 60) + "\n";
  // The material numbers only the pages that were kept, so T3 and T5 become 1 and 2 of 2 whatever
  // their place in the search results.
  EXPECT_THAT(study[0], testing::HasSubstr("=== 搜索结果第 1 页 ===\n\n搜索结果页的文字\n\n\n--- 以下是从网页抓取并逐页总结的内容 ---\n\n"
                                           "### [1/2] T3\n来源: https://p.example/3\n\n123456789012345678901\n\n---\n\n"
                                           "### [2/2] T5\n来源: https://p.example/5\n\n" + page5 + "\n\n---\n\n"));
  // With a memory tag in the answer only the text inside it is stored, and the sentence before the
  // tag is left out.
  EXPECT_EQ(f.rows("SELECT content FROM brain_memories WHERE category = '学习-Rust'"),
            (Json{{{"content", "Rust 的所有权规则保证了内存安全"}}}));
  const Json rows = logs();
  std::vector<std::string> messages;
  for (const auto& row : rows) messages.push_back(row["message"]);
  // The two pages are T3 and T5, so a page that fell back to its own text counts as well.
  // Comparing the whole list also shows that the failed page call adds no log row.
  EXPECT_EQ(messages, (std::vector<std::string>{"🌐 浏览器搜索成功：Rust 所有权 (25 个链接)", "📖 浏览并总结了 2 个网页",
                                                "📚 自主学习完成 [Rust]，提取了 1 条知识记忆"}));
}

TEST_F(LearningTest, AResultTextWithoutLinksReadsNoPage) {
  interest("语言", "Rust");
  PlaywrightPeer browser(PlaywrightPeer::Kind::stand_in, f.home.root() / "pw");
  ASSERT_TRUE(browser.started()) << browser.started().error();
  browser.script({{"browser_run_code", {{{"text", brain_test::run_code_reply("scrolled")}}, {{"text", brain_test::run_code_reply("[]")}},
                                        {{"text", brain_test::run_code_reply("no_next")}}}},
                  {"browser_snapshot", {{{"text", "- text: 只有文字的结果"}}}}});
  peer.add_rule(kChat, kStudy, PeerReply::with_text("学到了。"));
  ASSERT_TRUE(run());
  // Five calls are one navigation, three scripts and one snapshot; opening any result page would
  // add more.
  EXPECT_EQ(browser.calls().size(), 5u);
  const auto study = prompts(kStudy);
  ASSERT_EQ(study.size(), 1u);
  // Without pages the heading for fetched content is left out too, and the search text runs
  // straight into the instructions.
  EXPECT_THAT(study[0], testing::EndsWith("获得的信息：\n\n=== 搜索结果第 1 页 ===\n\n只有文字的结果\n\n\n" + instructions("study")));
  EXPECT_EQ(prompts(kPage).size(), 0u);
}

}  // namespace

// ---- The pinned real browser server against loopback pages ---------------

namespace {

TEST_F(LearningTest, TheRealBrowserSearchesAndReadsFixturePages) {
  testing_support::WebFixture web;
  const std::string r1 = web.url("/r1"), r2 = web.url("/r2");
  // Builds one result entry in the markup the search step looks for: a titled link inside a
  // "b_algo" list item.
  const auto result = [](const std::string& url, const std::string& title) {
    return "<li class=\"b_algo\"><h2><a href=\"" + url + "\">" + title + "</a></h2><p>摘要</p></li>";
  };
  web.route("/search", testing_support::FixtureReply::html(
                           "<html><body><ol id=\"b_results\">" + result(r1, "第一个结果页面") +
                           "</ol><a class=\"sb_pagN\" href=\"/page2\">下一页</a></body></html>"));
  // The second page repeats the first result, so the expected list of two links also checks that
  // duplicates are dropped. It has no next link, which ends the search here.
  web.route("/page2", testing_support::FixtureReply::html("<html><body><ol id=\"b_results\">" +
                                                          result(r1, "第一个结果页面") + result(r2, "第二个结果页面") +
                                                          "</ol></body></html>"));
  // Both texts must be over the 100-byte limit or the pages would never reach the model. The
  // second is the shorter: 38 characters of 3 bytes each, 114 bytes.
  const std::string text1 = "第一页的正文讲的是 Rust 的所有权规则，每个值都有唯一的所有者，离开作用域时被释放。",
                    text2 = "第二页的正文讲的是借用检查器，它在编译期保证引用总是有效，不会出现悬垂指针。";
  web.route("/r1", testing_support::FixtureReply::html("<html><body><main><p>" + text1 + "</p></main></body></html>"));
  web.route("/r2", testing_support::FixtureReply::html("<html><body><main><p>" + text2 + "</p></main></body></html>"));
  testing_support::EnvGuard env;
  // Sends the search to the loopback pages instead of the public search service. It has to be set
  // before the search runs.
  env.set("SORVANEBOT_ENDPOINT_BING_WEB", web.origin());

  PlaywrightPeer browser(PlaywrightPeer::Kind::real, f.home.root() / "pw");
  ASSERT_TRUE(browser.started()) << browser.started().error();
  testing::internal::CaptureStderr();
  const auto found = f.thinker(&clock).do_browser_search("Rust 所有权");
  // The capture stays open across the search and the page reading. If the search fails, the
  // message closes the capture and shows its text; otherwise it is closed after the pages are
  // read.
  ASSERT_TRUE(found) << testing::internal::GetCapturedStderr();
  std::vector<std::string> urls;
  for (const auto& l : found->links) urls.push_back(l.url);
  EXPECT_EQ(urls, (std::vector<std::string>{r1, r2}));
  EXPECT_THAT(found->text, testing::HasSubstr("=== 搜索结果第 1 页 ===\n\n"));
  EXPECT_THAT(found->text, testing::HasSubstr("\n\n=== 搜索结果第 2 页 ===\n\n"));
  EXPECT_THAT(found->text, testing::HasSubstr("第二个结果页面"));

  // This reply has only 20 characters but takes 60 bytes in UTF-8. Since it is kept, the limit on
  // summaries counts bytes, not characters.
  peer.add_rule(kChat, kPage, PeerReply::with_text("这一页的总结，讲到了所有权和借用的要点。"));
  const auto pages = f.thinker(&clock).browser_fetch_and_summarize(found->links, "Rust");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(pages.size(), 2u);
  const auto sent = prompts(kPage);
  ASSERT_EQ(sent.size(), 2u);
  // Pages are sent in the order of the links, so the first prompt holds the first page's text.
  EXPECT_THAT(sent[0], testing::HasSubstr(text1));
  EXPECT_THAT(sent[1], testing::HasSubstr(text2));
  bool searched = false;
  // The server also records page loads, so one matching request is enough. The prefix fixes the
  // encoding: the space becomes %20 and the Chinese words are percent-encoded UTF-8.
  for (const auto& r : web.requests()) searched |= r.target.starts_with("/search?q=Rust%20%E6%89%80%E6%9C%89%E6%9D%83");
  EXPECT_TRUE(searched);
}

}  // namespace
