// The bounded queue of a channel's turns: on a local loop stepped by the
// test, how many run at once, the order of the waiting ones and a stop
// while waiting; then a burst from several threads on runtimes of their
// own, with stops among it.
#include "core/turn_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <map>
#include <string>
#include <thread>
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

  void add(const std::string& name, core::CancelToken stop = {}) {
    finish.emplace(name, core::CancelToken());
    asio::co_spawn(
        loop.ctx,
        [this, name, stop]() -> asio::awaitable<void> {
          auto place = co_await queue.enter(stop);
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

TEST(TurnQueue, AStopWhileWaitingLeavesTheQueueAndNeverRuns) {
  HeldTurns t(1);
  core::CancelToken stop;
  t.add("first");
  t.add("stopped", stop);
  t.add("after");
  stop.cancel();
  t.loop.step();
  EXPECT_EQ(t.refused, (TurnNames{"stopped"}));
  EXPECT_EQ(t.queue.waiting(), 1u);

  t.end("first");
  EXPECT_EQ(t.started, (TurnNames{"first", "after"}));

  // A stop that came first refuses the turn even with a slot free.
  t.end("after");
  core::CancelToken already;
  already.cancel();
  t.add("late", already);
  EXPECT_EQ(t.refused, (TurnNames{"stopped", "late"}));
  EXPECT_EQ(t.queue.running(), 0u);
  EXPECT_EQ(t.queue.waiting(), 0u);
}

// Turns from four threads, each with a runtime of its own, while a fifth
// thread stops every third turn: never more than the limit inside, every
// turn either runs or is refused, and only a stopped one is refused.
TEST(TurnQueue, ABurstFromSeveralThreadsWithStopsAmongIt) {
  constexpr std::size_t kLimit = 3, kThreads = 4, kPerThread = 150, kTurns = kThreads * kPerThread;
  core::TurnQueue queue(kLimit);
  std::vector<core::CancelToken> stops(kTurns);
  std::atomic<std::size_t> inside{0}, most{0}, ran{0}, refused{0}, refused_unstopped{0};
  auto turn = [&](std::size_t i) -> asio::awaitable<void> {
    // Named first: g++ 12 frees twice a temporary that ?: makes inside a
    // co_await expression.
    const core::CancelToken stop = i % 3 == 0 ? stops[i] : core::CancelToken();
    auto place = co_await queue.enter(stop);
    if (!place) {
      ++refused;
      if (!stops[i].cancelled()) ++refused_unstopped;
      co_return;
    }
    const std::size_t now = ++inside;
    for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // A few steps through the runtime while the place is held.
    const auto executor = co_await asio::this_coro::executor;
    for (int k = 0; k < 3; ++k) co_await asio::post(executor, asio::use_awaitable);
    --inside;
    ++ran;
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context ctx;
      for (std::size_t i = t; i < kTurns; i += kThreads) asio::co_spawn(ctx, turn(i), asio::detached);
      ctx.run();  // until every turn of this thread has ended
    });
  }
  threads.emplace_back([&] {
    for (std::size_t i = 0; i < kTurns; i += 3) {
      stops[i].cancel();
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();

  std::printf("ran %zu refused %zu most %zu\n", ran.load(), refused.load(), most.load());
  EXPECT_LE(most.load(), kLimit);
  EXPECT_EQ(ran + refused, kTurns);
  EXPECT_GE(ran.load(), kTurns - kTurns / 3) << "every turn without a stop ran";
  EXPECT_EQ(refused_unstopped.load(), 0u);
  EXPECT_EQ(queue.running(), 0u);
  EXPECT_EQ(queue.waiting(), 0u);
}

}  // namespace
