/*
 * Turns a name suggested by a page into a path that is free in the download directory.
 * download_destination finds and creates the directory, then hands over to unique_download_path,
 * which cleans the name with safe_name and tries numbered variants until one is free.
 */
#include "platform/downloads.h"

#include <string>
#include <system_error>

#include "core/dirs.h"

namespace platform {

namespace {

std::string safe_name(std::string_view suggested) {
  // The page picks the name; no part of it may lead out of the directory.
  auto slash = suggested.find_last_of("/\\");
  // Both slash kinds count, so "a\b/c.txt" gives "c.txt", and "a/" gives an empty name.
  std::string name(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
  // Must come before the checks below: a ".." with a null byte in it would otherwise pass them.
  std::erase(name, '\0');
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

}  // namespace

Result<std::filesystem::path> unique_download_path(const std::filesystem::path& dir, std::string_view suggested,
                                                   int max_tries) {
  const std::string name = safe_name(suggested);
  // "archive.zip" -> "archive (1).zip"; a leading dot is part of the stem.
  auto dot = name.rfind('.');
  // With no extension the number goes at the end: ".profile" becomes ".profile (1)".
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  const std::string stem = name.substr(0, dot), ext = name.substr(dot);
  std::error_code ec;
  for (int i = 0; i < max_tries; ++i) {
    auto candidate = dir / (i == 0 ? name : stem + " (" + std::to_string(i) + ")" + ext);
    // symlink_status looks at the link itself, so a dangling link also counts as taken.
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  }
  return fail("no free file name for " + name + " in " + dir.string());
}

Result<std::filesystem::path> download_destination(std::string_view suggested) {
  auto dir = core::downloads_dir();
  if (!dir) return fail("Failed to get the Downloads directory: no home directory");
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail("Failed to create " + dir->string() + ": " + ec.message());
  return unique_download_path(*dir, suggested);
}

}  // namespace platform
