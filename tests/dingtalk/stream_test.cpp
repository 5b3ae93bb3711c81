// The stream connection against the loopback DingTalk peer's gateway and
// stream socket, with the manual clock: the registration and the ticket,
// the answer of every frame and its order before the handler's reply, the
// reconnects after each kind of end, the idle check, and stop and start
// with one task.
#include "dingtalk/stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <thread>

#include <gmock/gmock.h>

#include "core/services.h"
#include "core/text.h"
#include "database/database.h"
#include "dingtalk/bot_message.h"
#include "dingtalk/stream_frame.h"
#include "dingtalk_env.h"
#include "log_center/log_center.h"
#include "support/eventually.h"
#include "support/model_peer.h"
#include "support/sqlite_cli.h"

namespace {

using testing_support::eventually;

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::DingTalkPeer;
using testing_support::FixtureReply;
using testing_support::PeerReply;
using testing_support::TestCa;
using testing_support::WebFixture;
using testing_support::WsFrame;
using testing_support::WsScript;
using testing_support::WsStep;

// Each test scripts what the loopback peer sends, starts the manager, waits with eventually for an
// effect, stops it and then reads what was logged. Reconnects and idle checks are seen as timers
// asked of the manual clock, which fire when a test advances it. Answers are read from the peer:
// frames from the stream socket, replies from the webhook.
class StreamTest : public dingtalk_test::DingTalkEnv {
 protected:
  // The address probe points at loopback, which is why the registration carries 127.0.0.1. The log
  // center gets the database before the manager runs so that rows() can read the channel's lines
  // back. The capture begins last, so what is written during this setup is not in it.
  void SetUp() override {
    env.endpoint(core::kDingtalkIpProbe, "udp://127.0.0.1:9");
    auto opened = database::Database::open();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    log_center::install(services, db);
    ASSERT_TRUE(db->add_ai_model(database::AiModelInput{"peer", "openai", model.base_url(), "sk-peer", "m", 0.7, 512}));
    testing::internal::CaptureStderr();
  }
  // Waits for the manager's tasks before the services they use are stopped. captured() is called
  // for its effect: gtest allows one capture of standard error at a time, so one left open would
  // abort the next test's SetUp.
  void TearDown() override {
    manager->shutdown();
    EXPECT_TRUE(manager->wait_for_tasks(std::chrono::seconds(10)));
    captured();
    services.stop();
  }
  // The first call ends the capture and later calls return the same text, so a line written after
  // the first call is lost to the test. Hence tests stop the manager before they read.
  const std::string& captured() {
    if (!capturing_done) {
      err = testing::internal::GetCapturedStderr();
      capturing_done = true;
    }
    return err;
  }
  std::size_t registrations() const { return peer.request_count(DingTalkPeer::kGatewayPath); }
  // The clock's list keeps timers that have already ended, so this number only grows; tests
  // compare it with an earlier value or wait for an exact count.
  std::size_t reconnect_waits() const {
    const auto t = clock.timers();
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), std::chrono::milliseconds(5s)));
  }
  std::vector<std::string> text_frames() {
    std::vector<std::string> out;
    for (const auto& f : peer.fixture().ws_frames(DingTalkPeer::kStreamPath)) {
      if (f.frame.kind == WsFrame::Kind::text) out.push_back(f.frame.data);
    }
    return out;
  }
  // A row becomes its level, a space and its message, the form the tests search for, such as info
  // 收到钉钉事件: chat_update.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    const auto all = db->get_logs(100000, std::nullopt, 0).value();
    for (const auto& r : all) {
      if (r.source == "dingtalk") out.push_back(r.level + " " + r.message);
    }
    return out;
  }

  // Lines of standard error in the order written; each must be there.
  void expect_in_order(const std::vector<std::string>& lines) {
    const std::string& out = captured();
    std::size_t at = 0;
    for (const auto& line : lines) {
      // The newline makes the match end where the line ends, and each search begins behind the
      // text found before, so a line listed twice must also be written twice.
      const auto found = out.find(line + "\n", at);
      ASSERT_NE(found, std::string::npos) << "missing after byte " << at << ": " << line << "\n" << out;
      at = found + line.size();
    }
  }
  // A stream that hands over one bot message, then a ping and a second
  // bot message behind it.
  void script_bot_message_then_more() {
    // The message is JSON inside a JSON string, as the data field is text in the stream's frames,
    // so it is dumped twice. The frame's id is c- and the message's id, for example c-slow-1.
    auto callback = [&](const std::string& id, const std::string& text) {
      json bot = {{"msgId", id},              {"msgtype", "text"},      {"text", {{"content", text}}},
                  {"senderNick", "小红"},     {"senderStaffId", "s-2"}, {"sessionWebhook", peer.session_webhook()}};
      return WsStep::send(WsFrame::text(
          json{{"type", "CALLBACK"}, {"headers", {{"topic", "/v1.0/im/bot/messages/get"}, {"messageId", "c-" + id}}},
               {"data", bot.dump()}}
              .dump()));
    };
    WsScript script;
    script.steps = {
        callback("slow-1", "慢慢想"),
        WsStep::await(1),
        WsStep::send(WsFrame::text(R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"p-late"},"data":"{}"})")),
        callback("behind-1", "排在后面"),
    };
    // The queued script serves the next connection and the route any later one, which gets no
    // frames, so after a reconnect no further message comes from the peer.
    peer.fixture().ws_enqueue(std::string(DingTalkPeer::kStreamPath), script);
    peer.fixture().ws_route(std::string(DingTalkPeer::kStreamPath), WsScript{});
    // Long enough that the test acts while the agent run is under way.
    PeerReply slow = PeerReply::with_text("想好了");
    slow.delay = 1500ms;
    model.enqueue("/v1/chat/completions", slow);
  }
  std::vector<std::string> webhook_texts() const {
    std::vector<std::string> out;
    for (const auto& r : peer.requests(DingTalkPeer::kWebhookPath)) out.push_back(r.json()["text"]["content"]);
    return out;
  }

  testing_support::ModelPeer model;
  // Sleeps pass at once, so the pause of a stop costs no time, while timers such as the 5 s
  // reconnect wait for advance().
  core::ManualClock clock{core::ManualClock::Sleeps::pass};
  // For a test that acts during a stop's pause.
  core::ManualClock paused{core::ManualClock::Sleeps::hold};
  std::shared_ptr<database::Database> db;
  // Declared after both clocks, and so destroyed before them, as its options hold a pointer to
  // one.
  std::unique_ptr<dingtalk::DingTalkWSManager> manager = std::make_unique<dingtalk::DingTalkWSManager>(dingtalk::DingTalkWSManager::Options{.clock = &clock});
  std::string err;
  bool capturing_done = false;
};

