/*
 * Declares the functions through which the command areas put their named rows into one shared
 * CommandTable. An area's source file includes this header and defines its function in namespace
 * commands, so whoever builds the table needs no other header of that area. A new area takes a
 * declaration here, a definition with the same signature and a call where the table is built.
 */
#pragma once
// Every command area adds its rows to the router's table through one of these
// functions; src/lib/router.cpp calls them all once when the table is built.
#include "commands/adaptor.h"

namespace commands {

void register_config_commands(CommandTable& table);
void register_account_commands(CommandTable& table);
void register_log_commands(CommandTable& table);
void register_task_commands(CommandTable& table);
void register_channel_commands(CommandTable& table);
void register_wechat_commands(CommandTable& table);
void register_wechat_native_commands(CommandTable& table);
void register_skill_commands(CommandTable& table);
void register_search_commands(CommandTable& table);
void register_mcp_commands(CommandTable& table);
void register_runtime_commands(CommandTable& table);
void register_chat_commands(CommandTable& table);
void register_scheduled_commands(CommandTable& table);
void register_cron_commands(CommandTable& table);
// Puts in the row counts and the reset itself, both as Kind::async rows.
void register_reset_commands(CommandTable& table);
void register_brain_commands(CommandTable& table);
void register_brain_memory_commands(CommandTable& table);
void register_streaming_commands(CommandTable& table);
void register_ai_commands(CommandTable& table);
void register_media_commands(CommandTable& table);
void register_ai_model_commands(CommandTable& table);
void register_ai_settings_commands(CommandTable& table);
void register_automation_commands(CommandTable& table);
void register_vision_test_commands(CommandTable& table);
void register_feishu_commands(CommandTable& table);
void register_dingtalk_commands(CommandTable& table);

}  // namespace commands
