#include "ai_client_factory/ai_client_factory.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "ai/config.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "mcp/mcp.h"

namespace ai_client_factory {

namespace {

ai::AiConfig settings_for_scenario(const DbHandle& db, const std::string& scenario) {
  return ai::load_ai_config_for_scenario(db, scenario);
}

void load_search_settings(const DbHandle& db, ai::AiClient& client) {
  if (!db) return;
  client.search_api_key = db->get_skill_env_var("web-search", "BRAVE_API_KEY");
  client.search_base_url = db->get_skill_env_var("web-search", "SEARCH_BASE_URL");
}

std::vector<ai::McpToolInfo> load_mcp_tools(const DbHandle& db) {
  ensure_mcp_servers(db);
  std::vector<ai::McpToolInfo> tools;
  for (auto& [server, tool] : mcp::get_mcp_tools()) {
    tools.push_back(ai::mcp_tool_info(server, std::move(tool.name), std::move(tool.description),
                                      std::move(tool.input_schema)));
  }
  return tools;
}

std::string account_platform(const std::string& skill_name) {
  std::string platform = "skill_" + skill_name;
  for (std::size_t k = 6; k < platform.size(); ++k) {
    if (platform[k] == ' ') platform[k] = '_';
  }
  return platform;
}

}  // namespace

ai::SkillInfo to_skill_info(const database::Skill& skill) {
  ai::SkillInfo info{skill.name, skill.description.value_or(""), skill.category, std::nullopt, std::nullopt};
  if (!skill.config) return info;
  auto read = core::parse_json_value(*skill.config);
  if (!read || !read->is_object()) return info;
  const core::Json& config = *read;
  if (auto it = config.find("instructions"); it != config.end() && it->is_string()) {
    info.instructions = it->get<std::string>();
  }
  if (auto it = config.find("linkedAccountId"); it != config.end()) {
    if (it->is_number_unsigned()) {
      uint64_t v = it->get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) info.linked_account_id = int64_t(v);
    } else if (it->is_number_integer()) {
      info.linked_account_id = it->get<int64_t>();
    }
  }
  return info;
}

std::vector<ai::SkillInfo> load_skills(const DbHandle& db) {
  std::vector<ai::SkillInfo> out;
  if (!db) return out;
  auto skills = db->get_skills();
  if (!skills) return out;
  for (const auto& skill : *skills) {
    if (skill.enabled) out.push_back(to_skill_info(skill));
  }
  return out;
}

std::vector<std::string> load_unauthorized_skills(const DbHandle& db) {
  std::vector<std::string> out;
  if (!db) return out;
  auto skills = db->get_skills();
  if (!skills) return out;
  for (const auto& skill : *skills) {
    if (skill.enabled) continue;
    const std::string platform = account_platform(skill.name);
    auto accounts = db->get_hosted_accounts();
    if (!accounts) continue;
    for (const auto& account : *accounts) {
      if (account.platform == platform && account.status != "authorized") {
        out.push_back(skill.name);
        break;
      }
    }
  }
  return out;
}

void ensure_mcp_servers(const DbHandle& db) {
  auto started = mcp::start_enabled_mcp_servers(db, nullptr);
  if (!started) log_center::log_error(log_center::LogSource::mcp, "Failed to start MCP servers: " + started.error());
}

bool read_allow_ai_schedule(database::Database& db) {
  auto v = db.get_config_value("allow_ai_schedule");
  if (!v || !*v) return true;
  return **v == "true";
}

ai::AiClient create_ai_client_for_scenario(const DbHandle& db, bool allow_ai_schedule, const std::string& scenario) {
  ai::AiConfig config = settings_for_scenario(db, scenario);
  std::optional<std::string> search_key, search_url;
  if (db) {
    search_key = db->get_skill_env_var("web-search", "BRAVE_API_KEY");
    search_url = db->get_skill_env_var("web-search", "SEARCH_BASE_URL");
  }
  auto skills = load_skills(db);
  auto unauthorized = load_unauthorized_skills(db);
  auto tools = load_mcp_tools(db);

  ai::AiClient client(std::move(config));
  client.skills = std::move(skills);
  client.allow_ai_schedule = allow_ai_schedule;
  client.db = db;
  client.search_api_key = std::move(search_key);
  client.search_base_url = std::move(search_url);
  client.unauthorized_skills = std::move(unauthorized);
  client.mcp_tools = std::move(tools);
  return client;
}

ai::AiClient create_ai_client_for_level(const DbHandle& db, bool allow_ai_schedule, const std::string& scenario,
                                        ai::PromptLevel level) {
  using ai::PromptLevel;
  ai::AiClient client(settings_for_scenario(db, scenario));
  client.prompt_level = level;
  client.db = db;
  if (level == PromptLevel::Minimal || level == PromptLevel::Chat) return client;
  load_search_settings(db, client);
  if (level == PromptLevel::Search) return client;
  client.skills = load_skills(db);
  client.allow_ai_schedule = allow_ai_schedule;
  if (level == PromptLevel::Tool) return client;
  client.unauthorized_skills = load_unauthorized_skills(db);
  client.mcp_tools = load_mcp_tools(db);
  return client;
}

Result<ai::AiClient> create_ai_client_for_model(const DbHandle& db, int64_t model_id) {
  if (!db) return fail("获取模型失败: no database");
  auto model = db->get_ai_model(model_id);
  if (!model) return fail("获取模型失败: " + model.error());
  if (!*model) return fail("模型 " + std::to_string(model_id) + " 不存在");
  return ai::AiClient(ai::ai_model_to_config(db, **model));
}

}  // namespace ai_client_factory
