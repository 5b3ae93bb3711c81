#pragma once
// The program's own runtimes (Node.js, Python, uv) for MCP servers live in
// the directory "runtimes" of the application-data directory, one
// subdirectory each: nodejs/bin/{node,npx}, python/bin/python3, uv/{uvx,uv}.
// This module finds them, builds the PATH that MCP servers start with and
// reports which runtimes exist, privately or on the system.
//
// Thread-safe. Lookups read the file system on every call; nothing is
// cached. check_runtime_environment runs programs and blocks until they end:
// call it on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.h"
#include "core/result.h"

namespace platform {
class AppHandle;
}

namespace runtime_manager {

// <application-data directory>/runtimes, neither created nor checked. When
// the platform gives no application-data directory (or there is no
// application) the program stops with "Failed to get app data dir".
std::filesystem::path get_runtimes_dir(const platform::AppHandle* app);

// The private executables, when something exists at their place.
std::optional<std::filesystem::path> get_nodejs_path(const platform::AppHandle* app);
std::optional<std::filesystem::path> get_npx_path(const platform::AppHandle* app);
std::optional<std::filesystem::path> get_python_path(const platform::AppHandle* app);
// uv/uvx, else uv/uv.
std::optional<std::filesystem::path> get_uvx_path(const platform::AppHandle* app);

// R/nodejs/bin:R/python/bin:R/uv, then the program's own PATH when it is set
// and valid UTF-8. The directories are listed whether they exist or not.
std::string get_runtime_path_env(const platform::AppHandle* app);

// Creates R and its three subdirectories unless something exists at R.
Status init_runtimes_dir(const platform::AppHandle* app);

// The versions of the private copies.
inline constexpr const char* kNodeVersion = "20.11.0";
inline constexpr const char* kPythonVersion = "3.12.2";
inline constexpr const char* kUvVersion = "0.5.0";

struct RuntimeInfo {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> path;
  bool is_bundled = true;
  bool is_available = false;
};
void to_json(core::OrderedJson& j, const RuntimeInfo& v);

// nodejs, npx, python, uvx: which private copies exist. Nothing is run.
std::vector<RuntimeInfo> check_bundled_runtimes(const platform::AppHandle* app);

struct RuntimeStatus {
  std::optional<std::string> nodejs;
  std::optional<std::string> python;
  std::optional<std::string> npx;
  std::optional<std::string> uvx;
};
void to_json(core::OrderedJson& j, const RuntimeStatus& v);

// The version of each runtime: the private copy's when it exists, else the
// system's from "<name> --version". A probe that cannot start, fails or
// prints nothing leaves its field empty.
RuntimeStatus check_runtime_environment(const platform::AppHandle* app);

// Sends one progress event of a download or an installation to the page:
// {"runtime", "status", "message"} in that order. Output of outside
// programs may be any bytes: invalid UTF-8 is replaced.
void emit_progress(platform::AppHandle* app, std::string_view event, std::string_view runtime,
                   std::string_view status, std::string_view message);

}  // namespace runtime_manager
