/*
 * Works out per-user directories from environment variables, the account database and the
 * user-dirs.dirs file. Nothing is cached: each call reads its sources again, so a changed HOME
 * takes effect at the next call. Most lookups start from home_dir() and give up, or fail, when it
 * finds nothing. XDG base variables count only when they hold an absolute path; otherwise the
 * default below the home directory is used.
 */
#include "core/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace core {

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

Result<std::filesystem::path> config_dir() {
  auto home = home_dir();
  if (!home) return fail("Failed to get home directory");
  return *home / ".sorvanebot";
}

std::optional<std::filesystem::path> app_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && x[0] == '/') {
    return std::filesystem::path(x) / "sorvanebot";
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "sorvanebot";
}

std::filesystem::path user_dirs_file(const std::filesystem::path& home) {
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c && c[0] == '/') {
    return std::filesystem::path(c) / "user-dirs.dirs";
  }
  return home / ".config" / "user-dirs.dirs";
}

namespace {

// One XDG_<NAME>_DIR entry of user-dirs.dirs, read ourselves: the values
// change per test HOME, and a library cache of them would not.
std::optional<std::filesystem::path> user_dir(const std::filesystem::path& home, std::string_view name) {
  std::ifstream in(user_dirs_file(home));
  const std::string key = "XDG_" + std::string(name) + "_DIR=";
  std::string line;
  while (std::getline(in, line)) {
    // The key must be the first text after leading blanks, so a line commented out with "#"
    // doesn't match.
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) {
        out += value[++i];
      } else {
        out += value[i];
      }
    }
    // Runs after quotes and backslashes are gone. With home "/home/u", "$HOME/Docs" loses its
    // first 5 characters and becomes "/home/u/Docs".
    if (out.starts_with("$HOME")) {
      out = home.string() + out.substr(5);
    }
    // The first matching line decides: an empty or relative value ends the search, and later lines
    // aren't read.
    if (out.empty() || out[0] != '/') return std::nullopt;
    return std::filesystem::path(out);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> documents_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  // An entry of "$HOME/" keeps its trailing slash, and path comparison tells "/home/u/" from
  // "/home/u", so both forms are tested.
  auto p = user_dir(*home, "DOCUMENTS");
  // A Documents entry equal to the home directory means "none" by convention.
  if (!p || *p == *home || *p == *home / "") return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> downloads_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto p = user_dir(*home, "DOWNLOAD")) return p;
  return *home / "Downloads";
}

}  // namespace core
