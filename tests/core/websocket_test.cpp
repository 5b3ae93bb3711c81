// The WebSocket client against the fixture server's scripted WebSocket
// paths: messages both ways, the ways a stream ends, the opening limit and
// TLS with the test CA.
#include <utility>

#include "core/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/asio_runtime.h"
#include "core/http.h"
#include "support/web_fixture.h"

namespace {

namespace asio = boost::asio;
using core::CancelToken;
using core::websocket::OpenError;
using core::websocket::Options;
using core::websocket::Received;
using core::websocket::Socket;
using testing_support::FixtureEvent;
using testing_support::FixtureReply;
using testing_support::RecordedFrame;
using testing_support::TestCa;
using testing_support::WebFixture;
using testing_support::WsFrame;
using testing_support::WsScript;
using testing_support::WsStep;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using FrameKind = Received::Kind;

// Runs one operation on the executor, or (start) on the runtime; the test
// thread waits for its future.
template <class T>
std::future<T> start_on(const asio::any_io_executor& ex, asio::awaitable<T> op) {
  // The result, or an exception the coroutine throws, is stored in the future, so get() in wait()
  // hands either one back on the test thread.
  return asio::co_spawn(ex, std::move(op), asio::use_future);
}

template <class T>
std::future<T> start(asio::awaitable<T> op) {
  // Once spawned, the operation runs without anyone waiting on it, so a test can hold the future
  // of a pending receive and meanwhile close, cancel or shut down the same socket.
  return start_on(core::io_context().get_executor(), std::move(op));
}

template <class T>
T wait(std::future<T> f) {
  // An operation not ready within 20 seconds counts as hung. There is no T to return then, and the
  // coroutine may still use objects on the test's stack, so the process is aborted rather than
  // unwound; tests still to run are lost with it.
  if (f.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the operation never ended";
    std::abort();
  }
  return f.get();
}

// Starts and waits in one step, for operations that need not overlap. An awaitable does nothing
// until it is spawned, so calling a socket method without this or start() would send or receive
// nothing.
template <class T>
T wait(asio::awaitable<T> op) {
  return wait(start(std::move(op)));
}

std::string ws_url(const WebFixture& site, const std::string& path) {
  std::string origin = site.origin();
  return (origin.starts_with("https") ? "wss" : "ws") + origin.substr(origin.find(':')) + path;
}

// For tests that need a working connection: a failed opening aborts the process, as there is no
// socket to go on with. Tests of failing openings call Socket::connect themselves and look at the
// error.
Socket open(const std::string& url, Options options = {}) {
  auto s = wait(Socket::connect(url, std::move(options)));
  if (!s) {
    ADD_FAILURE() << "cannot open " << url << ": " << s.error().text;
    std::abort();
  }
  return std::move(*s);
}

Received next(Socket& s) {
  // An absent value means the receive was interrupted through a cancel token. None is passed here,
  // so that is a test failure, and an error frame stands in so that the caller's checks fail too
  // instead of reading a missing value.
  auto r = wait(s.receive());
  EXPECT_TRUE(r.has_value());
  return r.value_or(Received{FrameKind::error, "interrupted", 0});
}

std::string error_of(const Status& s) { return s ? "" : s.error(); }

// Keeps just the frame of each record, in order, so a whole exchange can be compared with a single
// vector.
std::vector<WsFrame> frames_of(const std::vector<RecordedFrame>& recorded) {
  std::vector<WsFrame> out;
  for (const auto& r : recorded) out.push_back(r.frame);
  return out;
}

TEST(WebSocket, ExchangesEveryKindOfFrameBothWays) {
  WebFixture site;
  WsScript script;
  // The await(5) holds the close back until five client frames are in: the automatic pong to "p1"
  // plus the four sends below, 1 + 4 = 5. Adding or removing a send means changing that number, or
  // the close comes too early or never. The binary payload needs its explicit length, because its
  // first byte is a NUL.
  script.steps = {WsStep::send(WsFrame::text("hello")), WsStep::send(WsFrame::binary(std::string("\0\x01\xff", 3))),
                  WsStep::send(WsFrame::ping("p1")), WsStep::await(5),
                  WsStep::send(WsFrame::close(4001, "bye"))};
  site.ws_route("/ws", script);

  Socket s = open(ws_url(site, "/ws"));
  EXPECT_EQ(s.upgrade_status(), 101);
  EXPECT_EQ(s.upgrade_status_text(), "101 Switching Protocols");

  auto text = next(s);
  EXPECT_EQ(text.kind, FrameKind::text);
  EXPECT_EQ(text.data, "hello");
  auto binary = next(s);
  EXPECT_EQ(binary.kind, FrameKind::binary);
  EXPECT_EQ(binary.data, std::string("\0\x01\xff", 3));
  auto ping = next(s);
  EXPECT_EQ(ping.kind, FrameKind::ping);
  EXPECT_EQ(ping.data, "p1");

  ASSERT_TRUE(wait(s.send_text("über")));
  ASSERT_TRUE(wait(s.send_binary(std::string("\0b", 2))));
  ASSERT_TRUE(wait(s.send_ping("cp")));
  ASSERT_TRUE(wait(s.send_pong("pp")));
  // This is the server's answer to our own ping "cp". It is read before the close because the
  // script's close waits for the frame sent after that ping.
  auto pong = next(s);
  EXPECT_EQ(pong.kind, FrameKind::pong);
  EXPECT_EQ(pong.data, "cp");

  auto close = next(s);
  EXPECT_EQ(close.kind, FrameKind::close);
  EXPECT_EQ(close.close_code, 4001);
  EXPECT_EQ(close.data, "bye");
  EXPECT_EQ(next(s).kind, FrameKind::ended) << "nothing follows a close";

  // The library answered the server's ping by itself, before anything else.
  ASSERT_TRUE(site.wait_for_ws_open(0, 5s));
  // Anything logged after the fifth frame is cut off, so the comparison holds whether or not the
  // client's reply to the close has been recorded. The size is checked first because resize would
  // otherwise pad a short log with default frames.
  auto got = frames_of(site.ws_frames("/ws"));
  ASSERT_GE(got.size(), 5u);
  got.resize(5);
  EXPECT_EQ(got, (std::vector<WsFrame>{WsFrame::pong("p1"), WsFrame::text("über"),
                                       WsFrame::binary(std::string("\0b", 2)), WsFrame::ping("cp"),
                                       WsFrame::pong("pp")}));
  // Once the close has been received, a send must come back with an error instead of appearing to
  // succeed.
  EXPECT_NE(error_of(wait(s.send_text("late"))), "");
}

TEST(WebSocket, ClosingFromOurSideIsAnsweredAndEndsTheWaitingReceive) {
  WebFixture site;
  site.ws_route("/ws", WsScript{});
  Socket s = open(ws_url(site, "/ws"));
  // The receive is started before the close and left pending, so one socket has a read and a close
  // under way together. The server's echo of the close must complete this receive.
  auto waiting = start(s.receive());
  ASSERT_TRUE(wait(s.close(4000, "done")));
  auto answer = wait(std::move(waiting));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, FrameKind::close) << answer->data;
  EXPECT_EQ(answer->close_code, 4000) << "the server echoes the code";
  // Waiting until no connection is open lets the server finish with the socket before its log is
  // compared. The log holds just our close, as it records what clients send and not the server's
  // echo.
  ASSERT_TRUE(site.wait_for_ws_open(0, 5s));
  EXPECT_EQ(frames_of(site.ws_frames()), (std::vector<WsFrame>{WsFrame::close(4000, "done")}));

