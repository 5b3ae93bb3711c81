// The custom channel's start and stop, and its polling and WebSocket
// transports against the fixture web server, on the manual clock.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/channel_limits.h"
#include "core/clock.h"
#include "core/services.h"
#include "custom_channel/custom_channel.h"
#include "database/ai_models.h"
#include "database/database.h"
#include "support/eventually.h"
#include "support/model_peer.h"
#include "support/ports.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"
#include "support/web_fixture.h"

namespace {

using custom_channel::ChannelMode;
using custom_channel::CustomChannelConfig;
using testing_support::FixtureReply;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using testing_support::WebFixture;
using testing_support::WsFrame;
using testing_support::WsScript;
using testing_support::WsStep;
using namespace std::chrono_literals;

using testing_support::kChat;

// The transports run in the background and use the clock, database and servers held here. Tests
// therefore step the manual clock and wait for a visible sign, such as a request or a timer,
// before they check anything.
class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    auto m = db->add_ai_model(
        database::AiModelInput{"peer", "openai", peer.base_url(), "sk-channel-0123456789", "peer-model", 0.7, 512});
    ASSERT_TRUE(m) << m.error();
    // A standing rule, not a queued reply: however many messages a test causes, the model's answer
    // is the same.
    peer.add_rule(kChat, "", PeerReply::with_text("答复"));
    saved_limits = core::channel_limits();
  }
  // The order matters: the channel is stopped and its tasks have ended before the services stop
  // and the members they use are destroyed. The limits are process-wide and go back last, when no
  // transport can read them any more.
  void TearDown() override {
    custom_channel::stop(services);
    EXPECT_TRUE(custom_channel::wait_for_transports(10s, services));
    services.stop();
    core::set_channel_limits(saved_limits);
  }
  // Leaves all addresses and field names unset, so each test shows the settings it depends on, and
  // an unchanged config serves for the refusals.
  CustomChannelConfig config(ChannelMode mode) {
    CustomChannelConfig c;
    c.name = "通道";
    c.mode = mode;
    return c;
  }
  // Hands over the fixture's clock by pointer, so the intervals and pauses of the transports
  // follow the test instead of real time.
  Result<std::string> start(const CustomChannelConfig& c) {
    return custom_channel::start(db, c, services, {.clock = &clock});
  }
  // Log messages of the channel's own source, oldest first.
  std::vector<std::string> rows() {
    // Rows about received messages carry the same source but come from the handling of a message,
    // so they are dropped to leave what the start, the stop and the transports wrote. Newest comes
    // first from get_logs, hence the reverse walk.
    std::vector<std::string> out;
    auto logs = db->get_logs(10000, std::nullopt, 0).value();
    for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
      if (it->source == "custom_channel" && !it->message.starts_with("收到消息")) out.push_back(it->level + " " + it->message);
    }
    return out;
  }
  bool wait_for_row(const std::string& row, std::chrono::milliseconds limit = 10s) {
    // Measured in real time, since the row comes from another thread and the manual clock moves
    // only when a test moves it.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto r = rows();
      if (std::find(r.begin(), r.end(), row) != r.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Runs `n` polls of the default interval and waits for the next wait.
  void poll_rounds(int n) {
    for (int round = 0; round < n; ++round) {
      // The transport must already be waiting when the clock moves; an advance made before its
      // timer exists would not count towards that wait, and the round would hang.
      ASSERT_TRUE(clock.wait_for_timers(1, 10s)) << round;
      clock.advance(5s);
      // Compares with the total of requests so far, so the helper needs a fixture without earlier
      // requests and a config without a reply address, whose posts would be counted too.
      ASSERT_TRUE(web.wait_for_requests(round + 1, 10s));
    }
    // A new timer means that the last answer has been dealt with, so its rows and model requests
    // can be checked. The assertions here leave only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(clock.wait_for_timers(1, 10s));
  }

  testing_support::TempHome home;
  core::Services services;
  core::CurrentServices current{services};
  // Two kinds of wait are told apart: the short pause at a restart passes at once and is found in
  // sleeps(), while poll intervals and reconnect waits are held in timers() until advance()
  // reaches them.
  core::ManualClock clock{core::ManualClock::Sleeps::pass};
  ModelPeer peer;
  WebFixture web;
  std::shared_ptr<database::Database> db;
  core::ChannelLimits saved_limits;
  testing_support::QuietStderr quiet;
};

TEST_F(Channel, StartRefusalsAndStop) {
  auto hook = config(ChannelMode::http_webhook);
  // A port that is free at this moment, so the webhook does not collide with another program or a
  // test running in parallel.
  hook.webhook_port = test_support::free_loopback_port();
  EXPECT_EQ(start(hook).value(), "自定义通道已启动: 通道 (HTTP Webhook)");
  auto s = custom_channel::get_status(services);
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.mode, "HTTP Webhook");
  EXPECT_EQ(s.extra_info, "监听端口: " + std::to_string(*hook.webhook_port));
  custom_channel::stop(services);
  // stop() only asks the transport to end; this waits until it has.
  ASSERT_TRUE(custom_channel::wait_for_transports(10s, services));

  // Polling never writes the status, so what follows is the starts' alone.
  auto poll = config(ChannelMode::http_polling);
  poll.poll_url = web.url("/poll");
  EXPECT_EQ(start(poll).value(), "自定义通道已启动: 通道 (HTTP 轮询)");
  EXPECT_EQ(custom_channel::get_status(services).extra_info, "轮询: " + web.url("/poll") + " (每5秒)");

  // Without the address: refused, the earlier channel stopped all the same.
  EXPECT_EQ(start(config(ChannelMode::websocket)).error(), "WebSocket URL 未配置");
  ASSERT_TRUE(custom_channel::wait_for_transports(10s, services)) << "the polling task ended";
  // The earlier polling channel was ended before the missing address was noticed, so the pause was
  // taken although the new start failed.
  EXPECT_EQ(clock.sleeps().back(), 200ms) << "the pause after a running channel";
  s = custom_channel::get_status(services);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.error, "WebSocket URL 未配置");
  EXPECT_EQ(s.mode, "WebSocket");
  EXPECT_EQ(start(config(ChannelMode::http_polling)).error(), "轮询 URL 未配置");
  EXPECT_EQ(custom_channel::get_status(services).error, "轮询 URL 未配置");
  // The page sends its empty fields as texts: a blank address is none.
  for (const char* blank : {"", "  ", "\t\n"}) {
    auto ws = config(ChannelMode::websocket);
    ws.ws_url = blank;
    EXPECT_EQ(start(ws).error(), "WebSocket URL 未配置") << "'" << blank << "'";
    auto polled = config(ChannelMode::http_polling);
    polled.poll_url = blank;
    EXPECT_EQ(start(polled).error(), "轮询 URL 未配置") << "'" << blank << "'";
    EXPECT_FALSE(custom_channel::get_status(services).connected);
  }
  // Returns true at once when nothing runs, so a task left over from one of the refused starts
  // would show here.
  ASSERT_TRUE(custom_channel::wait_for_transports(10s, services)) << "no task was started";

  EXPECT_TRUE(start(poll));
  custom_channel::stop(services);
  s = custom_channel::get_status(services);
  EXPECT_FALSE(s.connected);
  // The refused starts above left an error in the status; it is gone after the good start and the
  // stop.
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.mode, "HTTP 轮询") << "the last run's fields stay";
  EXPECT_EQ(s.extra_info, "轮询: " + web.url("/poll") + " (每5秒)");
  ASSERT_TRUE(custom_channel::wait_for_transports(10s, services));
  custom_channel::stop(services);  // nothing runs: harmless
  EXPECT_EQ(rows().front(), "info 启动自定义通道: 通道 (HTTP Webhook)");
  // The clock is never advanced in this test, so no interval has run out in either polling run.
  EXPECT_EQ(web.request_count("/poll"), 0u) << "no poll before its interval";
}

