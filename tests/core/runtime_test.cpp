#include "core/runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Jobs handed to the blocking pool together run side by side, also when
// threads of earlier jobs sit idle: each waits here until all have started.
TEST(BlockingPool, JobsSubmittedTogetherRunTogether) {
  for (int round = 0; round < 20; ++round) {
    // Leaves at least one idle thread behind (given a moment to wait again).
    core::blocking([] {}).get();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    constexpr int kJobs = 4;
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    int all_met = 0;
    std::vector<std::future<void>> done;
    for (int i = 0; i < kJobs; ++i) {
      done.push_back(core::blocking([&] {
        std::unique_lock lock(m);
        ++started;
        cv.notify_all();
        if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == kJobs; })) ++all_met;
      }));
    }
    for (auto& f : done) f.get();
    ASSERT_EQ(all_met, kJobs) << "round " << round << ": jobs waited for each other's threads";
  }
}

}  // namespace
