#include "runtime_manager/runtime_manager.h"

#include <cstdio>
#include <cstdlib>

#include "platform/app.h"

namespace runtime_manager {

std::filesystem::path get_runtimes_dir(const platform::AppHandle* app) {
  auto dir = app ? app->app_data_dir() : std::nullopt;
  if (!dir) {
    std::fputs("Failed to get app data dir\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  return *dir / "runtimes";
}

}  // namespace runtime_manager
