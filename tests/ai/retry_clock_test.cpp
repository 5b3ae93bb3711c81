// The retry ladder of the model calls on a manual clock: its 2, 4 and 8 s
// are checked without waiting them.
#include <gtest/gtest.h>

#include <thread>

#include "ai/client.h"
#include "core/clock.h"
#include "peer_client.h"

namespace {

using ai_test::msg;
using ai_test::peer_config;
using ai_test::PeerClient;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using namespace std::chrono_literals;

using testing_support::kChat;

// Three failures and then a success make the call use each of its three waits once and finish with
// the fourth request.
void script_503s(ModelPeer& peer) {
  peer.enqueue(kChat, {PeerReply::with_status(503, "busy"), PeerReply::with_status(503, "busy"),
                       PeerReply::with_status(503, "busy"), PeerReply::with_status(200, "")});
}

TEST(RetryLadder, TwoFourEightSecondsInMillisecondsOfRealTime) {
  ModelPeer peer;
  script_503s(peer);
  PeerClient pc(peer_config(peer));
  // In this mode a sleep returns at once, is recorded and moves the manual clock on by its length.
  core::ManualClock clock(core::ManualClock::Sleeps::pass);
  pc.client.sleeper = &clock;
  auto start = clock.steady_now();
  auto real_start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  auto reply = pc.client.call_openai({msg("user", "hi")});
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reply) << reply.error();
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s}));
  EXPECT_EQ(clock.steady_now() - start, 14s);
  // The limit lies below the 14 s of the ladder, so a call that really slept would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 10s);
}

// Here sleeps block until the clock is advanced, so the call needs a thread of its own while the
// test moves the time.
TEST(RetryLadder, EachRetryWaitsForItsTimeToCome) {
  ModelPeer peer;
  script_503s(peer);
  PeerClient pc(peer_config(peer));
  core::ManualClock clock;
  pc.client.sleeper = &clock;
  testing::internal::CaptureStderr();
  std::thread call([&] { EXPECT_TRUE(pc.client.call_openai({msg("user", "hi")})); });
  for (auto [wait, requests] : {std::pair{2000ms, 1u}, {4000ms, 2u}, {8000ms, 3u}}) {
    // The call must be asleep before the clock moves; a sleep begun after the advance would count
    // its full wait from the later time.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    EXPECT_EQ(peer.request_count(kChat), requests);
    // Stopping 1 ms short shows that the sleeper is held for the full wait.
    clock.advance(wait - 1ms);
    EXPECT_EQ(clock.sleepers(), 1u) << "released early";
    clock.advance(1ms);
  }
  call.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(peer.request_count(kChat), 4u);
}

}  // namespace
