#pragma once
// Where a download from the page is saved: the user's Downloads directory,
// under the name the page suggests, never over an existing file.
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace platform {

// The last path part of the suggestion ("download" when nothing usable is
// left), then "name (1).ext", "name (2).ext"... until no file has the name.
// Fails when every one of max_tries names is taken.
Result<std::filesystem::path> unique_download_path(const std::filesystem::path& dir, std::string_view suggested,
                                                   int max_tries = 10000);

// The path for one download: the Downloads directory, created when missing,
// and a free name in it.
Result<std::filesystem::path> download_destination(std::string_view suggested);

}  // namespace platform