TEST_F(StreamTest, RegistersAndConnectsWithTheTicketNeverShown) {
  peer.fixture().ws_route(std::string(DingTalkPeer::kStreamPath), WsScript{});
  manager->start(config(), db);
  ASSERT_TRUE(eventually([&] { return manager->get_status().ws_connected; }));
  const auto s = manager->get_status();
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(s.error);

  const auto registration = peer.requests(DingTalkPeer::kGatewayPath).at(0);
  // Compared as text: the configured id and secret, the probed address and the two subscriptions.
  // The secret travels in the body, and no token header goes with it.
  EXPECT_EQ(registration.body,
            R"({"clientId":"dingpeer0app0key","clientSecret":"peer-app-secret-0123456789","localIp":"127.0.0.1",)"
            R"("subscriptions":[{"topic":"*","type":"EVENT"},{"topic":"/v1.0/im/bot/messages/get","type":"CALLBACK"}],)"
            R"("ua":"SorvaneBot-DingTalk/0.1.0"})");
  EXPECT_EQ(registration.header("Content-Type"), "application/json");
  EXPECT_FALSE(registration.header(dingtalk::kTokenHeader));
  const auto upgrade = peer.requests(DingTalkPeer::kStreamPath).at(0);
  // The ticket holds a space, a slash, a plus and a character beyond ASCII, so a ticket joined to
  // the address unencoded would not give this target.
  EXPECT_EQ(upgrade.target, "/connect?ticket=peer%20ticket%2F%2B~%E7%A5%A8");

  manager->stop();
  ASSERT_TRUE(manager->wait_for_tasks(std::chrono::seconds(10)));
  const std::string out = captured();
  const std::string debug = debug_log.text("dingtalk_debug.log");
  const std::string endpoint = peer.stream_endpoint();
  const std::string registered = "[DingTalk] 注册响应: status=200 OK, body={\"endpoint\":\"" + endpoint +
                                 "\",\"ticket\":\"******\"}, localIp=127.0.0.1";
  const std::string connecting = "[DingTalk] 正在连接 WebSocket: " + endpoint + "?ticket=******";
  for (const auto& line : {registered, connecting}) {
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
    EXPECT_NE(debug.find("] " + line + "\n"), std::string::npos) << debug;
  }
  // The raw ticket must be in none of the places checked: standard error, the debug file and the
  // database rows. The status may not even contain the word.
  const std::string ticket = peer.options().ticket;
  EXPECT_EQ(out.find(ticket), std::string::npos);
  EXPECT_EQ(debug.find(ticket), std::string::npos);
  for (const auto& r : rows()) EXPECT_EQ(r.find(ticket), std::string::npos) << r;
  EXPECT_EQ(core::OrderedJson(manager->get_status()).dump().find("ticket"), std::string::npos);
  // After a normal end the status equals a freshly made one, with no error and no count left.
  EXPECT_EQ(manager->get_status(), (feishu::FeishuStatus{}));
}

