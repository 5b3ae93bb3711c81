/*
 * Assembles AiClient objects from stored settings and running MCP servers. The scenario and level
 * builders both start from a Stored value, which stored() takes from a shared memo, or reads
 * directly when there is no database. read_stored fills that value and reports failed reads
 * through the complete flag. MCP tools stay outside the memo and are fetched by load_mcp_tools,
 * which starts the servers first. create_ai_client_for_model uses none of this and reads a single
 * model.
 */
#include "ai_client_factory/ai_client_factory.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "ai/config.h"
#include "database/database.h"
#include "database/settings_memo.h"
#include "log_center/log_center.h"
#include "mcp/mcp.h"

namespace ai_client_factory {

namespace {

// The platform name under which a skill's accounts are looked up: "my mail" becomes
// "skill_my_mail". The loop starts at 6, the length of "skill_"; spaces alone are replaced, and
// letter case stays as it is.
std::string account_platform(const std::string& skill_name) {
  std::string platform = "skill_" + skill_name;
  for (std::size_t k = 6; k < platform.size(); ++k) {
    if (platform[k] == ' ') platform[k] = '_';
  }
  return platform;
}

std::vector<ai::SkillInfo> enabled_skills(const std::vector<database::Skill>& skills) {
  std::vector<ai::SkillInfo> out;
  for (const auto& skill : skills) {
    if (skill.enabled) out.push_back(to_skill_info(skill));
  }
  return out;
}

// The disabled skills whose platform has an account that is not
// authorised; the accounts are read once, when a skill is disabled.
std::vector<std::string> unauthorized_skills(database::Database& db, const std::vector<database::Skill>& skills,
                                             bool& complete) {
  std::vector<std::string> out;
  // Two layers: an empty optional means the accounts have not been read yet, and the Result inside
  // tells whether the read worked.
  std::optional<Result<std::vector<database::HostedAccount>>> accounts;
  for (const auto& skill : skills) {
    if (skill.enabled) continue;
    if (!accounts) accounts.emplace(db.get_hosted_accounts());
    // The read happens at the first disabled skill, before any name is added, so a failure gives
    // an empty list.
    if (!*accounts) {
      complete = false;
      return out;
    }
    const std::string platform = account_platform(skill.name);
    for (const auto& account : **accounts) {
      // One account that is not authorised is enough, even beside an authorised one for the same
      // platform. The break keeps a skill with several such accounts from being listed twice.
      if (account.platform == platform && account.status != "authorized") {
        out.push_back(skill.name);
        break;
      }
    }
  }
  return out;
}

// What a client is equipped with from storage: the scenario's settings,
// the web-search settings and the skills.
struct Stored {
  ai::AiConfig config;
  std::optional<std::string> search_api_key, search_base_url;
  std::vector<ai::SkillInfo> skills;
  std::vector<std::string> unauthorized_skills;
};

// Sets complete to false when a read fails but still returns a usable value. The caller must pass
// it in as true, because it is not set to true here.
Stored read_stored(const DbHandle& db, const std::string& scenario, bool& complete) {
  Stored s;
  s.config = ai::load_ai_config_for_scenario(db, scenario, complete);
  if (!db) return s;
  // One read of the skills serves the search settings and both lists.
  auto skills = db->get_skills();
  // Without the list, each part is tried again by its own query, so one failed read need not cost
  // all of them. The flag is lowered first, which marks the result as partial even if these later
  // reads succeed.
  if (!skills) {
    complete = false;
    s.search_api_key = db->get_skill_env_var("web-search", "BRAVE_API_KEY");
    s.search_base_url = db->get_skill_env_var("web-search", "SEARCH_BASE_URL");
    s.skills = load_skills(db);
    s.unauthorized_skills = load_unauthorized_skills(db);
    return s;
  }
  // The loop does not look at skill.enabled, and with several rows of this name the last one
  // counts.
  for (const auto& skill : *skills) {
    if (skill.name != "web-search") continue;
    s.search_api_key = database::Database::skill_env_var(skill, "BRAVE_API_KEY");
    s.search_base_url = database::Database::skill_env_var(skill, "SEARCH_BASE_URL");
  }
  s.skills = enabled_skills(*skills);
  s.unauthorized_skills = unauthorized_skills(*db, *skills, complete);
  return s;
}

// Read again only after the settings tables changed (see
// Database::settings_stamp), so no client is equipped from rows older
// than the last commit.
database::SettingsMemo<Stored>& stored_memo() {
  // One memo for the whole process, made on first use.
  static database::SettingsMemo<Stored> memo;
  return memo;
}

// The memo needs a database to work with, so without one the value is built for this call and the
// flag is dropped. Otherwise the scenario is the key, as the model settings differ by scenario.
std::shared_ptr<const Stored> stored(const DbHandle& db, const std::string& scenario) {
  if (!db) {
    bool complete = true;
    return std::make_shared<const Stored>(read_stored(db, scenario, complete));
  }
  return stored_memo().get(*db, scenario, [&](bool& complete) { return read_stored(db, scenario, complete); });
}

std::vector<ai::McpToolInfo> load_mcp_tools(const DbHandle& db) {
  // Must come before the tools are listed, or servers started by this call would be missing from
  // the answer.
  ensure_mcp_servers(db);
  std::vector<ai::McpToolInfo> tools;
  for (auto& [server, tool] : mcp::get_mcp_tools()) {
    tools.push_back(ai::mcp_tool_info(server, std::move(tool.name), std::move(tool.description),
                                      std::move(tool.input_schema)));
  }
  return tools;
}

}  // namespace

// Name, description and category come from the row itself. A config that is absent, unparsable or
// not an object leaves the instructions and the linked account unset instead of failing.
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
    // Unsigned is tested first because nlohmann counts unsigned numbers as integers too. 7 takes
    // this branch and -3 the next one; 9223372036854775808, one above the int64_t maximum, is left
    // out because it would turn negative. A fraction or a string such as "7" sets nothing.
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
  if (!db) return {};
  auto skills = db->get_skills();
  if (!skills) return {};
  return enabled_skills(*skills);
}

