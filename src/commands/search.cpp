// The search settings (main thread, storage only) and the page's own web
// search (blocking pool), which always asks the Brave API.
#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "core/text.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "search/engines.h"

namespace commands {

namespace {

using log_center::LogSource;
using search::SearchConfig;

// The search key's own masked form: "..." and its last four characters, so
// that its beginning never reaches the page; "..." alone for four or fewer.
std::string mask_search_key(std::string_view key) {
  if (key.empty()) return "";
  if (core::utf8_length(key) <= 4) return "...";
  return "..." + std::string(core::utf8_suffix(key, 4));
}

SearchConfig get_search_config(const DbHandle& db) {
  SearchConfig config = search::load_search_config_from_db(*db);
  config.brave_api_key = mask_search_key(config.brave_api_key);
  return config;
}

// The agent reads its search settings from the built-in skill's env, so
// they follow the saved ones; every other member stays.
Status write_web_search_env(const DbHandle& db, const SearchConfig& config, bool masked) {
  auto skill = db->get_skill_by_name("web-search");
  if (!skill) return fail(skill.error());
  if (!*skill) return {};
  core::OrderedJson object = core::OrderedJson::object();
  if (const auto& text = (*skill)->config) {
    auto read = core::parse_ordered_json(*text);
    // Text no reader understands is left alone rather than replaced.
    if (!read || !read->is_object()) return {};
    object = std::move(*read);
  }
  core::OrderedJson& env = object["env"];
  if (!env.is_object()) env = core::OrderedJson::object();
  if (!masked) env["BRAVE_API_KEY"] = config.brave_api_key;
  env["SEARCH_BASE_URL"] = config.search_base_url;
  return db->update_skill_config((*skill)->id, core::dump_compact(object));
}

Status save_search_config(const DbHandle& db, const SearchConfig& config) {
  if (auto s = db->set_config("search_base_url", config.search_base_url); !s) {
    return fail("保存 base_url 失败: " + s.error());
  }
  const bool masked = core::is_masked_key(config.brave_api_key);
  if (!masked) {
    if (auto s = db->set_config("brave_api_key", config.brave_api_key); !s) {
      return fail("保存 api_key 失败: " + s.error());
    }
  }
  if (auto s = write_web_search_env(db, config, masked); !s) return fail("保存 api_key 失败: " + s.error());
  return {};
}

Result<search::SearchResponse> web_search(const DbHandle& db, const std::string& query,
                                          std::optional<uint64_t> count) {
  const SearchConfig config = search::load_search_config_from_db(*db);
  log_center::log_info(LogSource::search, "🔍 执行搜索: " + query);
  auto response =
      search::brave_search_with_proxy(query, count.value_or(5), config.brave_api_key, config.search_base_url, std::nullopt);
  if (!response) {
    log_center::log_error(LogSource::search, "❌ 搜索失败: " + response.error());
    return response;
  }
  log_center::log_info(LogSource::search, "✅ 搜索完成: " + std::to_string(response->results.size()) + " 条结果");
  return response;
}

}  // namespace

void register_search_commands(CommandTable& table) {
  table.add("get_search_config", Kind::sync, handler(&get_search_config, db));
  table.add("save_search_config", Kind::sync, handler(&save_search_config, db, arg<SearchConfig>("config")));
  table.add("web_search", Kind::async, handler(&web_search, db, arg<std::string>("query"), opt<uint64_t>("count")));
}

}  // namespace commands
