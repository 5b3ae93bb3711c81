// The task group on a runtime of its own and the manual clock: children
// counted until their coroutines are gone, a stop that reaches the children
// running then and no later one, the bounded wait, the cut after it, and a
// child's failure reported with the group's row.
#include "core/task_group.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/clock_await.h"
#include "support/eventually.h"
#include "support/quiet_stderr.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::eventually;
using Signals = core::TaskGroup::Signals;

// An event loop on a thread of its own, for the children.
struct GroupLoop {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::thread thread{[this] { ctx.run(); }};
  ~GroupLoop() {
    work.reset();
    thread.join();
  }
  asio::any_io_executor executor() { return ctx.get_executor(); }
};

using Which = std::shared_ptr<std::atomic<int>>;
Which which() { return std::make_shared<std::atomic<int>>(0); }

// A child that ends when the first of two tokens fires, noting which.
asio::awaitable<void> wait_for(core::CancelToken until, core::CancelToken also, Which ended_by) {
  *ended_by = co_await core::async_first(until, also);
}

TEST(TaskGroup, AStopReachesTheChildrenRunningThenAndTheWaitEndsWithTheLast) {
  GroupLoop loop;
  core::ManualClock clock;
  std::optional<core::TaskGroup> group(std::in_place, "[Test]");
  const Which a = which(), b = which(), later = which();
  core::CancelToken never;
  group->spawn(loop.executor(), "A", {}, [&](const Signals& s) { return wait_for(s.stop, never, a); });
  group->spawn(loop.executor(), "B", {}, [&](const Signals& s) { return wait_for(s.stop, never, b); });
  EXPECT_EQ(group->running(), 2u);
  EXPECT_FALSE(group->wait_idle(clock, 0ms));

  const auto before = clock.steady_now();
  group->stop();
  EXPECT_TRUE(group->wait_idle(clock, 5s));
  EXPECT_EQ(clock.steady_now(), before) << "the last child's end wakes the wait, time does not move";
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, 1);

  // A child spawned after the stop is not stopped by it; it may outlive
  // the group object, and ends by its own token.
  core::CancelToken own;
  group->spawn(loop.executor(), "later", {}, [&](const Signals& s) { return wait_for(s.stop, own, later); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*later, 0);
  EXPECT_EQ(group->running(), 1u);
  group.reset();
  own.cancel();
  EXPECT_TRUE(eventually([&] { return *later == 2; }));
}

TEST(TaskGroup, TheEndWaitsItsBoundThenCutsAndReportsWhatStillRuns) {
  GroupLoop loop;
  core::ManualClock clock;
  core::TaskGroup group("[Test]");
  const Which deaf = which(), stuck = which();
  core::CancelToken never, release;
  // One hears only the cut; one hears neither.
  group.spawn(loop.executor(), "deaf", {}, [&](const Signals& s) { return wait_for(s.cut, never, deaf); });
  group.spawn(loop.executor(), "stuck", {}, [&](const Signals&) { return wait_for(release, never, stuck); });

  auto ended = std::async(std::launch::async, [&] { return group.end(clock, 3s, 1s); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(2999ms);
  EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(*deaf, 0) << "a stop does not cut";
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return *deaf == 1; })) << "the cut after the graceful bound";
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(1s);
  EXPECT_FALSE(ended.get()) << "one child still runs after both bounds";
  EXPECT_EQ(group.running(), 1u);
  release.cancel();
  EXPECT_TRUE(group.wait_idle(clock, 5s));
}

TEST(TaskGroup, AChildThatThrowsIsReportedWithTheGroupsRowAndLeavesTheCount) {
  GroupLoop loop;
  core::ManualClock clock;
  core::TaskGroup group("[Test]");
  std::promise<std::string> row;
  testing_support::QuietStderr quiet;
  group.spawn(loop.executor(), "连接任务", [&row](const std::string& message) { row.set_value(message); },
              [](const Signals&) -> asio::awaitable<void> {
                throw std::runtime_error("socket gone");
                co_return;
              });
  auto written = row.get_future();
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(written.get(), "连接任务异常退出: socket gone");
  EXPECT_TRUE(group.wait_idle(clock, 5s));
}

}  // namespace
