// Page reading: HTML to text on pages of 100 KB, 1 MB and 5 MB, the
// character references of 1 MB, the result blocks of a 500 KB results
// page, and the links and snippets of a 500 KB DuckDuckGo results page.
#include <benchmark/benchmark.h>

#include <string>

#include "search/bing_scraper.h"
#include "search/engines.h"
#include "search/html.h"
#include "support/quiet_stderr.h"

namespace {

// Ordinary article markup: paragraphs, links, a script and a style now and
// then, references and CJK text.
std::string page_of(std::size_t size) {
  // The script holds '<p>' inside a string and the style holds braces, so a converter that reads
  // their contents as markup or prose does different work and gives different text.
  const std::string unit =
      "<div class=\"post\"><h2>标题 Title</h2><p>正文段落，包含一些中文字符 and some English words &amp; "
      "references &lt;tag&gt; &nbsp; <a href=\"https://example.com/a?b=1&amp;c=2\">a link</a></p>"
      "<script>var x = '<p>' + 1;</script><style>.post{margin:0}</style><!-- note --><br/>"
      "<ul><li>one</li><li>two</li></ul></div>\n";
  // Whole units are appended until the size is reached, so a page runs over the request by less
  // than one unit plus the closing tags. The benchmarks therefore count html.size(), not the size
  // they asked for.
  std::string html = "<html><body>";
  while (html.size() < size) html += unit;
  return html + "</body></html>";
}

std::string results_page_of(std::size_t size) {
  std::string html = "<html><body><ol id=\"b_results\">";
  for (int i = 0; html.size() < size; ++i) {
    html += "<li class=\"b_algo\" data-tag=\"\"><div class=\"b_tpcn\"><a class=\"tilk\" href=\"https://e" +
            std::to_string(i) + ".example/\"><div class=\"tpic\"></div></a></div><h2><a target=\"_blank\" href=\"https://e" +
            std::to_string(i) + ".example/page?id=" + std::to_string(i) +
            "&amp;x=y\" h=\"ID=SERP\">结果 <strong>标题</strong> " + std::to_string(i) +
            "</a></h2><div class=\"b_caption\"><p class=\"b_lineclamp2\">摘要文字 snippet text &quot;quoted&quot; "
            "with <strong>bold</strong> words.</p></div></li>";
  }
  return html + "</ol></body></html>";
}

void BM_HtmlToText(benchmark::State& state) {
  std::string html = page_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(search::html_to_text(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlToText)->Arg(100 << 10)->Arg(1 << 20)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

void BM_DecodeHtmlEntities(benchmark::State& state) {
  // Each unit carries eight references, six named and two numeric, between short runs of plain
  // text, so decoding dominates over copying.
  std::string text;
  while (text.size() < (1u << 20)) text += "a &amp; b &lt;c&gt; &quot;d&quot; &#39;e&#39; &nbsp; plain words 中文 ";
  for (auto _ : state) benchmark::DoNotOptimize(search::decode_html_entities(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeHtmlEntities)->Unit(benchmark::kMillisecond);

void BM_ResultBlocks(benchmark::State& state) {
  std::string html = results_page_of(500 << 10);
  testing_support::QuietStderr quiet;
  // A block takes over 300 bytes, so the 512000-byte page holds fewer than 2000 of them, far below
  // the 1000000 passed here.
  for (auto _ : state) benchmark::DoNotOptimize(search::extract_bing_results(html, 1000000));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ResultBlocks)->Unit(benchmark::kMillisecond);

std::string duckduckgo_page_of(std::size_t size) {
  std::string html = "<html><body><div id=\"links\" class=\"results\">";
  for (int i = 0; html.size() < size; ++i) {
    const std::string n = std::to_string(i);
    html += "<div class=\"result results_links results_links_deep web-result\"><div class=\"links_main\">"
            "<h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fe" +
            n + ".example%2F&amp;rut=" + n + "\">结果标题 &amp; title " + n +
            "</a></h2><div class=\"result__extras\"><a class=\"result__url\" href=\"https://e" + n + ".example/\">e" + n +
            ".example</a></div><a class=\"result__snippet\" href=\"https://e" + n +
            ".example/\">摘要 snippet text &quot;quoted&quot; words " + n + "</a></div></div>\n";
  }
  return html + "</div></body></html>";
}

void BM_DuckDuckGoResults(benchmark::State& state) {
  std::string html = duckduckgo_page_of(500 << 10);
  // Kept outside the loop so that the last count can be reported. If the markup here and the
  // extractor drift apart, hits falls towards 0, which tells a fast run from one that found
  // nothing.
  std::size_t hits = 0;
  for (auto _ : state) {
    auto results = search::extract_duckduckgo_results(html, 1000000);
    hits = results.size();
    benchmark::DoNotOptimize(results);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_DuckDuckGoResults)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
