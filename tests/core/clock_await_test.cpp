// The coroutine waits on the clock and the watch of one boolean, under the
// manual clock (a local event loop stepped by the test) and on the real
// runtime.
#include <utility>

#include "core/clock_await.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "core/asio_runtime.h"
#include "core/blocking_await.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::ManualClock;
using core::WatchWake;
using Steady = std::chrono::steady_clock;

// A local loop that only runs when the test says so.
struct Loop {
  asio::io_context ctx;
  // Without this guard, a poll that finds no work left would stop the context, and coroutines
  // spawned after that would not run until a restart.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  template <class F>
  void spawn(F body) {
    // co_spawn keeps the function object together with the coroutine, so a lambda's captures stay
    // valid across its suspensions.
    asio::co_spawn(ctx, std::move(body), asio::detached);
  }
  // Runs whatever is ready and returns without waiting. It all happens on the test's own thread,
  // so the tests can share plain vectors with their coroutines.
  void step() { ctx.poll(); }
};

TEST(ClockSleep, ManualWaitsEndInTheOrderOfTheirDurations) {
  ManualClock clock;
  Loop loop;
  std::vector<std::pair<int, bool>> ended;
  for (int ms : {300, 100, 200}) {
    loop.spawn([&, ms]() -> asio::awaitable<void> {
      bool slept = co_await core::async_sleep(clock, std::chrono::milliseconds(ms));
      ended.emplace_back(ms, slept);
    });
  }
  // Spawning only queues the coroutines; this step takes each of them to its sleep, where it sets
  // its timer.
  loop.step();
  ASSERT_EQ(clock.pending_timers(), 3u);
  // The timers are listed in the order they were set, not by when they are due.
  EXPECT_EQ(clock.timers(), (std::vector<std::chrono::milliseconds>{300ms, 100ms, 200ms}));

  // At 150 ms only the 100 ms wait is due. The next 150 ms brings the clock to 300 ms, which ends
  // the other two in one advance, the shorter first.
  clock.advance(150ms);
  loop.step();
  EXPECT_EQ(ended, (std::vector<std::pair<int, bool>>{{100, true}}));
  // The step after each advance is what lets the loop resume the coroutines whose time has come.
  clock.advance(150ms);
  loop.step();
  EXPECT_EQ(ended, (std::vector<std::pair<int, bool>>{{100, true}, {200, true}, {300, true}}));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(ClockSleep, ACancelEndsAPendingWaitAtOnce) {
  ManualClock clock;
  Loop loop;
  // stop fires while its wait is pending; before has already fired when its wait begins. Both must
  // give false, the result that means "not slept to the end".
  core::CancelToken stop, before;
  before.cancel();
  std::vector<std::string> ended;
  loop.spawn([&]() -> asio::awaitable<void> {
    bool slept = co_await core::async_sleep(clock, 30s, stop);
    ended.push_back(slept ? "slept" : "stopped");
  });
  loop.spawn([&]() -> asio::awaitable<void> {
    bool slept = co_await core::async_sleep(clock, 30s, before);
    ended.push_back(slept ? "slept already-cancelled" : "stopped already-cancelled");
  });
  loop.spawn([&]() -> asio::awaitable<void> {
    bool slept = co_await core::async_sleep(clock, 0ms);
    ended.push_back(slept ? "zero" : "zero stopped");
  });
  loop.step();
  EXPECT_EQ(ended, (std::vector<std::string>{"stopped already-cancelled", "zero"}))
      << "a fired token and an empty wait need no time";
  // Only the wait on stop has a timer. The other two ended without leaving one behind.
  EXPECT_EQ(clock.pending_timers(), 1u);

  stop.cancel();
  loop.step();
  EXPECT_EQ(ended.back(), "stopped");
  EXPECT_EQ(clock.pending_timers(), 0u) << "the stopped wait's timer is gone";
  // Moves past the moment when the stopped wait would have ended, to show that its timer cannot
  // resume the coroutine a second time.
  clock.advance(30s);
  loop.step();
  EXPECT_EQ(ended.size(), 3u) << "nothing resumes twice";
}

TEST(FirstOfTwo, EndsAtTheFirstTokenAndTellsWhich) {
  Loop loop;
  core::CancelToken a, b, fired;
  fired.cancel();
  std::vector<int> ended;
  // async_first gives the position of the token that fired, 1 or 2. This wait is still pending
  // when b fires, so it gives 2, and the later cancel of a must change nothing.
  loop.spawn([&]() -> asio::awaitable<void> { ended.push_back(co_await core::async_first(a, b)); });
  loop.spawn([&]() -> asio::awaitable<void> { ended.push_back(co_await core::async_first(b, fired)); });
  loop.step();
  EXPECT_EQ(ended, (std::vector<int>{2})) << "a token already fired ends the wait at once";
  b.cancel();
  loop.step();
  a.cancel();
  loop.step();
  EXPECT_EQ(ended, (std::vector<int>{2, 2})) << "the second token came first; nothing resumes twice";
}

// Runs body on the real runtime; the future holds its result. The promise
// belongs to the coroutine, so the test may go on while it finishes.
template <class T, class F>
std::future<T> on_runtime(F body) {
  // Shared, because the coroutine may still be inside set_value when the test has its result and
  // returns; the coroutine's own copy keeps the promise alive until then.
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  asio::co_spawn(
      core::io_context(),
      [done, body = std::move(body)]() mutable -> asio::awaitable<void> { done->set_value(co_await body()); },
      asio::detached);
  return future;
}

TEST(ClockSleep, ATestCanWaitForACoroutineToReachItsTimer) {
  // The coroutine runs on the real runtime; the test knows it is waiting
  // once the manual clock holds its timer.
  auto clock = std::make_shared<ManualClock>();
  auto result = on_runtime<std::pair<bool, bool>>([clock]() -> asio::awaitable<std::pair<bool, bool>> {
    bool slept = co_await core::async_sleep(*clock, 5s);
    co_return std::make_pair(slept, core::io_context().get_executor().running_in_this_thread());
  });
  // Advancing before the timer exists would be lost: the coroutine would then start its 5 s from
  // the later time and nobody would move the clock again.
  ASSERT_TRUE(clock->wait_for_timers(1, 5s));
  EXPECT_EQ(clock->timers(), (std::vector<std::chrono::milliseconds>{5s}));
  clock->advance(5s);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::make_pair(true, true)) << "resumed on the runtime, not on the advancing thread";
  // The only timer has run, so this wait gives up after its 10 ms and returns false.
  EXPECT_FALSE(clock->wait_for_timers(1, 10ms));
}

