// The commands that are one storage operation each: tasks, channels, the
// WeChat register, skills, MCP servers, chat messages, cron records and the
// scheduler setting.
#include <gmock/gmock.h>

#include "fixture.h"
#include "runtime_manager/runtime_manager.h"
#include "support/sqlite_cli.h"

namespace {

using cmdtest::Fixture;
using Json = nlohmann::ordered_json;

TEST(TaskCommands, AddListUpdate) {
  Fixture f;
  const Json id = f.json("add_task", R"({"name":"整理笔记"})");
  const Json active = f.json("get_active_tasks");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["id"], id);
  EXPECT_EQ(active[0]["task_type"], "chat");
  EXPECT_EQ(active[0]["status"], "running");
  EXPECT_EQ(active[0]["progress"], 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : active[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "task_type", "name", "status", "progress", "result", "error",
                                            "started_at", "completed_at", "created_at"}));

  EXPECT_EQ(f.call("update_task", "{\"id\":" + id.dump() + R"(,"status":"completed","progress":100})").value(), "null");
  EXPECT_TRUE(f.json("get_active_tasks").empty());
  const Json all = f.json("get_tasks");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["status"], "completed");
  EXPECT_EQ(all[0]["progress"], 100);
  EXPECT_EQ(all[0]["completed_at"], nullptr) << "only status and progress change";

  EXPECT_EQ(f.call("update_task", R"({"id":999,"status":"x","progress":1})").value(), "null");
  f.json("add_task", R"({"name":"b"})");
  f.json("add_task", R"({"name":"c"})");
  EXPECT_TRUE(f.json("get_tasks", R"({"limit":0})").empty());
  EXPECT_EQ(f.json("get_tasks", R"({"limit":2})")[0]["name"], "c") << "newest first";
  EXPECT_EQ(f.json("get_tasks", R"({"limit":null})").size(), 3u);
}

TEST(TaskCommands, BadArgumentsChangeNothing) {
  Fixture f;
  const Json id = f.json("add_task", R"({"name":"a"})");
  struct Case {
    std::string payload;
    std::string reason;
  };
  const std::string sid = id.dump();
  const Case cases[] = {
      {"{\"id\":" + sid + R"(,"status":"done"})", "invalid args `progress` for command `update_task`: command update_task missing required key progress"},
      {"{\"id\":" + sid + R"(,"status":"done","progress":5.5})", "invalid args `progress` for command `update_task`: invalid type: floating point `5.5`, expected i32"},
      {"{\"id\":" + sid + R"(,"status":"done","progress":2147483648})", "invalid args `progress` for command `update_task`: invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"3","status":"done","progress":1})", "invalid args `id` for command `update_task`: invalid type: string \"3\", expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.error("update_task", c.payload), c.reason) << c.payload;
  EXPECT_EQ(f.json("get_tasks")[0]["status"], "running");
}

TEST(ChannelCommands, RecordsRoundTrip) {
  Fixture f;
  const Json id = f.json("add_channel", R"({"input":{"name":"钉钉","channel_type":"dingtalk","config":null}})");
  Json list = f.json("get_channels");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["status"], "inactive");
  EXPECT_EQ(list[0]["config"], nullptr);
  f.json("update_channel_status", "{\"id\":" + id.dump() + R"(,"status":"anything at all"})");
  EXPECT_EQ(f.json("get_channels")[0]["status"], "anything at all");
  EXPECT_EQ(f.json("delete_channel", R"({"id":12345})"), nullptr);
  EXPECT_EQ(f.json("delete_channel", "{\"id\":" + id.dump() + "}"), nullptr);
  EXPECT_TRUE(f.json("get_channels").empty());
  EXPECT_EQ(f.error("add_channel", R"({"input":{"name":"x"}})"),
            "invalid args `input` for command `add_channel`: missing field `channel_type`");
}

TEST(WechatRegister, MarkCheckClear) {
  Fixture f;
  const std::string msg = R"({"content":"你好，在吗？"})";
  EXPECT_EQ(f.json("is_wechat_message_processed", msg), false);
  EXPECT_EQ(f.json("mark_wechat_message_processed", msg), nullptr);
  EXPECT_EQ(f.json("mark_wechat_message_processed", msg), nullptr) << "marking twice is fine";
  EXPECT_EQ(f.json("is_wechat_message_processed", msg), true);
  EXPECT_EQ(f.json("is_wechat_message_processed", R"({"content":"你好，在吗"})"), false);
  EXPECT_EQ(f.json("clear_processed_wechat_messages"), nullptr);
  EXPECT_EQ(f.json("is_wechat_message_processed", msg), false);

  // A failing store names the step before its own error.
  ASSERT_TRUE(f.db->execute_raw("DROP TABLE processed_wechat_messages"));
  EXPECT_THAT(f.error("is_wechat_message_processed", msg), testing::StartsWith("Failed to check message: "));
  EXPECT_THAT(f.error("mark_wechat_message_processed", msg), testing::StartsWith("Failed to mark message: "));
  EXPECT_THAT(f.error("clear_processed_wechat_messages"), testing::StartsWith("Failed to clear: "));
}

TEST(SkillAndMcpCommands, SwitchesAndTheBuiltInRefusal) {
  Fixture f;
  auto skills = f.db->get_skills().value();
  ASSERT_FALSE(skills.empty()) << "the built-in skill is seeded";
  const std::string builtin = std::to_string(skills[0].id);
  EXPECT_EQ(f.json("update_skill_enabled", "{\"id\":" + builtin + ",\"enabled\":false}"), nullptr);
  EXPECT_FALSE(f.db->get_skills().value()[0].enabled);
  EXPECT_EQ(f.error("delete_skill", "{\"id\":" + builtin + "}"),
            "Failed to delete skill: Invalid parameter name: 内置技能不可删除");
  // Storage lets the delete of an unknown id succeed.
  EXPECT_EQ(f.json("delete_skill", R"({"id":4040})"), nullptr);
  EXPECT_EQ(f.db->get_skills().value().size(), skills.size());
  EXPECT_EQ(f.error("update_skill_enabled", "{\"id\":" + builtin + ",\"enabled\":1}"),
            "invalid args `enabled` for command `update_skill_enabled`: invalid type: integer `1`, expected a boolean");

  const int64_t server = f.db->add_mcp_server({"fs", std::nullopt, std::nullopt, "npx", std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt, false})
                             .value();
  EXPECT_EQ(f.json("update_mcp_server_enabled", "{\"id\":" + std::to_string(server) + ",\"enabled\":false}"), nullptr);
  EXPECT_FALSE(f.db->get_mcp_servers().value()[0].enabled);
  EXPECT_EQ(f.json("update_mcp_server_enabled", R"({"id":777,"enabled":true})"), nullptr);
}

TEST(ChatCommands, DeleteOneMessage) {
  Fixture f;
  const int64_t keep = f.db->add_chat_message("default", "user", "keep").value();
  const int64_t drop = f.db->add_chat_message("default", "assistant", "drop").value();
  EXPECT_EQ(f.json("delete_chat_message", "{\"id\":" + std::to_string(drop) + "}"), nullptr);
  EXPECT_EQ(f.json("delete_chat_message", R"({"id":99999})"), nullptr);
  auto rows = f.db->get_chat_messages("default", std::nullopt).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, keep);
}

