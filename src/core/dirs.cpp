#include "core/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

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

std::optional<std::filesystem::path> documents_dir() {
  // Read user-dirs.dirs ourselves: the values change per test HOME, and a
  // library cache of them would not.
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::filesystem::path config_home;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c && c[0] == '/') {
    config_home = c;
  } else {
    config_home = *home / ".config";
  }
  std::ifstream in(config_home / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string value = line.substr(start + kKey.size());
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
    if (out.starts_with("$HOME")) {
      out = home->string() + out.substr(5);
    }
    if (out.empty() || out[0] != '/') return std::nullopt;
    std::filesystem::path p(out);
    // A Documents entry equal to the home directory means "none" by convention.
    if (p == *home || p == *home / "") return std::nullopt;
    return p;
  }
  return std::nullopt;
}

}  // namespace core
