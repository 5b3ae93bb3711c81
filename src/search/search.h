#pragma once
// What the web search engines, the web fetch tool and the results-page
// scraper share: the search settings and their loader, the result records,
// the HTTP client builder with the program's proxy rules, and the query
// encoding.
//
// Nothing here keeps state; every function may be called from any thread.
// build_http_client and the loader write one trace line to standard error;
// neither ever writes a key, a proxy's user name or its password.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"

namespace database {
class Database;
}

namespace search {

struct SearchConfig {
  std::string search_base_url;
  std::string brave_api_key;  // empty: none
};
void to_json(core::OrderedJson& j, const SearchConfig& c);
void read_json(core::JsonReader& r, SearchConfig& c);

struct SearchResult {
  std::string title;
  std::string url;
  std::string description;
  bool operator==(const SearchResult&) const = default;
};
void to_json(core::OrderedJson& j, const SearchResult& r);
void read_json(core::JsonReader& r, SearchResult& out);

struct SearchResponse {
  std::string query;  // as the caller passed it
  std::vector<SearchResult> results;
  uint64_t total_count = 0;  // always results.size()
};
void to_json(core::OrderedJson& j, const SearchResponse& r);
void read_json(core::JsonReader& r, SearchResponse& out);

// The stored settings; a missing or unreadable value gets its default
// (the key: empty; the base URL: database::kDefaultSearchBaseUrl). A stored
// empty base URL stays empty. Never fails.
SearchConfig load_search_config_from_db(database::Database& db);

// What tests change in a client besides the proxy: a shorter limit than the
// caller's whole seconds, and the CA file of a loopback TLS peer.
struct ClientTuning {
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> ca_file;
};

// A client with a whole-request limit of timeout_secs. A non-empty proxy is
// used for every scheme ("host:port" means http://); one that does not parse
// gives "代理配置错误: " + the reason. An empty proxy means none. Without a
// proxy the first of HTTPS_PROXY, https_proxy and ALL_PROXY that is set
// decides: empty means none, a value that does not parse is ignored.
// The proxy is always set explicitly, so the HTTP library's own reading of
// the environment never applies.
Result<core::http::Client> build_http_client(uint64_t timeout_secs, const std::optional<std::string>& proxy,
                                             const ClientTuning& tuning = {});

// The proxy as traces show it: without user name and password.
std::string proxy_for_trace(std::string_view proxy);

// The whole body as UTF-8 text, decoded by the Content-Type's charset
// (UTF-8 when none is named or it is unknown; bad bytes become U+FFFD), or
// the reason it could not be read.
Result<std::string> body_text(const core::http::Response& response);

// Percent-encoding of the UTF-8 bytes: A-Z a-z 0-9 - . _ ~ stay, every other
// byte becomes %XX (upper-case hex), a space %20.
std::string encode_query(std::string_view query);

}  // namespace search
