#pragma once
// The web_fetch tool: one page downloaded, turned into text and capped.
//
// Blocks the calling thread for at most the client's limit (15 s); run it on
// the blocking pool, as the dispatcher does. Nothing is shared between
// calls. The tool never fails: every outcome is a text for the model.
#include <cstddef>
#include <optional>
#include <string>

#include "core/result.h"
#include "search/search.h"

namespace search {

inline constexpr uint64_t kWebFetchTimeoutSecs = 15;
// Characters of converted text kept by the fetch, and shown to the model.
inline constexpr std::size_t kWebFetchMaxLength = 50000;
inline constexpr std::size_t kWebFetchResultLength = 15000;

// "【网页内容】\n\n" + the page text, cut at 15000 characters with a note,
// or "访问失败: " + the reason.
std::string execute_web_fetch(const std::string& url, const ClientTuning& tuning = {});

// The page's text (at most max_length characters), or the reason it could
// not be had: the builder's text, "请求失败: ...", "HTTP <status>",
// "非 HTML 内容" or "读取页面失败: ...".
Result<std::string> fetch_page_content_with_proxy(const std::string& url, const std::optional<std::string>& proxy,
                                                  std::size_t max_length, const ClientTuning& tuning = {});

}  // namespace search