TEST_F(StreamTest, EveryFrameIsAnsweredAsItsKindAsks) {
  json bot = {{"msgId", "m-1"},          {"msgtype", "text"},      {"text", {{"content", "你好"}}},
              {"senderNick", "小明"},    {"senderStaffId", "s-1"}, {"sessionWebhook", peer.session_webhook()}};
  // Characters of 3 bytes each are added until 1000 is reached, so it ends at 334 characters or
  // 1002 bytes. It is also not JSON, and so serves both the cut of the logged message and the
  // parse failure.
  std::string cjk;
  while (cjk.size() < 1000) cjk += "字";
  WsScript script;
  // The bot message stands last: once its reply reaches the webhook, the frames before it have
  // been dealt with, and the list of answers is complete.
  script.steps = {
      WsStep::send(WsFrame::text(R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"p-1","n":3,"o":{"k":[1]}},"data":"{\"opaque\":1}"})")),
      WsStep::send(WsFrame::text(R"({"type":"SYSTEM","headers":{"topic":"ping"}})")),
      WsStep::send(WsFrame::text(R"({"type":"SYSTEM","headers":{"topic":"KEEPALIVE"}})")),
      WsStep::send(WsFrame::text(R"({"type":"EVENT","headers":{"topic":"chat_update","messageId":"e-1"},"data":"{}"})")),
      WsStep::send(WsFrame::text(R"({"type":"EVENT","headers":{"topic":"chat_update"}})")),
      WsStep::send(WsFrame::text(R"({"type":"CALLBACK","headers":{"topic":"/v1.0/card/callback","messageId":"c-0"}})")),
      WsStep::send(WsFrame::text(R"({"type":"PUSH","headers":{}})")),
      WsStep::send(WsFrame::text(R"({"headers":{}})")),
      WsStep::send(WsFrame::text(cjk)),
      WsStep::send(WsFrame::binary("\x01\x02")),
      WsStep::send(WsFrame::pong("po")),
      WsStep::send(WsFrame::ping("pi")),
      WsStep::send(WsFrame::text(json{{"type", "CALLBACK"},
                                      {"headers", {{"topic", "/v1.0/im/bot/messages/get"}, {"messageId", "c-1"}}},
                                      {"data", bot.dump()}}
                                     .dump())),
  };
  peer.fixture().ws_enqueue(std::string(DingTalkPeer::kStreamPath), script);
  peer.fixture().ws_route(std::string(DingTalkPeer::kStreamPath), WsScript{});
  manager->start(config(), db);
  ASSERT_TRUE(eventually([&] { return peer.request_count(DingTalkPeer::kWebhookPath) == 1; }));

  // Six of the thirteen frames get a text answer, in the order they came. The KEEPALIVE topic, the
  // unknown and the missing type, the text that is not JSON, the binary frame and the pong get
  // none, and none of them ends the connection.
  EXPECT_EQ(text_frames(),
            (std::vector<std::string>{
                R"({"code":200,"data":"{\"opaque\":1}","headers":{"messageId":"p-1","n":3,"o":{"k":[1]},"topic":"ping"},"message":"OK"})",
                R"({"code":200,"data":null,"headers":{"topic":"ping"},"message":"OK"})",
                R"({"code":200,"data":"{\"status\":\"SUCCESS\"}","headers":{"contentType":"application/json","messageId":"e-1"},"message":"OK"})",
                R"({"code":200,"data":"{\"status\":\"SUCCESS\"}","headers":{"contentType":"application/json","messageId":""},"message":"OK"})",
                R"({"code":200,"data":"{}","headers":{"contentType":"application/json","messageId":"c-0"},"message":"OK"})",
                R"({"code":200,"data":"{}","headers":{"contentType":"application/json","messageId":"c-1"},"message":"OK"})",
            }));
  // The WebSocket's own ping is a thing apart from the JSON ping: it is answered by a pong frame
  // with the same payload.
  bool pong_back = false;
  for (const auto& f : peer.fixture().ws_frames(DingTalkPeer::kStreamPath)) {
    pong_back = pong_back || (f.frame.kind == WsFrame::Kind::pong && f.frame.data == "pi");
  }
  EXPECT_TRUE(pong_back);

  // The bot message's acknowledgement went out before its reply.
  const auto events = peer.fixture().events();
  // The peer's events form one list across the socket and the webhook, so positions in it give the
  // order. The quotes in the search keep it to the exact id.
  auto ack = std::find_if(events.begin(), events.end(), [](const testing_support::FixtureEvent& e) {
    return e.kind == testing_support::FixtureEvent::Kind::ws_frame && e.frame.data.find("\"c-1\"") != std::string::npos;
  });
  auto reply = std::find_if(events.begin(), events.end(), [](const testing_support::FixtureEvent& e) {
    return e.kind == testing_support::FixtureEvent::Kind::request && e.path == DingTalkPeer::kWebhookPath;
  });
  ASSERT_NE(ack, events.end());
  ASSERT_NE(reply, events.end());
  EXPECT_LT(ack - events.begin(), reply - events.begin());
  EXPECT_TRUE(eventually([&] { return manager->get_status().messages_replied == 1; }));

  manager->stop();
  const std::string out = captured();
  for (const char* line : {"[DingTalk] 收到 Ping, 已回复 Pong\n", "[DingTalk] 收到事件: topic=chat_update, id=e-1\n",
                           "[DingTalk] 收到回调: topic=/v1.0/card/callback, id=c-0\n", "[DingTalk] 未知消息类型: PUSH\n",
                           "[DingTalk] 未知消息类型: \n", "[DingTalk] 收到 WS Ping, 已回复 Pong\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // 300 bytes are exactly 100 of the 3-byte characters, so nothing is lost to the character
  // boundary.
  const std::string cut = std::string(core::utf8_truncate_bytes(cjk, 300));
  EXPECT_EQ(cut.size(), 300u);
  EXPECT_NE(out.find("[DingTalk] 收到WS消息: " + cut + "\n"), std::string::npos);
  EXPECT_NE(out.find("[DingTalk] JSON 解析失败: "), std::string::npos);
  const auto logged = rows();
  // Two, because the event without an id is stored like the one with it.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "info 收到钉钉事件: chat_update"), 2);
}

TEST_F(StreamTest, EachEndIsFollowedByOneFiveSecondWait) {
  const std::string stream(DingTalkPeer::kStreamPath);
  const std::string gateway(DingTalkPeer::kGatewayPath);
  auto json_reply = [](std::string body) {
    FixtureReply r = FixtureReply::text(std::move(body));
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  };
  // 40,000 characters stay below the 64 KiB limit, so the answer is read and then quoted cut
  // short; the 100,000 below exceed it, and the error names the limit with none of the body.
  const std::string large = R"({"code":"x","message":")" + std::string(40000, 'm') + R"("})";
  const std::string over_cap = R"({"code":"x","message":")" + std::string(100000, 'm') + R"("})";
  // script prepares the first attempt only. error is what the status must show once that attempt
  // has ended, with nullopt for the normal close; whole is false where only the beginning of the
  // text is fixed.
  struct Case {
    std::string name;
    std::function<void()> script;
    std::optional<std::string> error;  // the status error after the end; nullopt: none
    bool whole = true;                  // false: the error begins so
  } cases[] = {
      // The status, the row and the lines quote a large answer cut short.
      {"a large answer without endpoint", [&] { peer.fixture().enqueue(gateway, json_reply(large)); },
       "未获取到 endpoint: " + core::quote_outside(large)},
      {"an answer over the registration's cap", [&] { peer.fixture().enqueue(gateway, json_reply(over_cap)); },
       "注册 Stream 连接失败: response body exceeds the 64 KiB limit"},
      {"a normal close", [&] { peer.fixture().ws_enqueue(stream, {{}, {WsStep::send(WsFrame::close(1000, "bye"))}, {}}); },
       std::nullopt},
      {"a drop without close", [&] { peer.fixture().ws_enqueue(stream, {{}, {WsStep::drop()}, {}}); },
       "WebSocket 连接断开"},
      {"a registration answer that is not JSON", [&] { peer.fixture().enqueue(gateway, FixtureReply::html("<p>x</p>")); },
       "解析注册响应失败: " + core::parse_json_value("<p>x</p>").error()},
      {"no endpoint", [&] { peer.fixture().enqueue(gateway, json_reply(R"({"code":"x","ticket":"secret-t"})")); },
       R"(未获取到 endpoint: {"code":"x","ticket":"******"})"},
      {"no ticket", [&] { peer.fixture().enqueue(gateway, json_reply(R"({"endpoint":"ws://127.0.0.1:9/x"})")); },
       R"(未获取到 ticket: {"endpoint":"ws://127.0.0.1:9/x"})"},
      {"a refused WebSocket", [&] { peer.fixture().ws_enqueue(stream, WsScript::refused(403)); },
       "WebSocket 连接失败: upgrade refused: 403 Forbidden"},
      {"a registration closed unanswered", [&] { peer.fixture().enqueue(gateway, FixtureReply::closed()); },
       "注册 Stream 连接失败: ", false},
      {"a receive error: a message above the size limit",
       [&] {
         // 16 << 20 is 16,777,216 bytes, so this message is one byte above 16 MiB.
         peer.fixture().ws_enqueue(stream, {{}, {WsStep::send(WsFrame::text(std::string((16u << 20) + 1, 'x')))}, {}});
       },
       "WebSocket 错误: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager and its clock live on through all cases while the peer starts afresh, so
    // registrations count from zero and the waits are measured from the value taken before the
    // start.
    peer.reset();
    c.script();
    peer.fixture().ws_route(stream, WsScript::refused(503));  // any later attempt
    const std::size_t waits = reconnect_waits();
    manager->start(config(), db);
    ASSERT_TRUE(eventually([&] { return reconnect_waits() == waits + 1; }));
    if (c.whole || !c.error) {
      EXPECT_EQ(manager->get_status().error, c.error);
    } else {
      EXPECT_THAT(manager->get_status().error.value_or("(none)"), testing::StartsWith(*c.error));
    }
    EXPECT_FALSE(manager->get_status().ws_connected);
    // Real time for an early second attempt to show itself, since the manual clock stands still.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(registrations(), 1u) << "nothing before the clock moves";
    clock.advance(5s);
    // The second attempt is refused and waits again before the stop: an
    // attempt cut short would still reach the peer and take the next case's
    // script.
    EXPECT_TRUE(eventually([&] { return registrations() == 2 && reconnect_waits() == waits + 2; }));
    manager->stop();
    ASSERT_TRUE(manager->wait_for_tasks(std::chrono::seconds(10)));
  }
  // Rows outlive the peer's resets, so those of earlier cases are found here. A row under 4000
  // bytes shows that the 40,000 characters were cut before they were stored.
  const auto logged = rows();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "error WebSocket 连接错误: WebSocket 连接断开"), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "error WebSocket 连接错误: 未获取到 endpoint: " + core::quote_outside(large)),
            logged.end());
  for (const auto& row : logged) EXPECT_LT(row.size(), 4000u) << row.substr(0, 100);
}

TEST_F(StreamTest, StopWhileIdleAndTwoQuickStartsLeaveOneTask) {
  peer.fixture().ws_route(std::string(DingTalkPeer::kStreamPath), WsScript{});
  manager->start(config(), db);
  ASSERT_TRUE(eventually([&] { return manager->get_status().ws_connected; }));
  manager->stop();
  EXPECT_TRUE(manager->wait_for_tasks(std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return peer.fixture().ws_open() == 0; }));

  // Two starts 10 ms apart, from two threads. Each start first stops what is running, so the later
  // one replaces the earlier and one connection remains, whichever thread comes first.
  std::thread other([&] { manager->start(config(), db); });
  std::this_thread::sleep_for(10ms);
  manager->start(config(), db);
  other.join();
  // One connection task and its socket's idle watch.
  ASSERT_TRUE(eventually([&] { return manager->get_status().ws_connected && manager->running_tasks() == 2; }));
  EXPECT_LE(peer.fixture().ws_peak_open(), 1u);
  manager->stop();
  EXPECT_TRUE(manager->wait_for_tasks(std::chrono::seconds(10)));
  const std::string out = captured();
  // find gives the first of each line: the manager's stop is logged before its start, and the
  // start before the task begins.
  const auto first = out.find("[DingTalk] WebSocket 管理器已停止\n");
  const auto started = out.find("[DingTalk] WebSocket 长连接管理器已启动\n");
  const auto task = out.find("[DingTalk] WebSocket 长连接任务已启动\n");
  EXPECT_LT(first, started);
  EXPECT_LT(started, task);
  EXPECT_NE(out.find("[DingTalk] WebSocket 连接正常关闭\n"), std::string::npos);
  EXPECT_NE(out.find("[DingTalk] WebSocket 管理器已退出\n"), std::string::npos);
}

// The idle check: 60 s without a frame end the wait, not the connection;
// the next frame is still answered. The check asks for one timer per 60 s,
// none per frame, and its timer ends with the connection.
TEST_F(StreamTest, SixtySilentSecondsEndTheWaitNotTheConnection) {
  const std::string path(DingTalkPeer::kStreamPath);
  peer.fixture().ws_route(path, WsScript{});
  manager->start(config(), db);
  ASSERT_TRUE(eventually([&] { return manager->get_status().ws_connected; }));
  // Counts the idle timers asked for so far, ended ones included; pending_timers() counts those
  // still running.
  auto idle_timers = [&] {
    const auto t = clock.timers();
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), std::chrono::milliseconds(60s)));
  };
  ASSERT_TRUE(eventually([&] { return idle_timers() == 1 && clock.pending_timers() == 1; }));
  // Advancing 60 s ends the current timer, and a new one is asked for while the socket stays open.
  // The frame sent next is answered without another timer, so round 1 begins with one timer and
  // ends with two.
  for (std::size_t round = 1; round <= 3; ++round) {
    clock.advance(60s);
    ASSERT_TRUE(eventually([&] { return idle_timers() == round + 1 && clock.pending_timers() == 1; }));
    const std::string id = "c-idle-" + std::to_string(round);
    peer.fixture().ws_send(path, WsFrame::text(R"({"type":"CALLBACK","headers":{"topic":"/v1.0/card/callback","messageId":")" +
                                               id + R"("}})"));
    ASSERT_TRUE(eventually([&] { return text_frames().size() == round; }));
    EXPECT_NE(text_frames().back().find(id), std::string::npos);
  }
  // One timer from the connection and one for each of the three rounds; a timer for each frame
  // would make it more.
  EXPECT_EQ(idle_timers(), 4u);
  EXPECT_EQ(registrations(), 1u);
  EXPECT_EQ(peer.fixture().ws_accepted(), 1u);
  EXPECT_TRUE(manager->get_status().ws_connected);
  manager->stop();
  EXPECT_TRUE(manager->wait_for_tasks(std::chrono::seconds(10)));
  // A timer left behind by the stopped connection would stay pending, as the clock is not moved
  // again.
  EXPECT_TRUE(eventually([&] { return clock.pending_timers() == 0; }));
}

