#include "runtime_manager/runtime_manager.h"

#include <cstdlib>

#include "core/diag.h"
#include "platform/app.h"

namespace runtime_manager {

std::filesystem::path get_runtimes_dir(const platform::AppHandle* app) {
  auto dir = app ? app->app_data_dir() : std::nullopt;
  if (!dir) {
    core::diag("Failed to get app data dir");
    std::abort();
  }
  return *dir / "runtimes";
}

}  // namespace runtime_manager
