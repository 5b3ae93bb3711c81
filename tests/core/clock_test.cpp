/*
 * Checks the manual clock, whose time moves only as a test directs, and the real clock behind the
 * same calls. Most tests put a thread to sleep, wait until the clock has counted it as a sleeper,
 * and only then advance; in the other order the sleep would start after the time had moved. Timers
 * set by call_after and cancellable sleeps are covered for both clocks' users, so code can wait
 * for minutes in a test that takes milliseconds.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using core::ManualClock;
using Steady = std::chrono::steady_clock;

TEST(ManualClock, ASixtySecondLimitPassesInMillisecondsOfRealTime) {
  auto real_start = Steady::now();
  ManualClock clock;
  auto start = clock.now();
  auto steady_start = clock.steady_now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(60s);
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  clock.advance(59'999ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  // A real pause, so that a thread released one millisecond too early has time to show it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke) << "woke before its time";
  clock.advance(1ms);
  // The count falls within advance itself, before the sleeping thread has had to run.
  EXPECT_EQ(clock.sleepers(), 0u) << "released at once";
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now() - start, 60s);
  EXPECT_EQ(clock.steady_now() - steady_start, 60s);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{60s}));
  EXPECT_LT(Steady::now() - real_start, 5s);
}

TEST(ManualClock, ALoopIsSteppedPassByPass) {
  ManualClock clock;
  std::atomic<int> passes{0};
  core::CancelToken stop;
  std::thread loop([&] {
    do {
      ++passes;
    } while (clock.sleep_cancellable(30s, stop));
  });
  // Four advances end four sleeps, which takes the loop into its fifth pass. That sleep is ended
  // by the stop, returns false and leaves the loop, hence 5 passes.
  for (int pass = 1; pass <= 4; ++pass) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, 5s)) << pass;
    EXPECT_EQ(passes.load(), pass);
    clock.advance(30s);
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  stop.cancel();
  loop.join();
  EXPECT_EQ(passes.load(), 5);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, PassModeRecordsEachSleepAndMovesTime) {
  // In this mode a sleep returns at once and moves the clock by its length, so no second thread is
  // needed: 2 + 4 + 8 = 14 s.
  ManualClock clock(ManualClock::Sleeps::pass);
  auto start = clock.steady_now();
  for (auto d : {2000ms, 4000ms, 8000ms}) clock.sleep_for(d);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s}));
  EXPECT_EQ(clock.steady_now() - start, 14s);
  EXPECT_TRUE(clock.sleep_until(start)) << "a time already past returns at once";
  // A wait for a time already past is still recorded, as a sleep of zero.
  EXPECT_EQ(clock.sleeps().back(), 0ms);
}

TEST(ManualClock, TimersRunInTimeOrderWhenTimeReachesThem) {
  ManualClock clock;
  auto start = clock.steady_now();
  std::vector<std::pair<int, std::chrono::steady_clock::duration>> fired;
  auto late = clock.call_after(10s, [&] { fired.emplace_back(10, clock.steady_now() - start); });
  auto early = clock.call_after(5s, [&] { fired.emplace_back(5, clock.steady_now() - start); });
  auto cancelled = clock.call_after(7s, [&] { fired.emplace_back(7, clock.steady_now() - start); });
  cancelled.cancel();
  clock.advance(4s);
  EXPECT_TRUE(fired.empty());
  // The clock goes from 4 s to 24 s in one call, yet the callbacks read 5 s and 10 s: time is
  // moved to each timer in turn before it runs.
  clock.advance(20s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(5, std::chrono::steady_clock::duration(5s)));
  EXPECT_EQ(fired[1], std::make_pair(10, std::chrono::steady_clock::duration(10s)));
  {
    auto dropped = clock.call_after(1s, [&] { fired.emplace_back(1, std::chrono::steady_clock::duration{}); });
  }
  clock.advance(1s);
  EXPECT_EQ(fired.size(), 2u) << "a timer whose handle is gone does not run";
}

TEST(RealClock, AStopEndsASleepAndTimersFire) {
  auto& clock = core::real_clock();
  core::CancelToken stop;
  auto start = Steady::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.cancel();
  });
  EXPECT_FALSE(clock.sleep_cancellable(60s, stop));
  stopper.join();
  EXPECT_LT(Steady::now() - start, 30s);

  std::promise<void> done;
  std::atomic<bool> cancelled_ran{false};
  auto cancelled = clock.call_after(5ms, [&] { cancelled_ran = true; });
  cancelled.cancel();
  // Due well after the cancelled 5 ms timer, so by the time this one fires the other would have
  // run if the cancel had failed.
  auto timer = clock.call_after(30ms, [&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(cancelled_ran);
  EXPECT_TRUE(clock.sleep_until(clock.steady_now() - 1s)) << "a time already past";
  // The clock also serves as the process's sleeper; both calls give the same object.
  EXPECT_EQ(&core::real_sleeper(), static_cast<core::Sleeper*>(&clock));
}

}  // namespace