TEST_F(StreamTest, StopDuringThePauseEndsTheTaskWithoutAnotherAttempt) {
  peer.fixture().ws_route(std::string(DingTalkPeer::kStreamPath), WsScript::refused(503));
  manager->start(config(), db);
  ASSERT_TRUE(eventually([&] { return reconnect_waits() == 1; }));
  manager->stop();
  ASSERT_TRUE(manager->wait_for_tasks(std::chrono::seconds(10)));
  // Passes the time of the reconnect: a task that had survived the stop would register a second
  // time now.
  clock.advance(5s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(registrations(), 1u);
  const auto s = manager->get_status();
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.ws_connected);
  // The stop lowers both flags but keeps the last error, unlike the end of a working connection,
  // which leaves none.
  EXPECT_EQ(s.error, "WebSocket 连接失败: upgrade refused: 503 Service Unavailable");
  expect_in_order({"[DingTalk] WebSocket 连接错误: WebSocket 连接失败: upgrade refused: 503 Service Unavailable",
                   "[DingTalk] 5 秒后重连...", "[DingTalk] 收到关闭信号，停止 WebSocket", "[DingTalk] WebSocket 管理器已退出"});
}

TEST_F(StreamTest, StopDuringALongRunLetsTheRunAndItsReplyFinishAndReadsNothingMore) {
  script_bot_message_then_more();
  manager->start(config(), db);
  // The request to the model shows that the run has begun; its answer is held back 1500 ms, and
  // the stop falls in that time.
  ASSERT_TRUE(model.wait_for_requests(1, 10s));
  manager->stop();
  // The socket goes at once, and its idle watch; the run goes on.
  EXPECT_TRUE(peer.fixture().wait_for_ws_open(0, 5s));
  EXPECT_TRUE(eventually([&] { return manager->running_tasks() == 1; }));
  EXPECT_FALSE(manager->get_status().ws_connected);

  ASSERT_TRUE(manager->wait_for_tasks(std::chrono::seconds(10)));
  EXPECT_EQ(webhook_texts(), std::vector<std::string>{"想好了"});
  EXPECT_EQ(text_frames().size(), 1u) << "only the callback was answered";
  EXPECT_EQ(registrations(), 1u);
  const auto s = manager->get_status();
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.ws_connected);
  EXPECT_EQ(s.messages_replied, 1);
  EXPECT_EQ(model.request_count("/v1/chat/completions"), 1u) << "the message behind never reaches the agent";
  expect_in_order({"[DingTalk] 收到回调: topic=/v1.0/im/bot/messages/get, id=c-slow-1", "[DingTalk] WebSocket 管理器已停止",
                   "[DingTalk] WebSocket 连接正常关闭", "[DingTalk] WebSocket 管理器已退出"});
  // The socket's end came from the stop, so no reconnect is announced.
  EXPECT_EQ(captured().find("5 秒后重连"), std::string::npos);
}

