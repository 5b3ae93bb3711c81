#pragma once
// Gzip-compressed tar archives built in memory for tests and benchmarks.
// Paths and link targets are written exactly as given, hostile ones too.
#include <string>
#include <vector>

namespace testing_support {

struct TarEntry {
  enum class Kind { file, dir, symlink, hardlink, fifo };
  std::string path;
  Kind kind = Kind::file;
  std::string data;  // a file's bytes
  std::string link;  // the target of a symbolic or hard link
  int mode = 0644;

  static TarEntry file(std::string path, std::string data, int mode = 0644);
  static TarEntry dir(std::string path);
  static TarEntry symlink(std::string path, std::string target);
  static TarEntry hardlink(std::string path, std::string target);
};

// A pax tar of the entries, in order, compressed with gzip.
std::string make_tar_gz(const std::vector<TarEntry>& entries);
// The same tar without compression.
std::string make_tar(const std::vector<TarEntry>& entries);

}  // namespace testing_support
