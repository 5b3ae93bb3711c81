/*
 * Reads whole files, replaces files by way of a temporary sibling and a rename, and clears out
 * siblings left behind. The writer and the cleaner are tied together by one name pattern, path's
 * file name plus ".tmp-", so a change to it in one must be made in the other. Failed system calls
 * come back as the text of errno.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace core {

std::string errno_text(int code) { return std::strerror(code); }

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the code is saved first; the writer below does the same
      // around close and unlink.
      int e = errno;
      ::close(fd);
      return fail(errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  // One generator per thread, so drawing a name needs no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The process id keeps a forked child's names apart from its parent's
  // (both start from the same generator state); a leftover of a killed
  // write may still hold a name, so a taken one is skipped.
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
    // O_EXCL makes a taken name fail with EEXIST instead of opening it. Another error ends the
    // loop with errno still set for the return below.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(errno_text(errno));
  auto bail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errno_text(e));
  };
  // The umask cuts open's mode, so it is set again: under umask 077 a mode of 0644 would stay
  // 0600.
  if (::fchmod(fd, mode) != 0) return bail(errno);
  size_t off = 0;
  // write may take fewer bytes than asked, so off advances by what it took.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return bail(errno);
    }
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that path does not come to name data that never reached the
  // disk.
  if (::fsync(fd) != 0) return bail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(e));
  }
  return {};
}

std::size_t remove_stale_temp_files(const std::filesystem::path& path, std::filesystem::file_time_type before) {
  const std::string prefix = path.filename().string() + ".tmp-";
  std::error_code ec;
  std::filesystem::directory_iterator it(path.parent_path(), ec);
  std::size_t removed = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    std::error_code e;
    if (!entry.is_regular_file(e) || entry.is_symlink(e)) continue;
    auto changed = entry.last_write_time(e);
    // A file whose time cannot be read is kept.
    if (e || changed >= before) continue;
    if (std::filesystem::remove(entry.path(), e)) ++removed;
  }
  return removed;
}

Status create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // An existing directory is accepted with the mode it has.
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  return {};
}

}  // namespace core