TEST_F(StreamTest, AStartDuringARunConnectsOnceAndLeavesOneTaskWhenTheRunEnds) {
  // Each start's stop waits its pause on a clock the test moves, so the
  // peer sees the older socket close within that pause, before the new
  // one opens, however late a busy machine runs the peer's thread.
  manager = std::make_unique<dingtalk::DingTalkWSManager>(dingtalk::DingTalkWSManager::Options{.clock = &paused});
  // start() blocks in its stop's pause, so it runs in a thread while this one waits for the
  // sleeper and checks during(). The clock is advanced and the thread joined even when a check
  // failed; destroying a joinable thread would end the program. The result is false if the pause
  // was never reached.
  const auto start_through_the_pause = [&](const std::function<bool()>& during) {
    std::thread starting([&] { manager->start(config(), db); });
    const bool held = paused.wait_for_sleepers(1, 10s);
    const bool seen = held && during();
    paused.advance(500ms);
    starting.join();
    return held && seen;
  };
  script_bot_message_then_more();
  ASSERT_TRUE(start_through_the_pause([] { return true; }));
  ASSERT_TRUE(model.wait_for_requests(1, 10s));
  ASSERT_TRUE(start_through_the_pause([&] { return peer.fixture().wait_for_ws_open(0, 5s); }))
      << "the older socket is closed during the stop's pause";
  ASSERT_TRUE(eventually([&] { return peer.fixture().ws_accepted() == 2 && manager->get_status().ws_connected; }));
  // The older task still runs its message, beside the new one and its
  // socket's idle watch.
  EXPECT_TRUE(eventually([&] { return manager->running_tasks() == 3; })) << manager->running_tasks();

  // From three to two: the older task ends with its run and does not reconnect.
  ASSERT_TRUE(eventually([&] { return manager->running_tasks() == 2; }));
  // The reply comes from the older task, and it arrives although a new connection has taken over.
  EXPECT_EQ(webhook_texts(), std::vector<std::string>{"想好了"});
  EXPECT_TRUE(manager->get_status().ws_connected);
  EXPECT_EQ(peer.fixture().ws_open(), 1u);
  EXPECT_EQ(peer.fixture().ws_peak_open(), 1u);
  EXPECT_EQ(registrations(), 2u);
  // What came behind the message was never read by the older task.
  EXPECT_EQ(text_frames().size(), 1u);
  EXPECT_EQ(model.request_count("/v1/chat/completions"), 1u);
}