TEST(SchedulerCommands, CronListAndTheSetting) {
  Fixture f;
  EXPECT_TRUE(f.json("get_cron_jobs").empty());
  ASSERT_TRUE(f.db->execute_raw(
      "INSERT INTO cron_jobs (name, schedule, command, enabled, created_at, updated_at) VALUES "
      "('b', '* * * * *', 'echo b', 1, 't', 't'), ('a', '0 9 * * *', 'echo a', 0, 't', 't')"));
  const Json jobs = f.json("get_cron_jobs");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["name"], "b") << "lowest id first";
  EXPECT_EQ(jobs[1]["enabled"], false);

  EXPECT_EQ(f.call("get_scheduler_config").value(), R"({"allow_ai_schedule":true})");
  const std::pair<const char*, bool> stored[] = {{"false", false}, {"TRUE", false}, {"true", true}, {"", false}};
  for (const auto& [value, allowed] : stored) {
    ASSERT_TRUE(f.db->set_config("allow_ai_schedule", value));
    EXPECT_EQ(f.json("get_scheduler_config")["allow_ai_schedule"], allowed) << value;
  }
  ASSERT_TRUE(f.db->execute_raw("DROP TABLE app_config"));
  EXPECT_EQ(f.json("get_scheduler_config")["allow_ai_schedule"], true) << "a failed read allows";
}

TEST(MediaCommands, SaveAndReadBack) {
  Fixture f;
  // A 1x1 PNG.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const Json path = f.json("save_media_from_base64", Json{{"source", "wechat"}, {"dataUri", "data:image/png;base64," + png}}.dump());
  ASSERT_TRUE(path.is_string());
  EXPECT_TRUE(path.get<std::string>().starts_with("media/wechat/")) << path;
  EXPECT_TRUE(path.get<std::string>().ends_with(".png")) << path;
  EXPECT_TRUE(std::filesystem::exists(f.home.config_dir() / path.get<std::string>()));
  EXPECT_EQ(f.json("read_media_file", Json{{"path", path}}.dump()), "data:image/png;base64," + png);

  EXPECT_EQ(f.error("save_media_from_base64", R"({"source":"wechat","dataUri":"image/png;base64,AAAA"})"), "Not a data URI");
  EXPECT_FALSE(f.call("save_media_from_base64", Json{{"source", "../out"}, {"dataUri", "data:image/png;base64," + png}}.dump()));
  EXPECT_FALSE(std::filesystem::exists(f.home.config_dir() / "out"));
  EXPECT_EQ(f.error("read_media_file", R"({"path":"media/../vantrel.db"})"), "Media file not found: media/../vantrel.db");
}

