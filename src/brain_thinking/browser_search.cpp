// The brain's web search through the browser server: the results-page
// address, the page scripts, the unwrapping of script replies, the reading
// of the link list and the cleaning of page snapshots.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "brain_thinking/brain_thinking.h"
#include "core/diag.h"
#include "core/endpoints.h"
#include "core/json.h"
#include "core/page_scripts.h"
#include "core/text.h"
#include "database/database.h"
#include "mcp/browser.h"

namespace brain_thinking {

namespace {

// Drives one web search as a chain of browser calls that all act on the same open page: open the
// results, scroll, run the link script, take a snapshot, then go to the next page and repeat the
// last two. The scripts are built here as text, and the link script's reply comes back as text
// that read_link_list parses. Snapshots pass through clean_search_snapshot, which asks taken_text
// what each outline line is worth. Because a call sees whatever page is showing, the order of
// calls matters. A first page that fails to open ends the search, while a later failure merely
// leaves out its part.
constexpr std::size_t kSnapshotBytes = 6000;

bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (line.starts_with(p)) return true;
  }
  return false;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// What one outline line gives under the rules for text lines; empty when
// it gives nothing.
std::string_view taken_text(std::string_view line) {
  // For these node kinds a quoted name wins over text after a colon: '- link "Rust book"
  // [ref=e12]' gives 'Rust book', while '- paragraph [ref=e5]: Hello' has no quote and gives
  // 'Hello'. An opening quote without a partner gives nothing and does not fall back to the colon.
  if (starts_with_any(line, {"- text:", "- link \"", "- heading", "- paragraph", "- strong"})) {
    if (const std::size_t q = line.find('"'); q != std::string_view::npos) {
      const std::size_t end = line.find('"', q + 1);
      if (end == std::string_view::npos) return {};
      const std::string_view quoted = line.substr(q + 1, end - q - 1);
      // The minimum is three bytes, not characters: a single Chinese character (three bytes in
      // UTF-8) passes, two ASCII letters do not. The returned view points into the caller's line,
      // so it must be used while that text lives.
      return quoted.size() >= 3 ? quoted : std::string_view{};
    }
    if (const std::size_t colon = line.find(": "); colon != std::string_view::npos) {
      const std::string_view rest = core::trim_white_space(line.substr(colon + 2));
      if (rest.size() < 3 || rest.starts_with("[ref=") || rest.starts_with("[cursor=")) return {};
      return rest;
    }
    return {};
  }
  // Other node kinds count when they carry 'text: ' somewhere in the line; the last occurrence is
  // taken, so what follows it runs to the end of the line.
  if (const std::size_t at = line.rfind("text: "); at != std::string_view::npos) {
    const std::string_view rest = line.substr(at + 6);
    return rest.size() >= 3 ? rest : std::string_view{};
  }
  return {};
}

}  // namespace

std::string BrainThinker::clean_search_snapshot(std::string_view snapshot) {
  std::string out;
  bool skipping = false;
  std::size_t pos = 0;
  // The bound includes size() so that a last line without a newline, or an empty snapshot, still
  // gets its turn. At the end of the text pos becomes size() + 1, which stops the loop.
  while (pos <= snapshot.size()) {
    std::size_t end = snapshot.find('\n', pos);
    if (end == std::string_view::npos) end = snapshot.size();
    std::string_view line = snapshot.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_white_space(line);

    // One matching line starts a skip that also swallows the lines after it, whatever their
    // indentation, since the line has been trimmed by now. This test comes before the one that
    // ends a skip, so a '- region' line that mentions cookies starts or prolongs skipping.
    if (starts_with_any(line, {"- contentinfo", "- banner", "- navigation"}) || contains(line, "隐私") ||
        contains(line, "条款") || contains(line, "cookie") || contains(line, "Cookie") ||
        starts_with_any(line, {"- [VERBOSE]", "### Events"})) {
      skipping = true;
      continue;
    }
    // A skip ends at the next main, region or article node. That line itself then goes on to
    // taken_text like an ordinary one.
    if (skipping && !starts_with_any(line, {"- main", "- region", "- article"})) continue;
    skipping = false;
    if (const std::string_view text = taken_text(line); !text.empty()) {
      out += text;
      out += '\n';
    }
  }
  // The limit applies to the text before the marker is added, so a cut result can be up to 12
  // bytes longer than kSnapshotBytes. Cutting on a character boundary keeps the text valid UTF-8
  // and may drop a few bytes more.
  if (out.size() > kSnapshotBytes) {
    out.resize(core::utf8_truncate_bytes(out, kSnapshotBytes).size());
    out += "\n...(截断)";
  }
  return out;
}