TEST(ClockSleep, RealWaitsEndInOrderAndACancelIsNotWaitedFor) {
  // The mutex is needed because the coroutines add their entries on the runtime, away from the
  // test's thread. Sharing ownership keeps the list valid for a coroutine that outlives a failed
  // test.
  struct Ended {
    std::mutex m;
    std::vector<std::string> order;
    void add(std::string what) {
      std::lock_guard lock(m);
      order.push_back(std::move(what));
    }
  };
  auto ended = std::make_shared<Ended>();
  core::CancelToken stop;
  auto sleep = [ended](std::chrono::milliseconds d, core::CancelToken cancel, std::string name) {
    // Everything is captured by copy, since the coroutine runs on after this helper has returned.
    return on_runtime<Steady::duration>([=]() -> asio::awaitable<Steady::duration> {
      const auto start = Steady::now();
      bool slept = co_await core::async_sleep(core::real_clock(), d, cancel);
      ended->add(slept ? name : "stopped");
      co_return Steady::now() - start;
    });
  };
  // A default token is one that nobody cancels, so the first two waits can end only by their time.
  auto late = sleep(250ms, {}, "250");
  auto early = sleep(50ms, {}, "50");
  auto stopped = sleep(60s, stop, "60s");
  std::this_thread::sleep_for(20ms);
  stop.cancel();
  for (auto* f : {&late, &early, &stopped}) ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
  EXPECT_LT(stopped.get(), 10s) << "the 60 s wait ended on the stop";
  // Each coroutine adds its entry before its future becomes ready, so the list holds all three by
  // now.
  std::lock_guard lock(ended->m);
  // Where the stop falls among the two depends on the machine's load.
  auto at = [&](const char* what) { return std::find(ended->order.begin(), ended->order.end(), what) - ended->order.begin(); };
  EXPECT_LT(at("50"), at("250"));
  // A missing entry gives the size of the list, which is 3, so this also checks that "stopped" is
  // there at all.
  EXPECT_LT(at("stopped"), 3);
}

// ---- the watch ----