// Three starts in turn: gateway and stream both signed by the given CA, a stream signed by
// another, and a gateway that the given CA did not sign. The error's prefix tells which of the two
// connections was refused.
TEST_F(StreamTest, SecureStreamTrustsOnlyTheGivenCa) {
  DingTalkPeer::Options options;
  options.tls = true;
  DingTalkPeer secure(options);
  env.endpoint(core::kDingtalkApi, secure.origin());
  secure.fixture().ws_route(std::string(DingTalkPeer::kStreamPath), WsScript{});
  manager = std::make_unique<dingtalk::DingTalkWSManager>(
      dingtalk::DingTalkWSManager::Options{.clock = &clock, .ca_file = TestCa::shared().ca_file()});
  manager->start(config(), db);
  ASSERT_TRUE(eventually([&] { return manager->get_status().ws_connected; })) << manager->get_status().error.value_or("");
  EXPECT_EQ(secure.fixture().ws_open(), 1u);
  EXPECT_TRUE(secure.requests(DingTalkPeer::kStreamPath).at(0).target.starts_with("/connect?ticket="));
  manager->stop();

  // A stream whose certificate comes from another CA; the registration is
  // still trusted.
  TestCa other;
  WebFixture::Options foreign_options;
  foreign_options.tls = true;
  foreign_options.ca = &other;
  WebFixture foreign(foreign_options);
  foreign.ws_route("/connect", WsScript{});
  // The gateway still has a certificate from the given CA, but this one answer sends the manager
  // to the foreign server, so the failure is the stream's and not the registration's.
  FixtureReply elsewhere = FixtureReply::text(
      json{{"endpoint", "wss://127.0.0.1:" + std::to_string(foreign.port()) + "/connect"}, {"ticket", "t"}}.dump());
  elsewhere.headers = {{"Content-Type", "application/json"}};
  secure.fixture().enqueue(std::string(DingTalkPeer::kGatewayPath), elsewhere);
  manager->start(config(), db);
  ASSERT_TRUE(eventually([&] { return manager->get_status().error.has_value(); }));
  EXPECT_THAT(*manager->get_status().error, testing::StartsWith("WebSocket 连接失败: TLS handshake failed: "));
  EXPECT_THAT(*manager->get_status().error, testing::HasSubstr("certificate verify failed"));
  // The handshake fails before the upgrade request is sent, so no ticket goes to the foreign
  // server.
  EXPECT_EQ(foreign.ws_accepted(), 0u);
  manager->stop();

  // The registration itself against a CA that did not sign the peer.
  manager->shutdown();
  ASSERT_TRUE(manager->wait_for_tasks(std::chrono::seconds(10)));
  manager = std::make_unique<dingtalk::DingTalkWSManager>(
      dingtalk::DingTalkWSManager::Options{.clock = &clock, .ca_file = other.ca_file()});
  manager->start(config(), db);
  ASSERT_TRUE(eventually([&] { return manager->get_status().error.has_value(); }));
  EXPECT_THAT(*manager->get_status().error, testing::StartsWith("注册 Stream 连接失败: "));
  EXPECT_FALSE(manager->get_status().connected);
}

