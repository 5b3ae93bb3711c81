#pragma once
// Finds the browser processes a test started, by the profile folder they
// were given (--user-data-dir), so a test can check that none is left.
// Each test gives its browsers a profile (or a temporary folder for their
// profiles) of its own, so parallel tests never count each other's.
#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

// The --user-data-dir a process was started with; empty without one, or
// when the process has ended.
std::string browser_profile_of(int pid);

// The processes whose --user-data-dir is `profile` or lies under it.
std::vector<int> browser_processes(const std::string& profile);

// Waits up to `limit` until no such process is left; answers those still
// there.
std::vector<int> wait_for_no_browser_processes(const std::string& profile, std::chrono::milliseconds limit);

}  // namespace testing_support
