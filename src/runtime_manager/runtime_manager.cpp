/*
 * Maps an application handle to paths below its runtimes directory and reports what is there. The
 * finders start from get_runtimes_dir and pass their path through existing, so an answer holds
 * only for the moment of the call. check_bundled_runtimes joins those answers with the version
 * constants, while get_runtime_path_env lists directories without looking at the disk.
 */
#include "runtime_manager/runtime_manager.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/text.h"
#include "core/diag.h"
#include "platform/app.h"

namespace runtime_manager {

namespace fs = std::filesystem;

std::filesystem::path get_runtimes_dir(const platform::AppHandle* app) {
  auto dir = app ? app->app_data_dir() : std::nullopt;
  if (!dir) {
    // Ending the process here means callers need no check for an empty path, but also that a null
    // app must not reach any function that looks up a path.
    core::diag("Failed to get app data dir");
    std::abort();
  }
  return *dir / "runtimes";
}

namespace {

std::optional<fs::path> existing(fs::path p) {
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as absent, and
  // so does a link whose target is gone.
  if (fs::exists(p, ec)) return p;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> get_nodejs_path(const platform::AppHandle* app) {
  return existing(get_runtimes_dir(app) / "nodejs" / "bin" / "node");
}

std::optional<fs::path> get_npx_path(const platform::AppHandle* app) {
  return existing(get_runtimes_dir(app) / "nodejs" / "bin" / "npx");
}

std::optional<fs::path> get_python_path(const platform::AppHandle* app) {
  return existing(get_runtimes_dir(app) / "python" / "bin" / "python3");
}

std::optional<fs::path> get_uvx_path(const platform::AppHandle* app) {
  fs::path uv = get_runtimes_dir(app) / "uv";
  if (auto p = existing(uv / "uvx")) return p;
  return existing(uv / "uv");
}

std::string get_runtime_path_env(const platform::AppHandle* app) {
  fs::path r = get_runtimes_dir(app);
  std::string out;
  // Order matters: a search of PATH takes the first match, so the private programs win over system
  // ones of the same name.
  for (const fs::path& dir : {r / "nodejs" / "bin", r / "python" / "bin", r / "uv"}) {
    if (!out.empty()) out += ':';
    out += core::utf8_sanitize(dir.native());
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view value(path);
    // An invalid PATH is left out whole, since replacing its bytes would name different
    // directories.
    if (core::utf8_sanitize(value) == value) {
      out += ':';
      out += value;
    }
  }
  return out;
}

Status init_runtimes_dir(const platform::AppHandle* app) {
  fs::path r = get_runtimes_dir(app);
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link at this place counts as present.
  // When something is there, missing subdirectories are not added.
  if (fs::exists(fs::symlink_status(r, ec))) return {};
  for (const fs::path& dir : {r, r / "nodejs", r / "python", r / "uv"}) {
    // A directory that already exists is no error. The first failure ends the loop and leaves the
    // directories made so far.
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
  }
  return {};
}

void to_json(core::OrderedJson& j, const RuntimeInfo& v) {
  j = core::OrderedJson::object();
  j["name"] = v.name;
  j["version"] = v.version;
  j["path"] = v.path;
  j["is_bundled"] = v.is_bundled;
  j["is_available"] = v.is_available;
}

std::vector<RuntimeInfo> check_bundled_runtimes(const platform::AppHandle* app) {
  // A runtime that is not found keeps version and path empty, while is_bundled stays at its
  // default of true; is_available is the field that tells them apart.
  auto row = [](const char* name, const std::optional<fs::path>& found, const char* version) {
    RuntimeInfo info;
    info.name = name;
    info.is_available = found.has_value();
    if (found) {
      info.version = version;
      info.path = core::utf8_sanitize(found->native());
    }
    return info;
  };
  return {row("nodejs", get_nodejs_path(app), kNodeVersion), row("npx", get_npx_path(app), kNodeVersion),
          row("python", get_python_path(app), kPythonVersion), row("uvx", get_uvx_path(app), kUvVersion)};
}

void to_json(core::OrderedJson& j, const RuntimeStatus& v) {
  j = core::OrderedJson::object();
  j["nodejs"] = v.nodejs;
  j["python"] = v.python;
  j["npx"] = v.npx;
  j["uvx"] = v.uvx;
}

void emit_progress(platform::AppHandle* app, std::string_view event, std::string_view runtime,
                   std::string_view status, std::string_view message) {
  // Without an application there is nobody to tell, so callers may pass null and still run their
  // work.
  if (!app) return;
  core::OrderedJson payload;
  payload["runtime"] = runtime;
  payload["status"] = status;
  payload["message"] = message;
  app->emit(event, core::dump_compact(payload));
}

}  // namespace runtime_manager
