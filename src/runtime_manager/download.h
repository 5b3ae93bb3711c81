#pragma once
// Downloading a private runtime: the archive of "nodejs", "python" or "uv"
// is fetched whole into memory, checked against its SHA-256, and unpacked
// from memory into that runtime's directory below the runtimes directory,
// one top-level directory dropped. The page follows it through
// "download-progress" events.
//
// The archive addresses are the endpoints kNodejsArchive, kPythonArchive and
// kUvArchive (core/endpoints.h). The digest comes from the publisher's
// checksum file beside the archive (SHASUMS256.txt of the release folder
// for Node.js, the archive's name plus ".sha256" for the others), unless
// the address pins one with "#sha256=<hex>". A missing or wrong digest
// stops the download before anything is written.
//
// Unpacking never writes outside the target directory and never through a
// link that is already there: every directory on the way is opened without
// following links, and files and links are made under a temporary name and
// renamed into place. Symbolic links are recreated when their target stays
// inside the target directory; hard links when both ends are inside it.
//
// Blocking: call download_runtime and unpack_runtime_archive on the
// blocking pool. Two downloads of one runtime at once are not prevented;
// their files are replaced whole, one after the other.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform {
class AppHandle;
}

namespace runtime_manager {

inline constexpr const char* kDownloadProgressEvent = "download-progress";

// The archive setting of a runtime key as configured (a pin included), or
// nothing for any key but "nodejs", "python" and "uv".
std::optional<std::string> get_download_url(std::string_view key);

// An archive setting read apart.
struct ArchiveSource {
  enum class ChecksumForm {
    listing,  // "<hex>  <file name>" lines for a whole release folder
    sidecar,  // one file for this archive; its first 64-hex-digit word
  };
  std::string url;                    // the archive, without the pin
  std::string file_name;              // the last path segment of url
  std::optional<std::string> sha256;  // the pinned digest, lower case
  std::string checksum_url;           // unused when pinned
  ChecksumForm form = ChecksumForm::sidecar;
};

// Fails when a "#" suffix is not "sha256=" and 64 hexadecimal digits.
Result<ArchiveSource> read_archive_setting(std::string_view key, std::string_view setting);

// The archive's digest (lower case) from the text of its checksum file.
Result<std::string> digest_from_checksum_file(const ArchiveSource& source, std::string_view text);

// Bounds on what one archive may unpack to. A publisher's checksum says
// nothing about size: today's runtimes unpack to well under 300 MB.
struct UnpackLimits {
  uint64_t max_bytes = uint64_t{1} << 30;  // file data, all entries together
  std::size_t max_entries = 100000;        // entries read, skipped ones included
};

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // No byte either way for this long ends the download; there is no limit
  // on the whole, so that slow links still finish.
  std::chrono::milliseconds stall_limit{std::chrono::seconds(60)};
  std::size_t max_archive = std::size_t{512} << 20;
  UnpackLimits unpack;
};

// Unpacks a gzip-compressed tar held in `body` into `target`, dropping each
// entry's first path component. Entries with nothing left, or with ".."
// left, are skipped. Fails with "读取 tar 失败: ", "读取 tar 条目失败: " or
// "获取路径失败: " and the reason; what one file needs (a directory, the
// file, its bits) fails alone and the unpacking goes on. Files get 0755.
//
// An archive that passes a limit fails with "解压失败: " and the limit, once
// the entry that passes it is reached; what it had unpacked is removed
// again (the target itself when this call made it), and files it replaced
// keep their new content.
Status unpack_runtime_archive(std::string_view body, const std::filesystem::path& target,
                              const UnpackLimits& limits = {});

// The "download_runtime" command: answers "✅ <key> 下载并解压成功！" or the
// error text; events go to app.
Result<std::string> download_runtime(platform::AppHandle* app, const std::string& key,
                                     const DownloadOptions& options = {});

}  // namespace runtime_manager