  // A close without a code, and nobody reading: the next receive answers
  // the server's close, then the end.
  Socket quiet = open(ws_url(site, "/ws"));
  ASSERT_TRUE(wait(quiet.close(0)));
  auto echoed = next(quiet);
  EXPECT_EQ(echoed.kind, FrameKind::close) << echoed.data;
  EXPECT_EQ(echoed.close_code, 1000) << "the server answers a close without code with 1000";
  EXPECT_EQ(next(quiet).kind, FrameKind::ended);
  ASSERT_TRUE(site.wait_for_ws_open(0, 5s));
  // The log still holds the first socket's close with code 4000, so only its last entry belongs to
  // this connection.
  EXPECT_EQ(site.ws_frames().back().frame, WsFrame::close(0));
}

// One task waits in receive while two others send: every message arrives
// whole and in each sender's order, and the echo reaches the reader. The
// tasks run on the runtime, or on the socket's own strand, where they reach
// the socket without a hop.
class WebSocketTasks : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Where, WebSocketTasks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "on_the_socket_strand" : "on_the_runtime"; });

TEST_P(WebSocketTasks, OneTaskReadsWhileOthersWrite) {
  WebFixture site;
  WsScript echo;
  // Called with the frames the server gets; an empty vector means no reply. Only sender a's final
  // message is answered, so the reader gets its one message after all of a's numbered ones have
  // arrived.
  echo.respond = [](const WsFrame& f) {
    return f.data == "last-a" ? std::vector<WsFrame>{WsFrame::text("echo")} : std::vector<WsFrame>{};
  };
  site.ws_route("/ws", echo);
  Socket s = open(ws_url(site, "/ws"));
  // The two halves can be used at the same time. The writer is copied into both senders, which
  // therefore share one connection and compete for it.
  auto [reader, writer] = std::move(s).split();
  const asio::any_io_executor ex = GetParam() ? reader.executor() : core::io_context().get_executor();

  // The reader is passed as a parameter and not captured: parameters are copied into the
  // coroutine's frame, while captures stay in this temporary lambda, which is gone before the
  // coroutine has finished.
  auto received = start_on(ex, [](core::websocket::Reader r) -> asio::awaitable<std::optional<Received>> {
    co_return co_await r.receive();
  }(reader));
  const std::string big(200000, 'x');
  // The capture of big lives in this lambda object, so both sender and big must outlast the two
  // coroutines. They do, because a and b are waited for below; the writer and the name are passed
  // by value.
  auto sender = [&big](core::websocket::Writer w, std::string name) -> asio::awaitable<bool> {
    for (int i = 0; i < 50; ++i) {
      std::string message = name + std::to_string(i);
      // Every tenth message, i = 0, 10, 20, 30 and 40, grows by 200000 bytes. Such long messages
      // among short ones would show up as damaged data if the two senders' frames were ever mixed.
      if (i % 10 == 0) message += big;
      auto sent = co_await w.send_text(std::move(message));
      if (!sent) co_return false;
    }
    auto last = co_await w.send_text("last-" + name);
    co_return last.has_value();
  };
  auto a = start_on(ex, sender(writer, "a"));
  auto b = start_on(ex, sender(writer, "b"));
  EXPECT_TRUE(wait(std::move(a)));
  EXPECT_TRUE(wait(std::move(b)));
  auto echoed = wait(std::move(received));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data, "echo");

  // Each sender sends 50 numbered messages and one last message, so 2 * 51 = 102 frames must be
  // logged before the log is examined.
  ASSERT_TRUE(site.wait_for_ws_frames(102, 5s));
  std::map<char, int> next_of;
  for (const auto& f : site.ws_frames()) {
    const std::string& d = f.frame.data;
    if (d.starts_with("last-")) continue;
    const char who = d[0];
    // Takes the number between the sender's letter and the padding. For "a10xxx..." the x is at 3,
    // so two characters give 10; for "a7" there is no x, the length becomes huge and substr stops
    // at the end, giving 7.
    const int i = std::stoi(d.substr(1, d.find('x') - 1));
    // Each sender has its own counter, starting at zero. The senders may interleave in any way,
    // but a lost, repeated or swapped message of one of them breaks its count.
    EXPECT_EQ(i, next_of[who]++) << who;
    // The expected size is letter, digits and padding: for i = 10 that is 2 + 1 + 200000 = 200003
    // bytes, so a cut or merged message is noticed.
    EXPECT_EQ(d.size(), std::to_string(i).size() + 1 + (i % 10 == 0 ? big.size() : 0));
  }
  EXPECT_EQ(next_of['a'], 50);
  EXPECT_EQ(next_of['b'], 50);
}

