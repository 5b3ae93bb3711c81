// Page text for the HTML-to-text conversion and the results-page reader.
#include <cstdint>
#include <string>
#include <string_view>

#include "search/bing_scraper.h"
#include "search/html.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  (void)search::html_to_text(html);
  (void)search::decode_html_entities(search::strip_html_tags(html));
  (void)search::extract_bing_results(html, 5);
  return 0;
}