std::vector<std::string> load_unauthorized_skills(const DbHandle& db) {
  if (!db) return {};
  auto skills = db->get_skills();
  if (!skills) return {};
  // The helper needs a flag, but here it is dropped: a failed account read looks like an empty
  // list.
  bool complete = true;
  return unauthorized_skills(*db, *skills, complete);
}

void ensure_mcp_servers(const DbHandle& db) {
  auto started = mcp::start_enabled_mcp_servers(db, nullptr);
  if (!started) log_center::log_error(log_center::LogSource::mcp, "Failed to start MCP servers: " + started.error());
}

// A failed read is tested before the missing value, since the Result must hold something to be
// looked into. Stored texts such as "True" or "1" count as no.
bool read_allow_ai_schedule(database::Database& db) {
  auto v = db.get_config_value("allow_ai_schedule");
  if (!v || !*v) return true;
  return **v == "true";
}

ai::AiClient create_ai_client_for_scenario(const DbHandle& db, bool allow_ai_schedule, const std::string& scenario) {
  const auto from_storage = stored(db, scenario);
  auto tools = load_mcp_tools(db);

  // The fields are copied, not moved, because the Stored value may be shared with the memo and
  // other clients.
  ai::AiClient client(from_storage->config);
  client.skills = from_storage->skills;
  client.allow_ai_schedule = allow_ai_schedule;
  client.db = db;
  client.search_api_key = from_storage->search_api_key;
  client.search_base_url = from_storage->search_base_url;
  client.unauthorized_skills = from_storage->unauthorized_skills;
  client.mcp_tools = std::move(tools);
  return client;
}

// Works as a staircase: each return hands out what has been set so far, so the order of
// assignments and returns decides what a level gets. A field moved above a return reaches the
// narrower level as well.
ai::AiClient create_ai_client_for_level(const DbHandle& db, bool allow_ai_schedule, const std::string& scenario,
                                        ai::PromptLevel level) {
  using ai::PromptLevel;
  const auto from_storage = stored(db, scenario);
  ai::AiClient client(from_storage->config);
  client.prompt_level = level;
  client.db = db;
  if (level == PromptLevel::Minimal || level == PromptLevel::Chat) return client;
  if (db) {
    client.search_api_key = from_storage->search_api_key;
    client.search_base_url = from_storage->search_base_url;
  }
  if (level == PromptLevel::Search) return client;
  client.skills = from_storage->skills;
  client.allow_ai_schedule = allow_ai_schedule;
  if (level == PromptLevel::Tool) return client;
  client.unauthorized_skills = from_storage->unauthorized_skills;
  // Reached by the widest levels alone, so building a narrower client does not start MCP servers.
  client.mcp_tools = load_mcp_tools(db);
  return client;
}

Result<ai::AiClient> create_ai_client_for_model(const DbHandle& db, int64_t model_id) {
  if (!db) return fail("获取模型失败: no database");
  // Two different misses: a failed read carries the storage error, while a read that worked but
  // found no row reports the id.
  auto model = db->get_ai_model(model_id);
  if (!model) return fail("获取模型失败: " + model.error());
  if (!*model) return fail("模型 " + std::to_string(model_id) + " 不存在");
  return ai::AiClient(ai::ai_model_to_config(db, **model));
}

}  // namespace ai_client_factory
