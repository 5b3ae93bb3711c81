#pragma once
// The DingTalk channel's commands: "start_dingtalk_channel",
// "stop_dingtalk_channel", "get_dingtalk_status" and
// "test_dingtalk_connection" and "setup_dingtalk_app", all asynchronous.
#include "commands/adaptor.h"

namespace commands {

void register_dingtalk_commands(CommandTable& table);

}  // namespace commands
