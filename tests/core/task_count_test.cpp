/*
 * Checks a count of running tasks kept through handles: hold() adds one, and the handle's end
 * takes it away. wait_idle returns true once the count is zero and false when its bound passes
 * first. The clock is manual, so time moves only by advance, and a wait that must block runs on
 * another thread.
 */
#include "core/task_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "core/clock.h"

namespace {

using namespace std::chrono_literals;

// A wait on another thread, so the test can move the clock meanwhile.
std::future<bool> wait_async(const core::TaskCount& tasks, core::ManualClock& clock, std::chrono::milliseconds bound) {
  auto f = std::async(std::launch::async, [&tasks, &clock, bound] { return tasks.wait_idle(clock, bound); });
  // Without this the test could advance the clock before the wait had taken its deadline, and the
  // 5 s would then start late.
  EXPECT_TRUE(clock.wait_for_sleepers(1, 10s)) << "the wait began";
  return f;
}

TEST(TaskCount, NothingHeldIsIdleWithoutAWait) {
  core::ManualClock clock;
  core::TaskCount tasks;
  EXPECT_TRUE(tasks.wait_idle(clock, 5s));
  EXPECT_TRUE(clock.sleeps().empty());
  { auto held = tasks.hold(); }
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_TRUE(tasks.wait_idle(clock, 5s));
}

TEST(TaskCount, TheLastTaskEndingWakesTheWaitBeforeTimeMoves) {
  core::ManualClock clock;
  core::TaskCount tasks;
  std::optional<core::TaskCount::Held> first = tasks.hold();
  core::TaskCount::Held second = tasks.hold();
  core::TaskCount::Held moved = std::move(second);  // still one task
  EXPECT_EQ(tasks.running(), 2u);

  const auto start = clock.steady_now();
  auto idle = wait_async(tasks, clock, 5s);
  first.reset();
  EXPECT_EQ(idle.wait_for(50ms), std::future_status::timeout) << "one task still runs";
  // Assigning an empty handle drops the one it held, which brings the count from 1 to 0.
  moved = core::TaskCount::Held();
  EXPECT_TRUE(idle.get());
  EXPECT_EQ(clock.steady_now(), start);
}

TEST(TaskCount, ATaskThatRunsOnEndsTheWaitAtItsBound) {
  core::ManualClock clock;
  core::TaskCount tasks;
  auto held = tasks.hold();
  auto idle = wait_async(tasks, clock, 5s);
  clock.advance(4999ms);
  EXPECT_EQ(idle.wait_for(50ms), std::future_status::timeout);
  // 4999 ms plus 1 ms reaches the 5 s bound exactly.
  clock.advance(1ms);
  EXPECT_FALSE(idle.get());
  EXPECT_EQ(tasks.running(), 1u);
}

TEST(TaskCount, AHeldOutlivesItsCount) {
  std::optional<core::TaskCount> tasks(std::in_place);
  auto held = tasks->hold();
  tasks.reset();
  held = core::TaskCount::Held();  // must not touch freed memory
}

}  // namespace
