#pragma once
// The web search engines behind one dispatch: the Brave and Bing search
// APIs (a key each), DuckDuckGo's HTML results page and the results-page
// scraper (no key); and the numbered text the model reads.
//
// Every search blocks the calling thread for at most its client's limit
// (30 s for the APIs, 15 s for DuckDuckGo); run it on the blocking pool or
// a thread of its own. Nothing is shared between calls. Progress goes to
// standard error; no part of a key is ever written there.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "search/search.h"

namespace search {

inline constexpr uint64_t kSearchApiTimeoutSecs = 30;
inline constexpr uint64_t kDuckDuckGoTimeoutSecs = 15;

// By the engine's lower-cased name: "brave", "bing", "duckduckgo"; any
// other name (the empty one too) goes to the results-page scraper. The
// chosen engine's response or error text, unchanged.
Result<SearchResponse> web_search_with_proxy(std::string_view engine, const std::string& query, uint64_t count,
                                             const std::string& api_key, const std::string& base_url,
                                             const std::optional<std::string>& proxy,
                                             const ClientTuning& tuning = {});

// The two APIs: base_url without trailing "/" (empty: the engine's entry
// of the outside-services table); the count is sent as given.
Result<SearchResponse> brave_search_with_proxy(const std::string& query, uint64_t count, const std::string& api_key,
                                               const std::string& base_url, const std::optional<std::string>& proxy,
                                               const ClientTuning& tuning = {});
Result<SearchResponse> bing_search_with_proxy(const std::string& query, uint64_t count, const std::string& api_key,
                                              const std::string& base_url, const std::optional<std::string>& proxy,
                                              const ClientTuning& tuning = {});

// The status is not looked at: any page is read for hits.
Result<SearchResponse> duckduckgo_search_with_proxy(const std::string& query, uint64_t count,
                                                    const std::optional<std::string>& proxy,
                                                    const ClientTuning& tuning = {});

// At most `count` hits of a DuckDuckGo results page; links and snippets
// are paired by position.
std::vector<SearchResult> extract_duckduckgo_results(std::string_view html, uint64_t count);

// "搜索「q」的结果（共 N 条）:" and one numbered block per hit, or
// "未找到「q」的相关结果。" when there is none.
std::string format_search_results(const SearchResponse& response);

// The agent's web_search tool: Brave when api_key is set and not empty
// (at base_url, or the table's default when unset), else DuckDuckGo. Runs
// the search on a thread of its own and waits for it. Always a text: the
// formatted results or "搜索失败: " + the reason.
std::string execute_web_search(const std::optional<std::string>& api_key, const std::optional<std::string>& base_url,
                               const std::string& query, uint64_t count, const ClientTuning& tuning = {});

}  // namespace search
