// The runtime panel's commands: which private runtimes exist, the PATH that
// MCP servers get, the versions found on the machine, and downloading or
// installing a runtime. The first two only read the file system and run on
// the main thread; the rest run programs or download and are served off it.
#include "commands/registry.h"
#include "runtime_manager/download.h"
#include "runtime_manager/install.h"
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

Result<std::string> download_runtime(platform::AppHandle* app, const std::string& runtime) {
  return runtime_manager::download_runtime(app, runtime);
}

Result<std::string> install_runtime(platform::AppHandle* app, const std::string& runtime) {
  return runtime_manager::install_runtime(app, runtime);
}

}  // namespace
}  // namespace commands::runtime

namespace commands {

void register_runtime_commands(CommandTable& table) {
  using namespace runtime;
  table.add("check_bundled_runtimes", Kind::sync, handler(&check_bundled_runtimes, app));
  table.add("get_runtime_path", Kind::sync, handler(&get_runtime_path, app));
  table.add("check_runtime_environment", Kind::blocking, handler(&check_runtime_environment, app));
  table.add("download_runtime", Kind::async, handler(&download_runtime, app, arg<std::string>("runtime")));
  table.add("install_runtime", Kind::async, handler(&install_runtime, app, arg<std::string>("runtime")));
}

}  // namespace commands
