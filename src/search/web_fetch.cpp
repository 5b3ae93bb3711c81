/*
 * Downloads one page and returns its text, cut to a length a model can take. The fetch passes
 * through fixed gates, each with its own error text: client, address, transport, status, content
 * type, body. Only then are the bytes decoded, converted from HTML and capped. The tool function
 * wraps that fetch, turns errors and exceptions into text and applies a second, smaller cap.
 */
#include "search/web_fetch.h"

#include <exception>

#include "core/charset.h"
#include "core/diag.h"
#include "core/text.h"
#include "search/html.h"

namespace search {

namespace {

bool printable_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

Result<std::string> fetch_page_content_with_proxy(const std::string& url, const std::optional<std::string>& proxy,
                                                  std::size_t max_length, const ClientTuning& tuning) {
  auto client = build_http_client(kWebFetchTimeoutSecs, proxy, tuning);
  if (!client) return fail(client.error());
  // Models write addresses with blanks as a user types them into a browser.
  std::string address = core::http::encode_address(url);
  // The library would read a bare host as http://; a fetch takes only
  // absolute URLs.
  if (auto bad = core::http::absolute_url_error(address)) return fail("请求失败: " + *bad);

  core::http::Request request;
  request.url = std::move(address);
  request.header("User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36");
  request.header("Accept", "text/html,application/xhtml+xml");
  auto response = client->send(request);
  if (!response) return fail("请求失败: " + response.error().text);
  if (response->status < 200 || response->status > 299) return fail("HTTP " + core::http::status_text(response->status));

  std::string_view type;
  // A header with other bytes counts as missing. The type then stays empty and the page is refused
  // below.
  if (auto header = response->header("content-type"); header && printable_ascii(*header)) type = *header;
  if (type.find("text/html") == std::string_view::npos && type.find("text/plain") == std::string_view::npos) {
    return fail("非 HTML 内容");
  }
  auto body = response->text();
  if (!body) return fail("读取页面失败: " + body.error());
  // Decoding comes first because the converter expects UTF-8. Plain text takes the same path, so
  // its lines are trimmed and its blank lines dropped too.
  std::string text = html_to_text(core::decode_charset(*body, core::charset_of_content_type(type)));
  // The limit counts characters, not bytes, and the cut falls between characters, so the text
  // stays valid UTF-8.
  if (core::utf8_length(text) > max_length) text = std::string(core::utf8_prefix(text, max_length));
  return text;
}

std::string execute_web_fetch(const std::string& url, const ClientTuning& tuning) {
  core::diag("Executing web fetch: " + url);
  Result<std::string> page;
  try {
    // No proxy is passed, which leaves the choice to the environment variables.
    page = fetch_page_content_with_proxy(url, std::nullopt, kWebFetchMaxLength, tuning);
  } catch (const std::exception&) {
    core::diag("Web fetch thread panicked");
    return "访问失败: 内部错误";
  }
  if (!page) {
    core::diag("Web fetch failed: " + page.error());
    return "访问失败: " + page.error();
  }
  // This length is in bytes while the limits are in characters: 20000 three-byte characters are
  // traced as 60000.
  core::diag("Web fetch completed, content length: " + std::to_string(page->size()));
  if (core::utf8_length(*page) <= kWebFetchResultLength) return "【网页内容】\n\n" + *page;
  return "【网页内容（已截取前15000字符）】\n\n" + std::string(core::utf8_prefix(*page, kWebFetchResultLength)) +
         "\n\n...（内容已截断）";
}

}  // namespace search
