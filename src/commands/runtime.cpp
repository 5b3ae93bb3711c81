// The runtime panel's commands: which private runtimes exist, the PATH that
// MCP servers get, and the versions found on the machine. The first two only
// read the file system and run on the main thread; the version check runs
// programs and is served off it.
#include "commands/registry.h"
#include "runtime_manager/runtime_manager.h"

namespace commands::runtime {
namespace {

std::vector<runtime_manager::RuntimeInfo> check_bundled_runtimes(platform::AppHandle* app) {
  return runtime_manager::check_bundled_runtimes(app);
}

std::string get_runtime_path(platform::AppHandle* app) { return runtime_manager::get_runtime_path_env(app); }

runtime_manager::RuntimeStatus check_runtime_environment(platform::AppHandle* app) {
  return runtime_manager::check_runtime_environment(app);
}

}  // namespace
}  // namespace commands::runtime

namespace commands {

void register_runtime_commands(CommandTable& table) {
  using namespace runtime;
  table.add("check_bundled_runtimes", Kind::sync, handler(&check_bundled_runtimes, app));
  table.add("get_runtime_path", Kind::sync, handler(&get_runtime_path, app));
  table.add("check_runtime_environment", Kind::blocking, handler(&check_runtime_environment, app));
}

}  // namespace commands