// One writer for every answer and event: bytes that are not UTF-8, stored
// by an older version, an outside program or a server's log line, come out
// as U+FFFD and never fail the listing, the event or the status.
TEST(AnswerWriter, BytesThatAreNoTextInRowsAndEvents) {
  Fixture f;
  const std::string r = "\uFFFD";
  ASSERT_TRUE(f.db->add_log(database::LogLevel::error, "mcp", "Failed to parse response: x - Raw: \xFF\xFE!"));
  ASSERT_TRUE(f.db->add_skill(database::SkillInput{"bytes", std::string("d"), std::nullopt, std::nullopt}));
  database::McpServerInput server;
  server.name = "bytes";
  server.command = "node";
  ASSERT_TRUE(f.db->add_mcp_server(server));
  testing_support::sqlite_cli(f.home.config_dir() / "vantrel.db",
                              "UPDATE skills SET description = CAST(X'6F6BE688' AS TEXT) WHERE name = 'bytes';\n"
                              "UPDATE mcp_servers SET args = CAST(X'2DC0AF' AS TEXT) WHERE name = 'bytes';\n");
  struct Case {
    std::string what, command, field, shown;
  };
  const Case cases[] = {
      {"a log row", "get_logs", "message", "Failed to parse response: x - Raw: " + r + r + "!"},
      {"a skill row", "get_skills", "description", "ok" + r},
      {"an MCP server row", "get_mcp_servers", "args", "-" + r + r},
  };
  for (const auto& c : cases) {
    auto answer = f.call(c.command);
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    bool found = false;
    for (const auto& row : Json::parse(*answer)) found |= row[c.field] == c.shown;
    EXPECT_TRUE(found) << c.what << ": " << answer->substr(0, 300);
  }
  runtime_manager::emit_progress(&f.app, "download-progress", "nodejs", "downloading", "npm: \xFFok");
  auto events = f.app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Json::parse(events[0].second)["message"], "npm: " + r + "ok");

  // Input from the page is still refused as it was: only what the program
  // writes is mended.
  const std::size_t skills = f.json("get_skills").size();
  for (const std::string payload : {std::string("{\"input\":{\"name\":\"a\xFF\"}}"),
                                    std::string(R"({"input":{"name":"\ud800"}})")}) {
    auto refused = f.call("add_skill", payload);
    ASSERT_FALSE(refused) << payload;
    EXPECT_NE(refused.error().find("parse error"), std::string::npos) << refused.error();
  }
  EXPECT_EQ(f.json("get_skills").size(), skills);
}

TEST(StorageRowCommands, DatabaseErrorsCarryEachCommandsPrefix) {
  Fixture f;
  for (const char* table : {"tasks", "channels", "processed_wechat_messages", "chat_messages", "cron_jobs",
                            "mcp_servers"}) {
    ASSERT_TRUE(f.db->execute_raw(std::string("DROP TABLE ") + table)) << table;
  }
  struct Case {
    const char* command;
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {"get_tasks", "{}", "Failed to get tasks: no such table: tasks"},
      {"add_task", R"({"name":"a"})", "Failed to add task: no such table: tasks"},
      {"update_task", R"({"id":1,"status":"s","progress":1})", "Failed to update task: no such table: tasks"},
      {"get_active_tasks", "{}", "Failed to get active tasks: no such table: tasks"},
      {"get_channels", "{}", "Failed to get channels: no such table: channels"},
      {"add_channel", R"({"input":{"name":"n","channel_type":"t"}})", "Failed to add channel: no such table: channels"},
      {"update_channel_status", R"({"id":1,"status":"s"})", "Failed to update channel: no such table: channels"},
      {"delete_channel", R"({"id":1})", "Failed to delete channel: no such table: channels"},
      {"clear_processed_wechat_messages", "{}", "Failed to clear: no such table: processed_wechat_messages"},
      {"mark_wechat_message_processed", R"({"content":"c"})", "Failed to mark message: no such table: processed_wechat_messages"},
      {"is_wechat_message_processed", R"({"content":"c"})", "Failed to check message: no such table: processed_wechat_messages"},
      {"delete_chat_message", R"({"id":1})", "Failed to delete message: no such table: chat_messages"},
      {"get_cron_jobs", "{}", "Failed to get cron jobs: no such table: cron_jobs"},
      {"update_mcp_server_enabled", R"({"id":1,"enabled":true})", "Failed to update MCP server: no such table: mcp_servers"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.error(c.command, c.payload), c.error) << c.command;
}

}  // namespace
