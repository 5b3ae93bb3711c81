#pragma once
// The search backend that needs no key: the ordinary results page of the
// search service (the BING_CN entry of the outside-services table) read as
// a desktop browser would, its hits picked out by patterns.
//
// Blocks the calling thread for at most the client's limit (30 s); run it
// on the blocking pool. Nothing is shared between calls. Progress goes to
// standard error as "[BingScraper] " lines.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "search/search.h"

namespace search {

inline constexpr uint64_t kBingScraperTimeoutSecs = 30;

// Hit URLs holding one of these are the service's own pages, not results.
inline constexpr std::string_view kBingOwnDomain = "bing.com";
inline constexpr std::string_view kBingOwnerPath = "microsoft.com/bing";
inline constexpr std::string_view kBingRedirectHost = "go.microsoft.com";

// At most `count` hits in page order (asks the page for max(count, 10)).
// Errors: the builder's text, "Bing 搜索请求失败: ...",
// "Bing 返回错误状态码: ..." or "读取 Bing 响应失败: ...". A page without
// hits is an empty response, not an error.
Result<SearchResponse> bing_scraper_search_with_proxy(const std::string& query, std::size_t count,
                                                      const std::optional<std::string>& proxy,
                                                      const ClientTuning& tuning = {});

// The reading of a results page on its own (method 1, then method 2 when
// method 1 found nothing).
std::vector<SearchResult> extract_bing_results(std::string_view html, std::size_t count);

}  // namespace search
