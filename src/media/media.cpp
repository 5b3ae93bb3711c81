/*
 * Keeps pictures as files below the media root and hands them back as data URIs. Saving checks the
 * directory name and the declared pixel count, creates the directory, checks where it really lies,
 * possibly shrinks or re-encodes the bytes, and creates a file under a name not yet taken. A data
 * URI is decoded first and then takes the same path. Reading checks the path as text, then its
 * resolved location, and then the opened file itself. The file system is the only state saves
 * share, and exclusive creation settles name clashes.
 */
#include "media/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/base64.h"
#include "core/diag.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/text.h"
#include "core/time.h"
#include "media/image.h"
#include "core/dirs.h"

namespace media {
namespace {

constexpr int kMaxSide = 1920;
// Counts encoded bytes, not pixels: a picture up to this size whose sides fit kMaxSide is stored
// without re-encoding.
constexpr std::size_t kKeepBelow = 200'000;
constexpr int kJpegQuality = 80;

// Fixes the byte order, so the hash in a file name does not depend on the machine.
std::string le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// The name depends on time, byte count and extension but not on the content, so two different
// pictures can ask for the same one; save_media_file resolves that by raising millis.
std::string file_name(int64_t millis, std::size_t size, std::string_view ext) {
  const std::string hash = core::short_hash(le64(size) + le64(static_cast<uint64_t>(millis))).substr(0, 8);
  return std::to_string(millis) + "_" + hash + "." + std::string(ext);
}

// A NUL is refused because the system calls would end the path there.
bool is_plain_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// True when path, with every link resolved, lies inside root.
bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::error_code ec;
  const auto real_root = std::filesystem::canonical(root, ec);
  if (ec) return false;
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) return false;
  // Compares whole components, so a root /a/media does not accept /a/media2 as a text prefix
  // would. canonical fails for a path that does not exist, so missing paths count as outside.
  auto r = real_root.begin();
  auto p = real.begin();
  for (; r != real_root.end(); ++r, ++p) {
    if (p == real.end() || *p != *r) return false;
  }
  return true;
}

// The bytes to store: the caller's, or a smaller JPEG of a large image.
std::string bytes_to_store(std::string_view data, std::string_view ext) {
  const std::string lower = core::to_lower_ascii(ext);
  // The extension decides whether re-encoding is considered at all. "gif" is not listed, so such a
  // file is stored unchanged and keeps its frames, of which decode would return only the first.
  if (lower != "jpg" && lower != "png" && lower != "bmp" && lower != "jpeg" && lower != "webp") {
    return std::string(data);
  }
  auto img = image::decode(data);
  if (!img) return std::string(data);
  const bool oversized = img->width > kMaxSide || img->height > kMaxSide;
  // A 1000 × 800 picture of 150,000 bytes is kept as it is; one of 300,000 bytes is re-encoded at
  // the same size, and the result is used only if it is smaller.
  if (!oversized && data.size() <= kKeepBelow) return std::string(data);
  if (oversized) {
    auto [w, h] = image::fit_within(img->width, img->height, kMaxSide);
    *img = image::resize_lanczos3(*img, w, h);
  }
  auto jpeg = image::encode_jpeg(*img, kJpegQuality);
  if (jpeg && jpeg->size() < data.size()) return std::move(*jpeg);
  return std::string(data);
}

