#pragma once
// The program's own runtimes (Node.js, Python, uv) for MCP servers live in
// the directory "runtimes" of the application-data directory.
// Thread-safe; nothing here touches the file system.
#include <filesystem>

namespace platform {
class AppHandle;
}

namespace runtime_manager {

// <application-data directory>/runtimes, neither created nor checked. When
// the platform gives no application-data directory (or there is no
// application) the program stops with "Failed to get app data dir".
std::filesystem::path get_runtimes_dir(const platform::AppHandle* app);

}  // namespace runtime_manager
