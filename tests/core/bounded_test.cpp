// Jobs run on a thread of their own with a limit on the wait: finished,
// left behind at the limit, thrown, and waited for in steps.
#include "core/bounded.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;
using core::BoundedEnd;

TEST(RunBounded, FinishedTimedOutAndThrown) {
  auto done = core::run_bounded([] { return std::string("answer"); }, 10s);
  EXPECT_EQ(done.end, BoundedEnd::finished);
  EXPECT_EQ(done.value, "answer");

  // A job that outlives its limit keeps running and owns what it captured.
  auto release = std::make_shared<std::promise<void>>();
  auto gone = std::make_shared<std::promise<void>>();
  std::future<void> released = release->get_future();
  std::future<void> ended = gone->get_future();
  auto late = core::run_bounded(
      [released = released.share(), gone] {
        released.wait();
        gone->set_value();
        return 7;
      },
      20ms);
  EXPECT_EQ(late.end, BoundedEnd::timed_out);
  EXPECT_FALSE(late.value);
  release->set_value();
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready) << "the job ran on after its limit";

  auto thrown = core::run_bounded([]() -> int { throw std::runtime_error("broken"); }, 10s);
  EXPECT_EQ(thrown.end, BoundedEnd::threw);
  EXPECT_EQ(thrown.error, "broken");
  EXPECT_FALSE(thrown.value);

  auto other = core::run_bounded([] { throw 42; }, 10s);
  EXPECT_EQ(other.end, BoundedEnd::threw);
  EXPECT_EQ(other.error, "unknown exception");
}

TEST(RunBounded, AJobWithoutAValueAndAWaitInSteps) {
  int seen = 0;
  auto done = core::run_bounded([&seen] { seen = 3; }, 10s);
  EXPECT_TRUE(done.finished());
  EXPECT_EQ(seen, 3);

  std::promise<void> release;
  auto run = core::start_bounded([released = release.get_future().share()] {
    released.wait();
    return 5;
  });
  EXPECT_FALSE(run.wait_for(10ms)) << "the first step ends at its limit";
  release.set_value();
  EXPECT_TRUE(run.wait_for(10s)) << "a later step sees the end";
  auto out = run.take();
  EXPECT_EQ(out.end, BoundedEnd::finished);
  EXPECT_EQ(out.value, 5);
}

}  // namespace
