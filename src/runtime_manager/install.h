#pragma once
// Installing a runtime system-wide through the package manager: the
// installer of the runtime key for the operating system runs as a child,
// each line it prints goes to the page as an "install-progress" event, and
// the command answers once it has ended. The table knows Homebrew on macOS
// only; every other system answers that it is unsupported.
//
// Blocking, with no time limit of its own (an installer may take very long):
// call install_runtime on the blocking pool. Every output line is sent
// before the final event.
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform {
class AppHandle;
}

namespace runtime_manager {

inline constexpr const char* kInstallProgressEvent = "install-progress";

// The short name of the system this program was built for ("macos",
// "linux", "windows").
std::string_view build_os_name();

struct InstallOptions {
  // The system whose installer is chosen; tests name another one.
  std::string os_name{build_os_name()};
};

// The "install_runtime" command: answers "✅ <key> 安装成功！" or the error
// text; events go to app.
Result<std::string> install_runtime(platform::AppHandle* app, const std::string& key,
                                    const InstallOptions& options = {});

}  // namespace runtime_manager
