// The brain's web search: the pieces that need no browser (the cleaning of
// snapshots, the results-page address, the page scripts' values, the reading
// of the link list), then the search against the stand-in browser server with
// its replies scripted per call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brain_fixture.h"
#include "brain_thinking/brain_thinking.h"
#include "mcp/fake_channel.h"
#include "support/playwright_peer.h"
#include "support/ports.h"
#include "support/scoped_env.h"

namespace {

using brain_thinking::detail::read_link_list;

// Banners, navigation and notices about cookies, privacy or terms switch skipping on, and main,
// article or region lines switch it off. An article line can end the skipping and still give its
// own text. The minimum length is in bytes: ab has 2 and is dropped, while one CJK character has 3
// and stays.
TEST(CleanSearchSnapshot, TheRulesLineByLine) {
  struct Case {
    const char* what;
    std::string snapshot;
    std::string text;
  } cases[] = {
      {"a banner skips its link until main",
       "- banner:\n  - link \"站点首页\" [ref=e1]\n- main:\n  - heading \"结果标题\" [level=2] [ref=e2]", "结果标题\n"},
      {"a paragraph whose text is an annotation", "- paragraph: [ref=e5]\n- paragraph: [cursor=pointer]", ""},
      {"two letters are too short, one CJK character is not", "- paragraph: ab\n- paragraph: 字", "字\n"},
      {"a notice skips inside the results until an article",
       "- main:\n- text: 我们使用 Cookie\n- text: 被跳过的一行\n- article text: 文章正文", "文章正文\n"},
      {"privacy and terms skip too", "- link \"隐私声明\"\n- link \"下一行\"\n- region\n- strong: 重点",
       "重点\n"},
      {"a quote without its pair takes nothing", "- link \"没有结尾", ""},
      {"a short quoted name is dropped", "- heading \"ab\"", ""},
      {"other lines give their last text", "- listitem: a text: b text: 最后的文字\n- img text: xy", "最后的文字\n"},
      {"a line of no rule clears skipping", "- navigation\n- main\n- generic\n- text: 正文内容", "正文内容\n"},
      {"events and verbose lines skip", "### Events\n- text: 事件\n- [VERBOSE] x\n- text: 也跳过", ""},
      {"carriage returns and indentation", "  - text: 行一\r\n\t- paragraph: 行二\r", "行一\n行二\n"},
  };
  for (const auto& c : cases) {
    // The method is static, so no database or browser is needed. Each text kept ends with a
    // newline.
    EXPECT_EQ(brain_thinking::BrainThinker::clean_search_snapshot(c.snapshot), c.text) << c.what;
  }
}

TEST(CleanSearchSnapshot, LongOutputIsCutOnACharacterBoundary) {
  // "abcd\n", then lines of 33 three-byte characters and "\n" (100 bytes):
  // byte 6000 falls inside the 32nd character of the 60th line, so the cut
  // keeps 5905 + 31 * 3 bytes.
  std::string line;
  for (int i = 0; i < 33; ++i) line += "字";
  std::string snapshot = "- text: abcd\n", taken = "abcd\n";
  // The input and the expected text grow together, the input with the snapshot's prefix and the
  // expectation without it. Going to 7000 bytes puts the end well past the limit of 6000.
  while (taken.size() < 7000) {
    snapshot += "- text: " + line + "\n";
    taken += line + "\n";
  }
  // 5905 + 93 = 5998. Cutting at 6000 would leave two bytes of a three-byte character and make the
  // text invalid UTF-8.
  std::string cut = taken.substr(0, 5998);
  // The marker is added after the cut and does not count towards the limit.
  cut += "\n...(截断)";
  EXPECT_EQ(brain_thinking::BrainThinker::clean_search_snapshot(snapshot), cut);

  std::string exact = "- text: ";
  // 5999 letters and the newline added by the cleaning make exactly 6000 bytes, so the cut applies
  // only above that length.
  exact.append(5999, 'a');
  std::string whole(5999, 'a');
  whole += '\n';
  EXPECT_EQ(brain_thinking::BrainThinker::clean_search_snapshot(exact), whole) << "6000 bytes are not cut";
}

// A space becomes %20, not a plus, and each byte of a CJK character gets its own group. Letters,
// digits, hyphen, underscore, dot and tilde stay as they are.
TEST(SearchAddress, OnlyUnreservedCharactersAndUpperCaseGroups) {
  EXPECT_EQ(brain_thinking::detail::search_page_address("https://www.bing.com", "Rust 所有权 a-b_c.d~e/f?&"),
            "https://www.bing.com/search?q=Rust%20%E6%89%80%E6%9C%89%E6%9D%83%20a-b_c.d~e%2Ff%3F%26");
  for (const auto& [base, domain] : std::vector<std::pair<std::string, std::string>>{
           {"https://www.bing.com", "bing.com"},
           {"http://127.0.0.1:8123", "127.0.0.1"},
           {"https://search.example/path", "search.example"}}) {
    EXPECT_EQ(brain_thinking::detail::engine_domain(base), domain) << base;
  }
  {
    // The block limits how long the override lives. The guard restores the environment at its end,
    // so the checks after it see the defaults again.
    testing_support::EnvGuard env;
    // The trailing slash has to go, since the search path appended to the base starts with one.
    env.set("SORVANEBOT_ENDPOINT_BING_WEB", "http://127.0.0.1:9/");
    EXPECT_EQ(brain_thinking::detail::search_base(), "http://127.0.0.1:9");
  }
  EXPECT_EQ(brain_thinking::detail::search_base(), "https://www.bing.com");
  EXPECT_EQ(brain_thinking::detail::forward_host(), "bing.com/ck/a");
}

// The values are pasted into JavaScript source, so quotes and backslashes must be escaped. Without
// that, the quote in the sample domain would end the string early and break the script.
TEST(PageScripts, CarryTheirValuesAsJsonLiterals) {
  const std::string links = brain_thinking::detail::link_script("ex\"ample.com", "fw.example/ck\\a");
  EXPECT_THAT(links, testing::HasSubstr(R"("#b_results .b_algo h2 a, #b_results h2 a, .b_algo a, #b_content h2 a")"));
  EXPECT_THAT(links, testing::HasSubstr(R"(["ex\"ample.com/search", "/images", "/videos", "/maps", "/news", )"
                                        R"("login.", "fw.example/ck\\a", "javascript:"])"));
  EXPECT_THAT(links, testing::HasSubstr("return JSON.stringify(results);"));
  EXPECT_THAT(brain_thinking::detail::next_page_script(),
              testing::HasSubstr(R"(page.$("a.sb_pagN, a[title=\"下一页\"], a[title=\"Next\"], )"
                                 R"(nav a[aria-label=\"Next page\"]"))"));
  EXPECT_THAT(brain_thinking::detail::scroll_script(), testing::HasSubstr("return \"scrolled\";"));
}

// The reader takes everything from the first opening bracket to the last closing one. That is why
// "[1] and [2]" is an error and not the list [1]: the text between the outer brackets is not valid
// JSON.
TEST(LinkList, ReadsTheBracketedArray) {
  struct Case {
    const char* what;
    std::string text;
    int outcome;  // 0 nothing, 1 error, 2 a list
    std::vector<std::pair<std::string, std::string>> links;
    // Counts all entries of the array, including those that give no link. The second case has 5
    // elements but only one usable url.
    std::size_t elements;
  } cases[] = {
      {"titles and urls", R"(x [{"title":"甲","url":"https://a"},{"url":"https://b"}] y)", 2,
       {{"甲", "https://a"}, {"", "https://b"}}, 2},
      {"urls that are not strings or empty are skipped",
       R"([{"title":"t","url":5},{"title":"t","url":""},{"title":7,"url":"u"},3,[]])", 2, {{"", "u"}}, 5},
      {"repeats are kept", R"([{"url":"u"},{"url":"u"}])", 2, {{"", "u"}, {"", "u"}}, 2},
      {"no brackets", "no links", 0, {}, 0},
      {"brackets out of order", "] then [", 0, {}, 0},
      {"not an array between them", "[1] and [2]", 1, {}, 0},
      {"broken json", R"([{"url":"u",])", 1, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = read_link_list(c.text);
    // The result is an optional around a value or an error. Empty means that no bracket pair was
    // found, which is kept apart from a pair whose content does not parse.
    ASSERT_EQ(got.has_value() ? (got->has_value() ? 2 : 1) : 0, c.outcome);
    // Only outcome 2 holds a list, so the reads below would be invalid for the other two.
    if (c.outcome != 2) continue;
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& l : (*got)->links) links.emplace_back(l.title, l.url);
    EXPECT_EQ(links, c.links);
    EXPECT_EQ((*got)->elements, c.elements);
  }
}

}  // namespace

// ---- The search against the stand-in browser server --------------------------

namespace {

using testing_support::PlaywrightPeer;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kSnap1 = "- main:\n  - heading \"第一页的结果\" [level=2]\n  - paragraph: 第一页的摘要文字";
const std::string kSnap2 = "- main:\n  - link \"第二页的链接\" [ref=e9]";
// The last entry has a number as its url and must disappear, so this page gives two links.
const std::string kLinks1 =
    R"([{"title":"甲 页面","url":"https://a.example/1"},{"url":"https://b.example/2"},{"title":"坏","url":7}])";
// The first entry repeats an address of page one under another title, so a merged result shows
// whether repeats are dropped and which title wins.
const std::string kLinks2 = R"([{"title":"甲 又一次","url":"https://a.example/1"},{"title":"丙","url":"https://c.example/3"}])";

// The limits are a member so that they are set before a test body starts its peer; a client keeps
// the exchange limit it started with.
struct BrowserSearchTest : ::testing::Test {
  brain_test::BrainFixture f;
  mcptest::ShortLimits limits{{.exchange = 60s, .call_first_wait = 5s, .call_more_wait = 55s, .stop_wait = 300ms}};

  // Captures and drops the diagnostics to keep the test output readable. An empty result stands
  // both for a failed navigation and for pages without content.
  std::optional<brain_thinking::SearchOutcome> search(const std::string& query) {
    testing::internal::CaptureStderr();
    auto r = f.thinker().do_browser_search(query);
    testing::internal::GetCapturedStderr();
    return r;
  }
  // Despite its name this reads log rows of every level, so an empty array means that nothing at
  // all was logged.
  Json warn_rows() { return f.rows("SELECT level, source, message FROM logs"); }
};

TEST_F(BrowserSearchTest, TheSevenCallsAndWhatTheyGive) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, f.home.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  // Replies are queued per tool and used in call order. The four script replies answer the scroll,
  // the links of page one, the step to the next page and the links of page two; the snapshots have
  // a queue of their own.
  peer.script({{"browser_run_code",
                {{{"text", brain_test::run_code_reply("scrolled")}},
                 {{"text", brain_test::run_code_reply(kLinks1)}},
                 {{"text", brain_test::run_code_reply("navigated")}},
                 {{"text", brain_test::run_code_reply(kLinks2)}}}},
               {"browser_snapshot", {{{"text", kSnap1}}, {{"text", kSnap2}}}}});
  const auto out = search("Rust 所有权 与\"生命周期\"");
  ASSERT_TRUE(out);
  // Each page's cleaned text follows a numbered heading, and a blank gap separates the pages.
  EXPECT_EQ(out->text, "=== 搜索结果第 1 页 ===\n\n第一页的结果\n第一页的摘要文字\n\n\n=== 搜索结果第 2 页 ===\n\n第二页的链接\n");
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& l : out->links) links.emplace_back(l.title, l.url);
  // Links are merged by address: 2 from page one and 1 new from page two make 3. The repeated
  // address keeps its first title.
  EXPECT_EQ(links, (std::vector<std::pair<std::string, std::string>>{
                       {"甲 页面", "https://a.example/1"}, {"", "https://b.example/2"}, {"丙", "https://c.example/3"}}));

  const auto calls = peer.calls();
  // Must stop on a mismatch, because the checks below index the calls up to 5.
  ASSERT_EQ(calls.size(), 7u);
  std::vector<std::string> tools;
  for (const auto& c : calls) tools.push_back(c["tool"]);
  // The order matters: scrolling comes before the links are read, and the snapshot of page one is
  // taken before the browser leaves it.
  EXPECT_EQ(tools, (std::vector<std::string>{"browser_navigate", "browser_run_code", "browser_run_code",
                                             "browser_snapshot", "browser_run_code", "browser_run_code",
                                             "browser_snapshot"}));
  EXPECT_EQ(calls[0]["arguments"],
            (Json{{"url", "https://www.bing.com/search?q=Rust%20%E6%89%80%E6%9C%89%E6%9D%83%20%E4%B8%8E%22%E7%94%9F%E5%91%BD%E5%91%A8%E6%9C%9F%22"}}));
  // These are the values the search derives itself when no other base address is set, so the
  // scripts it sent can be compared in full.
  const std::string links_code = brain_thinking::detail::link_script("bing.com", "bing.com/ck/a");
  EXPECT_EQ(calls[1]["arguments"], (Json{{"code", brain_thinking::detail::scroll_script()}}));
  EXPECT_EQ(calls[2]["arguments"], (Json{{"code", links_code}}));
  EXPECT_EQ(calls[4]["arguments"], (Json{{"code", brain_thinking::detail::next_page_script()}}));
  EXPECT_EQ(calls[5]["arguments"], (Json{{"code", links_code}}));
  EXPECT_EQ(calls[3]["arguments"], Json::object());
  EXPECT_EQ(warn_rows(), Json::array());
}

// Without a next page the search ends after 5 calls: navigate, scroll, links, snapshot and the
// next-page script. In the second case page one fails entirely, yet page two is still read, and
// its text keeps the gap that would separate it from page one. That case's navigated reply also
// lacks the usual result wrapper and is still accepted.
TEST_F(BrowserSearchTest, SmallerOutcomes) {
  const struct Case {
    const char* what;
    Json replies;
    std::size_t calls;
    std::optional<std::string> text;  // nullopt: nothing found
    std::size_t links;
  } cases[] = {
      {"no next page: no second link script or snapshot",
       {{"browser_run_code", {{{"text", brain_test::run_code_reply("scrolled")}}, {{"text", brain_test::run_code_reply(kLinks1)}},
                              {{"text", brain_test::run_code_reply("no_next")}}}},
        {"browser_snapshot", {{{"text", kSnap1}}}}},
       5, "=== 搜索结果第 1 页 ===\n\n第一页的结果\n第一页的摘要文字\n", 2},
      {"failed scripts and snapshots leave the other page's part",
       {{"browser_run_code", {{{"error", "boom"}}, {{"error", "boom"}}, {{"text", "navigated, not wrapped"}},
                              {{"text", brain_test::run_code_reply(kLinks2)}}}},
        {"browser_snapshot", {{{"error", "no page"}}, {{"text", kSnap2}}}}},
       7, "\n\n=== 搜索结果第 2 页 ===\n\n第二页的链接\n", 2},
      {"both pages empty give nothing",
       {{"browser_run_code", {{{"text", brain_test::run_code_reply("scrolled")}}, {{"text", brain_test::run_code_reply("[]")}},
                              {{"text", brain_test::run_code_reply("navigated")}}, {{"text", brain_test::run_code_reply("not json")}}}},
        {"browser_snapshot", {{{"text", "- banner\n- text: 隐藏的"}}, {{"text", ""}}}}},
       7, std::nullopt, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets its own directory and server, so neither replies nor recorded calls carry
    // over from the case before.
    PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, f.home.root() / ("pw" + std::to_string(++n)));
    ASSERT_TRUE(peer.started()) << peer.started().error();
    peer.script(c.replies);
    const auto out = search("q");
    EXPECT_EQ(peer.calls().size(), c.calls);
    ASSERT_EQ(out.has_value(), c.text.has_value());
    // Nothing to compare when the search gave no result; reading it would be invalid.
    if (!out) continue;
    EXPECT_EQ(out->text, *c.text);
    EXPECT_EQ(out->links.size(), c.links);
  }
  EXPECT_EQ(warn_rows(), Json::array()) << "only a failed navigation is stored";
}

TEST_F(BrowserSearchTest, AFailedNavigationIsOneWarnRow) {
  {
    PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, f.home.root() / "pw");
    ASSERT_TRUE(peer.started()) << peer.started().error();
    peer.script({{"browser_navigate", {{{"error", "net::ERR_NAME_NOT_RESOLVED"}}}}});
    EXPECT_FALSE(search("q"));
    // The search stops at once, without running a script or taking a snapshot of a page that never
    // opened.
    EXPECT_EQ(peer.calls().size(), 1u);
  }
  // The peer was destroyed with the block above, so this search meets no running server. It has to
  // fail in the same way and log a row of its own.
  EXPECT_FALSE(search("q")) << "without the server";
  const Json rows = warn_rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row["level"], "warn");
    EXPECT_EQ(row["source"], "brain");
    // Both causes share this opening, and only what follows it tells them apart.
    EXPECT_THAT(row["message"].get<std::string>(), testing::StartsWith("⚠️ 浏览器搜索失败: 无法打开 Bing - "));
  }
  EXPECT_THAT(rows[0]["message"].get<std::string>(), testing::HasSubstr("net::ERR_NAME_NOT_RESOLVED"));
  EXPECT_THAT(rows[1]["message"].get<std::string>(), testing::EndsWith("not found or not running"));
}

