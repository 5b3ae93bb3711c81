/*
 * Pins the status record's JSON, key order included, and checks that SharedStatus hands out whole
 * copies. Eight writers change related fields through update() while one reader takes copies with
 * get() and counts those whose fields disagree. The writers are joined before the reader is told
 * to stop, so the reader runs alongside them.
 */
#include "feishu/feishu_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace {

// Goes through core::OrderedJson because a plain nlohmann::json sorts its keys, and the expected
// order is not alphabetical.
std::string json_text(const feishu::FeishuStatus& status) {
  core::OrderedJson j = status;
  return j.dump();
}

TEST(FeishuStatus, JsonInFieldOrder) {
  EXPECT_EQ(json_text({}),
            R"({"connected":false,"ws_connected":false,"last_message_at":null,"messages_received":0,)"
            R"("messages_replied":0,"error":null,"bot_name":null})");
  const feishu::FeishuStatus full{true, true, "2024-05-01 08:30:00", 18446744073709551615u, 3, "连接断开", "小助手"};
  EXPECT_EQ(json_text(full),
            R"({"connected":true,"ws_connected":true,"last_message_at":"2024-05-01 08:30:00",)"
            R"("messages_received":18446744073709551615,"messages_replied":3,"error":"连接断开","bot_name":"小助手"})");
}

// Each update moves both counters and the time together; a copy that shows
// them out of step was torn.
TEST(FeishuStatus, CopiesDuringUpdatesAreWhole) {
  feishu::SharedStatus shared;
  constexpr int kWriters = 8, kUpdates = 20000;
  std::atomic<bool> done{false};
  std::atomic<long> torn{0}, copies{0};
  std::thread reader([&] {
    while (!done.load()) {
      const feishu::FeishuStatus s = shared.get();
      const std::string expected_time = std::to_string(s.messages_received);
      // Before the first update the time is unset and the count is 0, which value_or("0") makes
      // agree. After the third, a whole copy shows 3, 3, "3" and ws_connected true.
      if (s.messages_replied != s.messages_received ||
          s.last_message_at.value_or("0") != expected_time || s.ws_connected != (s.messages_received % 2 == 1)) {
        ++torn;
      }
      ++copies;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kUpdates; ++i) {
        shared.update([](feishu::FeishuStatus& s) {
          ++s.messages_received;
          s.last_message_at = std::to_string(s.messages_received);
          s.ws_connected = s.messages_received % 2 == 1;
          ++s.messages_replied;
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << copies.load() << " copies";
  // Without a single copy taken, a torn count of 0 would prove nothing.
  EXPECT_GT(copies.load(), 0);
  const auto last = shared.get();
  EXPECT_EQ(last.messages_received, uint64_t{kWriters} * kUpdates);
  EXPECT_EQ(last.messages_replied, last.messages_received);
}

}  // namespace