// How a connection can end, as the reader sees it.
// Answers given while more of a burst waits unread are held to leave
// together, in segments that cut across messages; each still arrives whole
// and in order, after a lone one sent with nothing waiting, and none waits
// for the holding limit, set far beyond the test's wait.
TEST(WebSocket, ABurstsAnswersArriveWholeAndInOrder) {
  WebFixture site;
  site.ws_route("/ws", WsScript{});
  Options options;
  options.send_gather = std::chrono::minutes(10);
  Socket s = open(ws_url(site, "/ws"), options);
  ASSERT_TRUE(wait(s.send_text("alone")));
  // The lone message has to be logged before the burst is sent; otherwise it could be held
  // together with the answers and would not show that a send with nothing waiting goes out by
  // itself.
  ASSERT_TRUE(site.wait_for_ws_frames(1, 5s));
  constexpr int kBurst = 300;
  // All 300 questions are handed to the server before the first is read, so answers are written
  // while further messages are still unread.
  for (int i = 0; i < kBurst; ++i) site.ws_send("/ws", WsFrame::text("q" + std::to_string(i)));
  for (int i = 0; i < kBurst; ++i) {
    const Received r = next(s);
    ASSERT_EQ(r.data, "q" + std::to_string(i));
    // The padding runs through 0, 100, ... 600 bytes, so the answers differ in length and segment
    // ends fall inside messages. Answer 8 is "a8" and 100 dots, 102 bytes.
    ASSERT_TRUE(wait(s.send_text("a" + std::to_string(i) + std::string(std::size_t(i % 7) * 100, '.'))));
  }
  ASSERT_TRUE(site.wait_for_ws_frames(kBurst + 1, 5s));
  const auto got = site.ws_frames("/ws");
  ASSERT_EQ(got.size(), std::size_t(kBurst + 1));
  EXPECT_EQ(got[0].frame, WsFrame::text("alone"));
  for (int i = 0; i < kBurst; ++i) {
    // Entry 0 is the lone message, so answer i is found at i + 1.
    EXPECT_EQ(got[std::size_t(i) + 1].frame, WsFrame::text("a" + std::to_string(i) + std::string(std::size_t(i % 7) * 100, '.')));
  }
}

