#pragma once
// The user's directories by the plain POSIX and XDG rules. Pure lookups:
// nothing is created here.
// Thread-safe.
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace core {

// $HOME, else the account database's home directory.
std::optional<std::filesystem::path> home_dir();

// $HOME/.sorvanebot; fails with "Failed to get home directory".
Result<std::filesystem::path> config_dir();

// ${XDG_DATA_HOME:-$HOME/.local/share}/sorvanebot.
std::optional<std::filesystem::path> app_data_dir();

// ${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs, where the XDG user
// directories are named (whether or not it exists).
std::filesystem::path user_dirs_file(const std::filesystem::path& home);

// The XDG Documents directory (from user-dirs.dirs), when the system has one.
std::optional<std::filesystem::path> documents_dir();

// The XDG Download directory (from user-dirs.dirs), else $HOME/Downloads.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace core
