/*
 * Downloads the archive of a runtime, checks it against a SHA-256 and unpacks it into the
 * runtime's own directory. download_runtime drives the steps: the key gives a setting, the setting
 * an ArchiveSource, and the body is held in memory until its digest matches either the pinned one
 * or the one from the publisher's checksum file. Unpacking walks the tar entries relative to open
 * directory descriptors, without following links, and builds files and links under a temporary
 * name before renaming them. A list of what was newly made lets an archive that breaks the limits
 * be taken back.
 */
#include "runtime_manager/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "core/diag.h"
#include "core/endpoints.h"
#include "core/hash.h"
#include "core/http.h"
#include "core/text.h"
#include "runtime_manager/runtime_manager.h"

namespace runtime_manager {

namespace fs = std::filesystem;

// An unknown key gives nothing, and download_runtime stops there. That also keeps arbitrary text
// out of the target path, because the key later becomes a directory name.
std::optional<std::string> get_download_url(std::string_view key) {
  if (key == "nodejs") return core::endpoint_url(core::kNodejsArchive);
  if (key == "python") return core::endpoint_url(core::kPythonArchive);
  if (key == "uv") return core::endpoint_url(core::kUvArchive);
  return std::nullopt;
}

namespace {

// Accepts both letter cases, so callers lower the result before they keep or compare it.
bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Splits at blanks, tabs and carriage returns, so a file with Windows line ends leaves no "\r" on
// the file name. Runs of separators give no empty words. The views point into the line and live no
// longer than its text.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Splits a setting into the download address, an optional pin and the place of the checksum file.
// For "base/v1/node.tar.gz?t=1" the address keeps its query, while the file name is "node.tar.gz"
// and the checksum file "base/v1/SHASUMS256.txt" for nodejs, or "base/v1/node.tar.gz.sha256" for
// the other keys.
Result<ArchiveSource> read_archive_setting(std::string_view key, std::string_view setting) {
  ArchiveSource s;
  std::string_view url = setting;
  if (auto hash = setting.find('#'); hash != std::string_view::npos) {
    std::string_view pin = setting.substr(hash + 1);
    url = setting.substr(0, hash);
    // A fragment that is not a proper pin is an error and not ignored; otherwise a mistyped pin
    // would quietly fall back to the checksum file. The prefix is tested first because substr(7)
    // throws on a shorter text.
    if (!pin.starts_with("sha256=") || !is_hex_digest(pin.substr(7))) {
      return fail("the archive setting of " + std::string(key) + " pins no SHA-256 (\"#sha256=\" and 64 hex digits)");
    }
    s.sha256 = core::to_lower_ascii(pin.substr(7));
  }
  s.url = std::string(url);
  // The query is cut off before the last slash is searched, since a slash inside the query would
  // give a wrong folder and file name.
  std::string_view path = url.substr(0, url.find('?'));
  std::size_t slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  s.file_name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (key == "nodejs") {
    s.form = ArchiveSource::ChecksumForm::listing;
    s.checksum_url = std::string(folder) + "/SHASUMS256.txt";
  } else {
    s.form = ArchiveSource::ChecksumForm::sidecar;
    s.checksum_url = std::string(path) + ".sha256";
  }
  return s;
}

// Finds the digest in either form of checksum file. A sidecar belongs to a single archive, so the
// first word of 64 hex digits is taken whatever stands around it; a listing covers many files, so
// its line must also carry the archive's exact name.
Result<std::string> digest_from_checksum_file(const ArchiveSource& source, std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still read: end is npos, the line takes the rest, and the
    // text becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto words = words_of(line);
    if (source.form == ArchiveSource::ChecksumForm::sidecar) {
      for (auto w : words) {
        if (is_hex_digest(w)) return core::to_lower_ascii(w);
      }
      continue;
    }
    if (words.size() < 2 || !is_hex_digest(words[0])) continue;
    std::string_view name = words[1];
    if (name.starts_with("*")) name.remove_prefix(1);  // binary-mode mark
    if (name == source.file_name) return core::to_lower_ascii(words[0]);
  }
  if (source.form == ArchiveSource::ChecksumForm::sidecar) {
    return fail("the checksum file " + source.checksum_url + " holds no SHA-256");
  }
  return fail("the checksum file " + source.checksum_url + " has no line for " + source.file_name);
}

// ---------------------------------------------------------------------------
// Unpacking

namespace {

// Owns one file descriptor and closes it once. Declaring the moves removes the copies, so two
// objects never close the same number; -1 stands for none, which is also what a failed open
// returns.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // Moving an object onto itself would otherwise close the descriptor and then keep nothing.
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string archive_text(archive* a) {
  // The library has no text when it recorded no error, and building a std::string from null is
  // undefined.
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

// The components of an entry path: a leading "/" or "." is one, empty and
// inner "." components are none.
std::vector<std::string> components(std::string_view path) {
  // "./bin/node" gives ".", "bin", "node"; "/x" gives "/", "x"; and "a//b/" gives "a", "b". A ".."
  // is kept as a component, for the callers to judge.
  std::vector<std::string> out;
  if (path.starts_with("/")) {
    out.emplace_back("/");
  } else if (path == "." || path.starts_with("./")) {
    out.emplace_back(".");
    path.remove_prefix(1);
  }
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = end + 1;
  }
  return out;
}

// The path below the target directory, or nothing when the entry is skipped.
std::optional<std::vector<std::string>> below_target(std::string_view path) {
  // Drops the folder that archives wrap their content in: "node-v1/bin/node" becomes "bin/node",
  // and so does "./bin/node". The wrapper's own entry has one component and is skipped, as is a
  // path with ".." anywhere below the first component.
  auto parts = components(path);
  if (parts.size() <= 1) return std::nullopt;
  parts.erase(parts.begin());
  for (const auto& p : parts) {
    if (p == "..") return std::nullopt;
  }
  return parts;
}

// A symbolic link target that cannot lead out of the target directory:
// relative, climbing at most to the target directory and only at its start.
// Climbing after a name is refused too, since a link met on the way could
// put that name anywhere.
bool link_stays_inside(std::string_view link_target, std::size_t depth) {
  // depth is the number of directories between the target and the link. For a link at "bin/npm" it
  // is 1, so "../lib/cli.js" passes, "../../x" climbs twice and is refused, and "a/../b" is
  // refused for climbing after a name.
  if (link_target.empty() || link_target.starts_with("/")) return false;
  std::size_t climbs = 0;
  bool named = false;
  for (const auto& part : components(link_target)) {
    if (part == ".") continue;
    if (part == "..") {
      if (named) return false;
      ++climbs;
    } else {
      named = true;
    }
  }
  return climbs <= depth;
}

// What one unpacking added below the target, in the order it appeared, so
// that a refused archive can be taken back.
using Made = std::vector<std::vector<std::string>>;

// The directory that holds the last component, opened below `root` without
// following links; created on the way (and noted in `made`) when `made` is
// given.
Fd open_parent(int root, const std::vector<std::string>& parts, Made* made) {
  // Works on a duplicate of root, so the caller can close the result without closing root, even
  // when there is only one component and nothing to descend into.
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; dir && i + 1 < parts.size(); ++i) {
    // A failed mkdirat is not an error by itself, as the directory usually exists already; the
    // openat below decides. Only directories really created here are noted, so taking back leaves
    // older ones alone.
    if (made && ::mkdirat(dir.get(), parts[i].c_str(), 0777) == 0) {
      made->emplace_back(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    // Opening one component at a time with O_NOFOLLOW makes a link or a plain file on the way fail
    // the step, which ends the loop with an empty Fd. A single open of the whole path would guard
    // only its last component. The old directory is closed after the new one has been opened from
    // it.
    dir = Fd(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

bool exists_at(int dir, const std::string& name) {
  struct stat st;
  // Looks at the name itself, so a link counts as existing even when it points nowhere.
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string temporary_name(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep parallel unpackings apart. The original name is cut to 100
  // bytes so that the longer temporary name stays within the usual limit of 255.
  return ".sorvane-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         name.substr(0, 100);
}

// Puts what was made under `temp` in place of `name`; an existing file or
// link there is replaced, never written through.
bool move_into_place(int dir, const std::string& temp, const std::string& name) {
  // Both names are in the same directory, so the rename stays on one file system and swaps the
  // entry in one step. It fails when a directory holds the name, and the temporary is then
  // removed.
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) == 0) return true;
  ::unlinkat(dir, temp.c_str(), 0);
  return false;
}

enum class Written { done, failed, over_limit };

// `room`: how many bytes of data the file may still bring.
Written write_file(archive* a, archive_entry* e, int dir, const std::string& name, uint64_t room) {
  // The data goes to a temporary beside the final name and is renamed only when complete. Modes in
  // the archive are not used; the file gets 0755.
  std::string temp = temporary_name(name);
  Fd out(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) {
    ::fchmodat(dir, name.c_str(), 0755, AT_SYMLINK_NOFOLLOW);
    return Written::failed;
  }
  bool copied = true;
  bool over = false;
  uint64_t brought = 0;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int r;
  while ((r = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
    // Counted before the block is written. With room 10 and two blocks of 6 bytes, the second
    // brings the sum to 12 and stops the copy with only the first on disk.
    brought += size;
    if (brought > room) {
      over = true;
      break;
    }
    const char* p = static_cast<const char*>(block);
    while (size > 0) {
      // Written at the offset the library reports, because the blocks of a sparse file leave gaps;
      // plain writes in a row would close them up. A short write goes round again with the
      // remaining part.
      ssize_t n = ::pwrite(out.get(), p, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        copied = false;
        break;
      }
      p += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
    if (!copied) break;
  }
  if (over) {
    out.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return Written::over_limit;
  }
  // The loop also ends on a read error or warning, and only a clean end of the entry's data counts
  // as a complete copy.
  if (r != ARCHIVE_EOF) copied = false;
  // Sets the declared length, which matters for a file that ends in a gap: no block arrives for
  // it, so the writes alone would leave the file too short.
  if (copied && archive_entry_size_is_set(e)) copied = ::ftruncate(out.get(), archive_entry_size(e)) == 0;
  ::fchmod(out.get(), 0755);
  out.reset();
  // A broken copy never replaces what was there.
  if (!copied) {
    ::unlinkat(dir, temp.c_str(), 0);
    return Written::failed;
  }
  if (!move_into_place(dir, temp, name)) {
    ::fchmodat(dir, name.c_str(), 0755, AT_SYMLINK_NOFOLLOW);
    return Written::failed;
  }
  return Written::done;
}

void make_symlink(int dir, const std::string& name, const char* link_target, std::size_t depth,
                  std::string_view entry_path) {
  // A refused link is logged and left out, and the rest of the archive is still unpacked.
  if (!link_target || !link_stays_inside(link_target, depth)) {
    core::diag("[DOWNLOAD] Skipped link " + std::string(entry_path) + " -> " + (link_target ? link_target : "") +
               ": it leads out of the runtime's directory");
    return;
  }
  // symlinkat fails on an existing name, so the link is made beside it and renamed over it; that
  // also lets a repeated download replace old links.
  std::string temp = temporary_name(name);
  if (::symlinkat(link_target, dir, temp.c_str()) != 0) return;
  move_into_place(dir, temp, name);
}

void make_hardlink(int root, int dir, const std::string& name, const char* source_path) {
  // The source is written as a path inside the archive, so it loses its first component just like
  // an entry. A link to "node-v1/bin/node" looks for "bin/node" below the target, which must have
  // been unpacked already; otherwise the link is skipped.
  auto source = below_target(source_path ? source_path : "");
  if (!source) return;
  Fd source_dir = open_parent(root, *source, nullptr);
  if (!source_dir) return;
  std::string temp = temporary_name(name);
  // With flags 0 a source that is itself a symbolic link is linked as such and not followed to
  // another file.
  if (::linkat(source_dir.get(), source->back().c_str(), dir, temp.c_str(), 0) != 0) return;
  move_into_place(dir, temp, name);
}

// Removes what a refused archive added, the newest first, so that each
// directory is empty by the time its turn comes.
void take_back(int root, const Made& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    Fd dir = open_parent(root, *it, nullptr);
    if (!dir) continue;
    const std::string& name = it->back();
    // Plain unlinkat refuses directories, so those get a second try as one. A directory that still
    // holds something stays.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

Status unpack_runtime_archive(std::string_view body, const fs::path& target, const UnpackLimits& limits) {
  // Remembers whether the directory is new, which decides how a refused archive is undone. A
  // failure here may only mean that it exists; the open below settles that, and refuses a target
  // that is a link.
  const bool made_target = ::mkdir(target.c_str(), 0777) == 0;
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail("Failed to create runtimes dir: " + target.string() + ": " + errno_text(errno));
  Made made;
  // Undoes the unpacking when a limit is broken. A target created by this call is removed whole,
  // after its descriptor is closed; one that existed before loses only the names this archive
  // added.
  auto refuse = [&](const std::string& why) -> Status {
    if (made_target) {
      root.reset();
      std::error_code ec;
      fs::remove_all(target, ec);
    } else {
      take_back(root.get(), made);
    }
    core::diag("[DOWNLOAD] Refused the archive for " + target.string() + ": " + why);
    return fail("解压失败: " + why);
  };

  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return fail("读取 tar 失败: out of memory");
  // Only gzip and tar are enabled, so the library recognises no other compression or archive
  // format.
  if (archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK) {
    return fail("读取 tar 失败: " + archive_text(a.get()));
  }
  // Opening already decodes the start of the stream and reads the first
  // header, so a damaged or foreign body fails here.
  if (archive_read_open_memory(a.get(), body.data(), body.size()) != ARCHIVE_OK) {
    return fail("读取 tar 条目失败: " + archive_text(a.get()));
  }
  // Without a gzip filter the reader would take a plain tar as well.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return fail("读取 tar 条目失败: invalid gzip header");
  }
  const std::string too_large = "the archive unpacks to more than " + core::byte_size_text(limits.max_bytes);
  std::size_t entries = 0;
  uint64_t unpacked = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // Warnings are let through, as the entry is still usable; anything worse ends the unpacking.
    if (r < ARCHIVE_WARN) return fail("读取 tar 条目失败: " + archive_text(a.get()));
    // Counted before the path is looked at, so entries that are skipped use up the limit too. With
    // a limit of 2 the third header is refused.
    if (++entries > limits.max_entries) {
      return refuse("the archive holds more than " + std::to_string(limits.max_entries) + " entries");
    }
    const char* path = archive_entry_pathname(e);
    if (!path) return fail("获取路径失败: the entry's path cannot be read");
    auto parts = below_target(path);
    if (!parts) continue;
    Fd dir = open_parent(root.get(), *parts, &made);
    if (!dir) continue;
    const std::string& name = parts->back();
    // Taken before anything is written, so the test at the end of the round can tell a new name
    // from a replaced one. Parent directories were already noted by open_parent.
    const bool existed = exists_at(dir.get(), name);
    // Asked before the file type, since a hard link entry can carry the type of a regular file and
    // would otherwise be written out as one without its data.
    if (const char* hard = archive_entry_hardlink(e)) {
      make_hardlink(root.get(), dir.get(), name, hard);
    } else if (archive_entry_filetype(e) == AE_IFDIR) {
      ::mkdirat(dir.get(), name.c_str(), 0777);
    } else if (archive_entry_filetype(e) == AE_IFLNK) {
      make_symlink(dir.get(), name, archive_entry_symlink(e), parts->size() - 1, path);
    } else {
      // The size a file declares counts before any of it is written; its
      // data is counted again as it comes.
      const uint64_t declared =
          archive_entry_size_is_set(e) && archive_entry_size(e) > 0 ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
      // Cannot wrap below zero, because unpacked grows only by sizes that fitted the room left.
      // With a limit of 100 and 70 used the room is 30, and a file declaring 40 is refused before
      // it is opened.
      const uint64_t room = limits.max_bytes - unpacked;
      if (declared > room || write_file(a.get(), e, dir.get(), name, room) == Written::over_limit) {
        return refuse(too_large);
      }
      unpacked += declared;
    }
    if (!existed && exists_at(dir.get(), name)) made.push_back(*parts);
  }
  return {};
}

// ---------------------------------------------------------------------------
// The command

namespace {

bool success_status(int status) { return status >= 200 && status <= 299; }

// Gets the expected digest from the publisher. The body is read only after a 2xx status and a
// complete transfer, so an error page or a cut-off file is never searched for one.
Result<std::string> fetch_digest(const core::http::Client& client, const ArchiveSource& source) {
  core::http::Request r;
  r.url = source.checksum_url;
  r.max_body = core::http::kProbeLimit;
  auto response = client.send(r);
  const std::string where = "the checksum file " + source.checksum_url;
  if (!response) return fail(where + ": " + response.error().text);
  if (!success_status(response->status)) return fail(where + ": HTTP " + core::http::status_text(response->status));
  if (response->body_error) return fail(where + ": " + *response->body_error);
  return digest_from_checksum_file(source, response->body);
}

}  // namespace

Result<std::string> download_runtime(platform::AppHandle* app, const std::string& key,
                                     const DownloadOptions& options) {
  // Comes first because the unpacking creates only the last directory of the target path, so the
  // one above it must exist.
  if (auto made = init_runtimes_dir(app); !made) return fail("Failed to create runtimes dir: " + made.error());
  auto setting = get_download_url(key);
  if (!setting) return fail("不支持当前平台的 " + key + " 下载");

  // Progress events mark the steps that were reached. A failure is reported only through the
  // returned error, with no event of its own from this function.
  emit_progress(app, kDownloadProgressEvent, key, "downloading", "正在下载 " + key + "...");
  auto source = read_archive_setting(key, *setting);
  if (!source) return fail("下载失败: " + source.error());
  core::diag("[DOWNLOAD] Downloading " + key + " from " + source->url);

  // A large archive on a slow line may take long, so no total time is set; the connect timeout and
  // the stall limit end a transfer that makes no progress.
  core::http::ClientOptions client_options(core::http::kNoTotalLimit);
  client_options.connect_timeout = options.connect_timeout;
  client_options.stall_limit = options.stall_limit;
  auto client = core::http::Client::build(client_options);
  if (!client) return fail("下载失败: " + client.error());

  core::http::Request request;
  request.url = source->url;
  // The whole archive is held in memory until it is checked, so this limit also bounds the memory
  // a download can take.
  request.max_body = options.max_archive;
  auto response = client->send(request);
  if (!response) return fail("下载失败: " + response.error().text);
  if (!success_status(response->status)) {
    return fail("下载失败: HTTP " + core::http::status_text(response->status));
  }
  if (response->body_error) return fail("读取下载内容失败: " + *response->body_error);

  // Everything below is put first on every MCP server's PATH: nothing is
  // unpacked that its publisher did not sign off.
  std::string expected;
  // A pin in the setting wins and saves the second request; the publisher's checksum file is then
  // not fetched at all.
  if (source->sha256) {
    expected = *source->sha256;
  } else {
    auto digest = fetch_digest(*client, *source);
    if (!digest) return fail("下载失败: " + digest.error());
    expected = std::move(*digest);
  }
  std::string actual = core::sha256_hex(response->body);
  // Compared as text, which works because both sources of the expected digest lower its letters.
  if (actual != expected) {
    return fail("下载失败: SHA-256 mismatch for " + source->file_name + ": expected " + expected + ", got " + actual);
  }

  emit_progress(app, kDownloadProgressEvent, key, "extracting", "正在解压 " + key + "...");
  // Each runtime has a directory of its own that is not emptied first, so a repeated download
  // replaces files of the same name and leaves others in place.
  const fs::path target = get_runtimes_dir(app) / key;
  if (auto unpacked = unpack_runtime_archive(response->body, target, options.unpack); !unpacked) {
    return fail(unpacked.error());
  }

  emit_progress(app, kDownloadProgressEvent, key, "success", "✅ " + key + " 下载完成！");
  core::diag("[DOWNLOAD] " + key + " extracted to " + target.string());
  return "✅ " + key + " 下载并解压成功！";
}

}  // namespace runtime_manager
