#include "search/web_fetch.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/web_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FixtureReply;
using testing_support::WebFixture;

FixtureReply typed(std::string body, std::string type, int status = 200) {
  FixtureReply r = FixtureReply::text(std::move(body), status);
  r.headers.clear();
  if (!type.empty()) r.headers = {{"Content-Type", std::move(type)}};
  return r;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

class WebFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment's proxy must not carry loopback traffic elsewhere.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  std::string fetch(const std::string& url, std::chrono::milliseconds limit = 5s) {
    return search::execute_web_fetch(url, {.timeout = limit});
  }
  WebFixture web_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(WebFetch, ResultTexts) {
  const std::string cut_note = "\n\n...（内容已截断）";
  struct Case {
    const char* name;
    FixtureReply reply;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"html", typed("<p>a</p><p>b</p>", "text/html"), "【网页内容】\n\na\nb"},
      {"plain with charset", typed("plain", "text/plain; charset=utf-8"), "【网页内容】\n\nplain"},
      {"json", typed("{}", "application/json"), "访问失败: 非 HTML 内容"},
      {"no type", typed("<p>x</p>", ""), "访问失败: 非 HTML 内容"},
      {"upper case type", typed("<p>x</p>", "TEXT/HTML"), "访问失败: 非 HTML 内容"},
      {"non-printable type", typed("<p>x</p>", "text/html\x01"), "访问失败: 非 HTML 内容"},
      {"404", typed("<p>gone</p>", "text/html", 404), "访问失败: HTTP 404 Not Found"},
      {"gbk", typed("<p>\xB1\xB1\xBE\xA9</p>", "text/html; charset=GBK"), "【网页内容】\n\n北京"},
      {"unknown charset", typed("<p>caf\xC3\xA9\xFF</p>", "text/html; charset=x-nothing"),
       "【网页内容】\n\ncafé\xEF\xBF\xBD"},
      {"empty", typed("", "text/html"), "【网页内容】\n\n"},
      {"15000", typed(std::string(15000, 'x'), "text/html"), "【网页内容】\n\n" + std::string(15000, 'x')},
      {"15001", typed(std::string(15001, 'x'), "text/html"),
       "【网页内容（已截取前15000字符）】\n\n" + std::string(15000, 'x') + cut_note},
      {"20000 CJK", typed(repeat("中", 20000), "text/html"),
       "【网页内容（已截取前15000字符）】\n\n" + repeat("中", 15000) + cut_note},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string path = "/case" + std::to_string(i);
    web_.route(path, cases[i].reply);
    EXPECT_EQ(fetch(web_.url(path)), cases[i].result) << cases[i].name;
  }
  auto seen = web_.requests("/case0");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36");
  EXPECT_EQ(seen[0].header("Accept"), "text/html,application/xhtml+xml");
}

TEST_F(WebFetch, TheFirstCapAppliesToTheConvertedText) {
  // 60000 characters of markup around 50001 of text: the fetch keeps 50000.
  web_.route("/big", typed("<b>" + std::string(50001, 'y') + "</b>" + repeat("<i></i>", 1500), "text/html"));
  auto page = search::fetch_page_content_with_proxy(web_.url("/big"), std::nullopt, search::kWebFetchMaxLength,
                                                    {.timeout = 5s});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, std::string(50000, 'y'));
}

TEST_F(WebFetch, BadUrlsAndPeers) {
  for (const char* url : {"", "example.com/page", "127.0.0.1:1/x"}) {
    std::string r = fetch(url);
    EXPECT_TRUE(r.starts_with("访问失败: 请求失败: ")) << url << " -> " << r;
  }
  EXPECT_EQ(web_.requests().size(), 0u);

  FixtureReply to_file = FixtureReply::text("", 302);
  to_file.headers = {{"Location", "file:///etc/passwd"}};
  web_.route("/to-file", to_file);
  std::string refused = fetch(web_.url("/to-file"));
  EXPECT_TRUE(refused.starts_with("访问失败: 请求失败: ")) << refused;
  EXPECT_EQ(refused.find("root:"), std::string::npos);

  FixtureReply hop = FixtureReply::text("", 301);
  hop.headers = {{"Location", "/landed"}};
  web_.route("/hop", hop);
  web_.route("/landed", typed("<p>landed</p>", "text/html"));
  EXPECT_EQ(fetch(web_.url("/hop")), "【网页内容】\n\nlanded");

  web_.route("/stall", FixtureReply::stalled());
  std::string stalled = fetch(web_.url("/stall"), 300ms);
  EXPECT_TRUE(stalled.starts_with("访问失败: 请求失败: operation timed out")) << stalled;

  FixtureReply half = typed(std::string(4000, 'h'), "text/html");
  half.action = FixtureReply::Action::stall_body;
  web_.route("/half", half);
  std::string cut = fetch(web_.url("/half"), 300ms);
  EXPECT_TRUE(cut.starts_with("访问失败: 读取页面失败: ")) << cut;

  web_.route("/reset", FixtureReply::closed());
  EXPECT_TRUE(fetch(web_.url("/reset")).starts_with("访问失败: 请求失败: "));

  web_.stop();
  EXPECT_TRUE(fetch(web_.url("/gone")).starts_with("访问失败: 请求失败: connection failed"));
}

TEST_F(WebFetch, AddressesWithBlanksAreSentEncoded) {
  web_.route("/two%20words", typed("<p>found</p>", "text/html"));
  EXPECT_EQ(fetch(web_.url("/two words?q=北京 天气#top part")), "【网页内容】\n\nfound");
  auto seen = web_.requests("/two%20words");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/two%20words?q=%E5%8C%97%E4%BA%AC%20%E5%A4%A9%E6%B0%94");

  // An address that encoding cannot mend keeps the library's reason.
  EXPECT_EQ(fetch("http://bad host/x"), "访问失败: 请求失败: invalid URL: Bad hostname");
  EXPECT_EQ(web_.requests().size(), 1u);
}

TEST(WebFetchLimits, ABrokenProxySettingIsTheBuildersText) {
  auto page = search::fetch_page_content_with_proxy("http://127.0.0.1:1/", std::string("http://bad host"), 10);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().starts_with("代理配置错误: ")) << page.error();
}

}  // namespace
