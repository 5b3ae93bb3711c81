/*
 * Counts the rows of the app's main tables and wipes the groups of data the caller picks. The
 * reset hands one list of detail lines from step to step, and each step appends its outcome there.
 * Stored memories live in two places, SQL rows and the vector store, and the database step empties
 * both.
 */
#include "commands/reset.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "commands/registry.h"
#include "database/database.h"
#include "mcp/mcp.h"
#include "platform/app.h"
#include "runtime_manager/runtime_manager.h"
#include "vectordb/vectordb.h"

namespace commands::reset {

void to_json(core::OrderedJson& j, const ResetResult& r) {
  j = core::OrderedJson::object();
  j["success"] = r.success;
  j["message"] = r.message;
  j["details"] = r.details;
}

core::Json get_app_data_stats(const DbHandle& db) {
  core::Json stats = core::Json::object();
  // Shorter than the list a reset clears: channels and three of the brain tables are emptied there
  // but not counted here. The names are joined into the statement because SQL cannot bind a table
  // name as a parameter, so they must stay fixed literals.
  for (const char* table : {"mcp_servers", "skills", "chat_messages", "scheduled_tasks", "logs", "brain_memories"}) {
    stats[table] = db->query_scalar(std::string("SELECT COUNT(*) FROM ") + table).value_or(0);
  }
  return stats;
}

namespace {

struct Clearing {
  const char* table;
  const char* done;  // null: no line on success
  const char* failed;
};

// Rows are cleared from top to bottom, and the detail lines come out in that order. If all goes
// well, the ten rows give seven lines, as the last three have no success text.
constexpr Clearing kTables[] = {
    {"mcp_servers", "✓ 已清空 MCP 服务器", "警告: 清空 MCP 服务器失败: "},
    {"skills", "✓ 已清空技能", "警告: 清空技能失败: "},
    {"chat_messages", "✓ 已清空聊天记录", "警告: 清空聊天记录失败: "},
    {"scheduled_tasks", "✓ 已清空定时任务", "警告: 清空定时任务失败: "},
    {"channels", "✓ 已清空渠道", "警告: 清空渠道失败: "},
    {"logs", "✓ 已清空日志", "警告: 清空日志失败: "},
    {"brain_memories", "✓ 已清空认知中枢记忆", "警告: 清空记忆失败: "},
    {"brain_thoughts", nullptr, "警告: 清空思考失败: "},
    {"brain_todos", nullptr, "警告: 清空待办失败: "},
    {"brain_interests", nullptr, "警告: 清空兴趣失败: "},
};

constexpr const char* kSettingKeys[] = {"ai_system_prompt", "ai_temperature", "ai_max_tokens", "memory_mode"};

// The agent recalls memories from the vector store, so the memories count as
// cleared only when its rows are gone too. A store not opened yet is opened.
Status clear_vector_store(const platform::AppHandle* app) {
  auto reader = vectordb::read_vector_db();
  if (!reader) {
    // The app handle is needed only to open the store; with a null handle an open store is still
    // cleared, while a closed one ends in the error below.
    auto dir = app ? app->app_data_dir() : std::nullopt;
    if (!dir) return fail("Failed to get app data dir");
    if (auto s = vectordb::init_vector_db(*dir, vectordb::kDimension); !s) return s;
    reader = vectordb::read_vector_db();
    if (!reader) return fail(reader.error());
  }
  auto cleared = (*reader)->clear_memories();
  if (!cleared) return fail(cleared.error());
  return {};
}

// Stops the MCP servers before their rows in mcp_servers go. A failed table does not end the loop,
// so the later ones are still cleared.
void clear_database(database::Database& db, const platform::AppHandle* app, std::vector<std::string>& details) {
  ::mcp::stop_all_mcp_servers();
  details.emplace_back("✓ 已停止所有 MCP 服务器");
  for (const auto& t : kTables) {
    Status s;
    if (auto r = db.execute_raw(std::string("DELETE FROM ") + t.table); !r) s = fail(r.error());
    // Runs only after the SQL delete succeeded. If the store then fails, the table gets its
    // warning line although its SQL rows are already gone.
    if (s && std::string_view(t.table) == "brain_memories") s = clear_vector_store(app);
    if (!s) {
      details.push_back(t.failed + s.error());
    } else if (t.done) {
      details.emplace_back(t.done);
    }
  }
}

void clear_runtimes(const platform::AppHandle* app, std::vector<std::string>& details) {
  const std::filesystem::path dir = runtime_manager::get_runtimes_dir(app);
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link still counts as present and is
  // removed below; remove_all likewise deletes a link itself, not its target.
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
    details.emplace_back("运行时目录不存在，跳过");
    return;
  }
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    details.push_back("警告: 删除运行时目录失败: " + ec.message());
  } else {
    details.emplace_back("✓ 已删除本地运行时 (Node.js, Python, uv)");
  }
}

void clear_config(database::Database& db, std::vector<std::string>& details) {
  for (const char* key : kSettingKeys) {
    (void)db.execute_raw(std::string("DELETE FROM app_config WHERE key = '") + key + "'");
  }
  details.emplace_back("✓ 已重置非关键配置");
}

}  // namespace

// The three flags are independent; with all of them false the result is the default message and no
// details. A failed table or runtime removal shows only in details, since success keeps its
// default.
ResetResult reset_app(const DbHandle& db, platform::AppHandle* app, bool clear_database_flag,
                      bool clear_runtimes_flag, bool clear_config_flag) {
  ResetResult result;
  if (clear_database_flag) clear_database(*db, app, result.details);
  if (clear_runtimes_flag) clear_runtimes(app, result.details);
  if (clear_config_flag) clear_config(*db, result.details);
  return result;
}

}  // namespace commands::reset

namespace commands {

void register_reset_commands(CommandTable& table) {
  using namespace reset;
  table.add("get_app_data_stats", Kind::async, handler(&get_app_data_stats, db));
  table.add("reset_app", Kind::async,
            handler(&reset_app, db, app, arg<bool>("clearDatabase"), arg<bool>("clearRuntimes"),
                    arg<bool>("clearConfig")));
}

}  // namespace commands