TEST(Watch, SendsAndTheDropAreChangesAndTheValueStaysReadable) {
  core::WatchSender tx(false);
  core::WatchReceiver rx = tx.subscribe();
  EXPECT_FALSE(rx.value());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(rx.changed_token().cancelled());

  // Taken while nothing is unseen, so it starts unfired and the next send has to fire it.
  core::CancelToken taken = rx.changed_token();
  tx.send(false);
  EXPECT_TRUE(taken.cancelled()) << "an equal value is a change too";
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.changed_token().cancelled()) << "an unseen change fires at once";
  EXPECT_FALSE(rx.value_and_mark_seen());
  EXPECT_FALSE(rx.has_changed());

  // A new receiver counts the current value as seen, so only the send that follows is a change for
  // it.
  core::WatchReceiver late = tx.subscribe();
  tx.send(true);
  EXPECT_TRUE(rx.value());
  EXPECT_TRUE(late.has_changed());
  // Clears the change, so that the token taken next can be fired only by the drop.
  rx.value_and_mark_seen();

  core::CancelToken before_drop = rx.changed_token();
  tx.drop();
  EXPECT_TRUE(before_drop.cancelled());
  EXPECT_TRUE(rx.closed());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.value()) << "the last value stays";
  // The drop is a change that can be marked seen like any other, yet the token fires all the same
  // because the watch is closed. A loop that only waits on the token would therefore spin after a
  // close and has to check closed().
  rx.value_and_mark_seen();
  EXPECT_TRUE(rx.changed_token().cancelled()) << "a closed watch never makes anyone wait";
  tx.send(false);
  EXPECT_TRUE(rx.value()) << "nothing is sent after the drop";
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ADestroyedOrReplacedSenderCountsAsAChange) {
  // The optional lets the test destroy the sender at a chosen point while the receiver lives on.
  std::optional<core::WatchSender> tx(std::in_place, false);
  core::WatchReceiver rx = tx->subscribe();
  tx.reset();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.closed());
  EXPECT_FALSE(rx.value());

  core::WatchSender slot(false);
  core::WatchReceiver old_task = slot.subscribe();
  // Assigning over a sender drops it, so receivers of the old watch see a close, while new
  // subscriptions belong to the new watch.
  slot = core::WatchSender(false);
  EXPECT_TRUE(old_task.closed()) << "the replaced sender was dropped";
  EXPECT_FALSE(slot.subscribe().closed());
}

TEST(Watch, ACoroutineWaitsForAChangeOrForAnotherEvent) {
  ManualClock clock;
  Loop loop;
  core::WatchSender tx(false);
  core::WatchReceiver rx = tx.subscribe();
  core::CancelToken other;
  std::vector<std::string> seen;
  auto name = [](WatchWake w) {
    return w == WatchWake::changed ? "changed" : w == WatchWake::closed ? "closed" : "cancelled";
  };

  // A change, then the drop, then the closed watch again.
  loop.spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      // async_changed marks the change as seen by itself: value() does not, and yet the second
      // pass waits instead of returning at once. A close is not used up that way, so after the
      // drop both remaining passes end in one step.
      WatchWake w = co_await core::async_changed(rx);
      seen.push_back(std::string(name(w)) + (rx.value() ? ":true" : ":false"));
    }
  });
  loop.step();
  EXPECT_TRUE(seen.empty());
  tx.send(true);
  loop.step();
  EXPECT_EQ(seen, (std::vector<std::string>{"changed:true"}));
  tx.drop();
  loop.step();
  EXPECT_EQ(seen, (std::vector<std::string>{"changed:true", "closed:true", "closed:true"}));

  // The other event first: the change stays unseen for the next wait.
  core::WatchSender tx2(false);
  core::WatchReceiver rx2 = tx2.subscribe();
  seen.clear();
  loop.spawn([&]() -> asio::awaitable<void> {
    seen.push_back(name(co_await core::async_changed(rx2, other)));
    seen.push_back(name(co_await core::async_changed(rx2)));
  });
  loop.step();
  other.cancel();
  loop.step();
  EXPECT_EQ(seen, (std::vector<std::string>{"cancelled"}));
  tx2.send(true);
  loop.step();
  EXPECT_EQ(seen, (std::vector<std::string>{"cancelled", "changed"}));

  // A sleep that also ends on a change, and one that ends on its time.
  core::WatchReceiver rx3 = tx2.subscribe();
  seen.clear();
  loop.spawn([&]() -> asio::awaitable<void> {
    seen.push_back(co_await core::async_sleep(clock, 5s, rx3.changed_token()) ? "slept" : "woken");
    // Without this the next changed_token would already be fired and the second sleep would end at
    // once as "woken".
    rx3.value_and_mark_seen();
    seen.push_back(co_await core::async_sleep(clock, 5s, rx3.changed_token()) ? "slept" : "woken");
  });
  loop.step();
  tx2.send(false);
  loop.step();
  EXPECT_EQ(seen, (std::vector<std::string>{"woken"}));
  // The clock has not moved until now, so the full 5 s of the second sleep are still to run.
  clock.advance(5s);
  loop.step();
  EXPECT_EQ(seen, (std::vector<std::string>{"woken", "slept"}));
}

TEST(Watch, ABlockingJobStopsWhenTheSenderIsDropped) {
  std::optional<core::WatchSender> tx(std::in_place, false);
  // The receiver is a temporary and is gone after this line; the token goes on working without it.
  const core::CancelToken changed = tx->subscribe().changed_token();
  auto got = on_runtime<std::optional<int>>([changed]() -> asio::awaitable<std::optional<int>> {
    co_return co_await core::run_blocking(
        [](const core::CancelToken& cancel) {
          // Stands for a long job that watches its token. The 60 s exceed the 10 s the test
          // allows, so only the cancel can make it pass.
          cancel.wait_for(60s);
          return 1;
        },
        changed);
  });
  std::this_thread::sleep_for(20ms);
  tx.reset();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  // A cancelled job gives no value, even though the function itself would return 1.
  EXPECT_EQ(got.get(), std::nullopt);
}

}  // namespace
