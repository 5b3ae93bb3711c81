#pragma once
// The end of the DingTalk one-click setup: with the app created in the
// developer console and the browser on its pages, finish_setup adds and
// fills the robot, applies for permissions, starts the stream connection the
// console checks, subscribes the events, publishes a version, and stores the
// credentials. Each console step is one page script under scripts/; after
// the images are written no failure ends the run, it only leaves a warning.
//
// finish_setup blocks for minutes (browser calls and the pauses between
// them): run it on the blocking pool, one setup at a time.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "database/handle.h"
#include "dingtalk/dingtalk_client.h"

namespace dingtalk {

class DingTalkWSManager;

struct FinishSetupOptions {
  // Serves the pauses between steps.
  core::Clock* clock = &core::real_clock();
  // Null: the process's dingtalk_manager().
  std::shared_ptr<DingTalkWSManager> manager;
  // Where ".dingtalk_tmp" is made; unset: the current working directory.
  std::optional<std::filesystem::path> work_dir;
};

Result<DingTalkConfig> finish_setup(const database::DbHandle& db, const std::string& client_id,
                                    const std::string& client_secret, const FinishSetupOptions& options = {});

// The completion scripts by file name ("robot_capability.js", ...), and the
// image upload script with both paths bound as string literals.
Result<std::string> completion_script(std::string_view file);
Result<std::string> image_upload_script(std::string_view icon_path, std::string_view preview_path);

// A path as page scripts receive it: invalid UTF-8 as U+FFFD, "\" as "/".
std::string script_path(const std::filesystem::path& path);

}  // namespace dingtalk
