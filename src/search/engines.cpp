/*
 * Searches the web through the Brave and Bing JSON APIs or DuckDuckGo's HTML page, and renders the
 * hits as text. Both APIs go through one template, api_search, steered by a table of paths and
 * messages and by a record type that describes the reply. web_search_with_proxy picks the engine
 * by name and falls back to the Bing page scraper. execute_web_search chooses an engine by whether
 * a key is present, runs the search on a thread it joins, and turns success or failure alike into
 * one string.
 */
#include "search/engines.h"

#include <re2/re2.h>

#include <exception>
#include <thread>

#include "core/diag.h"
#include "core/endpoints.h"
#include "core/json.h"
#include "core/text.h"
#include "search/bing_scraper.h"
#include "search/html.h"
#include "search/patterns.h"

namespace search {

namespace {

// These records mirror the nesting of Brave's reply: web, then results, then the single hit. Each
// read_json overload is chosen by the record's type, so a new record needs its own overload beside
// it.
struct BraveWebResult {
  std::string title;
  std::string url;
  std::optional<std::string> description;
};
void read_json(core::JsonReader& r, BraveWebResult& out) {
  r.record("struct BraveWebResult").no_duplicates();
  r.req("title", out.title).req("url", out.url).opt("description", out.description);
}
struct BraveWebResults {
  std::vector<BraveWebResult> results;
};
void read_json(core::JsonReader& r, BraveWebResults& out) {
  r.record("struct BraveWebResults").no_duplicates();
  r.req("results", out.results);
}
struct BraveSearchResponse {
  // Optional, so a reply without a web section can be read as a search with no hits instead of a
  // parse failure.
  std::optional<BraveWebResults> web;
};
void read_json(core::JsonReader& r, BraveSearchResponse& out) {
  r.record("struct BraveSearchResponse").no_duplicates();
  r.opt("web", out.web);
}

// The same shape for Bing, whose reply names the parts differently: webPages, then value, with
// name and snippet where Brave has title and description.
struct BingWebResult {
  std::string name;
  std::string url;
  std::optional<std::string> snippet;
};
void read_json(core::JsonReader& r, BingWebResult& out) {
  r.record("struct BingWebResult").no_duplicates();
  r.req("name", out.name).req("url", out.url).opt("snippet", out.snippet);
}
struct BingWebPages {
  std::vector<BingWebResult> value;
};
void read_json(core::JsonReader& r, BingWebPages& out) {
  r.record("struct BingWebPages").no_duplicates();
  r.req("value", out.value);
}
struct BingSearchResponse {
  std::optional<BingWebPages> webPages;
};
void read_json(core::JsonReader& r, BingSearchResponse& out) {
  r.record("struct BingSearchResponse").no_duplicates();
  r.opt("webPages", out.webPages);
}

// Flattens the parsed reply into the common hit type. A missing web section gives an empty list
// and a missing description an empty string, so later code handles no optionals.
std::vector<SearchResult> hits_of(const BraveSearchResponse& r) {
  std::vector<SearchResult> out;
  if (r.web) {
    for (const auto& hit : r.web->results) out.push_back({hit.title, hit.url, hit.description.value_or("")});
  }
  return out;
}

// The Bing overload; api_search calls hits_of by the same name and the record type selects the
// mapping.
std::vector<SearchResult> hits_of(const BingSearchResponse& r) {
  std::vector<SearchResult> out;
  if (r.webPages) {
    for (const auto& hit : r.webPages->value) out.push_back({hit.name, hit.url, hit.snippet.value_or("")});
  }
  return out;
}

// Where the two APIs differ in request and wording.
struct ApiEngine {
  // A reference, so the endpoint must outlive the table entry. The string views below likewise
  // only point at their text, which for the two entries is string literals.
  const core::Endpoint& endpoint;
  std::string_view path;    // before "?q="
  std::string_view suffix;  // after the count
  std::string_view trace_name;
  std::string_view no_key;
  std::string_view send_failed;
  std::string_view read_failed;
  std::string_view status_failed;
  std::string_view parse_failed;
  // Selects the key header, the wording of the log lines, and a separate error for an empty body.
  bool brave;
};

const ApiEngine kBrave{core::kBraveSearch, "/res/v1/web/search", "", "Brave", "Search API Key 未配置",
                       "搜索请求失败: ", "读取响应失败: ", "搜索 API 返回错误 ", "解析搜索结果失败: ", true};
const ApiEngine kBing{core::kBingApi, "/v7.0/search", "&mkt=zh-CN", "Bing", "Bing Search API Key 未配置",
                      "Bing 搜索请求失败: ", "读取 Bing 响应失败: ", "Bing 搜索 API 返回错误 ",
                      "解析 Bing 搜索结果失败: ", false};

// The engine's path starts with a slash, so trailing ones must go: "base//" becomes "base" and the
// joined address has a single slash there. An input of slashes only becomes empty.
std::string without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// Record must have both a read_json and a hits_of overload. The steps run from key check to
// client, request, body, status and parsing, and the first failure returns with that engine's own
// message. The hits are not cut to count here; it is only sent along in the request.
template <class Record>
Result<SearchResponse> api_search(const ApiEngine& e, const std::string& query, uint64_t count,
                                  const std::string& api_key, const std::string& base_url,
                                  const std::optional<std::string>& proxy, const ClientTuning& tuning) {
  // Tested first, so a missing key costs neither a client nor a request.
  if (api_key.empty()) return fail(std::string(e.no_key));
  auto client = build_http_client(kSearchApiTimeoutSecs, proxy, tuning);
  if (!client) return fail(client.error());

  // An empty base_url means the endpoint's configured address; only a caller's own address has its
  // slashes trimmed.
  const std::string base = base_url.empty() ? core::endpoint_url(e.endpoint) : without_trailing_slashes(base_url);
  core::http::Request request;
  request.url = base + std::string(e.path) + "?q=" + encode_query(query) + "&count=" + std::to_string(count) +
                std::string(e.suffix);
  if (e.brave) {
    core::diag("Search: query=" + query + ", url=" + request.url);
    // Says only that a key is present; the key itself goes into the request header and not into
    // the log.
    core::diag("Search API key: set");
    request.header("Accept", "application/json");
    request.header("X-Subscription-Token", api_key);
  } else {
    core::diag("Bing Search: query=" + query + ", url=" + request.url);
    request.header("Ocp-Apim-Subscription-Key", api_key);
  }
  auto response = client->send(request);
  if (!response) return fail(std::string(e.send_failed) + response.error().text);
  // Read before the status is judged, because the error for a bad status quotes the body.
  auto body = body_text(*response);
  if (!body) return fail(std::string(e.read_failed) + body.error());

  const std::string status = core::http::status_text(response->status);
  const std::string name(e.trace_name);
  core::diag(name + " Search response status: " + status);
  if (e.brave) core::diag(name + " Search response length: " + std::to_string(core::utf8_length(*body)) + " chars");
  // A body of 499 bytes is logged whole; from 500 bytes on only the beginning is logged, followed
  // by dots.
  if (body->size() >= 500) {
    core::diag(name + " Search response preview: " + std::string(core::utf8_truncate_bytes(*body, 500)) + "...");
  } else {
    core::diag(name + " Search response body: " + *body);
  }
  if (response->status < 200 || response->status > 299) {
    const std::string quoted = core::quote_outside(*body);
    if (e.brave) core::diag("Brave Search error: " + status + " - " + quoted);
    return fail(std::string(e.status_failed) + status + ": " + quoted);
  }
  // For Bing an empty body goes on to the JSON reader and is reported as a parse failure instead.
  if (e.brave && body->empty()) return fail("搜索 API 返回空响应");

  auto parsed = core::read_json_text<Record>(*body);
  if (!parsed) {
    // Up to 200 bytes of the reply go into the message, so a reply that is not the expected JSON
    // can be recognised from the error alone.
    return fail(std::string(e.parse_failed) + parsed.error() + " (响应: " +
                std::string(core::utf8_truncate_bytes(*body, 200)) + ")");
  }
  SearchResponse out;
  out.query = query;
  out.results = hits_of(*parsed);
  out.total_count = out.results.size();
  return out;
}

}  // namespace

Result<SearchResponse> brave_search_with_proxy(const std::string& query, uint64_t count, const std::string& api_key,
                                               const std::string& base_url, const std::optional<std::string>& proxy,
                                               const ClientTuning& tuning) {
  // The table entry and the record type must name the same engine: the first shapes the request,
  // the second reads the reply.
  return api_search<BraveSearchResponse>(kBrave, query, count, api_key, base_url, proxy, tuning);
}

Result<SearchResponse> bing_search_with_proxy(const std::string& query, uint64_t count, const std::string& api_key,
                                              const std::string& base_url, const std::optional<std::string>& proxy,
                                              const ClientTuning& tuning) {
  return api_search<BingSearchResponse>(kBing, query, count, api_key, base_url, proxy, tuning);
}

// Collects links and snippets in two separate passes and pairs them by position, so the third link
// gets the third snippet. When there are fewer snippets than links, the remaining hits get an
// empty description. A count of 0 gives an empty list.
std::vector<SearchResult> extract_duckduckgo_results(std::string_view html, uint64_t count) {
  // The pattern expects the class before the href, and a title that is plain text, since the group
  // stops at the first "<". Being static, it is compiled once.
  static const RE2 link("<a[^>]+class=\"result__a\"[^>]*href=\"([^\"]*)\"[^>]*>([^<]*)</a>", pattern_options());
  static const RE2 snippet("<a[^>]+class=\"result__snippet\"[^>]*>([^<]*)</a>", pattern_options());
  std::vector<std::pair<std::string, std::string>> links;
  std::vector<std::string> snippets;
  re2::StringPiece input(html.data(), html.size());
  std::string href, title, text;
  while (RE2::FindAndConsume(&input, link, &href, &title)) links.emplace_back(std::move(href), std::move(title));
  // The first loop has consumed the view, so it is set back to the start of the page for the
  // snippets.
  input = re2::StringPiece(html.data(), html.size());
  while (RE2::FindAndConsume(&input, snippet, &text)) snippets.push_back(std::move(text));

  std::vector<SearchResult> out;
  for (std::size_t i = 0; i < links.size() && i < count; ++i) {
    out.push_back({decode_html_entities(links[i].second), links[i].first,
                   i < snippets.size() ? decode_html_entities(snippets[i]) : std::string()});
  }
  return out;
}

Result<SearchResponse> duckduckgo_search_with_proxy(const std::string& query, uint64_t count,
                                                    const std::optional<std::string>& proxy,
                                                    const ClientTuning& tuning) {
  auto client = build_http_client(kDuckDuckGoTimeoutSecs, proxy, tuning);
  if (!client) return fail(client.error());
  core::http::Request request;
  // The count is not part of this request; the extraction applies it to the page that comes back.
  request.url = core::endpoint_url(core::kDuckDuckGo) + "/html/?q=" + encode_query(query);
  core::diag("[DuckDuckGo] Searching: query=" + query);
  request.header("User-Agent", "Mozilla/5.0 (compatible; VanTrel/1.0)");
  auto response = client->send(request);
  if (!response) return fail("DuckDuckGo 搜索请求失败: " + response.error().text);
  auto body = body_text(*response);
  if (!body) return fail("读取 DuckDuckGo 响应失败: " + body.error());

  SearchResponse out;
  out.query = query;
  out.results = extract_duckduckgo_results(*body, count);
  out.total_count = out.results.size();
  core::diag("[DuckDuckGo] Found " + std::to_string(out.total_count) + " results");
  return out;
}

// The name is matched without regard to case, so "Brave" and "brave" are the same. Any other name,
// an empty one included, goes to the page scraper, which like DuckDuckGo takes no key or base
// address.
Result<SearchResponse> web_search_with_proxy(std::string_view engine, const std::string& query, uint64_t count,
                                             const std::string& api_key, const std::string& base_url,
                                             const std::optional<std::string>& proxy, const ClientTuning& tuning) {
  const std::string name = core::to_lower_unicode(engine);
  if (name == "brave") return brave_search_with_proxy(query, count, api_key, base_url, proxy, tuning);
  if (name == "bing") return bing_search_with_proxy(query, count, api_key, base_url, proxy, tuning);
  if (name == "duckduckgo") return duckduckgo_search_with_proxy(query, count, proxy, tuning);
  return bing_scraper_search_with_proxy(query, count, proxy, tuning);
}

// Numbers the hits from 1 and prints the summary label even when the description is empty. The
// figure in the heading is total_count, which the searches here set to the number of hits they
// return.
std::string format_search_results(const SearchResponse& response) {
  if (response.results.empty()) return "未找到「" + response.query + "」的相关结果。";
  std::string out = "搜索「" + response.query + "」的结果（共 " + std::to_string(response.total_count) + " 条）:\n\n";
  std::size_t n = 0;
  for (const auto& hit : response.results) {
    out += std::to_string(++n) + ". " + hit.title + "\n   链接: " + hit.url + "\n   摘要: " + hit.description + "\n\n";
  }
  return out;
}

std::string execute_web_search(const std::optional<std::string>& api_key, const std::optional<std::string>& base_url,
                               const std::string& query, uint64_t count, const ClientTuning& tuning) {
  core::diag("Executing web search: " + query + " (count: " + std::to_string(count) + ")");
  // Only the Brave branch uses this address. One given but empty is passed on as it is, and
  // api_search then puts the default in its place.
  std::string base = base_url ? *base_url : core::endpoint_url(core::kBraveSearch);
  std::string key = api_key.value_or("");
  // A missing key and an empty key are treated alike: both select the engine that needs none.
  std::string engine = key.empty() ? "duckduckgo" : "brave";
  core::diag("Using search engine: " + engine);

  // The job holds copies only; an exception is the thread's abnormal end.
  std::optional<Result<SearchResponse>> outcome;
  // Starting a thread can itself throw when the system has none to give; outcome then stays empty,
  // as it does when the search throws.
  try {
    // Only outcome is captured by reference. The join ends the writer before outcome is read, so
    // no lock is needed, and it also means the caller blocks for the whole search.
    std::thread worker([&outcome, engine, query, count, key, base, tuning] {
      // An exception leaving a thread's function would end the process, so it is caught here and
      // shows only as an empty outcome.
      try {
        outcome = web_search_with_proxy(engine, query, count, key, base, std::nullopt, tuning);
      } catch (const std::exception&) {
      }
    });
    worker.join();
  } catch (const std::exception&) {
  }
  // Two layers are told apart: an empty outcome means an exception or no thread, answered with a
  // general text, while a failed result inside it carries the search's own message.
  if (!outcome) {
    core::diag("Search thread panicked");
    return "搜索失败: 内部错误";
  }
  if (!*outcome) {
    core::diag("Search failed: " + outcome->error());
    return "搜索失败: " + outcome->error();
  }
  core::diag("Search completed: " + std::to_string((*outcome)->total_count) + " results");
  return format_search_results(**outcome);
}

}  // namespace search