TEST_F(Channel, PollingCollectsItemsByTheirShapes) {
  struct Case {
    const char* what;
    std::string answer;
    std::optional<std::string> message_field;
    std::vector<std::string> users;  // the senders answered, in order
  };
  // An array gives one item per element, and an object is an item itself unless it has "data",
  // whose content is then used. That is why "data.text" finds nothing in the single object, where
  // the search already begins inside data, yet works in an array, whose elements are kept whole. A
  // missing sender becomes "poll_user", and an item with no message or an empty one is passed
  // over.
  const Case cases[] = {
      {"an array", R"([{"message":"a","user_id":"u1"},{"message":"b"}])", std::nullopt, {"u1", "poll_user"}},
      {"one object", R"({"message":"a","user_id":"u1"})", std::nullopt, {"u1"}},
      {"a data array", R"({"data":[{"message":"a","user_id":"u1"},{"message":""}]})", std::nullopt, {"u1"}},
      {"a data object", R"({"data":{"message":"a","user_id":"u2"}})", std::nullopt, {"u2"}},
      {"messages under another name", R"({"items":[{"message":"a"}]})", std::nullopt, {}},
      {"a bare string", R"("message")", std::nullopt, {}},
      {"a nested path on the object", R"({"data":{"text":"a"}})", "data.text", {}},
      {"a nested path in an array", R"([{"data":{"text":"a"},"user_id":"u3"}])", "data.text", {"u3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    web.reset();
    web.route("/poll", FixtureReply::text(c.answer));
    // Each handled item is posted here with its sender, so the requests to this path show what was
    // collected and in which order.
    web.route("/reply", FixtureReply::text("{}"));
    auto poll = config(ChannelMode::http_polling);
    poll.poll_url = web.url("/poll");
    poll.reply_url = web.url("/reply");
    poll.message_field = c.message_field;
    ASSERT_TRUE(start(poll));
    ASSERT_TRUE(clock.wait_for_timers(1, 10s));
    EXPECT_EQ(web.request_count("/poll"), 0u) << "the first poll waits one interval";
    clock.advance(5s);
    ASSERT_TRUE(web.wait_for_requests(1, 10s));
    // The replies of a round are sent before the next wait begins, so the list read below is
    // complete, also when it is expected to be empty.
    ASSERT_TRUE(clock.wait_for_timers(1, 10s)) << "the round ended and the next wait began";
    std::vector<std::string> users;
    for (const auto& r : web.requests("/reply")) users.push_back(r.json()["user_id"]);
    EXPECT_EQ(users, c.users);
    custom_channel::stop(services);
    // Waiting for the end keeps the polls of this case from reaching the fixture after the next
    // case has reset it.
    ASSERT_TRUE(custom_channel::wait_for_transports(10s, services));
  }
}

TEST_F(Channel, PollingSendsTheHeaderAndASortedReply) {
  struct Case {
    std::optional<std::string> reply_field, user_id_field;
    std::string body;
  };
  // The keys of the reply body are in alphabetical order, so "zz" comes after "user_id" while the
  // default "reply" comes before it. When both fields have the same name only one key remains, and
  // it holds the user id, not the reply.
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"({"reply":"答复","user_id":"u1"})"},
      {"zz", std::nullopt, R"({"user_id":"u1","zz":"答复"})"},
      {"who", "who", R"({"who":"u1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    web.reset();
    const std::string user_key = c.user_id_field.value_or("user_id");
    // The sender is given under both names, so the default field and "who" each find u1 and the
    // cases differ only in the reply body.
    web.route("/poll", FixtureReply::text(R"({"message":"m","user_id":"u1","who":"u1"})"));
    web.route("/reply", FixtureReply::text("ok"));
    auto poll = config(ChannelMode::http_polling);
    poll.poll_url = web.url("/poll");
    poll.reply_url = web.url("/reply");
    poll.auth_header = "Token k-1 x";
    poll.reply_field = c.reply_field;
    poll.user_id_field = c.user_id_field;
    // With no interval the polls follow one another without an advance of the clock, so there may
    // be several; the checks below look at the first.
    poll.poll_interval_secs = 0;
    ASSERT_TRUE(start(poll));
    // The reply itself, not any second request: the previous case's next
    // poll, cut short by its stop, can still reach the fixture after the
    // reset and count as one.
    EXPECT_TRUE(testing_support::eventually([&] { return !web.requests("/reply").empty(); }, 10s));
    custom_channel::stop(services);
    ASSERT_TRUE(custom_channel::wait_for_transports(10s, services));
    const auto polls = web.requests("/poll");
    const auto replies = web.requests("/reply");
    ASSERT_FALSE(polls.empty());
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(polls[0].header("Authorization"), "Token k-1 x");
    EXPECT_EQ(replies[0].header("Authorization"), "Token k-1 x");
    // Compared as raw text, because parsing the body would lose the order of the keys.
    EXPECT_EQ(replies[0].body, c.body);
  }
}

TEST_F(Channel, PollingFailuresAreLoggedAndPollingGoesOn) {
  auto quick = core::channel_limits();
  // This limit runs in real time and ends the stalled poll. It is set before the start and kept
  // short, so the third round fails well within the 10 s waits.
  quick.custom_request = 300ms;
  core::set_channel_limits(quick);
  // The queued answers are used up one per poll, then the route below takes over: an error status
  // with a usable body, a body that is not JSON, one that never arrives, and from the fourth poll
  // on an empty list.
  web.enqueue("/poll", {FixtureReply::text(R"({"message":"m"})", 500), FixtureReply::text("<html>"),
                        FixtureReply::stalled()});
  web.route("/poll", FixtureReply::text("[]"));
  auto poll = config(ChannelMode::http_polling);
  poll.poll_url = web.url("/poll");
  ASSERT_TRUE(start(poll));
  ASSERT_NO_FATAL_FAILURE(poll_rounds(4));
  // The status code alone does not make a poll fail; the body decides, so its one message reached
  // the model.
  EXPECT_EQ(peer.request_count(kChat), 1u) << "the 500 with a JSON body was handled";
  const auto r = rows();
  // Only the start of the row is compared, since the rest is the error text of a library.
  EXPECT_NE(std::find_if(r.begin(), r.end(), [](const auto& x) { return x.starts_with("warn 轮询响应解析失败: "); }),
            r.end());
  EXPECT_NE(std::find_if(r.begin(), r.end(), [](const auto& x) { return x.starts_with("warn 轮询请求失败: "); }),
            r.end());
  EXPECT_TRUE(custom_channel::get_status(services).connected) << "polling never changes it";
}

// A poll answer over its cap is a failed poll, refused while it is read;
// the next poll is answered.
TEST_F(Channel, APollAnswerOverItsCapIsAFailedPoll) {
  auto capped = core::channel_limits();
  // 1024 bytes is the "1 KiB" named in the expected row.
  capped.poll_body = 1024;
  core::set_channel_limits(capped);
  // Each item with its comma is 18 bytes, so the loop stops at 1 + 112 * 18 = 2017, and the last
  // item and the bracket bring it to 2035. The text is valid JSON, so its size is the only reason
  // to refuse it.
  std::string big = "[";
  while (big.size() < 2000) big += R"({"message":"多"},)";
  big += R"({"message":"多"}])";
  web.enqueue("/poll", FixtureReply::text(big));
  web.route("/poll", FixtureReply::text(R"([{"message":"少"}])"));
  auto poll = config(ChannelMode::http_polling);
  poll.poll_url = web.url("/poll");
  ASSERT_TRUE(start(poll));
  // One round for the answer that is too large and one for the small one, which shows that polling
  // survives the refusal.
  ASSERT_NO_FATAL_FAILURE(poll_rounds(2));
  EXPECT_TRUE(wait_for_row("warn 轮询请求失败: response body exceeds the 1 KiB limit"));
  ASSERT_EQ(peer.request_count(kChat), 1u) << "only the small answer reached the agent";
  EXPECT_EQ(peer.requests(kChat)[0].json()["messages"].back()["content"], "少");
}

TEST_F(Channel, WebSocketFramesAreAnsweredOneByOne) {
  WsScript script;
  // With the default fields the first two frames are answered: one has a message, and a text that
  // is not JSON is taken whole as the message. The next three are valid JSON without a "message"
  // key and get no answer. The ping comes last, so its pong shows that the frames before it were
  // read.
  script.steps = {WsStep::send(WsFrame::text(R"({"message":"你好","user_id":"u1"})")),
                  WsStep::send(WsFrame::text("not json")),
                  WsStep::send(WsFrame::text(R"({"text":"x"})")),
                  WsStep::send(WsFrame::text(R"("a string")")),
                  WsStep::send(WsFrame::text(R"({"data":{"text":"深"}})")),
                  WsStep::send(WsFrame::ping("p-1"))};
  web.ws_route("/ws", script);
  auto ws = config(ChannelMode::websocket);
  ws.ws_url = "ws://127.0.0.1:" + std::to_string(web.port()) + "/ws";
  ASSERT_TRUE(start(ws));
  // Default fields: two answers and the pong.
  ASSERT_TRUE(web.wait_for_ws_frames(3, 10s));
  std::vector<std::string> got;
  for (const auto& f : web.ws_frames("/ws")) got.push_back(std::string(kind_name(f.frame.kind)) + " " + f.frame.data);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], R"(text {"reply":"答复"})");
  EXPECT_EQ(got[1], R"(text {"reply":"答复"})");
  // The library may answer the ping on its own too.
  for (std::size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i], "pong p-1");
  const auto senders = peer.requests(kChat);
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_EQ(senders[1].json()["messages"].back()["content"], "not json");
  EXPECT_TRUE(custom_channel::get_status(services).connected);

  // A stop sends a close frame.
  custom_channel::stop(services);
  ASSERT_TRUE(custom_channel::wait_for_transports(10s, services));
  // The close frame is the last one the server received, so nothing was sent after it.
  EXPECT_EQ(web.ws_frames("/ws").back().frame.kind, WsFrame::Kind::close);
  EXPECT_TRUE(wait_for_row("info WebSocket 通道已停止"));

  // A nested message field.
  web.reset();
  web.ws_route("/ws", script);
  // With this path the nested frame now has a message and the first one has none. The text that is
  // not JSON is still answered, so the reply to "深" is the second frame, at index 1.
  ws.message_field = "data.text";
  ws.reply_field = "answer";
  ASSERT_TRUE(start(ws));
  ASSERT_TRUE(web.wait_for_ws_frames(2, 10s));
  EXPECT_EQ(web.ws_frames("/ws")[1].frame, WsFrame::text(R"({"answer":"答复"})"));
  // Only the web fixture was reset, so the peer still holds the requests of the first run; back()
  // picks the newest.
  EXPECT_EQ(peer.requests(kChat).back().json()["messages"].back()["content"], "深");
}

