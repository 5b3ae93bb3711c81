// A child for the process-layer tests, doing what sh and coreutils cannot do
// simply:
//   process_helper spew OUT ERR   writes OUT bytes to stdout and ERR bytes to
//                                 stderr, 64 KiB at a time in turn, byte i of
//                                 each being i % 251
//   process_helper fds            prints its open descriptors, one a line
//   process_helper echo           answers each stdin line with "got:" + line,
//                                 after 256 KiB of noise on stderr
//   process_helper hang           ignores SIGTERM and the end of its input
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int spew(long long out, long long err) {
  static char chunk[65536];
  long long sent[2] = {0, 0};
  long long want[2] = {out, err};
  while (sent[0] < want[0] || sent[1] < want[1]) {
    for (int s = 0; s < 2; ++s) {
      long long n = std::min<long long>(sizeof chunk, want[s] - sent[s]);
      if (n <= 0) continue;
      for (long long i = 0; i < n; ++i) chunk[i] = static_cast<char>((sent[s] + i) % 251);
      if (!write_all(s == 0 ? 1 : 2, chunk, static_cast<size_t>(n))) return 1;
      sent[s] += n;
    }
  }
  return 0;
}

int fds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 1;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) std::printf("%d\n", fd);
  }
  ::closedir(d);
  return 0;
}

int echo() {
  std::string noise(256 * 1024, 'n');
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&line, &cap, stdin)) > 0) {
    if (!write_all(2, noise.data(), noise.size())) return 1;
    std::string answer = "got:" + std::string(line, static_cast<size_t>(n));
    if (answer.back() != '\n') answer += '\n';
    if (!write_all(1, answer.data(), answer.size())) return 1;
  }
  std::free(line);
  return 0;
}

int hang() {
  ::signal(SIGTERM, SIG_IGN);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "spew" && argc == 4) return spew(std::atoll(argv[2]), std::atoll(argv[3]));
  if (mode == "fds") return fds();
  if (mode == "echo") return echo();
  if (mode == "hang") return hang();
  std::fprintf(stderr, "usage: process_helper spew OUT ERR | fds | echo | hang\n");
  return 2;
}
