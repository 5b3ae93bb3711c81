/*
 * Sends whole texts to standard error under one process-wide mutex, held across partial writes so
 * that a text stays in one piece.
 */
#include "core/diag.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace core {

namespace {

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void write_stderr(std::string_view text) {
  std::lock_guard lock(stderr_mutex());
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // An interrupted write is retried from the same position; other errors drop the rest silently.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void diag(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  write_stderr(text);
}

}  // namespace core
