// Markdown flattened for chat channels: each pass, the table layout, and the
// Unicode white space and word characters that the patterns must know.
#include <gtest/gtest.h>

#include "ai/markdown.h"

namespace {

using ai::strip_markdown_for_chat;

// The rows also fix results that come from how the passes interact. For "* a\n* b" the emphasis
// pass gets there before the bullet pass: it takes the two stars as a pair and leaves " a\n b",
// and the final trim removes just the leading blank, giving "a\n b". Dash bullets have no such
// clash and become "•".
TEST(StripMarkdown, Passes) {
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"empty", "", ""},
      {"fence with language word", "```shell\necho 1\n```", "echo 1"},
      {"fence without language word, text around", "a\n```\nx = 1\n```\nb", "a\nx = 1\n\nb"},
      {"fence whose language word is CJK", "```代码\nx\n```", "x"},
      {"two fences take the shortest content each", "```\na\n```\n```\nb\n```", "a\n\nb"},
      {"five hashes stay", "##### word", "##### word"},
      {"three hashes", "### word", "【word】"},
      {"heading of CJK words", "## 今日 要闻", "【今日 要闻】"},
      {"ideographic space after the hashes", "#\u3000标题", "【标题】"},
      {"no-break space after the hashes", "#\u00A0title", "【title】"},
      {"a lone hash takes the next line as its title", "#\ntext", "【text】"},
      {"hash without white space", "#tag", "#tag"},
      {"bold then emphasis", "**bold** and *it*", "bold and it"},
      {"CJK bold", "这是**重点**内容", "这是重点内容"},
      {"a lone star stays", "2 * 3", "2 * 3"},
      {"inline code", "run `ls -l` now", "run ls -l now"},
      {"dash bullets", "- one\n- 二", "• one\n• 二"},
      {"star bullets pair up across the line feed", "* a\n* b", "a\n b"},
      {"four line feeds become two", "a\n\n\n\nb", "a\n\nb"},
      {"two line feeds stay", "a\n\nb", "a\n\nb"},
      {"trimmed with Unicode white space", "\u3000 text \u00A0\n", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_markdown_for_chat(c.in), c.out) << c.what;
}

// A column is as wide as its widest cell, and two blanks separate columns. Here 中文 counts 4 and
// yyy counts 3, so the rule is 4 + 2 + 3 = 9 characters long, and "x" gets 3 blanks of padding
// before the gap. The header keeps the padding after "ab"; the line feed at the very end is
// trimmed.
TEST(StripMarkdown, TableColumnsCountWideCharactersTwice) {
  std::string in = "| 中文 | ab |\n|---|:-:|\n| x | yyy |\n";
  std::string expected =
      "中文  ab \n"
      "─────────\n"
      "x     yyy";
  EXPECT_EQ(strip_markdown_for_chat(in), expected);
}

// The header fixes the number of measured columns: "33333" in a third column leaves the rule at 1
// + 2 + 1 = 4. Without a separator in the second line the pipes stay as they are.
TEST(StripMarkdown, TableEdges) {
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"paragraph after the table starts on its own line",
       "|a|b|\n|-|-|\n|1|2|\nafter", "a  b\n────\n1  2\nafter"},
      {"text before the table", "before\n|a|\n|-|\n|1|", "before\na\n─\n1"},
      {"second line no separator row: unchanged", "|a|b|\n|x|y|", "|a|b|\n|x|y|"},
      {"a single pipe line: unchanged", "|a|b|", "|a|b|"},
      {"separator row with blanks and ideographic space", "|a|\n| \u3000-- |\n|1|", "a\n─\n1"},
      {"later separator-like row is an ordinary row", "|a|\n|-|\n|-|", "a\n─\n-"},
      {"row longer than the header: extra cells unpadded and unmeasured",
       "|a|b|\n|-|-|\n|1|2|33333|", "a  b\n────\n1  2  33333"},
      {"row shorter than the header", "|aa|bb|\n|-|-|\n|1|", "aa  bb\n──────\n1"},
      {"Latin-1 letters count one, CJK punctuation two", "|é|\n|-|\n|，|", "é \n──\n，"},
      {"cells are trimmed of Unicode white space", "|\u3000a\u3000|\n|-|\n|b|", "a\n─\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_markdown_for_chat(c.in), c.out) << c.what;
}

// The header comes out as "k", 4 blanks of padding, the gap of 2 and "v", over a rule of 5 + 2 + 1
// = 8. The row loses its four stars afterwards, so "a  1" no longer lines up with it.
TEST(StripMarkdown, PassesRunInOrder) {
  // The fence goes first, so a table inside it is still converted; columns
  // are measured before the bold marks go, so "**a**" is 5 wide.
  std::string in = "# 报告\n\n```\n|k|v|\n|-|-|\n|**a**|1|\n```\n\n\n\n- 完";
  EXPECT_EQ(strip_markdown_for_chat(in), "【报告】\n\nk      v\n────────\na  1\n\n• 完");
}

}  // namespace
