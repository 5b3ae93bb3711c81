#include "support/browser_processes.h"

#include <dirent.h>

#include <thread>

#include "support/proc_file.h"

namespace testing_support {

std::string browser_profile_of(int pid) {
  const std::string cmd = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  constexpr std::string_view kFlag = "--user-data-dir=";
  // Arguments are separated by NUL bytes, except in Chromium's helper
  // processes, which rewrite theirs into one line separated by blanks; the
  // flag starts an argument either way (profiles here have no blanks).
  for (std::size_t at = cmd.find(kFlag); at != std::string::npos; at = cmd.find(kFlag, at + 1)) {
    if (at != 0 && cmd[at - 1] != '\0' && cmd[at - 1] != ' ') continue;
    const std::size_t begin = at + kFlag.size();
    const std::size_t end = cmd.find_first_of(std::string_view("\0 ", 2), begin);
    return cmd.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  return "";
}

std::vector<int> browser_processes(const std::string& profile) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (auto* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    const std::string dir = browser_profile_of(pid);
    if (!dir.empty() && (dir == profile || dir.starts_with(profile + "/"))) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

std::vector<int> wait_for_no_browser_processes(const std::string& profile, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = browser_processes(profile);
    if (left.empty() || std::chrono::steady_clock::now() >= end) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
