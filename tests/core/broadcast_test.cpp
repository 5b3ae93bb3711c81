// The stop signal's broadcast and the outgoing queue: what a receiver takes,
// when it lags, when each closes, and their wake-ups in a coroutine.
#include "core/broadcast.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "core/asio_runtime.h"
#include "core/http.h"
#include "core/unbounded_await.h"

namespace {

using namespace std::chrono_literals;
using Poll = core::BroadcastReceiver::Poll;

// Each receiver has its own place in the channel, starting at the moment it subscribes. Its
// pending token is fired while something waits to be taken, or once the channel is closed.
TEST(Broadcast, TakesLagsAndCloses) {
  core::BroadcastSender tx;
  auto early = tx.subscribe();
  EXPECT_EQ(early.try_receive(), Poll::empty);
  EXPECT_FALSE(early.pending_token().cancelled());
  tx.send();
  EXPECT_TRUE(early.pending_token().cancelled());
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_receive(), Poll::empty) << "only what is sent from now on";
  EXPECT_EQ(early.try_receive(), Poll::received);
  EXPECT_EQ(early.try_receive(), Poll::empty);

  // late has taken nothing yet, so all three sends are unread. The first poll reports the loss
  // once and moves on to the oldest one still held; the next takes it, and then nothing is left.
  // So only the last of the three was kept.
  tx.send();
  tx.send();
  tx.send();
  EXPECT_EQ(late.try_receive(), Poll::lagged);
  EXPECT_EQ(late.try_receive(), Poll::received);
  EXPECT_EQ(late.try_receive(), Poll::empty);

  // A new sender in place of the old one closes the old channel.
  tx = core::BroadcastSender();
  // Closing does not discard what is waiting: early still gets its lag notice and the last send,
  // and only then sees the close.
  EXPECT_EQ(early.try_receive(), Poll::lagged);
  EXPECT_EQ(early.try_receive(), Poll::received);
  EXPECT_EQ(early.try_receive(), Poll::closed);
  // A closed channel leaves the token fired, so a receiver that waits on it cannot hang.
  EXPECT_TRUE(early.pending_token().cancelled());
  EXPECT_EQ(tx.subscribe().try_receive(), Poll::empty);
}

TEST(Broadcast, PendingTokenWakesAWaitingThread) {
  core::BroadcastSender tx;
  auto rx = tx.subscribe();
  // Taken while the channel is empty and open, so only the drop in the other thread can fire it.
  const auto token = rx.pending_token();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    tx.drop();
  });
  EXPECT_TRUE(token.wait_for(5s));
  t.join();
  EXPECT_EQ(rx.try_receive(), Poll::closed);
}

TEST(Unbounded, OrderSendersAndClose) {
  auto [tx, rx] = core::make_unbounded<std::string>();
  // A copy is a sender in its own right. The queue counts as closed only when every sender is gone
  // and every item has been taken, which the steps below reach one at a time.
  auto second = tx;
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(second.send("b"));
  EXPECT_TRUE(rx.ready_token().cancelled());
  tx.drop();
  EXPECT_FALSE(rx.closed()) << "a sender is left";
  EXPECT_TRUE(second.send("c"));
  second.drop();
  EXPECT_FALSE(rx.closed()) << "items wait";
  EXPECT_EQ(rx.try_receive(), "a");
  EXPECT_EQ(rx.try_receive(), "b");
  EXPECT_EQ(rx.try_receive(), "c");
  EXPECT_TRUE(rx.closed());
  // Ready also means closed: a waiter must wake to learn that no item will come.
  EXPECT_TRUE(rx.ready_token().cancelled());
}

TEST(Unbounded, SendsFailOnceTheReceiverIsGone) {
  auto pair = core::make_unbounded<int>();
  auto tx = pair.first;
  {
    // Moving the receiver into this scope destroys it at the brace, while tx lives on. The item
    // sent before is simply lost; only later sends report failure.
    auto rx = std::move(pair.second);
    EXPECT_TRUE(tx.send(1));
  }
  EXPECT_FALSE(tx.send(2));
}

TEST(Unbounded, AwaitedItemsThenTheClose) {
  auto [tx, rx] = core::make_unbounded<std::string>();
  auto got = boost::asio::co_spawn(
      core::io_context(),
      [&rx]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (auto item = co_await core::async_receive(rx)) out.push_back(std::move(*item));
        co_return out;
      },
      boost::asio::use_future);
  // The thread now owns the only sender. It is destroyed with the lambda when the thread ends,
  // which closes the queue, makes the next receive return nullopt and so ends the coroutine's
  // loop.
  std::thread t([tx = std::move(tx)]() mutable {
    for (const char* s : {"x", "y", "z"}) {
      std::this_thread::sleep_for(2ms);
      tx.send(s);
    }
  });
  t.join();
  // Waiting with a limit first turns a stuck coroutine into a failure, where get alone would block
  // for good.
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(Unbounded, AwaitEndsOnCancel) {
  auto [tx, rx] = core::make_unbounded<int>();
  core::CancelToken cancel;
  auto got = boost::asio::co_spawn(core::io_context(), core::async_receive(rx, cancel), boost::asio::use_future);
  std::this_thread::sleep_for(5ms);
  cancel.cancel();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  // A cancelled wait gives nullopt just as a closed queue does, so the result alone does not tell
  // the two apart.
  EXPECT_EQ(got.get(), std::nullopt);
  EXPECT_TRUE(tx.send(1)) << "the queue is still open";
}

TEST(UrlQuery, FormPairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string url;
    Pairs want;
  } cases[] = {
      {"wss://h/ws?a=1&b=x+y&c=%E5%AD%97&a=2", {{"a", "1"}, {"b", "x y"}, {"c", "字"}, {"a", "2"}}},
      {"ws://h/?flag&=v&&k=%zz", {{"flag", ""}, {"", "v"}, {"k", "%zz"}}},
      {"ws://h/ws", {}},
      {"ws://h/ws?k=v#frag", {{"k", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = core::http::url_query_pairs(c.url);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(core::http::url_query_pairs("no scheme?k=v"));
}

}  // namespace
