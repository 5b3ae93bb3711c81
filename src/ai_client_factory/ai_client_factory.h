#pragma once
// The client factory: every agent loop gets its AiClient here, equipped with
// what its run needs around the model: the endpoint settings of the
// scenario's model (or of the default model, or the flat settings), the
// installed skills, the skills waiting for an account authorisation, the
// web-search settings, the tools of the running MCP servers (started first)
// and the storage handle.
//
// What storage equips a client with (the scenario's settings, the skills,
// the web-search settings) is read once and kept until the settings tables
// change (Database::settings_stamp): a commit to them by this process or
// any other, the sqlite3 tool included, takes effect with the next client.
// The MCP tools are asked of the running servers for every client. Storage
// errors never fail a scenario or level build; they give the fallback
// settings, an empty list or an absent search setting, and nothing read
// with an error is kept.
//
// Thread rules: callable from any thread; every call blocks on storage and
// on the MCP start, so call it on the blocking pool. The factory keeps only
// the values above; each client belongs to its caller.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ai/client.h"
#include "core/result.h"
#include "database/handle.h"

namespace database {
struct Skill;
class Database;
}  // namespace database

namespace ai_client_factory {

using database::DbHandle;

// The user's permission for the scheduling tools, "allow_ai_schedule" as
// stored now: allowed when absent or unreadable, otherwise only when it is
// exactly "true".
bool read_allow_ai_schedule(database::Database& db);

// A fully equipped client (prompt level Full).
ai::AiClient create_ai_client_for_scenario(const DbHandle& db, bool allow_ai_schedule, const std::string& scenario);

// A client equipped only as far as the level needs: Minimal and Chat get
// nothing, Search the web-search settings, Tool also the skills and the
// scheduling switch, Browser and Full everything (MCP servers started).
ai::AiClient create_ai_client_for_level(const DbHandle& db, bool allow_ai_schedule, const std::string& scenario,
                                        ai::PromptLevel level);

// A bare client for one registered model: "模型 {id} 不存在" when no model has
// the id, "获取模型失败: " + the storage error when it cannot be read.
Result<ai::AiClient> create_ai_client_for_model(const DbHandle& db, int64_t model_id);

// Starts every enabled MCP server that is not running yet; a failure is
// logged ("Failed to start MCP servers: " + reason, source "mcp"), never
// returned.
void ensure_mcp_servers(const DbHandle& db);

// The building blocks, exposed for the tests.
ai::SkillInfo to_skill_info(const database::Skill& skill);
std::vector<ai::SkillInfo> load_skills(const DbHandle& db);
std::vector<std::string> load_unauthorized_skills(const DbHandle& db);

}  // namespace ai_client_factory
