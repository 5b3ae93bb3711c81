#pragma once
// The application-control tools of the agent (app_list, app_activate,
// app_screenshot, app_click, app_type, app_key): they read the arguments,
// call local_automation and the input simulator in order, and word the
// outcome for the model. They never fail: every outcome is a text.
//
// Each blocks the calling thread (the dispatcher's, on the blocking pool)
// for the desktop tools it runs and the waits below. Each click or typing
// call makes its own input simulator and drops it afterwards.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform::desktop {
class InputSession;
}

namespace ai {

struct AppToolOptions {
  // The input session; the desktop backend's when empty.
  std::function<Result<std::unique_ptr<platform::desktop::InputSession>>()> make_simulator;
  // Between moving the pointer and clicking.
  std::chrono::milliseconds before_click{100};
  // Between activating an application and typing into it.
  std::chrono::milliseconds after_activate{300};
  // How the waits pass; a real sleep when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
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
