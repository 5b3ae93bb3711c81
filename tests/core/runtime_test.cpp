#include <utility>

#include "core/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <atomic>

#include "core/asio_runtime.h"
#include "core/blocking_await.h"

#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Standard error into a pipe for the test's length: failures of detached
// work are told there, by threads of their own.
class StderrPipe {
 public:
  StderrPipe() {
    if (::pipe(fds_) != 0) std::abort();
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // What has arrived once `enough` holds of it (the test's own time limit
  // covers a line that never comes).
  std::string read_until(const std::function<bool(const std::string&)>& enough) {
    char buffer[512];
    while (!enough(seen_)) {
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen_.append(buffer, static_cast<std::size_t>(n));
    }
    return seen_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string seen_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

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

// A job that throws ends only itself: its line goes to standard error and
// the pool serves the next jobs, the process alive.
TEST(BlockingPool, AJobThatThrowsIsLoggedAndThePoolServesOn) {
  StderrPipe err;
  const std::string broke = "[Runtime] 后台任务异常退出: job broke\n";
  const std::string unknown = "[Runtime] 后台任务异常退出: unknown exception\n";
  for (int i = 0; i < 3; ++i) core::spawn_blocking([] { throw std::runtime_error("job broke"); });
  core::spawn_blocking([] { throw 42; });
  const std::string seen =
      err.read_until([&](const std::string& s) { return count_of(s, broke) == 3 && count_of(s, unknown) == 1; });
  EXPECT_EQ(count_of(seen, broke), 3u) << seen;
  EXPECT_EQ(count_of(seen, unknown), 1u) << seen;
  EXPECT_EQ(core::blocking([] { return 7; }).get(), 7);
}

// A coroutine spawned with ReportFailure that throws writes the owner's
// error row (on the pool, never on a runtime thread) and its line.
TEST(ReportFailure, ACoroutineThatThrowsWritesTheRowAndTheLine) {
  StderrPipe err;
  std::promise<std::pair<std::string, bool>> row;
  asio::co_spawn(
      core::io_context(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("socket gone");
        co_return;
      },
      core::ReportFailure{"[Test]", "连接任务", [&row](const std::string& message) {
                            row.set_value({message, core::io_context().get_executor().running_in_this_thread()});
                          }});
  auto written = row.get_future();
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  const auto [message, on_runtime] = written.get();
  EXPECT_EQ(message, "连接任务异常退出: socket gone");
  EXPECT_FALSE(on_runtime);
  const std::string line = "[Test] 连接任务异常退出: socket gone\n";
  EXPECT_NE(err.read_until([&](const std::string& s) { return s.find(line) != std::string::npos; }).find(line),
            std::string::npos);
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

// A job that throws resumes its coroutine as a cancel does, and the pool
// reports it.
TEST(BlockingBridge, AJobThatThrowsResumesTheCoroutineWithNothing) {
  StderrPipe err;
  std::optional<int> got = 1;
  run_coroutine([&]() -> asio::awaitable<void> {
    got = co_await core::run_blocking([](const core::CancelToken&) -> int { throw std::runtime_error("bridge job broke"); });
  });
  EXPECT_EQ(got, std::nullopt);
  const std::string line = "[Runtime] 后台任务异常退出: bridge job broke\n";
  EXPECT_NE(err.read_until([&](const std::string& s) { return s.find(line) != std::string::npos; }).find(line),
            std::string::npos);
}

}  // namespace
