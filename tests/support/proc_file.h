#pragma once
// Reads a file under /proc with plain reads. A process that ends while it is
// read fails the read with ESRCH, which a stream turns into an exception; here
// it gives what was read so far (often nothing).
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace testing_support {

inline std::string read_proc_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
  ::close(fd);
  return text;
}

}  // namespace testing_support
