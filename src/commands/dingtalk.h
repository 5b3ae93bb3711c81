#pragma once
// The DingTalk channel's commands: "start_dingtalk_channel",
// "stop_dingtalk_channel", "get_dingtalk_status" and
// "test_dingtalk_connection" and "setup_dingtalk_app", all asynchronous.
#include <filesystem>
#include <optional>

#include "commands/adaptor.h"

namespace core {
class Clock;
}

namespace commands {

void register_dingtalk_commands(CommandTable& table);

namespace dingtalk_channel {

// What "setup_dingtalk_app" runs with, per services set. The program uses
// the defaults; tests give the setup's pauses a manual clock and its images
// a directory of their own.
struct SetupSettings {
  core::Clock* clock = nullptr;  // null: the real clock
  std::optional<std::filesystem::path> work_dir;  // unset: the working directory
};
SetupSettings setup_settings();
void set_setup_settings(const SetupSettings& s);

}  // namespace dingtalk_channel

}  // namespace commands
