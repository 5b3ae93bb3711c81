/*
 * Fetches a Bing results page over HTTP and turns its HTML into a list of titles, links and
 * descriptions. The search function builds the client, sends one request, checks the status and
 * passes the body to extract_bing_results. That function first reads each result block on its own,
 * and only when this yields nothing looks for headed links anywhere on the page. Both methods use
 * one set of patterns compiled at first use, filter out the service's own pages and stop at the
 * requested count.
 */
#include "search/bing_scraper.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/diag.h"
#include "core/endpoints.h"
#include "core/text.h"
#include "search/html.h"
#include "search/patterns.h"

namespace search {

namespace {

// "\s" here means Unicode white space, as trimming does; RE2's own \s is
// ASCII only.
#define WS "[\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

// The groups in order are the block's inner HTML, then link address and label, then the
// paragraph's text. The lazy groups end at the first closing tag, so one match does not run on
// into the next hit. The broad pattern stands without a block but asks for an absolute http or
// https address and a closed heading.
struct ResultPatterns {
  RE2 block{"(?s)<li[^>]*class=\"b_algo\"[^>]*>(.*?)</li>", pattern_options()};
  RE2 link{"<h2[^>]*>" WS "*<a[^>]*href=\"([^\"]+)\"[^>]*>(.*?)</a>", pattern_options()};
  RE2 snippet{"(?s)<p[^>]*>(.*?)</p>", pattern_options()};
  RE2 broad{"<h2[^>]*>" WS "*<a[^>]*href=\"(https?://[^\"]+)\"[^>]*>(.*?)</a>" WS "*</h2>", pattern_options()};
};
#undef WS

const ResultPatterns& result_patterns() {
  // A local static is built once even when several threads arrive together, and a const RE2 may be
  // matched from many threads at a time.
  static const ResultPatterns p;
  return p;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

void method_one(std::string_view html, std::size_t count, std::vector<SearchResult>& out) {
  const ResultPatterns& p = result_patterns();
  re2::StringPiece input(html.data(), html.size());
  re2::StringPiece block;
  // Each match moves input past itself, and block is a view into html rather than a copy. The
  // count is tested only after a match, so a count of 0 still returns nothing.
  while (RE2::FindAndConsume(&input, p.block, &block)) {
    if (out.size() >= count) return;
    std::string href, label;
    // A block without a headed link is passed over and does not use up the count.
    if (!RE2::PartialMatch(block, p.link, &href, &label)) continue;
    std::string url = decode_html_entities(href);
    // Tags are stripped before entities are decoded. The other way round, a title written as
    // "&lt;b&gt; tag" would lose its "<b>" as if it were markup.
    std::string title = decode_html_entities(strip_html_tags(label));
    if (!url.empty() && (url.starts_with('/') || contains(url, kBingOwnDomain) || contains(url, kBingOwnerPath))) {
      continue;
    }
    std::string description;
    std::string paragraph;
    // The paragraph is optional: without one the hit is kept with an empty description, whereas a
    // missing title or address drops it.
    if (RE2::PartialMatch(block, p.snippet, &paragraph)) {
      description = std::string(core::trim_white_space(decode_html_entities(strip_html_tags(paragraph))));
    }
    if (title.empty() || url.empty()) continue;
    // Logged before the push, which moves the strings out and leaves them unspecified.
    core::diag("[BingScraper] Found: " + title + " - " + url);
    out.push_back({std::move(title), std::move(url), std::move(description)});
  }
}

void method_two(std::string_view html, std::size_t count, std::vector<SearchResult>& out) {
  const ResultPatterns& p = result_patterns();
  re2::StringPiece input(html.data(), html.size());
  std::string href, label;
  while (RE2::FindAndConsume(&input, p.broad, &href, &label)) {
    if (out.size() >= count) return;
    std::string url = decode_html_entities(href);
    std::string title = decode_html_entities(strip_html_tags(label));
    // Relative addresses need no test here, since the pattern only matches absolute ones.
    if (contains(url, kBingOwnDomain) || contains(url, kBingOwnerPath) || contains(url, kBingRedirectHost)) continue;
    if (title.empty()) continue;
    core::diag("[BingScraper] Found (broad): " + title + " - " + url);
    out.push_back({std::move(title), std::move(url), std::string()});
  }
}

}  // namespace

std::vector<SearchResult> extract_bing_results(std::string_view html, std::size_t count) {
  std::vector<SearchResult> results;
  method_one(html, count, results);
  if (results.empty()) {
    core::diag("[BingScraper] Method 1 found 0 results, trying broader pattern...");
    method_two(html, count, results);
  }
  return results;
}

Result<SearchResponse> bing_scraper_search_with_proxy(const std::string& query, std::size_t count,
                                                      const std::optional<std::string>& proxy,
                                                      const ClientTuning& tuning) {
  auto client = build_http_client(kBingScraperTimeoutSecs, proxy, tuning);
  if (!client) return fail(client.error());

  core::http::Request request;
  // With a count of 3 the page is asked for 10 hits and at most 3 are kept, which leaves spares
  // for those filtered out; a count of 20 asks for 20.
  request.url = core::endpoint_url(core::kBingCn) + "/search?q=" + encode_query(query) +
                "&count=" + std::to_string(std::max<std::size_t>(count, 10)) + "&setlang=zh-Hans";
  request.header("User-Agent",
                 "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                 "Chrome/120.0.0.0 Safari/537.36");
  request.header("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  request.header("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8");
  core::diag("[BingScraper] Searching: query=" + query + ", url=" + request.url);

  auto response = client->send(request);
  if (!response) return fail("Bing 搜索请求失败: " + response.error().text);
  if (response->status < 200 || response->status > 299) {
    return fail("Bing 返回错误状态码: " + core::http::status_text(response->status));
  }
  auto body = body_text(*response);
  if (!body) return fail("读取 Bing 响应失败: " + body.error());
  const std::string& html = *body;
  core::diag("[BingScraper] HTML length: " + std::to_string(core::utf8_length(html)) + " chars");

  SearchResponse out;
  out.query = query;
  out.results = extract_bing_results(html, count);
  // The number of hits kept, not a total claimed by the page.
  out.total_count = out.results.size();
  core::diag("[BingScraper] Total results: " + std::to_string(out.total_count));
  return out;
}

}  // namespace search