TEST(WebSocket, ReceiveTellsEndOfStreamFromErrors) {
  WebFixture site;
  struct Case {
    const char* what;
    std::vector<WsStep> steps;
    Options options;
    FrameKind kind;
    const char* text;
  };
  Options small;
  // The limit is inclusive: 1000 bytes are delivered as text and 1001 end in an error. The default
  // limit is tested one byte past 16 MiB, at 16777217 bytes.
  small.max_message = 1000;
  const std::vector<Case> cases = {
      {"a drop without close", {WsStep::drop()}, {}, FrameKind::ended, ""},
      {"a message above the cap", {WsStep::send(WsFrame::text(std::string(1001, 'm')))}, small, FrameKind::error,
       "limit"},
      {"a message at the cap", {WsStep::send(WsFrame::text(std::string(1000, 'm')))}, small, FrameKind::text, ""},
      {"one byte over 16 MiB by default",
       {WsStep::send(WsFrame::binary(std::string((16u << 20) + 1, 'm')))},
       {},
       FrameKind::error,
       "limit"},
  };
  for (const auto& c : cases) {
    WsScript script;
    script.steps = c.steps;
    // Each case queues its own script just before it opens its one connection, so cases and
    // connections stay paired.
    site.ws_enqueue("/ws", script);
    Socket s = open(ws_url(site, "/ws"), c.options);
    auto r = next(s);
    EXPECT_EQ(r.kind, c.kind) << c.what << ": " << r.data;
    EXPECT_THAT(r.data, HasSubstr(c.text)) << c.what;
  }

  // Our own shutdown fails the waiting receive and every later operation.
  site.ws_route("/ws", WsScript{});
  Socket s = open(ws_url(site, "/ws"));
  auto waiting = start(s.receive());
  // Gives the receive time to reach its wait. Without the pause the shutdown could come first, and
  // the test would no longer cover a receive that is already waiting.
  std::this_thread::sleep_for(20ms);
  s.shutdown();
  auto r = wait(std::move(waiting));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, FrameKind::error);
  EXPECT_EQ(r->data, "the connection was shut down");
  EXPECT_EQ(error_of(wait(s.send_text("x"))), "the connection was shut down");
  ASSERT_TRUE(site.wait_for_ws_open(0, 5s)) << "the socket is closed";
}

TEST(WebSocket, AnInterruptedReceiveLosesNothing) {
  WebFixture site;
  WsScript script;
  // The server stays silent until it gets one client frame, so both interrupted receives below
  // have nothing they could return instead.
  script.steps = {WsStep::await(1), WsStep::send(WsFrame::text("after"))};
  site.ws_route("/ws", script);
  Socket s = open(ws_url(site, "/ws"));

  CancelToken slice;
  auto waiting = start(s.receive(slice));
  std::this_thread::sleep_for(20ms);
  slice.cancel();
  // An interrupted receive gives an empty optional, not an error frame: the stream is still
  // usable, unlike after a shutdown.
  EXPECT_FALSE(wait(std::move(waiting)).has_value());
  CancelToken fired;
  fired.cancel();
  EXPECT_FALSE(wait(s.receive(fired)).has_value()) << "a token that already fired";

  // This frame releases the script's await(1). The reply must reach a fresh receive, which shows
  // that the interrupted ones neither swallowed it nor broke the connection.
  ASSERT_TRUE(wait(s.send_text("go")));
  auto r = next(s);
  EXPECT_EQ(r.kind, FrameKind::text);
  EXPECT_EQ(r.data, "after");
}

