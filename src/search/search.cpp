/*
 * Converts the search settings and results to and from JSON, loads the settings from the database
 * and builds the HTTP client that fetches go through. A setting that cannot be had falls back to a
 * default instead of failing the load. The client builder settles the proxy first, from its
 * argument or else from the environment, and only then creates the client. Once a response is in,
 * body_text turns its bytes into UTF-8 by the charset the server named. Nothing is kept between
 * calls.
 */
#include "search/search.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/charset.h"
#include "core/diag.h"
#include "core/text.h"
#include "database/database.h"

namespace search {

void to_json(core::OrderedJson& j, const SearchConfig& c) {
  j = core::OrderedJson::object();
  j["search_base_url"] = c.search_base_url;
  j["brave_api_key"] = c.brave_api_key;
}

// The keys must stay the same as those to_json writes, or saved settings no longer read back.
void read_json(core::JsonReader& r, SearchConfig& c) {
  r.record("struct SearchConfig").no_duplicates();
  r.req("search_base_url", c.search_base_url).req("brave_api_key", c.brave_api_key);
}

void to_json(core::OrderedJson& j, const SearchResult& r) {
  j = core::OrderedJson::object();
  j["title"] = r.title;
  j["url"] = r.url;
  j["description"] = r.description;
}

void read_json(core::JsonReader& r, SearchResult& out) {
  r.record("struct SearchResult").no_duplicates();
  r.req("title", out.title).req("url", out.url).req("description", out.description);
}

void to_json(core::OrderedJson& j, const SearchResponse& r) {
  j = core::OrderedJson::object();
  j["query"] = r.query;
  core::OrderedJson results = core::OrderedJson::array();
  for (const auto& hit : r.results) results.push_back(hit);
  j["results"] = std::move(results);
  // Written as held, not counted again here, so whoever fills the response keeps it equal to the
  // number of results.
  j["total_count"] = r.total_count;
}

void read_json(core::JsonReader& r, SearchResponse& out) {
  r.record("struct SearchResponse").no_duplicates();
  r.req("query", out.query).req("results", out.results).req("total_count", out.total_count);
}

SearchConfig load_search_config_from_db(database::Database& db) {
  SearchConfig config;
  // Two levels to test: the outer one is false when the read failed, the inner one when no value
  // is stored. Either leaves the key empty.
  auto key = db.get_config_value("brave_api_key");
  if (key && *key) config.brave_api_key = **key;
  auto base = db.get_config_value("search_base_url");
  config.search_base_url = base && *base ? **base : std::string(database::kDefaultSearchBaseUrl);
  core::diag("load_search_config_from_db: base_url = " + config.search_base_url +
             ", api_key length = " + std::to_string(config.brave_api_key.size()));
  return config;
}

std::string proxy_for_trace(std::string_view proxy) {
  std::size_t start = proxy.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = proxy.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = proxy.size();
  std::size_t at = proxy.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(proxy);
  return std::string(proxy.substr(0, start)) + std::string(proxy.substr(start + at + 1));
}

namespace {

// The first of the three variables that is set and valid UTF-8.
std::optional<std::string> environment_proxy() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    std::string text(value);
    // Sanitizing changes a text only where its bytes are not valid UTF-8, so a difference means
    // the next variable is tried. An empty value passes and is returned, which hides the variables
    // after it.
    if (core::utf8_sanitize(text) != text) continue;
    return text;
  }
  return std::nullopt;
}

}  // namespace

Result<core::http::Client> build_http_client(uint64_t timeout_secs, const std::optional<std::string>& proxy,
                                             const ClientTuning& tuning) {
  core::http::ClientOptions options(tuning.timeout.value_or(std::chrono::seconds(timeout_secs)));
  options.ca_file = tuning.ca_file;
  // libcurl would read the proxy variables by its own rules; ours decide.
  options.proxy = "";
  // Emptiness is tested inside this branch, not in its condition: an empty proxy from the caller
  // must not fall through to the environment.
  if (proxy) {
    if (!proxy->empty()) {
      core::diag("[HTTP] Using proxy: " + proxy_for_trace(*proxy));
      auto usable = core::http::normalize_proxy(*proxy);
      if (!usable) return fail("代理配置错误: " + usable.error());
      options.proxy = std::move(*usable);
    }
  } else if (auto env = environment_proxy(); env && !env->empty()) {
    core::diag("[HTTP] Using env proxy: " + proxy_for_trace(*env));
    // When this fails, options.proxy is still "" and the client connects directly.
    if (auto usable = core::http::normalize_proxy(*env)) options.proxy = std::move(*usable);
  }
  auto client = core::http::Client::build(options);
  if (!client) return fail("创建 HTTP 客户端失败: " + client.error());
  return client;
}

Result<std::string> body_text(const core::http::Response& response) {
  auto body = response.text();
  if (!body) return body;
  auto type = response.header("content-type");
  return core::decode_charset(*body, core::charset_of_content_type(type ? *type : std::string_view()));
}

std::string encode_query(std::string_view query) { return core::percent_encode(query); }

}  // namespace search
