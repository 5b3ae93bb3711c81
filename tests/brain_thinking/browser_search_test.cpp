// The brain's web search pieces that need no browser: the unwrapping of
// run-code replies, the cleaning of snapshots, the results-page address, the
// page scripts' values and the reading of the link list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brain_thinking/brain_thinking.h"
#include "support/scoped_env.h"

namespace {

using brain_thinking::extract_mcp_run_code_result;
using brain_thinking::detail::read_link_list;

TEST(ExtractRunCodeResult, EachRungOfTheLiteralsEnd) {
  struct Case {
    const char* what;
    std::string reply;
    std::string value;
  } cases[] = {
      {"quote, line break, heading", "### Result\n\"[1]\"\n### Ran Playwright code\n```js\n\"x\"\n```", "[1]"},
      {"quote, two line breaks, heading", "### Result\n\"a\"\n\n### Page\n- url \"b\"", "a"},
      {"the last quote of the rest", "### Result\n\"a\\\"b\" trailing words", "a\"b"},
      {"to the end, the opening quote alone", "### Result\n\"abc", "### Result\n\"abc"},
      {"the last section counts", "### Result\n\"old\"\n### Result\n\"new\"\n### Ran", "new"},
      {"escapes are resolved", "### Result\n\"\\u767b\\n\\\"q\\\"\"\n### Ran", "登\n\"q\""},
      {"no section", "[{\"url\":\"u\"}]", "[{\"url\":\"u\"}]"},
      {"no quote after the heading", "### Result\n42\n### Ran", "### Result\n42\n### Ran"},
      {"a literal that is not valid JSON", "### Result\n\"a\\q\"\n### Ran", "### Result\n\"a\\q\"\n### Ran"},
      {"a literal that is not a string", "### Result\n\"a\" \"b\"", "### Result\n\"a\" \"b\""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_mcp_run_code_result(c.reply), c.value) << c.what;
}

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
  while (taken.size() < 7000) {
    snapshot += "- text: " + line + "\n";
    taken += line + "\n";
  }
  std::string cut = taken.substr(0, 5998);
  cut += "\n...(截断)";
  EXPECT_EQ(brain_thinking::BrainThinker::clean_search_snapshot(snapshot), cut);

  std::string exact = "- text: ";
  exact.append(5999, 'a');
  std::string whole(5999, 'a');
  whole += '\n';
  EXPECT_EQ(brain_thinking::BrainThinker::clean_search_snapshot(exact), whole) << "6000 bytes are not cut";
}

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
    testing_support::EnvGuard env;
    env.set("SORVANEBOT_ENDPOINT_BING_WEB", "http://127.0.0.1:9/");
    EXPECT_EQ(brain_thinking::detail::search_base(), "http://127.0.0.1:9");
  }
  EXPECT_EQ(brain_thinking::detail::search_base(), "https://www.bing.com");
  EXPECT_EQ(brain_thinking::detail::forward_host(), "bing.com/ck/a");
}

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

TEST(LinkList, ReadsTheBracketedArray) {
  struct Case {
    const char* what;
    std::string text;
    int outcome;  // 0 nothing, 1 error, 2 a list
    std::vector<std::pair<std::string, std::string>> links;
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
    ASSERT_EQ(got.has_value() ? (got->has_value() ? 2 : 1) : 0, c.outcome);
    if (c.outcome != 2) continue;
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& l : (*got)->links) links.emplace_back(l.title, l.url);
    EXPECT_EQ(links, c.links);
    EXPECT_EQ((*got)->elements, c.elements);
  }
}

}  // namespace
