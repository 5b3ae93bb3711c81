// The custom channel's process-wide state: its empty start, the error
// update, the JSON form of the status, and the lock under many writers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/services.h"
#include "custom_channel/custom_channel.h"

namespace {

using custom_channel::CustomChannelState;
using custom_channel::CustomChannelStatus;

// The ordered JSON type keeps members in the order the conversion writes them, so the expected
// strings in these tests pin the member order as well as the values.
std::string status_json(const CustomChannelStatus& s) {
  core::OrderedJson j = s;
  return j.dump();
}

TEST(CustomChannelState, EmptyUntilAStart) {
  core::Services services;
  // STATE.get() looks without creating, which is why it can answer null here. get_status() and
  // state() create the instance, so this check has to come before both.
  EXPECT_EQ(custom_channel::STATE.get(services), nullptr) << "nothing before the first use";
  const CustomChannelStatus status = custom_channel::get_status(services);
  EXPECT_EQ(status_json(status),
            R"({"connected":false,"mode":null,"name":null,"messages_received":0,"messages_replied":0,)"
            R"("last_message_at":null,"error":null,"extra_info":null,"webhook_address":null})");
  ASSERT_NE(custom_channel::STATE.get(services), nullptr) << "created by the first use";
  custom_channel::state(services)->update([](CustomChannelState& s) {
    EXPECT_FALSE(s.config);
    EXPECT_FALSE(s.stop_sender);
  });
  EXPECT_EQ(custom_channel::state(services), custom_channel::state(services)) << "one instance";
}

TEST(CustomChannelState, AnErrorClearsConnectedAndKeepsTheRest) {
  core::Services services;
  custom_channel::state(services)->update([](CustomChannelState& s) {
    s.status = CustomChannelStatus{true, "HTTP Webhook", "通道", 7, 5, "09:08:07", std::nullopt, "端口 9800",
                                   "http://127.0.0.1:9800/webhook"};
    // Gives the optional a value that is itself false. The check at the end of the test asks
    // whether a value is still held, not what it is, so the error update must leave the sender in
    // place.
    s.stop_sender.emplace(false);
  });
  custom_channel::update_status_error("监听失败: address in use", services);
  EXPECT_EQ(status_json(custom_channel::get_status(services)),
            R"({"connected":false,"mode":"HTTP Webhook","name":"通道","messages_received":7,"messages_replied":5,)"
            R"("last_message_at":"09:08:07","error":"监听失败: address in use","extra_info":"端口 9800",)"
            R"("webhook_address":"http://127.0.0.1:9800/webhook"})");
  custom_channel::update_status_error("second", services);
  EXPECT_EQ(custom_channel::get_status(services).error, "second") << "replaces the earlier error";
  custom_channel::state(services)->update([](CustomChannelState& s) { EXPECT_TRUE(s.stop_sender); });
}

TEST(CustomChannelState, ReadersNeverSeeHalfAnUpdate) {
  core::Services services;
  auto shared = custom_channel::state(services);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Both counters move inside one update() call. If the lock were let go between the two
        // increments, or get_status() copied without it, the reader below could see 5 received and
        // 4 replied.
        shared->update([](CustomChannelState& s) {
          ++s.status.messages_received;
          ++s.status.messages_replied;
        });
      }
    });
  }
  for (int i = 0; i < kEach; ++i) {
    const auto status = custom_channel::get_status(services);
    ASSERT_EQ(status.messages_received, status.messages_replied);
  }
  for (auto& w : writers) w.join();
  // Read after the joins, so the total is exact: 4 threads of 2000 updates make 8000. A smaller
  // number would mean that increments were lost.
  EXPECT_EQ(custom_channel::get_status(services).messages_received, uint64_t(kThreads * kEach));
}

}  // namespace
