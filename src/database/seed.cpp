// The built-in skill "web-search": created on the first open, and on every
// later open its description is reset and outdated instructions replaced.
// Nothing here fails the open; outcomes are reported on standard error.
#include <nlohmann/json.hpp>

#include "core/diag.h"
#include "core/time.h"
#include "database/impl.h"

namespace database {

namespace {

// create() puts this text straight into an SQL literal, so it must not contain a single quote;
// refresh() binds it as a parameter.
constexpr const char* kDescription =
    "联网搜索 - 支持 Bing 抓取和 DuckDuckGo（免费）、Brave Search 和 Bing Search API";

// This text must not contain any of kOldMarkers. Otherwise outdated() would stay true after the
// update and the configuration would be rewritten on every open.
constexpr const char* kInstructions = R"md(# 联网搜索

你可以使用 web_search 和 web_fetch 工具获取互联网上的实时信息。

## 使用策略

1. **需要实时信息时**（新闻、股价、天气、赛事比分等），先用 web_search 搜索
2. **搜索结果不够详细时**，用 web_fetch 访问搜索结果中的 URL 获取完整内容
3. **用户给出具体 URL 时**，直接用 web_fetch 访问，无需先搜索
4. **搜索失败时**，换一种关键词重新搜索，或尝试英文关键词

## 搜索技巧

- 使用精准关键词，避免过于宽泛的查询
- 中文搜索优先使用中文关键词，英文内容用英文关键词
- 时效性问题加上时间词（如"2025年"、"最新"）
- 技术问题加上具体技术名称和版本号

## 标准工作流

1. web_search({"query": "搜索关键词"}) → 获取搜索结果列表
2. 从搜索结果中筛选最相关的 URL
3. web_fetch({"url": "目标URL"}) → 获取页面详细内容
4. 整合信息，生成结构化回答

## 注意事项

- 不要只给用户链接，要主动获取内容并整理后回答
- 如果 web_fetch 失败，从搜索结果中选择其他 URL 重试
- 多次失败后，基于已获取的搜索结果摘要给出最佳回答
- 涉及网站交互操作（登录、点击、填表）时，应使用 MCP 浏览器工具而非 web_fetch)md";

// Instructions written by earlier versions carry one of these.
constexpr const char* kOldMarkers[] = {"技能名称", "环境变量说明", "支持的搜索引擎"};

// Missing, non-string and empty instructions count as outdated too. Instructions a user has edited
// are kept as long as none of the old markers occurs in them.
bool outdated(const core::Json& config) {
  auto it = config.find("instructions");
  if (it == config.end() || !it->is_string()) return true;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return true;
  for (const char* marker : kOldMarkers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// An app_config value as plain text; no row or any failure gives fallback.
std::string config_value(sql::Connection& conn, secrets::SecretBox& secrets, const char* key,
                         const std::string& fallback) {
  auto r = conn.query_opt<std::string>("SELECT value FROM app_config WHERE key = ?1",
                                       [](sql::Row& row) { return row.text(0); }, key);
  if (!r || !*r) return fallback;
  auto plain = secrets.open(**r);
  return plain ? *plain : fallback;
}

void refresh(sql::Connection& conn, secrets::SecretBox& secrets) {
  core::diag("内置技能 'web-search' 已存在，检查是否需要更新");
  (void)conn.execute("UPDATE skills SET description = ?1 WHERE name = 'web-search'", kDescription);

  auto stored = conn.query_opt<std::optional<std::string>>(
      "SELECT config FROM skills WHERE name = 'web-search'",
      [](sql::Row& row) { return row.opt_text(0); });
  // Stands in for a NULL config or a failed query, so a skill without a configuration still
  // receives its instructions.
  std::string text = "{}";
  if (stored && *stored && **stored) {
    // A sealed configuration that cannot be opened is left alone: rewriting
    // it would throw away the user's keys.
    auto plain = secrets.open(***stored);
    if (!plain) return;
    text = std::move(*plain);
  }
  // Text that is not valid JSON is left as stored, since rewriting it would lose whatever it held.
  auto read = core::parse_json_value(text);
  if (!read) return;
  core::Json config = std::move(*read);
  if (config.is_null()) config = core::Json::object();
  // Neither an object nor null: there is nowhere to put the instructions.
  if (!config.is_object()) return;
  if (!outdated(config)) return;

  // Replaces this one entry and keeps the rest of the object, including the env values the user
  // has filled in.
  config["instructions"] = kInstructions;
  // The whole object is sealed because env can hold API keys. If sealing fails, the stored
  // configuration stays as it was.
  if (auto sealed = secrets.seal(core::dump_compact(config))) {
    (void)conn.execute("UPDATE skills SET config = ?1 WHERE name = 'web-search'", *sealed);
  }
  core::diag("✅ 已更新 'web-search' 技能的说明和指令");
}

void create(sql::Connection& conn, secrets::SecretBox& secrets, const std::string& now) {
  // Both settings are copied once, at creation. refresh() does not read them again, so later
  // changes in app_config do not reach the skill through this code.
  const std::string brave_key = config_value(conn, secrets, "brave_api_key", "");
  const std::string base_url = config_value(conn, secrets, "search_base_url", kDefaultSearchBaseUrl);
  core::Json config = {
      {"env",
       {
           {"BING_API_KEY", ""},
           {"BRAVE_API_KEY", brave_key},
           {"SEARCH_BASE_URL", base_url},
           {"SEARCH_ENGINE", "bing_scraper"},
           {"SEARCH_PROXY", ""},
       }},
      {"instructions", kInstructions},
  };
  // The lambda brings a sealing failure and an insert failure together in one Status, so that both
  // are reported at a single place.
  auto inserted = [&]() -> Status {
    auto sealed = secrets.seal(core::dump_compact(config));
    if (!sealed) return fail(sealed.error());
    // ?2 is used twice, which gives created_at and updated_at the same time on a new row.
    auto r = conn.execute(
        std::string("INSERT INTO skills (name, description, category, enabled, config, "
                    "created_at, updated_at)\nVALUES ('web-search', '") +
            kDescription + "', 'builtin', 1, ?1, ?2, ?2)",
        *sealed, now);
    if (!r) return fail(r.error());
    return {};
  }();
  if (inserted) {
    core::diag("✅ 内置技能 'web-search' 已创建 (API key length: " + std::to_string(brave_key.size()) + ")");
  } else {
    core::diag("⚠️ 创建内置技能 'web-search' 失败: " + inserted.error());
  }
}

}  // namespace

void seed_builtin_skills(sql::Connection& conn, secrets::SecretBox& secrets) {
  const std::string now = core::now_rfc3339();
  auto count = conn.query_row<int64_t>("SELECT COUNT(*) FROM skills WHERE name = 'web-search'",
                                       [](sql::Row& r) { return r.i64(0); });
  // A failed count also leads to create(). If the skill does exist, the UNIQUE name makes the
  // insert fail, so no second row appears and the failure is only reported.
  if (count && *count > 0) {
    refresh(conn, secrets);
  } else {
    create(conn, secrets, now);
  }
}

}  // namespace database
