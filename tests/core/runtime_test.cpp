#include <utility>

#include "core/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <atomic>

#include "core/asio_runtime.h"
#include "core/blocking_await.h"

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

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` as a coroutine on the runtime and waits for it to end.
template <class F>
void run_coroutine(F body) {
  std::promise<void> ended;
  asio::co_spawn(
      core::io_context(), [&]() -> asio::awaitable<void> { co_await body(); },
      [&](std::exception_ptr) { ended.set_value(); });
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

TEST(BlockingBridge, AJobRunsOnThePoolAndTheCoroutineResumesOnTheRuntime) {
  bool job_on_runtime = true, resumed_on_runtime = false;
  std::optional<int> got;
  run_coroutine([&]() -> asio::awaitable<void> {
    got = co_await core::run_blocking([&](const core::CancelToken&) {
      job_on_runtime = core::io_context().get_executor().running_in_this_thread();
      return 42;
    });
    resumed_on_runtime = core::io_context().get_executor().running_in_this_thread();
  });
  EXPECT_EQ(got, 42);
  EXPECT_FALSE(job_on_runtime);
  EXPECT_TRUE(resumed_on_runtime);
}

TEST(BlockingBridge, ACancelResumesTheCoroutineAtOnceAndTellsTheJob) {
  core::CancelToken cancel;
  std::atomic<bool> job_saw_cancel{false};
  std::promise<void> job_started;
  std::thread canceller([&] {
    job_started.get_future().wait();
    cancel.cancel();
  });
  std::optional<int> got = 1;
  auto start = std::chrono::steady_clock::now();
  run_coroutine([&]() -> asio::awaitable<void> {
    got = co_await core::run_blocking(
        [&job_saw_cancel, &job_started](const core::CancelToken& token) {
          job_started.set_value();
          job_saw_cancel = token.wait_for(10s);
          return 7;
        },
        cancel);
  });
  canceller.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int i = 0; i < 500 && !job_saw_cancel; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(job_saw_cancel);

  // Already cancelled: the job does not run.
  bool ran = false;
  run_coroutine([&]() -> asio::awaitable<void> {
    got = co_await core::run_blocking([&ran](const core::CancelToken&) { return ran = true; }, cancel);
  });
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(ran);
}

}  // namespace
