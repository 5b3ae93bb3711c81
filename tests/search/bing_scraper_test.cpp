/*
 * Checks how a Bing result page becomes a list of hits, first on hand-built HTML and then through
 * a whole search against a TLS server on loopback. Small helpers build the markup, with links and
 * text pasted in unescaped, so a test controls exactly what the extractor sees. For the whole
 * search, the fixture points the Bing endpoint at the local server and takes proxy settings out of
 * the environment before a request is made. The server's replies decide the outcome, and its
 * recorded requests show what was sent. The extractor logs to stderr, which is captured around a
 * call where the log matters.
 */
#include "search/bing_scraper.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/endpoints.h"
#include "support/web_fixture.h"

namespace {

using namespace std::chrono_literals;
using search::SearchResult;
using testing_support::FixtureReply;
using testing_support::TestCa;
using testing_support::WebFixture;

// An empty paragraph leaves the caption out altogether, which must give a hit with an empty
// snippet. Write & as &amp; in href, since nothing is escaped here.
std::string block(const std::string& href, const std::string& title, const std::string& paragraph = "") {
  std::string p = paragraph.empty() ? "" : "<div class=\"b_caption\"><p class=\"b_lineclamp2\">" + paragraph + "</p></div>";
  return "<li class=\"b_algo\" data-id><h2>\n <a target=\"_blank\" href=\"" + href + "\" h=\"ID=1\">" + title +
         "</a></h2>" + p + "</li>";
}

std::string page(const std::string& inner) {
  return "<html><body><ol id=\"b_results\">" + inner + "</ol></body></html>";
}

// Dropped are the relative link, the two links to the search engine's and its owner's sites, and
// the title with a line break in it. Kept are the same address twice and the spaces around a
// title, while the snippet is trimmed. Tags are removed and entities decoded.
TEST(BingExtraction, ResultBlocks) {
  std::string html = page(block("https://a.example/1?x=1&amp;y=2", "<strong>A</strong> &amp; co",
                                "  <b>Snip</b> &quot;one&quot;\n ") +
                          block("/relative", "Skipped") + block("https://www.bing.com/images", "Own") +
                          block("https://www.microsoft.com/bing/apps", "Owner") +
                          block("https://b.example/", " spaced title ") +
                          block("https://a.example/1?x=1&amp;y=2", "Again", "dup") +
                          "<li class=\"b_algo\"><h2><a href=\"https://c.example/\">broken\ntitle</a></h2></li>");
  testing::internal::CaptureStderr();
  auto hits = search::extract_bing_results(html, 10);
  std::string log = testing::internal::GetCapturedStderr();
  std::vector<SearchResult> want = {
      {"A & co", "https://a.example/1?x=1&y=2", "Snip \"one\""},
      {" spaced title ", "https://b.example/", ""},
      {"Again", "https://a.example/1?x=1&y=2", "dup"},
  };
  EXPECT_EQ(hits, want);
  EXPECT_NE(log.find("[BingScraper] Found: A & co - https://a.example/1?x=1&y=2\n"), std::string::npos) << log;
  // One hit from the result blocks is enough to keep the broader pattern from being tried.
  EXPECT_EQ(log.find("Method 1 found 0"), std::string::npos);

  // Three hits are available, so the limit is what cuts the list to two.
  EXPECT_EQ(search::extract_bing_results(html, 2).size(), 2u);
}

// The one result block has a relative link and gives nothing, so headings with links anywhere in
// the page are used. The redirect address, the ftp link and the link holding just an image are
// passed over. Hits found this way have no snippet.
TEST(BingExtraction, BroadLinksWhenNoBlockGivesAHit) {
  std::string html = page(block("/only/relative", "R") + "<div><h2> <a href=\"https://d.example/\">D <em>x</em></a> </h2>" +
                          "<h2><a href=\"https://go.microsoft.com/fwlink\">Redirect</a></h2>" +
                          "<h2><a href=\"ftp://e.example/\">Ftp</a></h2>" +
                          "<h2><a href=\"https://f.example/\"><img src=x></a></h2>" +
                          "<h2><a href=\"https://g.example/\">G</a></h2></div>");
  testing::internal::CaptureStderr();
  auto hits = search::extract_bing_results(html, 5);
  std::string log = testing::internal::GetCapturedStderr();
  std::vector<SearchResult> want = {{"D x", "https://d.example/", ""}, {"G", "https://g.example/", ""}};
  EXPECT_EQ(hits, want);
  EXPECT_NE(log.find("[BingScraper] Method 1 found 0 results, trying broader pattern...\n"), std::string::npos);
  EXPECT_NE(log.find("[BingScraper] Found (broad): G - https://g.example/\n"), std::string::npos);
}

class BingOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    variable_ = core::endpoint_variable(core::kBingCn);
    // The environment belongs to the whole process, so TearDown has to undo this and the proxy
    // changes below.
    setenv(variable_.c_str(), web_.origin().c_str(), 1);
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
      // The value is copied before the variable is unset, as the pointer from getenv may not be
      // used after that. A proxy left in place could carry the request away from the loopback
      // server.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
  }
  void TearDown() override {
    unsetenv(variable_.c_str());
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  // Passes no proxy and names the test authority's file, so that the local server's certificate is
  // accepted.
  Result<search::SearchResponse> run(const std::string& query, std::size_t count,
                                     std::chrono::milliseconds limit = 5s) {
    return search::bing_scraper_search_with_proxy(query, count, std::nullopt,
                                                  {.timeout = limit, .ca_file = TestCa::shared().ca_file()});
  }
  WebFixture web_{WebFixture::Options{.tls = true}};
  std::string variable_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(BingOnLoopback, AsksThePageLikeABrowser) {
  // Twelve hits lie above the count of 3 and below the count of 20, so one page shows both the cut
  // and the shortfall.
  std::string hits;
  for (int i = 0; i < 12; ++i) hits += block("https://r" + std::to_string(i) + ".example/", "R" + std::to_string(i));
  FixtureReply reply = FixtureReply::text(page(hits));
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  // A route keeps answering, as the three searches in this test need; the queued replies in the
  // next test are given one per search.
  web_.route("/search", reply);

  auto three = run("东方电子 股价", 3);
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->query, "东方电子 股价");
  EXPECT_EQ(three->results.size(), 3u);
  EXPECT_EQ(three->total_count, 3u);
  auto twenty = run("x", 20);
  ASSERT_TRUE(twenty);
  EXPECT_EQ(twenty->total_count, 12u);

  auto seen = web_.requests("/search");
  ASSERT_EQ(seen.size(), 2u);
  // Three hits were wanted but ten are asked for, while a count of 20 is passed on as it is. The
  // query goes out as UTF-8 in percent form, with a space as %20.
  EXPECT_EQ(seen[0].target,
            "/search?q=%E4%B8%9C%E6%96%B9%E7%94%B5%E5%AD%90%20%E8%82%A1%E4%BB%B7&count=10&setlang=zh-Hans");
  EXPECT_EQ(seen[1].target, "/search?q=x&count=20&setlang=zh-Hans");
  EXPECT_EQ(seen[0].header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
            "Safari/537.36");
  EXPECT_EQ(seen[0].header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(seen[0].header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");

  testing::internal::CaptureStderr();
  // A count of 0 still fetches the page. The blocks then give no hit, so the broader pattern is
  // tried as well and also gives none.
  auto none = run("x", 0);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total_count, 0u);
  EXPECT_NE(log.find("[BingScraper] Method 1 found 0 results, trying broader pattern...\n"), std::string::npos);
  EXPECT_NE(log.find("[BingScraper] Total results: 0\n"), std::string::npos);
  EXPECT_NE(log.find("[BingScraper] HTML length: "), std::string::npos);
}

TEST_F(BingOnLoopback, FailureTexts) {
  web_.enqueue("/search", FixtureReply::text("busy", 503));
  auto busy = run("q", 5);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Bing 返回错误状态码: 503 Service Unavailable");

  // No answer arrives at all, so the request itself times out; the short limit keeps the test
  // quick.
  web_.enqueue("/search", FixtureReply::stalled());
  auto stalled = run("q", 5, 300ms);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("Bing 搜索请求失败: operation timed out")) << stalled.error();

  // Here the reply begins and then stalls within the body, so the failure belongs to reading and
  // has its own text.
  FixtureReply half = FixtureReply::text(std::string(4000, 'h'));
  half.action = FixtureReply::Action::stall_body;
  web_.enqueue("/search", half);
  auto cut = run("q", 5, 300ms);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("读取 Bing 响应失败: ")) << cut.error();

  // A page without results is a success with no hits, not an error.
  web_.enqueue("/search", FixtureReply::text("<html>nothing here</html>"));
  auto empty = run("q", 5);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total_count, 0u);

  // The space makes the proxy address invalid, which is reported as a configuration error and not
  // as a failed request.
  auto bad_proxy = search::bing_scraper_search_with_proxy("q", 5, std::string("http://bad host"));
  ASSERT_FALSE(bad_proxy);
  EXPECT_TRUE(bad_proxy.error().starts_with("代理配置错误: "));
}

}  // namespace
