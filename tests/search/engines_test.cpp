// The search engines against the loopback fixture server: the requests
// they send, how bodies and statuses become responses or failure texts,
// the dispatch by engine name, and the agent tool's text.
#include "search/engines.h"

#include <gtest/gtest.h>

#include "core/endpoints.h"
#include "support/endpoint_env.h"
#include "support/web_fixture.h"

namespace {

using namespace std::chrono_literals;
using search::SearchResponse;
using search::SearchResult;
using testing_support::FixtureReply;
using testing_support::WebFixture;

const std::string kKey = "BSAxxxxxxxxxxxxxxxxxxsecret";

FixtureReply json_reply(std::string body, int status = 200) {
  FixtureReply r = FixtureReply::text(std::move(body), status);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

std::string brave_body(const std::vector<SearchResult>& hits) {
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& h : hits) results.push_back({{"title", h.title}, {"url", h.url}, {"description", h.description}});
  return nlohmann::ordered_json{{"type", "search"}, {"web", {{"results", results}}}}.dump();
}

std::string ddg_page(int links, int snippets) {
  std::string html = "<html><body>";
  for (int i = 0; i < links; ++i) {
    html += "<div class=\"result\"><a rel=\"nofollow\" class=\"result__a\" href=\"https://r" + std::to_string(i) +
            ".example/?a=1&amp;b=2\">T" + std::to_string(i) + " &amp; co</a>\n";
    if (i < snippets) {
      html += "<a class=\"result__snippet\"\nhref=\"x\">S" + std::to_string(i) + " &quot;q&quot;</a>";
    }
    html += "</div>";
  }
  return html + "</body></html>";
}

class Engines : public ::testing::Test {
 protected:
  Engines() {
    env_.no_proxy();
    for (const core::Endpoint* e : {&core::kBraveSearch, &core::kBingApi, &core::kDuckDuckGo, &core::kBingCn}) {
      env_.endpoint(*e, web_.origin());
    }
  }
  search::ClientTuning tuning(std::chrono::milliseconds limit = 5s) const { return {.timeout = limit}; }
  Result<SearchResponse> dispatch(const std::string& engine, uint64_t count = 5, const std::string& base = "",
                                  const std::string& key = kKey) {
    return search::web_search_with_proxy(engine, "q", count, key, base, std::nullopt, tuning());
  }

  WebFixture web_;
  testing_support::ScopedEnv env_;
};

TEST_F(Engines, RequestsOfEachEngine) {
  struct Case {
    std::string engine;
    uint64_t count;
    std::string base;
    std::string target;
  };
  const std::string origin = web_.origin();
  for (const Case& c : std::vector<Case>{
           {"brave", 0, origin + "//", "/res/v1/web/search?q=q&count=0"},
           {"Brave", 50, "", "/res/v1/web/search?q=q&count=50"},
           {"BRAVE", 20, origin + "/", "/res/v1/web/search?q=q&count=20"},
           {"bing", 7, origin + "//", "/v7.0/search?q=q&count=7&mkt=zh-CN"},
           {"Bing", 50, "", "/v7.0/search?q=q&count=50&mkt=zh-CN"},
           {"duckduckgo", 3, "", "/html/?q=q"},
           {"DuckDuckGo", 0, "", "/html/?q=q"},
           {"google", 3, "", "/search?q=q&count=10&setlang=zh-Hans"},
           {"", 3, "", "/search?q=q&count=10&setlang=zh-Hans"},
           {"bing_scraper", 30, "", "/search?q=q&count=30&setlang=zh-Hans"},
       }) {
    web_.reset();
    web_.route("/res/v1/web/search", json_reply(brave_body({})));
    web_.route("/v7.0/search", json_reply(R"({"webPages":{"value":[]}})"));
    web_.route("/html/", FixtureReply::text("<html></html>"));
    web_.route("/search", FixtureReply::text("<html></html>"));
    auto r = dispatch(c.engine, c.count, c.base);
    ASSERT_TRUE(r) << c.engine << ": " << r.error();
    auto seen = web_.requests();
    ASSERT_EQ(seen.size(), 1u) << c.engine;
    EXPECT_EQ(seen[0].target, c.target) << c.engine;
    const auto& req = seen[0];
    if (c.target.starts_with("/res/")) {
      EXPECT_EQ(req.header("X-Subscription-Token"), kKey);
      EXPECT_EQ(req.header("Accept"), "application/json");
    } else if (c.target.starts_with("/v7.0/")) {
      EXPECT_EQ(req.header("Ocp-Apim-Subscription-Key"), kKey);
      EXPECT_FALSE(req.header("X-Subscription-Token"));
    } else if (c.target.starts_with("/html/")) {
      EXPECT_EQ(req.header("User-Agent"), "Mozilla/5.0 (compatible; VanTrel/1.0)");
      EXPECT_FALSE(req.header("X-Subscription-Token"));
    }
  }

  // The query is encoded on the wire and kept as given in the response.
  web_.reset();
  web_.route("/res/v1/web/search", json_reply(brave_body({})));
  auto r = search::brave_search_with_proxy("东方 a&b", 5, kKey, "", std::nullopt, tuning());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->query, "东方 a&b");
  EXPECT_EQ(web_.requests()[0].target, "/res/v1/web/search?q=%E4%B8%9C%E6%96%B9%20a%26b&count=5");
}