// Writes a new file; an existing name is never replaced.
Status write_new(const std::filesystem::path& path, std::string_view bytes, int& error) {
  // O_EXCL makes testing for the name and creating it one step, so two simultaneous saves cannot
  // both get it. error hands the errno value to the caller, which looks for EEXIST.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = errno;
    return fail(core::errno_text(errno));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(core::errno_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so the file counts as stored only after
  // this succeeds.
  if (::close(fd) != 0) {
    error = errno;
    ::unlink(path.c_str());
    return fail(core::errno_text(error));
  }
  return {};
}

std::string mime_for_extension(std::string_view ext) {
  const std::string lower = core::to_lower_ascii(ext);
  if (lower == "png") return "image/png";
  if (lower == "gif") return "image/gif";
  if (lower == "webp") return "image/webp";
  if (lower == "bmp") return "image/bmp";
  return "image/jpeg";
}

std::string extension_for_mime(std::string_view mime) {
  if (mime == "image/webp") return "webp";
  if (mime == "image/png") return "png";
  if (mime == "image/gif") return "gif";
  if (mime == "image/bmp") return "bmp";
  return "jpg";
}

// The text after the last "." of a file name; none for no "." or only a
// leading one; "jpg" for a name that is not UTF-8.
std::string extension_of(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  if (core::utf8_sanitize(name) != name) return "jpg";
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

}  // namespace

std::filesystem::path media_root() {
  return core::home_dir().value_or(std::filesystem::path(".")) / ".sorvanebot" / "media";
}

const core::Tunable<uint64_t> MAX_IMAGE_PIXELS{50'000'000};

Result<std::string> save_media_file(std::string_view subdir, std::string_view data, std::string_view ext) {
  if (!is_plain_name(subdir)) return fail("Invalid media subdirectory: " + std::string(subdir));
  if (const auto size = image::dimensions(data)) {
    // Multiplied in 64 bits: 50000 × 50000 is 2.5 billion, more than an int holds. With the
    // default bound, 10000 × 5000 is exactly 50 million and still passes.
    const uint64_t pixels = uint64_t(std::max(size->first, 0)) * uint64_t(std::max(size->second, 0));
    if (const uint64_t most = MAX_IMAGE_PIXELS.get(); pixels > most) {
      return fail("Image too large: " + std::to_string(size->first) + "x" + std::to_string(size->second) +
                  " pixels (more than " + std::to_string(most) + ")");
    }
  }
  const auto root = media_root();
  const auto dir = root / subdir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Failed to create media dir: " + ec.message());
  // The plain name may already exist as a link to somewhere else, which only resolving it shows.
  // The check follows the creation because inside needs an existing path.
  if (!inside(root, dir)) return fail("Invalid media subdirectory: " + std::string(subdir));

  int64_t millis = core::unix_millis();
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  const std::string bytes = bytes_to_store(data, ext);

  // Same millisecond and byte count mean the same name: move on to the next
  // millisecond rather than replace the other image.
  std::string name;
  for (;;) {
    // Uses the caller's byte count, not that of the possibly smaller stored bytes. A raised millis
    // changes both the number and the hash.
    name = file_name(millis, data.size(), ext);
    int error = 0;
    auto written = write_new(dir / name, bytes, error);
    if (written) break;
    if (error != EEXIST) return fail("Failed to write media file: " + written.error());
    ++millis;
  }

  const std::string relative = "media/" + std::string(subdir) + "/" + name;
  core::diag("[Media] Saved " + relative + " (" + std::to_string(data.size()) + " bytes → " +
             std::to_string(bytes.size()) + " bytes)");
  return relative;
}

Result<std::string> save_base64_media(std::string_view subdir, std::string_view data_uri) {
  if (!data_uri.starts_with("data:")) return fail("Not a data URI");
  const std::string_view rest = data_uri.substr(5);
  const auto semicolon = rest.find(';');
  if (semicolon == std::string_view::npos) return fail("Invalid data URI format");
  // "data:image/png;base64,AAAA" gives the MIME type "image/png" and then "base64,AAAA". Further
  // parameters, as in ";charset=x;base64,", are refused because "base64," must follow the first
  // semicolon.
  const std::string_view mime = rest.substr(0, semicolon);
  const std::string_view after = rest.substr(semicolon + 1);
  if (!after.starts_with("base64,")) return fail("Missing base64 prefix");
  auto bytes = core::base64_decode(after.substr(7));
  if (!bytes) return fail("Base64 decode failed: " + bytes.error());
  return save_media_file(subdir, *bytes, extension_for_mime(mime));
}

Result<std::string> read_media_as_base64(std::string_view path, uint64_t max_bytes) {
  std::string_view rest = path;
  if (rest.size() >= 6 && rest.starts_with("media/")) rest.remove_prefix(6);
  const std::filesystem::path relative(rest);
  // Joining an absolute path to root would replace root altogether, so it is refused before the
  // file system is asked.
  bool refused = relative.is_absolute();
  for (const auto& part : relative) refused = refused || part == "..";
  const auto root = media_root();
  const auto full = root / relative;
  std::error_code ec;
  if (refused || !std::filesystem::exists(full, ec) || !inside(root, full)) {
    return fail("Media file not found: " + std::string(path));
  }
  // Never blocks on a FIFO or a device and never follows a link: only a
  // regular file is read, and only as far as the limit.
  const int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW yields when the last component is a link, for instance one put
    // there after the checks above.
    if (errno == ELOOP) return fail("Media file is not a regular file: " + std::string(path));
    return fail("Failed to read media file: " + core::errno_text(errno));
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Asks the open descriptor rather than the path, so the answer is about the very file that will
  // be read.
  if (::fstat(fd, &st) != 0) return fail("Failed to read media file: " + core::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Media file is not a regular file: " + std::string(path));
  auto too_large = [&] {
    return fail("Media file is too large: " + std::string(path) + " (more than " + std::to_string(max_bytes) +
                " bytes)");
  };
  // Checked before reserve, so the reservation never exceeds max_bytes.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read media file: " + core::errno_text(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (bytes.size() + static_cast<size_t>(n) > max_bytes) return too_large();
    bytes.append(buf, static_cast<size_t>(n));
  }
  std::string out = "data:" + mime_for_extension(extension_of(full)) + ";base64,";
  out += core::base64_encode(bytes);
  return out;
}

}  // namespace media