TEST(WebSocket, OpeningFailuresNameTheirStep) {
  WebFixture site;
  site.ws_route("/refused", WsScript::refused(403));
  site.ws_route("/silent", WsScript::silent());
  std::string closed_url;
  {
    // The fixture lives just long enough to give a real port. After this block nothing listens
    // there, so connecting fails at the connect step.
    WebFixture gone;
    closed_url = ws_url(gone, "/ws");
  }
  Options quick;
  // All cases run with this short limit, but only the silent server lets it expire; the others
  // must fail earlier for their own reason.
  quick.open_timeout = 300ms;
  struct Case {
    std::string url;
    OpenError::Step step;
    bool timed_out;
    std::string text;
  } cases[] = {
      {"http://127.0.0.1/", OpenError::Step::address, false,
       "invalid WebSocket address: the address must start with ws:// or wss://"},
      {"ws://127.0.0.1:99999/", OpenError::Step::address, false, "invalid WebSocket address: bad port 99999"},
      {closed_url, OpenError::Step::connect, false, "cannot connect to 127.0.0.1:"},
      {ws_url(site, "/refused"), OpenError::Step::upgrade, false, "upgrade refused: 403 Forbidden"},
      {ws_url(site, "/silent"), OpenError::Step::upgrade, true, "timed out after 300 ms (upgrade)"},
  };
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    auto s = wait(Socket::connect(c.url, quick));
    ASSERT_FALSE(s) << c.url;
    EXPECT_EQ(s.error().step, c.step) << c.url;
    EXPECT_EQ(s.error().timed_out, c.timed_out) << c.url;
    // A substring is enough because some texts go on with details that vary, such as the port
    // picked for the closed server.
    EXPECT_THAT(s.error().text, HasSubstr(c.text)) << c.url;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << c.url;
  }
  ASSERT_GE(site.requests("/silent").size(), 1u) << "the upgrade request reached the server";

  // A cancel ends a silent opening at once.
  CancelToken stop;
  // Default options are used here and not the 300 ms limit, so that the opening ends through the
  // token and not through the short timeout.
  auto opening = start(Socket::connect(ws_url(site, "/silent"), {}, stop));
  ASSERT_TRUE(site.wait_for_requests(site.requests().size() + 1, 5s));
  stop.cancel();
  auto s = wait(std::move(opening));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().cancelled);
  EXPECT_EQ(s.error().text, "cancelled");
}

TEST(WebSocket, TheAddressBecomesTheUpgradeRequest) {
  WebFixture site;
  const std::string port = std::to_string(site.port());
  struct Case {
    std::string url, target, host;
  } cases[] = {
      {"ws://127.0.0.1:" + port + "/ws?ticket=a%2Fb%20c", "/ws?ticket=a%2Fb%20c", "127.0.0.1:" + port},
      {"WS://127.0.0.1:" + port + "?x=1", "/?x=1", "127.0.0.1:" + port},
      {"ws://localhost:" + port + "/ws#part", "/ws", "localhost:" + port},
  };
  for (const auto& c : cases) {
    // The reset drops the earlier request log, so the single entry checked below is this case's
    // own, and the routes, which is why both are set up again each time.
    site.reset();
    site.ws_route("/", WsScript{});
    site.ws_route("/ws", WsScript{});
    Socket s = open(c.url);
    auto seen = site.requests();
    ASSERT_EQ(seen.size(), 1u) << c.url;
    // The target keeps its percent escapes as written, a missing path becomes "/" before the
    // query, and the fragment is not sent. "WS" in capitals is accepted as a scheme.
    EXPECT_EQ(seen[0].target, c.target) << c.url;
    EXPECT_EQ(seen[0].header("Host").value_or(""), c.host) << c.url;
  }
}

