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

// Removes the temporary files that write_file_atomic left beside path when
// a process died mid-write: regular files named path's name + ".tmp-..."
// last changed before `before` (so writes still in progress are spared).
// Best effort; answers how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& path, std::filesystem::file_time_type before);

// Creates dir and its missing parents; a new last component gets mode 0700.
Status create_private_dir(const std::filesystem::path& dir);

// The text of errno (or of the given code).
std::string errno_text(int code);

}  // namespace core
