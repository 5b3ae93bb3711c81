#pragma once
// The media store: images that reach the program as bytes or data URIs,
// kept as files under ~/.sorvanebot/media/<subdir>/ and handed back as data
// URIs. A stored image is named by its save time in Unix milliseconds, "_",
// the first 8 characters of the short hash of its byte count and that time,
// "." and the caller's extension; large images are shrunk to at most 1920
// pixels a side and re-encoded as JPEG quality 80 when that is smaller.
// Callers keep the relative path "media/<subdir>/<name>" that saving
// returns.
//
// Nothing outside the media root is ever written or read: a subdir must be
// one plain directory name, and read paths that are absolute, have a ".."
// component or lead out of the root through a symbolic link are treated as
// missing. Two saves that would get the same name (same millisecond, same
// byte count) never overwrite each other: the later one takes the next free
// millisecond.
//
// Free functions without state or lock; they block the calling thread for
// file and image work (call them on the blocking pool). Errors are the
// texts callers pass on ("Media file not found: " + path, ...).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/tunable.h"

namespace media {

// ~/.sorvanebot/media, or ./.sorvanebot/media when there is no home.
std::filesystem::path media_root();

// The most pixels a stored picture may declare. A larger one is refused
// before it is decoded: decoding it whole would take gigabytes.
extern const core::Tunable<uint64_t> MAX_IMAGE_PIXELS;

// Stores data under subdir with the extension ext (leading dots removed,
// case kept); answers the relative path. A picture whose header declares
// more than MAX_IMAGE_PIXELS pixels is refused with "Image too large: " +
// its width "x" height + " pixels (more than " + the bound + ")".
Result<std::string> save_media_file(std::string_view subdir, std::string_view data, std::string_view ext);

// Stores the image of a "data:<mime>;base64,<data>" text; the extension
// follows the MIME type.
Result<std::string> save_base64_media(std::string_view subdir, std::string_view data_uri);

// Files larger than this are not read back.
inline constexpr uint64_t kMaxMediaReadBytes = uint64_t{64} << 20;

// The stored file at a relative path (with or without the leading "media/")
// as a data URI whose MIME type follows the file's extension. Only a
// regular file of at most max_bytes is read: a link, FIFO or device is
// refused with "Media file is not a regular file: " + path, a larger file
// with "Media file is too large: " + path + the limit.
Result<std::string> read_media_as_base64(std::string_view path, uint64_t max_bytes = kMaxMediaReadBytes);

}  // namespace media