// The channel names its debug log; a manager made with another one in its
// options writes its connection's lines there instead.
TEST_F(StreamTest, TheConnectionWritesTheLogItsOptionsName) {
  manager = std::make_unique<dingtalk::DingTalkWSManager>(dingtalk::DingTalkWSManager::Options{
      .clock = &clock, .debug_log = core::DebugLog{"stream_test.log", core::DebugLog::Kind::messages}});
  peer.fixture().ws_route(std::string(DingTalkPeer::kStreamPath), WsScript{});
  manager->start(config(), db);
  ASSERT_TRUE(eventually([&] { return manager->get_status().ws_connected; }));
  manager->stop();
  ASSERT_TRUE(manager->wait_for_tasks(std::chrono::seconds(10)));
  EXPECT_NE(debug_log.text("stream_test.log").find("] [DingTalk] WebSocket 连接成功!\n"), std::string::npos);
  EXPECT_EQ(debug_log.text("dingtalk_debug.log"), "");
}

// Under another program's write lock each bot message is still answered and
// its rows wait; rows that waited past their time show in the status once,
// until a later row of the channel's is stored, and the connection goes on.
TEST_F(StreamTest, UnderAHeldWriteLockMessagesAreAnsweredAndTheirLossIsInTheStatus) {
  // Short waits make a write give up on the lock quickly, while a row is kept for 60 s of its
  // clock. The limits are set before the database is opened again.
  database::set_kept_row_limits({.busy_wait = 10ms, .retry_pause = 10ms, .kept_for = 60s, .most_rows = 1000});
  db = database::Database::open().value();
  core::ManualClock rows_clock;
  // The rows age by a clock of their own, so the 61 s below do not fire the connection's idle
  // timer.
  db->use_clock(rows_clock);
  testing_support::HeldWriteLock lock(home.config_dir() / "vantrel.db");
  WsScript script;
  for (const char* id : {"k-1", "k-2"}) {
    json bot = {{"msgId", id},           {"msgtype", "text"},      {"text", {{"content", "锁着"}}},
                {"senderNick", "小明"},  {"senderStaffId", "s-1"}, {"sessionWebhook", peer.session_webhook()}};
    script.steps.push_back(WsStep::send(WsFrame::text(
        json{{"type", "CALLBACK"}, {"headers", {{"topic", "/v1.0/im/bot/messages/get"}, {"messageId", id}}},
             {"data", bot.dump()}}
            .dump())));
  }
  peer.fixture().ws_enqueue(std::string(DingTalkPeer::kStreamPath), script);
  peer.fixture().ws_route(std::string(DingTalkPeer::kStreamPath), WsScript{});
  model.enqueue("/v1/chat/completions", PeerReply::with_text("一"));
  model.enqueue("/v1/chat/completions", PeerReply::with_text("二"));
  manager->start(config(), db);
  // Replies do not wait for the database: both go out while the lock is held and the rows are
  // still kept back.
  ASSERT_TRUE(eventually([&] { return manager->get_status().messages_replied == 2; }));
  EXPECT_EQ(peer.request_count(DingTalkPeer::kWebhookPath), 2u);
  ASSERT_TRUE(eventually([&] { return db->kept().rows > 0; }));
  EXPECT_EQ(manager->get_status().error, std::nullopt) << "kept rows are not lost yet";

  // One second past the 60 s a row is kept. The rows are then given up, not written later: the
  // count of kept rows falls to 0, and ending the lock brings none of them back.
  rows_clock.advance(61s);
  ASSERT_TRUE(eventually([&] { return manager->get_status().error.has_value(); }));
  const auto status = manager->get_status();
  EXPECT_EQ(status.error, "消息记录未能保存: database is locked");
  EXPECT_TRUE(status.ws_connected);
  EXPECT_EQ(db->kept().rows, 0u);
  lock.end();
  EXPECT_THAT(rows(), testing::Not(testing::Contains(testing::HasSubstr("收到钉钉消息"))));
  // A later row of the channel's goes in: the run of failures ends with its
  // line, and the loss leaves the status.
  database::log_row(db, database::LogLevel::info, dingtalk::kLogSource, "又能写了");
  ASSERT_TRUE(eventually([&] { return !manager->get_status().error.has_value(); }));
  manager->stop();
  const std::string& out = captured();
  // The text stops before the total of rows, which the test leaves open; the 2 counts the two bot
  // messages.
  const std::string said = "[Database] 消息记录未能保存: database is locked (2 条消息, 共 ";
  const auto first = out.find(said);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("[Database] 消息记录未能保存", first + 1), std::string::npos) << "said once\n" << out;
}

}  // namespace
