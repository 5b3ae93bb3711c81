/*
 * Scans /proc for processes whose command line names a given profile folder, and can repeat the
 * scan until none is left or time runs out.
 */
#include "support/browser_processes.h"

#include <dirent.h>

#include <thread>

#include "support/proc_file.h"

namespace testing_support {

std::string browser_profile_of(int pid) {
  const std::string cmd = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  constexpr std::string_view kFlag = "--user-data-dir=";
  // Arguments are separated by NUL bytes; the flag must start one.
  for (std::size_t at = 0; at < cmd.size();) {
    const std::size_t end = cmd.find('\0', at);
    // The last argument may lack its closing NUL; the view then runs to the end of the text.
    const std::string_view arg = std::string_view(cmd).substr(at, end == std::string::npos ? end : end - at);
    if (arg.starts_with(kFlag)) return std::string(arg.substr(kFlag.size()));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

std::vector<int> browser_processes(const std::string& profile) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (auto* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    // Only the all-digit entries of /proc are processes, and the check also keeps stoi from
    // throwing on the others.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    const std::string dir = browser_profile_of(pid);
    // The added slash keeps /tmp/a from matching /tmp/ab.
    if (!dir.empty() && (dir == profile || dir.starts_with(profile + "/"))) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

std::vector<int> wait_for_no_browser_processes(const std::string& profile, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = browser_processes(profile);
    // The time is checked after the scan, so even a zero limit scans once.
    if (left.empty() || std::chrono::steady_clock::now() >= end) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