TEST_F(Channel, WebSocketRetriesAfterAFailureAndADrop) {
  // Nothing listens on this port, so the connection is refused and the transport goes into its
  // wait after a failure.
  const uint16_t closed_port = test_support::free_loopback_port();
  auto ws = config(ChannelMode::websocket);
  ws.ws_url = "ws://127.0.0.1:" + std::to_string(closed_port) + "/ws";
  ASSERT_TRUE(start(ws));
  ASSERT_TRUE(clock.wait_for_timers(1, 10s));
  // A connection that could not be made is tried again after 5 s, one that was open and then broke
  // after 3 s, as the second half shows.
  EXPECT_EQ(clock.timers().back(), 5000ms);
  auto s = custom_channel::get_status(services);
  EXPECT_FALSE(s.connected);
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(s.error->starts_with("WebSocket 连接失败: ")) << *s.error;
  custom_channel::stop(services);
  // The clock has not moved, so the task can end only if the stop wakes it in the middle of its
  // wait.
  ASSERT_TRUE(custom_channel::wait_for_transports(10s, services));

  WsScript drop;
  drop.steps = {WsStep::drop()};
  web.ws_route("/ws", drop);
  ws.ws_url = "ws://127.0.0.1:" + std::to_string(web.port()) + "/ws";
  ASSERT_TRUE(start(ws));
  // The timer appears once the drop has been noticed and the wait has begun, so the status read
  // next is that of reconnecting.
  ASSERT_TRUE(clock.wait_for_timers(1, 10s));
  EXPECT_EQ(clock.timers().back(), 3000ms);
  s = custom_channel::get_status(services);
  EXPECT_TRUE(s.connected) << "left as it was while reconnecting";
  EXPECT_EQ(s.error, "连接断开，重连中...");
  clock.advance(3s);
  ASSERT_TRUE(web.wait_for_ws_open(0, 10s));
  ASSERT_TRUE(clock.wait_for_timers(1, 10s));
  // The server drops the second connection as well, so the timer awaited above belongs to a new
  // wait and exactly two connections were accepted.
  EXPECT_EQ(web.ws_accepted(), 2u) << "reconnected once the wait passed";

  // A second start ends the first task.
  ASSERT_TRUE(start(ws));
  EXPECT_EQ(clock.sleeps().back(), 200ms) << "the pause before the new task";
}

}  // namespace
