/*
 * Exercises a bounded set of ids kept in order of arrival, where one call both looks an id up and
 * adds it. The first test overfills it from one thread. The second makes eight threads race for
 * the same ids.
 */
#include "core/seen_ids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(SeenIds, TheTenThousandAndFirstIdDropsTheOldestFiveThousand) {
  core::SeenIds ids;
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(ids.first_time("ev_" + std::to_string(i)));
  EXPECT_EQ(ids.size(), 10'000u) << "the limit itself is kept whole";
  EXPECT_TRUE(ids.contains("ev_0"));
  EXPECT_FALSE(ids.first_time("ev_0")) << "a repeat does not grow the set";
  EXPECT_EQ(ids.size(), 10'000u);

  EXPECT_TRUE(ids.first_time("ev_10000"));
  // 10,000 held plus the new one makes 10,001; dropping the oldest 5,000 leaves 5,001.
  EXPECT_EQ(ids.size(), 5'001u);
  EXPECT_FALSE(ids.contains("ev_4999"));
  EXPECT_TRUE(ids.contains("ev_5000"));
  EXPECT_EQ(ids.in_order().front(), "ev_5000");
  EXPECT_EQ(ids.in_order().back(), "ev_10000");
  // A dropped id counts as new again.
  EXPECT_TRUE(ids.first_time("ev_0"));
  EXPECT_FALSE(ids.first_time("ev_10000"));
}

TEST(SeenIds, OfThreadsHandedTheSameIdExactlyOneHearsFirst) {
  core::SeenIds ids;
  constexpr int kThreads = 8;
  constexpr int kIds = 2'000;
  std::atomic<int> firsts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIds; ++i) {
        if (ids.first_time("id" + std::to_string(i))) ++firsts;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads make 16,000 calls for 2,000 ids; a higher count would mean the lookup and the
  // insert came apart.
  EXPECT_EQ(firsts.load(), kIds);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kIds));
}

}  // namespace
