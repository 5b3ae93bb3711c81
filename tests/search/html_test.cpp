#include "search/html.h"

#include <gtest/gtest.h>

namespace {

using search::decode_html_entities;
using search::html_to_text;
using search::strip_html_tags;

TEST(HtmlToText, Table) {
  struct Case {
    const char* html;
    const char* text;
  };
  const Case cases[] = {
      {"<p>a</p><p>b</p>", "a\nb"},
      {"a<br>b", "a\nb"},
      {"<b>a</b> <i>b</i>", "a b"},
      {"x<script type=\"t\">var s = '<p>';</script>y<STYLE>p{}</STYLE>z", "xyz"},
      {"<script>\nalert(1)\n</Script>after", "after"},
      // An unclosed script loses only its tag.
      {"<script>var a = 1;\n<p>text", "var a = 1;\ntext"},
      {"<script>x<script>y</SCRIPT>z<script>a</script>b<script>c", "zbc"},
      {"a<!-- <p>hidden\n --> b", "a b"},
      {"<!-- one -->a<!-- two", "a<!-- two"},
      {"&amp;lt;", "<"},
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"&mdash; &#8212; &#39; &nbsp;x", "&mdash; &#8212; '  x"},
      {"1 < 2", "1 < 2"},
      {"a <span\nclass=x> b", "a  b"},
      {"a < b > c", "a  c"},
      {"<pre>x</pre><link rel=s>y<track>z", "x\ny\nz"},
      {"</p>a</div>b", "ab"},
      {"<H1>T</H1><Section>s", "T\ns"},
      {"  \t\xC2\xA0\n\xE3\x80\x80 \n  two  words  \r\nend\r", "two  words\nend"},
      {"", ""},
      {"<p></p><br/><div> </div>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(HtmlToText, InvalidBytesDoNotStopTheTagPatterns) {
  EXPECT_EQ(html_to_text("\xFF<p>\xFE<script>\x80</script>a"), "\xFF\n\xFE" "a");
}

TEST(HtmlEntities, DecodedInTableOrder) {
  EXPECT_EQ(decode_html_entities("&amp;amp; &quot;q&quot; &#39;&apos;&#x27; &#x2F; &nbsp;|&AMP;"),
            "&amp; \"q\" ''' /  |&AMP;");
  EXPECT_EQ(decode_html_entities("&amp;lt;"), "<");
  EXPECT_EQ(decode_html_entities("no references"), "no references");
}

TEST(StripHtmlTags, RemovesEveryTagButALoneBracket) {
  EXPECT_EQ(strip_html_tags("<b>x</b> y <br/>"), "x y ");
  EXPECT_EQ(strip_html_tags("a < b"), "a < b");
  EXPECT_EQ(strip_html_tags("a <\n> b <>"), "a  b <>");
}

}  // namespace