TEST_F(Engines, ApiBodiesAndStatuses) {
  const std::string hit_without_url = R"({"web":{"results":[{"title":")" + std::string(100, 'x') +
                                      R"("},{"title":"t","url":"u"}]}})";
  struct Case {
    std::string engine;
    FixtureReply reply;
    std::optional<std::vector<SearchResult>> hits;  // nullopt: fails with `error`
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"brave", json_reply(brave_body({{"A", "https://a/", "da"}, {"B", "https://b/", ""}}), 203),
            std::vector<SearchResult>{{"A", "https://a/", "da"}, {"B", "https://b/", ""}}, ""},
           {"brave", json_reply(R"({"web":{"results":[{"title":"T","url":"U","description":null}]},"x":1})"),
            std::vector<SearchResult>{{"T", "U", ""}}, ""},
           {"brave", json_reply(R"({"query":{}})"), std::vector<SearchResult>{}, ""},
           {"bing", json_reply(R"({"webPages":{"value":[{"name":"N","url":"U","snippet":"S"},{"name":"M","url":"V"}]}})"),
            std::vector<SearchResult>{{"N", "U", "S"}, {"M", "V", ""}}, ""},
           {"bing", json_reply(R"({"_type":"SearchResponse"})"), std::vector<SearchResult>{}, ""},
           {"brave", json_reply(""), std::nullopt, "搜索 API 返回空响应"},
           {"brave", json_reply("bad key", 401), std::nullopt, "搜索 API 返回错误 401 Unauthorized: bad key"},
           {"bing", json_reply("quota", 429), std::nullopt, "Bing 搜索 API 返回错误 429 Too Many Requests: quota"},
           {"brave", json_reply(std::string(50000, 'w'), 500), std::nullopt,
            "搜索 API 返回错误 500 Internal Server Error: " + std::string(2000, 'w') + "…(50000 bytes)"},
           {"brave", json_reply(hit_without_url), std::nullopt,
            "解析搜索结果失败: missing field `url` (响应: " + hit_without_url.substr(0, 200) + ")"},
       }) {
    web_.reset();
    web_.enqueue(c.engine == "brave" ? "/res/v1/web/search" : "/v7.0/search", c.reply);
    auto r = dispatch(c.engine);
    if (c.hits) {
      ASSERT_TRUE(r) << c.reply.body << ": " << r.error();
      EXPECT_EQ(r->results, *c.hits) << c.reply.body;
      EXPECT_EQ(r->total_count, c.hits->size());
      EXPECT_EQ(r->query, "q");
    } else {
      ASSERT_FALSE(r) << c.reply.body;
      if (c.error.starts_with("解析搜索结果失败: ")) {
        EXPECT_TRUE(r.error().starts_with("解析搜索结果失败: ")) << r.error();
        EXPECT_NE(r.error().find("`url`"), std::string::npos) << r.error();
        EXPECT_TRUE(r.error().ends_with(" (响应: " + hit_without_url.substr(0, 200) + ")")) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }

  // Bing has no empty-body step: the parser's own text, nothing quoted.
  web_.enqueue("/v7.0/search", json_reply(""));
  auto empty = dispatch("bing");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("解析 Bing 搜索结果失败: ")) << empty.error();
  EXPECT_TRUE(empty.error().ends_with(" (响应: )")) << empty.error();
  EXPECT_GT(empty.error().size(), std::string("解析 Bing 搜索结果失败:  (响应: )").size());

  // A CJK excerpt is cut back to whole characters.
  const std::string cjk = "{\"web\":" + std::string(20, ' ');
  std::string body = cjk;
  for (int i = 0; i < 100; ++i) body += "字";
  web_.enqueue("/res/v1/web/search", json_reply(body));
  auto cut = dispatch("brave");
  ASSERT_FALSE(cut);
  const std::string tail = cut.error().substr(cut.error().find(" (响应: ") + std::string(" (响应: ").size());
  EXPECT_EQ(tail, body.substr(0, 27 + 57 * 3) + ")") << "27 ASCII bytes, then 57 whole characters";
}

TEST_F(Engines, MissingKeysAndUnreachablePeers) {
  EXPECT_EQ(dispatch("brave", 5, "", "").error(), "Search API Key 未配置");
  EXPECT_EQ(dispatch("bing", 5, "", "").error(), "Bing Search API Key 未配置");
  EXPECT_TRUE(web_.requests().empty());

  web_.stop();
  for (const auto& [engine, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"brave", "搜索请求失败: "}, {"bing", "Bing 搜索请求失败: "}, {"duckduckgo", "DuckDuckGo 搜索请求失败: "}}) {
    auto r = dispatch(engine);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
  }
}

