// The bounded queue of a channel's turns, on a local loop stepped by the
// test: how many run at once, the order of the waiting ones, a
// conversation's turns one after another, and a stop while waiting.
#include "core/turn_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;

struct QueueLoop {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  void step() {
    ctx.restart();
    ctx.poll();
  }
};

// Turns that enter the queue and hold their place until the test ends them.
struct HeldTurns {
  explicit HeldTurns(std::size_t limit) : queue(limit) {}
  core::TurnQueue queue;
  QueueLoop loop;
  std::vector<std::string> started;
  std::map<std::string, core::CancelToken> finish;
  std::vector<std::string> refused;

  void add(const std::string& name, std::optional<std::string> key = std::nullopt, core::CancelToken stop = {}) {
    finish.emplace(name, core::CancelToken());
    asio::co_spawn(
        loop.ctx,
        [this, name, key, stop]() -> asio::awaitable<void> {
          auto place = co_await queue.enter(key, stop);
          if (!place) {
            refused.push_back(name);
            co_return;
          }
          started.push_back(name);
          (void)co_await core::async_first(finish.at(name), core::CancelToken());
        },
        asio::detached);
    loop.step();
  }
  void end(const std::string& name) {
    finish.at(name).cancel();
    loop.step();
    loop.step();
  }
};

using TurnNames = std::vector<std::string>;

TEST(TurnQueue, RunsAtMostTheLimitAndLetsTheRestInInOrder) {
  HeldTurns t(2);
  for (const char* n : {"a", "b", "c", "d", "e"}) t.add(n);
  EXPECT_EQ(t.started, (TurnNames{"a", "b"}));
  EXPECT_EQ(t.queue.running(), 2u);
  EXPECT_EQ(t.queue.waiting(), 3u);

  t.end("b");
  EXPECT_EQ(t.started, (TurnNames{"a", "b", "c"}));
  t.end("a");
  t.end("c");
  EXPECT_EQ(t.started, (TurnNames{"a", "b", "c", "d", "e"}));
  t.end("d");
  t.end("e");
  EXPECT_EQ(t.queue.running(), 0u);
  EXPECT_EQ(t.queue.waiting(), 0u);
}

TEST(TurnQueue, AConversationsTurnsRunOneAfterAnotherWhileOthersGoAhead) {
  HeldTurns t(3);
  t.add("x1", "x");
  t.add("x2", "x");
  t.add("y1", "y");
  t.add("x3", "x");
  t.add("z1");
  // x2 and x3 wait for x1; y1 and z1 pass them.
  EXPECT_EQ(t.started, (TurnNames{"x1", "y1", "z1"}));

  t.end("y1");
  EXPECT_EQ(t.started, (TurnNames{"x1", "y1", "z1"})) << "a free slot does not let a conversation overtake itself";
  t.end("x1");
  EXPECT_EQ(t.started, (TurnNames{"x1", "y1", "z1", "x2"}));
  t.end("x2");
  EXPECT_EQ(t.started, (TurnNames{"x1", "y1", "z1", "x2", "x3"}));
}

TEST(TurnQueue, AStopWhileWaitingLeavesTheQueueAndNeverRuns) {
  HeldTurns t(1);
  core::CancelToken stop;
  t.add("first", "k");
  t.add("stopped", "k", stop);
  t.add("after", "k");
  stop.cancel();
  t.loop.step();
  EXPECT_EQ(t.refused, (TurnNames{"stopped"}));
  EXPECT_EQ(t.queue.waiting(), 1u);

  t.end("first");
  EXPECT_EQ(t.started, (TurnNames{"first", "after"}));

  core::CancelToken already;
  already.cancel();
  t.add("late", std::nullopt, already);
  t.end("after");
  EXPECT_EQ(t.refused, (TurnNames{"stopped", "late"}));
  EXPECT_EQ(t.queue.running(), 0u);
  EXPECT_EQ(t.queue.waiting(), 0u);
}

}  // namespace
