/*
 * Hands a list of entries to libarchive and gathers the finished archive in a string. The
 * factories fill in an entry's kind and mode; build() then writes one header per entry, in the
 * given order, and data for regular files alone, while libarchive passes its output to a callback
 * that appends to the string. The compressed and plain variants differ only in the gzip filter.
 */
#include "support/tar_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <stdexcept>

namespace testing_support {

TarEntry TarEntry::file(std::string path, std::string data, int mode) {
  return {std::move(path), Kind::file, std::move(data), "", mode};
}
TarEntry TarEntry::dir(std::string path) { return {std::move(path), Kind::dir, "", "", 0755}; }
TarEntry TarEntry::symlink(std::string path, std::string target) {
  return {std::move(path), Kind::symlink, "", std::move(target), 0777};
}
TarEntry TarEntry::hardlink(std::string path, std::string target) {
  return {std::move(path), Kind::hardlink, "", std::move(target), 0644};
}

namespace {

// The write callback: `user` is the string given to archive_write_open, and returning the full
// length tells libarchive that everything was taken.
la_ssize_t append(archive*, void* user, const void* buffer, size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// More severe results have lower codes, so warnings pass and only failed or fatal results throw.
void check(archive* a, int r) {
  if (r < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a) ? archive_error_string(a) : "libarchive failed");
}

}  // namespace

namespace {

std::string build(const std::vector<TarEntry>& entries, bool gzip) {
  std::string out;
  archive* a = archive_write_new();
  if (gzip) check(a, archive_write_add_filter_gzip(a));
  check(a, archive_write_set_format_pax_restricted(a));
  // A value of 1 turns off the padding of the last block.
  archive_write_set_bytes_in_last_block(a, 1);
  check(a, archive_write_open(a, &out, nullptr, &append, nullptr));
  for (const auto& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.path.c_str());
    archive_entry_set_perm(e, t.mode);
    // A fixed time, so the same entries give the same headers on each run.
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (t.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(t.data.size()));
        break;
      case TarEntry::Kind::dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.link.c_str());
        break;
      case TarEntry::Kind::hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.link.c_str());
        archive_entry_set_size(e, 0);
        break;
      case TarEntry::Kind::fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    check(a, archive_write_header(a, e));
    if (t.kind == TarEntry::Kind::file && !t.data.empty()) {
      // This call returns a byte count, or a negative code on failure.
      if (archive_write_data(a, t.data.data(), t.data.size()) < 0) check(a, ARCHIVE_FATAL);
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the filter, so `out` is complete only after
  // it.
  check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

}  // namespace

std::string make_tar_gz(const std::vector<TarEntry>& entries) { return build(entries, true); }
std::string make_tar(const std::vector<TarEntry>& entries) { return build(entries, false); }

}  // namespace testing_support