// The server answers a page it cannot open as an ordinary text under a
// "### Error" heading; the search takes it for the failure it is.
TEST_F(BrowserSearchTest, AnErrorPageIsAFailedNavigation) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, f.home.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  // The reply is scripted as text, not as error, so the tool call itself succeeds and only the
  // heading shows the failure.
  peer.script({{"browser_navigate",
                {{{"text", "### Error\nError: net::ERR_CONNECTION_REFUSED at http://127.0.0.1:9/\nCall log:\n  - navigating\n"}}}}});
  EXPECT_FALSE(search("q"));
  EXPECT_EQ(peer.calls().size(), 1u) << "nothing is read from an error page";
  // The logged message leaves out the heading and the trailing newline but keeps the inner line
  // breaks.
  EXPECT_EQ(warn_rows(), (Json{{{"level", "warn"},
                                {"source", "brain"},
                                {"message", "⚠️ 浏览器搜索失败: 无法打开 Bing - Error: net::ERR_CONNECTION_REFUSED at "
                                            "http://127.0.0.1:9/\nCall log:\n  - navigating"}}}));
}

// Uses the real browser server, so the error text checked here is what Playwright itself reports
// and not a scripted imitation of it.
TEST(BrowserSearchReal, AClosedPortIsAFailedNavigation) {
  brain_test::BrainFixture f;
  mcptest::ShortLimits limits{{.exchange = 60s, .call_first_wait = 5s, .call_more_wait = 55s, .stop_wait = 300ms}};
  // The port comes from a search for a free one, so nothing should be listening there and the
  // connection is refused.
  const std::string base = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port());
  testing_support::EnvGuard env;
  // Has to be set before the search builds its address. The guard puts the old value back at the
  // end of the test.
  env.set("SORVANEBOT_ENDPOINT_BING_WEB", base);
  PlaywrightPeer peer(PlaywrightPeer::Kind::real, f.home.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(f.thinker().do_browser_search("q"));
  const std::string diag = testing::internal::GetCapturedStderr();
  // The success diagnostic must be absent, which shows that the error page was not first taken for
  // an opened one.
  EXPECT_EQ(diag.find("navigated to Bing"), std::string::npos) << diag;
  const Json rows = f.rows("SELECT level, source, message FROM logs");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["level"], "warn");
  // The base inside the message confirms that the browser went to the address from the
  // environment.
  EXPECT_THAT(rows[0]["message"].get<std::string>(),
              testing::StartsWith("⚠️ 浏览器搜索失败: 无法打开 Bing - Error: browserBackend.callTool: "
                                  "net::ERR_CONNECTION_REFUSED at " + base + "/search?q=q"));
}

TEST(BrowserSearchHang, AHangingCallEndsInTheTimeOutText) {
  brain_test::BrainFixture f;
  // A client keeps the exchange limit it started with, so it has to be long
  // enough for node to start on a loaded machine; the call gives up first.
  mcptest::ShortLimits limits{{.exchange = 5s, .call_first_wait = 200ms, .call_more_wait = 300ms, .stop_wait = 300ms}};
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, f.home.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  // The server accepts the call but never answers it, so only the client's own waits can end the
  // search. They add up to 200 + 300 = 500 ms, far below the 5 s exchange limit.
  peer.script({{"browser_navigate", {{{"hang", true}}}}});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(f.thinker().do_browser_search("q"));
  testing::internal::GetCapturedStderr();
  // The 120 seconds are fixed wording: the text stays the same under the much shorter waits set
  // above.
  EXPECT_EQ(f.rows("SELECT message FROM logs WHERE level = 'warn'"),
            (Json{{{"message", "⚠️ 浏览器搜索失败: 无法打开 Bing - MCP工具调用超时 (120秒)，请重试或检查浏览器状态"}}}));
}

}  // namespace
