/*
 * Checks that copies of a cancel token share one state, that registered callbacks run once, and
 * that a wait ends early when another thread cancels.
 */
#include "core/cancel.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(CancelToken, CopiesShareOneStateAndWakeUpsRunOnce) {
  core::CancelToken token;
  core::CancelToken copy = token;
  int woken = 0, dropped = 0;
  // A registration lasts as long as its handle: kept is still held and runs once despite two
  // cancels, while gone is destroyed first and its callback is dropped.
  auto kept = token.on_cancel([&] { ++woken; });
  { auto gone = token.on_cancel([&] { ++dropped; }); }
  EXPECT_FALSE(copy.cancelled());
  copy.cancel();
  copy.cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(dropped, 0);

  // Registering on a cancelled token runs at once.
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(token.wait_for(0ms));
  EXPECT_FALSE(core::CancelToken().cancelled());
}

TEST(CancelToken, AWaitEndsWhenAnotherThreadCancels) {
  core::CancelToken token;
  EXPECT_FALSE(token.wait_for(1ms));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(token.wait_for(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

}  // namespace