TEST_F(Engines, TracesShowLengthsAndPreviewsButNoKey) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "搜";
  web_.enqueue("/res/v1/web/search", json_reply(body));
  testing::internal::CaptureStderr();
  auto r = dispatch("brave");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  std::string preview;
  for (int i = 0; i < 166; ++i) preview += "搜";
  EXPECT_NE(log.find("Brave Search response status: 200 OK\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Brave Search response length: 300 chars\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Brave Search response preview: " + preview + "...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Search: query=q, url=" + web_.origin() + "/res/v1/web/search?q=q&count=5\n"), std::string::npos);
  EXPECT_EQ(log.find(kKey.substr(0, 6)), std::string::npos);
  EXPECT_EQ(log.find(kKey.substr(kKey.size() - 4)), std::string::npos);

  web_.enqueue("/v7.0/search", json_reply("nope", 403));
  testing::internal::CaptureStderr();
  (void)dispatch("bing");
  const std::string bing = testing::internal::GetCapturedStderr();
  EXPECT_NE(bing.find("Bing Search response status: 403 Forbidden\nBing Search response body: nope\n"), std::string::npos)
      << bing;
  EXPECT_EQ(bing.find("response length"), std::string::npos);
  EXPECT_EQ(bing.find(kKey.substr(0, 6)), std::string::npos);
}

TEST_F(Engines, DuckDuckGoPairsLinksAndSnippetsByPosition) {
  FixtureReply page = FixtureReply::text(ddg_page(8, 6), 500);  // the status is not looked at
  web_.route("/html/", page);
  auto r = dispatch("duckduckgo", 10);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->results.size(), 8u);
  EXPECT_EQ(r->total_count, 8u);
  EXPECT_EQ(r->results[0], (SearchResult{"T0 & co", "https://r0.example/?a=1&amp;b=2", "S0 \"q\""}));
  EXPECT_EQ(r->results[5].description, "S5 \"q\"");
  EXPECT_EQ(r->results[6].description, "");
  EXPECT_EQ(r->results[7].description, "");
  EXPECT_EQ(dispatch("duckduckgo", 3)->results.size(), 3u);
  EXPECT_TRUE(dispatch("duckduckgo", 0)->results.empty());

  // Case-sensitive class names; a page without matches is no error.
  EXPECT_TRUE(search::extract_duckduckgo_results("<a class=\"RESULT__A\" href=\"x\">t</a>", 5).empty());
  EXPECT_TRUE(search::extract_duckduckgo_results("", 5).empty());
}

TEST(FormatSearchResults, TwoHitsAndNone) {
  SearchResponse two{"东方电子", {{"标题一", "https://a/", "摘要一"}, {"B", "https://b/", ""}}, 2};
  EXPECT_EQ(search::format_search_results(two),
            "搜索「东方电子」的结果（共 2 条）:\n\n"
            "1. 标题一\n   链接: https://a/\n   摘要: 摘要一\n\n"
            "2. B\n   链接: https://b/\n   摘要: \n\n");
  EXPECT_EQ(search::format_search_results({"东方电子", {}, 0}), "未找到「东方电子」的相关结果。");
}

TEST_F(Engines, AgentToolChoosesByKey) {
  web_.route("/html/", FixtureReply::text(ddg_page(1, 1)));
  web_.route("/res/v1/web/search", json_reply(brave_body({{"A", "https://a/", "d"}})));

  testing::internal::CaptureStderr();
  const std::string free = search::execute_web_search(std::nullopt, std::nullopt, "q", 5, tuning());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(free, "搜索「q」的结果（共 1 条）:\n\n1. T0 & co\n   链接: https://r0.example/?a=1&amp;b=2\n   摘要: S0 \"q\"\n\n");
  EXPECT_NE(log.find("Executing web search: q (count: 5)\nUsing search engine: duckduckgo\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Search completed: 1 results\n"), std::string::npos) << log;
  EXPECT_EQ(search::execute_web_search(std::string(), std::string("http://unused.invalid"), "q", 0, tuning()),
            "未找到「q」的相关结果。");

  // A key: Brave at the table's default base, also for an empty stored base.
  for (const auto& base : {std::optional<std::string>(), std::optional<std::string>("")}) {
    web_.reset();
    web_.route("/res/v1/web/search", json_reply(brave_body({{"A", "https://a/", "d"}})));
    EXPECT_EQ(search::execute_web_search(kKey, base, "q", 20, tuning()),
              "搜索「q」的结果（共 1 条）:\n\n1. A\n   链接: https://a/\n   摘要: d\n\n");
    ASSERT_EQ(web_.requests().size(), 1u);
    EXPECT_EQ(web_.requests()[0].target, "/res/v1/web/search?q=q&count=20");
  }

  web_.reset();
  web_.enqueue("/res/v1/web/search", json_reply("no", 401));
  EXPECT_EQ(search::execute_web_search(kKey, web_.origin(), "q", 5, tuning()), "搜索失败: 搜索 API 返回错误 401 Unauthorized: no");
  web_.enqueue("/res/v1/web/search", FixtureReply::stalled());
  const std::string slow = search::execute_web_search(kKey, web_.origin(), "q", 5, tuning(200ms));
  EXPECT_TRUE(slow.starts_with("搜索失败: 搜索请求失败: ")) << slow;
}

}  // namespace