TEST(WebSocket, SecureSocketsTrustOnlyTheGivenCa) {
  WebFixture::Options tls;
  tls.tls = true;
  WebFixture site(tls);
  WsScript script;
  script.steps = {WsStep::send(WsFrame::text("secret"))};
  site.ws_route("/ws", script);
  TestCa other;

  Options trusting;
  trusting.ca_file = TestCa::shared().ca_file();
  // The same certificate has to be valid for the address as well as for the host name.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    Socket s = open("wss://" + host + ":" + std::to_string(site.port()) + "/ws", trusting);
    EXPECT_EQ(next(s).data, "secret") << host;
  }

  Options wrong;
  wrong.ca_file = other.ca_file();
  // Two ways to lack trust: a CA that did not issue the server's certificate, and no CA file at
  // all. Both must stop at the TLS step, before any upgrade.
  for (const auto& options : {wrong, Options{}}) {
    auto s = wait(Socket::connect(ws_url(site, "/ws"), options));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().step, OpenError::Step::tls);
    EXPECT_THAT(s.error().text, HasSubstr("TLS handshake failed: ")) << s.error().text;
    EXPECT_THAT(s.error().text, HasSubstr("certificate verify failed")) << s.error().text;
  }
  // The two trusted openings are the only ones that became WebSockets; the two refused handshakes
  // are not counted.
  EXPECT_EQ(site.ws_accepted(), 2u);
}

// The fixture server itself: one server holds a peer's HTTP routes and its
// sockets, and one log keeps requests and frames in the order they came.
TEST(WebSocketFixture, LogsRequestsAndFramesInOrderWithTheOpenCount) {
  WebFixture site;
  site.route("/hook", FixtureReply::text("ok"));
  site.ws_route("/ws", WsScript{});
  auto http = core::http::Client::build(core::http::ClientOptions(5s)).value();
  core::http::Request hook;
  hook.method = "POST";
  hook.url = site.url("/hook");
  hook.body = "{}";

  Socket first = open(ws_url(site, "/ws?ticket=a%2Fb"));
  ASSERT_TRUE(wait(first.send_text("ack")));
  // Sends finish on the client before the server has necessarily logged them. Waiting for the
  // frame here, and again after the second one, fixes the order of the log that is compared at the
  // end.
  ASSERT_TRUE(site.wait_for_ws_frames(1, 5s));
  ASSERT_TRUE(http.send(hook));
  Socket second = open(ws_url(site, "/ws"));
  ASSERT_TRUE(wait(second.send_text("after")));
  ASSERT_TRUE(site.wait_for_ws_frames(2, 5s));
  EXPECT_EQ(site.ws_open(), 2u);

  // A send by path goes to every socket open on it, here both.
  site.ws_send("/ws", WsFrame::text("to all"));
  EXPECT_EQ(next(first).data, "to all");
  EXPECT_EQ(next(second).data, "to all");
  site.ws_drop("/ws");
  EXPECT_EQ(next(first).kind, FrameKind::ended);
  EXPECT_EQ(next(second).kind, FrameKind::ended);
  ASSERT_TRUE(site.wait_for_ws_open(0, 5s));
  EXPECT_EQ(site.ws_peak_open(), 2u);
  // Requests are looked up by the path without its query, while the target keeps the query as
  // sent.
  EXPECT_EQ(site.requests("/ws")[0].target, "/ws?ticket=a%2Fb") << "the upgrade is a recorded request";

  std::vector<std::string> log;
  for (const auto& e : site.events()) {
    switch (e.kind) {
      case FixtureEvent::Kind::request: log.push_back(e.method + " " + e.path); break;
      case FixtureEvent::Kind::ws_open: log.push_back("open " + std::to_string(e.connection) + " of " + std::to_string(e.open)); break;
      case FixtureEvent::Kind::ws_frame: log.push_back(std::to_string(e.connection) + ": " + e.frame.data); break;
      // The connection number is left out because either socket may be closed first; the count of
      // those still open falls from 1 to 0 in both orders.
      case FixtureEvent::Kind::ws_closed: log.push_back("closed, " + std::to_string(e.open) + " open"); break;
    }
  }
  // The "to all" messages are missing on purpose: frames the server sends are not logged, only
  // those it receives.
  EXPECT_EQ(log, (std::vector<std::string>{"GET /ws", "open 1 of 1", "1: ack", "POST /hook", "GET /ws", "open 2 of 2",
                                           "2: after", "closed, 1 open", "closed, 0 open"}));
}

}  // namespace
