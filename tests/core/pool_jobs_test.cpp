/*
 * Checks how PoolJobs shuts down: a stop cancels running jobs, waits up to a bound for them and
 * for what they captured, and refuses later starts. The first test stops through Services; the
 * others call stop on a second thread with a ManualClock, while a promise holds the job or its
 * capture in place.
 */
#include "core/pool_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "core/clock.h"
#include "core/services.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

const core::ServiceSlot<core::PoolJobs> JOBS;

TEST(PoolJobs, TheSetsStopCancelsEveryJobAndWaitsForIt) {
  auto services = std::make_unique<core::Services>();
  core::PoolJobs& jobs = core::PoolJobs::in(*services, JOBS, "test jobs", 10s);
  EXPECT_EQ(&core::PoolJobs::in(*services, JOBS, "test jobs", 10s), &jobs) << "one owner, one stop step";

  // One job waits on a token of its own, the other on the owner's.
  core::CancelToken own;
  std::atomic<int> waiting{0};
  ASSERT_TRUE(jobs.start(
      [own, &waiting] {
        ++waiting;
        (void)own.wait_for(60s);
      },
      own));
  ASSERT_TRUE(jobs.start([stop = jobs.stopping(), &waiting] {
    ++waiting;
    (void)stop.wait_for(60s);
  }));
  // Both jobs must be inside their waits before the stop, so that it is seen to end running work
  // and not jobs still queued.
  ASSERT_TRUE(testing_support::eventually([&] { return waiting == 2; }));
  EXPECT_EQ(jobs.running(), 2u);

  const auto outcomes = services->stop();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].name, "test jobs");
  EXPECT_TRUE(outcomes[0].finished);
  EXPECT_TRUE(own.cancelled()) << "the stop reaches a job through its own token";
  EXPECT_EQ(jobs.running(), 0u);

  EXPECT_FALSE(jobs.start([] {})) << "none starts after the stop";
  EXPECT_EQ(jobs.running(), 0u);
}

// What a job captured (the last handle of a database, say) goes before the
// stop returns.
TEST(PoolJobs, TheStopWaitsForWhatAJobCaptured) {
  core::ManualClock clock;
  core::PoolJobs jobs;
  std::promise<void> let_go;
  std::shared_future<void> go = let_go.get_future().share();
  std::atomic<bool> gone{false};
  // A shared_ptr built from nullptr with a deleter still owns a control block, so the deleter runs
  // when the last handle goes, and here it blocks until let_go is set.
  std::shared_ptr<void> capture(nullptr, [go, &gone](void*) {
    go.wait();
    gone = true;
  });
  // Moved, so that the test keeps no handle and the deleter runs where the job is let go.
  ASSERT_TRUE(jobs.start([capture = std::move(capture)] {}));

  auto stopped = std::async(std::launch::async, [&] { return jobs.stop(clock, 5s); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "the capture is still being let go";
  let_go.set_value();
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(gone);
}

TEST(PoolJobs, AJobThatIgnoresTheCancelEndsTheWaitAtItsBound) {
  core::ManualClock clock;
  core::PoolJobs jobs;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> began;
  ASSERT_TRUE(jobs.start([released, &began] {
    began.set_value();
    released.wait();
  }));
  began.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] { return jobs.stop(clock, 5s); });
  // The stop must already be sleeping before time moves. Advancing earlier could put its 5 s
  // deadline later than the 4999 ms and 1 ms steps reach.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(4999ms);
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_FALSE(stopped.get());
  // Giving up on the wait does not forget the job: it still counts as running until it returns.
  EXPECT_EQ(jobs.running(), 1u);

  release.set_value();
  EXPECT_TRUE(jobs.stop(clock, 5s)) << "a later wait sees it end";
}

}  // namespace
