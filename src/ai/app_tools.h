#pragma once
// The application-control tools of the agent (app_list, app_activate,
// app_screenshot, app_click, app_type, app_key): they read the arguments,
// call local_automation and the input simulator in order, and word the
// outcome for the model. They never fail: every outcome is a text.
//
// Each blocks the calling thread (the dispatcher's, on the blocking pool)
// for the desktop tools it runs and the waits below. Clicks and typing go
// through local_automation's guarded input calls, so a fault of the input
// backend comes back as the text of the step that failed.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace core {
class Sleeper;
}

namespace ai {

struct AppToolOptions {
  // Between moving the pointer and clicking.
  std::chrono::milliseconds before_click{100};
  // Between activating an application and typing into it.
  std::chrono::milliseconds after_activate{300};
  // How the waits pass; real time when null.
  core::Sleeper* sleeper = nullptr;
};

std::string execute_app_list();
std::string execute_app_activate(const std::string& args);
std::string execute_app_screenshot(const std::string& args);
std::string execute_app_click(const std::string& args, const AppToolOptions& options = {});
std::string execute_app_type(const std::string& args, const AppToolOptions& options = {});
std::string execute_app_key(const std::string& args);

// The tool of that name (app_list ignores its arguments); none for any
// other name.
std::optional<std::string> execute_app_tool(std::string_view tool, const std::string& args,
                                            const AppToolOptions& options = {});

}  // namespace ai