namespace detail {

std::string search_base() { return core::endpoint_url(core::kBingWeb); }

// Strips the scheme and nothing else, so a port or path in the configured address stays part of
// the substring the link script tests for.
std::string forward_host() {
  const std::string url = core::endpoint_url(core::kBingLinkForward);
  const std::size_t scheme = url.find("://");
  return scheme == std::string::npos ? url : url.substr(scheme + 3);
}

std::string engine_domain(std::string_view base) {
  if (const std::size_t scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  base = base.substr(0, base.find_first_of("/:?#"));
  if (base.starts_with("www.")) base.remove_prefix(4);
  return std::string(base);
}

std::string search_page_address(std::string_view base, std::string_view query) {
  // The base is joined as it stands, so one that ends in a slash yields '//search'.
  return std::string(base) + "/search?q=" + core::percent_encode(query);
}

// The fixed waits add up to 3000 + 3 * 800 + 500 = 5900 ms, which the calling thread spends
// blocked in the join. The page is left scrolled back to the top.
std::string scroll_script() {
  return "async (page) => {\n"
         "  await page.waitForTimeout(3000);\n"
         "  for (let i = 0; i < 3; i++) {\n"
         "    await page.evaluate(() => window.scrollBy(0, window.innerHeight));\n"
         "    await page.waitForTimeout(800);\n"
         "  }\n"
         "  await page.evaluate(() => window.scrollTo(0, 0));\n"
         "  await page.waitForTimeout(500);\n"
         "  return \"scrolled\";\n"
         "}";
}

// Works in two passes. The first takes links from the result selectors with titles of at least 3
// characters; if that finds none at all, the second scans every link on the page, asks for 5
// characters and drops URLs containing a blocked substring. Characters are code points, because
// the string is spread before counting. A URL is marked as seen only when it is kept, so an icon
// link with a short title does not hide a later titled link to the same URL. The inner function
// runs inside the page and cannot see outer variables, hence the argument object.
std::string link_script(std::string_view domain, std::string_view forward) {
  return "async (page) => {\n"
         "  return await page.evaluate(({ selectors, blocked }) => {\n"
         "    const results = [];\n"
         "    const seen = new Set();\n"
         "    const chars = (s) => [...s].length;\n"
         "    for (const a of document.querySelectorAll(selectors)) {\n"
         "      const url = a.href || \"\";\n"
         "      const title = (a.textContent || \"\").trim();\n"
         "      if (url && chars(title) >= 3 && !seen.has(url)) {\n"
         "        seen.add(url);\n"
         "        results.push({ title, url });\n"
         "      }\n"
         "    }\n"
         "    if (results.length === 0) {\n"
         "      for (const a of document.querySelectorAll(\"a[href]\")) {\n"
         "        const url = a.href || \"\";\n"
         "        const title = (a.textContent || \"\").trim();\n"
         "        if (url && chars(title) >= 5 && !seen.has(url) && !blocked.some((b) => url.includes(b))) {\n"
         "          seen.add(url);\n"
         "          results.push({ title, url });\n"
         "        }\n"
         "      }\n"
         "    }\n"
         "    return JSON.stringify(results);\n"
         "  }, {\n"
         "    selectors: " + core::script_literal("#b_results .b_algo h2 a, #b_results h2 a, .b_algo a, #b_content h2 a") + ",\n"
         "    blocked: [" + core::script_literal(std::string(domain) + "/search") + ", " + core::script_literal("/images") + ", " +
         core::script_literal("/videos") + ", " + core::script_literal("/maps") + ", " + core::script_literal("/news") + ", " +
         core::script_literal("login.") + ", " + core::script_literal(forward) + ", " + core::script_literal("javascript:") + "],\n"
         "  });\n"
         "}";
}

// The two reply words are a contract with do_browser_search, which looks for 'navigated' in the
// reply; 'no_next' must not contain it. After the click the script waits 3000 + 3 * 800 = 5400 ms
// and, unlike the first scroll, leaves the page scrolled down.
std::string next_page_script() {
  return "async (page) => {\n"
         "  const next = await page.$(" +
         core::script_literal("a.sb_pagN, a[title=\"下一页\"], a[title=\"Next\"], nav a[aria-label=\"Next page\"]") +
         ");\n"
         "  if (!next) return \"no_next\";\n"
         "  await next.click();\n"
         "  await page.waitForTimeout(3000);\n"
         "  for (let i = 0; i < 3; i++) {\n"
         "    await page.evaluate(() => window.scrollBy(0, window.innerHeight));\n"
         "    await page.waitForTimeout(800);\n"
         "  }\n"
         "  return \"navigated\";\n"
         "}";
}

std::optional<Result<LinkList>> read_link_list(std::string_view text) {
  const std::size_t first = text.find('[');
  const std::size_t last = text.rfind(']');
  // Taking the outermost brackets tolerates prose around the array and brackets inside titles. Two
  // separate arrays, as in '[1] and [2]', are cut out as one piece and end as a parse error.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  auto parsed = core::parse_json_value(text.substr(first, last - first + 1));
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) return fail("not an array");
  LinkList list;
  // Counted before filtering: an array of one complete link and one object without a URL gives
  // elements 2 and one link.
  list.elements = parsed->size();
  for (const auto& element : *parsed) {
    if (!element.is_object()) continue;
    // A member of the wrong type is read as missing, since asking the JSON library for a string
    // from a number would throw.
    const auto member = [&](const char* key) {
      const auto it = element.find(key);
      return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    SearchLink link{member("title"), member("url")};
    if (!link.url.empty()) list.links.push_back(std::move(link));
  }
  return list;
}

}  // namespace detail

namespace {

void search_line(const std::string& text) { core::diag("[BrainThinker] Browser search: " + text); }

// The text cut at `bytes` on a character boundary, with "..." when cut.
std::string shown(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  return std::string(core::utf8_truncate_bytes(text, bytes)) + "...";
}

}  // namespace

std::optional<SearchOutcome> BrainThinker::do_browser_search(const std::string& query) const {
  search_line("starting for query '" + query + "'");
  const std::string base = detail::search_base();
  auto navigate = mcp::browser::navigate(detail::search_page_address(base, query));
  // There are two layers of failure: the outer result says whether the task itself ran, the inner
  // one what the server answered. Only the inner failure below writes a log row.
  const auto opened = mcp::browser::join_checked(navigate);
  if (!opened) {
    search_line("navigate task failed: " + opened.error());
    return std::nullopt;
  }
  if (!*opened) {
    search_line("navigate failed: " + opened->error());
    database::log_row(db_, database::LogLevel::warn, "brain",
                      "⚠️ 浏览器搜索失败: 无法打开 Bing - " + opened->error());
    return std::nullopt;
  }
  search_line("navigated to Bing");

  // Waits for the job and copies out its text or error, so each browser call has finished before
  // the next one starts. From here on callers treat an error as a missing part.
  const auto call = [](mcp::browser::Job job) -> Result<std::string> {
    auto r = mcp::browser::join(job);
    if (!r) return fail(r.error());
    return *r;
  };
  (void)call(mcp::browser::run_code(detail::scroll_script()));

  // Built once and run on both pages. The domain comes from the same base as the search address,
  // so the engine's own search links are blocked whichever base is configured.
  const std::string links_code = detail::link_script(detail::engine_domain(base), detail::forward_host());
  SearchOutcome out;
  if (auto raw = call(mcp::browser::run_code(links_code)); !raw) {
    search_line("JS extract failed: " + raw.error());
  } else {
    search_line("JS extract raw output (" + std::to_string(raw->size()) + " chars): " + shown(*raw, 500));
    const std::string inner = mcp::browser::extract_mcp_run_code_result(*raw);
    search_line("inner JSON (" + std::to_string(inner.size()) + " chars): " + shown(inner, 300));
    // Three cases: brackets that do not parse are reported, a list is taken over, and a reply
    // without brackets passes silently with no links.
    if (auto list = detail::read_link_list(inner); list && !*list) {
      search_line("JSON parse failed for URL list");
    } else if (list) {
      out.links = std::move((*list)->links);
    }
  }
  search_line("extracted " + std::to_string(out.links.size()) + " URLs from page 1");

  // Captures the page currently showing, so page 1 must be captured before the next-page script
  // runs. The header is added only together with cleaned text, which keeps out.text empty when
  // there is nothing to show.
  const auto add_snapshot = [&](int page, const char* header) {
    auto snap = call(mcp::browser::snapshot());
    if (!snap) return;
    const std::string cleaned = clean_search_snapshot(*snap);
    if (cleaned.empty()) return;
    search_line("page " + std::to_string(page) + " snapshot = " + std::to_string(cleaned.size()) + " chars");
    out.text += header;
    out.text += cleaned;
  };
  add_snapshot(1, "=== 搜索结果第 1 页 ===\n\n");

  if (auto next = call(mcp::browser::run_code(detail::next_page_script()));
      next && next->find("navigated") != std::string::npos) {
    search_line("navigated to page 2");
    if (auto raw = call(mcp::browser::run_code(links_code))) {
      std::size_t elements = 0;
      if (auto list = detail::read_link_list(mcp::browser::extract_mcp_run_code_result(*raw)); list && *list) {
        elements = (*list)->elements;
        for (auto& link : (*list)->links) {
          // The script removes duplicates within one page only, so page 2 is checked against
          // everything kept so far and the first title wins. With 10 links on each page and 2 in
          // common, 18 remain, though the line below reports 10 for page 2.
          const bool seen = std::any_of(out.links.begin(), out.links.end(),
                                        [&](const SearchLink& l) { return l.url == link.url; });
          if (!seen) out.links.push_back(std::move(link));
        }
      }
      search_line("extracted " + std::to_string(elements) + " URLs from page 2");
    }
    add_snapshot(2, "\n\n=== 搜索结果第 2 页 ===\n\n");
  }

  search_line("total " + std::to_string(out.links.size()) + " URLs, " + std::to_string(out.text.size()) +
              " chars content");
  // Either half is enough: links without text, or text without links, still count as an outcome.
  if (out.links.empty() && out.text.empty()) {
    search_line("no results found");
    return std::nullopt;
  }
  return out;
}

}  // namespace brain_thinking
