#pragma once
// File helpers with error texts in the program's style. Thread-safe.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

// The whole file, or the system error's text.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes to a temporary file beside path (mode applied before any byte is
// written), flushes it and renames it over path, so a reader never sees a
// half-written file.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Creates dir and its missing parents; a new last component gets mode 0700.
Status create_private_dir(const std::filesystem::path& dir);

// The text of errno (or of the given code).
std::string errno_text(int code);

}  // namespace core
