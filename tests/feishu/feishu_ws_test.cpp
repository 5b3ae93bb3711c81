// The long connection against the loopback Feishu peer and its WebSocket
// path, on the manual clock: the endpoint request and its answers, pings,
// acknowledgements, the failures that wait 30 s, and the stop.
#include "feishu/feishu_ws.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/channel_limits.h"
#include "core/endpoints.h"
#include "core/services.h"
#include "database/database.h"
#include "feishu/feishu_frame.h"
#include "support/endpoint_env.h"
#include "support/feishu_peer.h"
#include "support/temp_home.h"
#include "support/eventually.h"

namespace {

using testing_support::eventually;

using namespace std::chrono_literals;
using feishu::EndpointData;
using feishu::FeishuConfig;
using feishu::FeishuWSManager;
using feishu::Frame;
using testing_support::FeishuPeer;
using testing_support::FixtureEvent;
using testing_support::FixtureReply;
using testing_support::WsFrame;
using testing_support::WsScript;
using testing_support::WsStep;
using Route = FeishuPeer::Route;

const FeishuConfig kWsConfig{"cli_ws", "ws-secret", std::nullopt, std::nullopt};

// Builds an incoming data frame whose ids follow from seq: seq 1 gives log_id 901 and message_id
// "msg_1". The second "type" header, "dup", is there on purpose: the tests expect the first one to
// decide, as in the logged "type=card".
Frame data_frame(uint64_t seq, const std::string& type, std::string payload = {}) {
  Frame f;
  f.seq_id = seq;
  f.log_id = 900 + seq;
  f.service = 7;
  f.method = feishu::kDataFrame;
  f.headers = {{"type", type}, {"message_id", "msg_" + std::to_string(seq)}, {"trace_id", "tr"}, {"type", "dup"}};
  f.payload = std::move(payload);
  return f;
}

Frame control_frame(const std::string& type) {
  Frame f;
  f.service = 7;
  f.method = feishu::kControlFrame;
  f.headers = {{"type", type}};
  return f;
}

// Wraps an encoded frame as one binary WebSocket message, the form in which the peer's script
// delivers both data and control frames.
WsStep send(const Frame& f) { return WsStep::send(WsFrame::binary(feishu::encode_frame(f))); }

// The id comes from the query's first service_id, percent-decoded, so "%2B7" reads as "+7" and
// gives 7, and "5" wins over a later "9". The name is case-sensitive. Whatever is not a whole
// int32 gives 0: "7x" has a tail, "+-3" two signs, and 2147483648 is one past the largest value,
// while -2147483648 still fits.
TEST(FeishuWsPieces, ServiceIds) {
  struct Case {
    std::string query;
    int32_t id;
  } cases[] = {
      {"?service_id=7", 7},
      {"?service_id=%2B7", 7},
      {"?service_id=-3&x=1", -3},
      {"?service_id=abc", 0},
      {"?service_id=", 0},
      {"", 0},
      {"?device_id=d&service_id=5&service_id=9", 5},
      {"?service_id=2147483648", 0},
      {"?service_id=-2147483648", -2147483648},
      {"?service_id=+-3", 0},
      {"?service_id=7x", 0},
      {"?Service_id=7", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(feishu::service_id_of("wss://msg-frontier.feishu.cn/ws/v2" + c.query), c.id);
  }
  // An address that does not parse as a URL gives 0 even though the text after its question mark
  // looks like a good query.
  EXPECT_EQ(feishu::service_id_of("not a url?service_id=7"), 0);
}

// The cases follow the order of the checks: the HTTP status first, so a 500 is reported without
// regard to its "{}" body, then the JSON and its types, then the code, and last the data. A null
// data counts as missing, a missing msg leaves the text after the colon empty, and unknown keys
// such as "extra" are ignored.
TEST(FeishuWsPieces, EndpointAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // error text; empty: success
  } cases[] = {
      {500, "{}", "HTTP 状态码: 500 Internal Server Error"},
      {200, "<html>", "解析响应失败: "},
      {200, R"({"code":"0"})", "解析响应失败: invalid type: string \"0\", expected i32"},
      {200, R"({"code":0,"data":{"URL":5}})", "解析响应失败: invalid type: integer `5`, expected a string"},
      {200, R"({"code":0,"data":[]})", "解析响应失败: invalid type: sequence, expected struct EndpointData"},
      {200, R"({"code":0,"data":{"URL":"ws://x","ClientConfig":7}})",
       "解析响应失败: invalid type: integer `7`, expected struct WsClientConfig"},
      {200, "[]", "解析响应失败: invalid type: sequence, expected struct EndpointResp"},
      {200, R"({"code":1,"msg":"bad app"})", "API 错误 (code=1): bad app"},
      {200, R"({"code":1})", "API 错误 (code=1): "},
      {200, R"({"code":0,"msg":"ok"})", "响应中没有 data 字段"},
      {200, R"({"code":0,"data":null})", "响应中没有 data 字段"},
      {200, R"({"code":0,"data":{"URL":"ws://x","ClientConfig":{"PingInterval":null}},"extra":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = feishu::read_endpoint_answer(c.status, c.body);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->URL, "ws://x");
    } else {
      ASSERT_FALSE(got);
      // Where the expected text stops after the parse prefix, the JSON parser's own wording
      // follows and is not pinned, but there must be some. "API 错误 (code=1): " also ends in a
      // colon and a space, yet it is the complete message, so the second condition sends it to the
      // exact comparison.
      if (c.want.ends_with(": ") && c.want.starts_with("解析")) {
        EXPECT_TRUE(got.error().starts_with(c.want) && got.error().size() > c.want.size()) << got.error();
      } else {
        EXPECT_EQ(got.error(), c.want);
      }
    }
  }
}

TEST(FeishuWsPieces, PingIntervals) {
  // Builds a successful answer with or without a ClientConfig and runs it through the real parser,
  // so the interval is tested on what read_endpoint_answer yields. With nullopt the key is left
  // out altogether; the closing "}}" ends the data object and then the answer.
  auto with = [](std::optional<nlohmann::json> config) {
    std::string body = R"({"code":0,"data":{"URL":"ws://x")";
    if (config) body += ",\"ClientConfig\":" + config->dump();
    body += "}}";
    return feishu::ping_interval_of(feishu::read_endpoint_answer(200, body).value());
  };
  // Only a positive PingInterval is used, as 30 gives 30 s. A missing config, a null, 0 and -5 all
  // fall back to 120 s, so a bad value cannot turn the ping loop into one without a pause.
  EXPECT_EQ(with(std::nullopt), 120s);
  EXPECT_EQ(with(nlohmann::json{{"PingInterval", nullptr}}), 120s);
  EXPECT_EQ(with(nlohmann::json{{"PingInterval", 30}}), 30s);
  EXPECT_EQ(with(nlohmann::json{{"PingInterval", 0}}), 120s);
  EXPECT_EQ(with(nlohmann::json{{"PingInterval", -5}, {"ReconnectCount", 3}}), 120s);
}

// Secret values become six asterisks whatever their length, so "tk1" and "ak2" look alike and the
// mask gives no size away. The parameter names, their order, device_id, service_id and the
// fragment stay readable, and an address without a query comes back unchanged.
TEST(FeishuWsPieces, MaskedAddress) {
  EXPECT_EQ(feishu::masked_ws_url("wss://h/ws?device_id=d&service_id=7&ticket=tk1&access_key=ak2&aes_token=t&X-Secret=s#f"),
            "wss://h/ws?device_id=d&service_id=7&ticket=******&access_key=******&aes_token=******&X-Secret=******#f");
  EXPECT_EQ(feishu::masked_ws_url("wss://h/ws"), "wss://h/ws");
}

// Runs a manager against the loopback peer on a clock that moves only when a test advances it. The
// manager is the last member, so it is destroyed first, while the clock, peer, mutex and payload
// list that its options point to still exist. The services come first and outlive the rest.
class FeishuWsTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the peer already has an origin to which the API address
  // can be redirected; the manager exists by then but has started nothing. EXPECT is used because
  // googletest's ASSERT macros return from the function, which a constructor does not allow.
  FeishuWsTest() {
    env.no_proxy().endpoint(core::kFeishuApi, peer.origin());
    auto opened = database::Database::open();
    EXPECT_TRUE(opened.has_value());
    if (opened) db = *opened;
  }
  // Quiets the manager before any member goes away. shutdown() alone is not taken as the end of
  // its tasks: the status must show disconnected and the clock must hold no timer, or a task could
  // still reach a destroyed clock.
  ~FeishuWsTest() override {
    manager->shutdown();
    // The tasks use the clock until their very end.
    eventually([&] { return !manager->get_status().connected && clock.pending_timers() == 0; });
    // A task may have a few instructions left after its last visible effect on the status and the
    // clock, so it gets a moment more.
    std::this_thread::sleep_for(20ms);
  }

  FeishuWSManager::Options options() {
    FeishuWSManager::Options o;
    o.clock = &clock;
    // Stands in for the real message handler. It makes a blocking reply call before it returns,
    // which lets a test see whether the acknowledgement waits for the handler. The payload is
    // stored under the mutex because the call comes from the manager's side and not from the
    // test's thread.
    o.handler = [this](const std::string& payload, const FeishuConfig& config, const database::DbHandle&,
                       feishu::SharedStatus&, core::SeenIds&) {
      // An answer through the open API, as the real handler gives one.
      (void)feishu::FeishuClient(config).reply_message("om_1", "text", R"({"text":"ok"})");
      std::lock_guard lock(mutex);
      payloads.push_back(payload);
    };
    return o;
  }

  // The frames the peer received, decoded.
  std::vector<Frame> received() {
    std::vector<Frame> out;
    for (const auto& r : peer.fixture().ws_frames(FeishuPeer::kWsPath)) {
      // Other kinds, such as a close, carry no encoded Frame and would only fail to decode.
      if (r.frame.kind != WsFrame::Kind::binary) continue;
      auto f = feishu::decode_frame(r.frame.data);
      EXPECT_TRUE(f) << f.error();
      if (f) out.push_back(*f);
    }
    return out;
  }
  // Gives the rows as "level message", reversed from the order get_logs returns them in, so that
  // back() is the latest row. The callers depend on that when they compare logs().back().
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    auto rows = db->get_logs(1000, std::nullopt, 0).value();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.push_back(it->level + " " + it->message);
    return out;
  }
  // stop() waits 500 ms on the manual clock.
  void stop() {
    // stop() blocks until the manual clock moves, so it runs on a thread of its own while this one
    // moves the clock. The sleeper must be seen first: advancing before stop() has gone to sleep
    // would leave its wait to start afterwards, and join() would hang.
    std::thread t([&] { manager->stop(); });
    ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
    clock.advance(feishu::kStopWait);
    t.join();
  }

  testing_support::TempHome home;
  core::Services services;
  core::CurrentServices current{services};
  FeishuPeer peer;
  testing_support::ScopedEnv env;
  core::ManualClock clock;
  std::shared_ptr<database::Database> db;
  std::mutex mutex;
  std::vector<std::string> payloads;
  std::unique_ptr<FeishuWSManager> manager = std::make_unique<FeishuWSManager>(options());
};

// Pins the request byte for byte, the order of AppID and AppSecret included, together with its two
// headers, and then the error for a request that gets no HTTP answer at all.
TEST_F(FeishuWsTest, EndpointRequest) {
  auto http = core::http::Client::build(core::http::ClientOptions(5s)).value();
  auto data = feishu::get_ws_endpoint(http, kWsConfig);
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->URL, peer.ws_url());
  const auto sent = peer.requests(Route::endpoint).at(0);
  EXPECT_EQ(sent.target, "/callback/ws/endpoint");
  EXPECT_EQ(sent.body, R"({"AppID":"cli_ws","AppSecret":"ws-secret"})");
  EXPECT_EQ(sent.header("locale"), "zh");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");

  // With the peer gone the same client fails before any status arrives, so the text must be the
  // request failure and not an HTTP status one. The rest of it comes from the network layer and is
  // only shown on failure.
  peer.stop();
  auto refused = feishu::get_ws_endpoint(http, kWsConfig);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("HTTP 请求失败: ")) << refused.error();
}

// Follows one connection through four frames sent to the peer: the first ping, the card's
// acknowledgement, the event's acknowledgement, and a second ping after 30 s. Pongs, other control
// frames and text messages must add none, or the count and the order below would be off.
TEST_F(FeishuWsTest, PingsAndAcknowledgements) {
  peer.set_client_config({{"PingInterval", 30}});
  WsScript script;
  // await(n) holds the script until n frames in total have come from the client. The card
  // therefore goes out after ping 1, its acknowledgement is frame 2, and the event, sent behind
  // two control frames, is answered by frame 3.
  script.steps = {WsStep::await(1),                      // the first ping, at once
                  send(data_frame(1, "card")), WsStep::await(2),
                  send(control_frame("pong")), send(control_frame("other")),
                  send(data_frame(2, "event", R"({"header":{"event_id":"ev"}})")), WsStep::await(3),
                  WsStep::send(WsFrame::text("hello"))};
  peer.fixture().ws_enqueue(FeishuPeer::kWsPath, script);
  testing::internal::CaptureStderr();
  manager->start(kWsConfig, db);
  ASSERT_TRUE(peer.fixture().wait_for_ws_frames(3, 5s));
  // The ping task must be waiting before the clock moves, or the 30 s would pass without waking
  // it. The recorded duration also shows that the peer's PingInterval replaced the 120 s default.
  ASSERT_TRUE(clock.wait_for_timers(1, 5s));
  EXPECT_EQ(clock.timers().back(), 30s);
  clock.advance(30s);
  ASSERT_TRUE(peer.fixture().wait_for_ws_frames(4, 5s));
  const std::string err = testing::internal::GetCapturedStderr();

  const auto frames = received();
  ASSERT_EQ(frames.size(), 4u);
  // Comparing encoded bytes covers all the encoded fields at once. The 7 is the service_id of the
  // address the peer handed out, so this also shows that the id travels from the endpoint answer
  // into the pings.
  EXPECT_EQ(feishu::encode_frame(frames[0]), feishu::encode_ping_frame(7));
  EXPECT_EQ(feishu::encode_frame(frames[3]), feishu::encode_ping_frame(7));
  EXPECT_EQ(feishu::encode_frame(frames[1]), feishu::encode_response_frame(data_frame(1, "card"), 200));
  // The expected frame is built without the event's payload, so the match also shows that the
  // acknowledgement does not depend on what the event carried.
  EXPECT_EQ(feishu::encode_frame(frames[2]), feishu::encode_response_frame(data_frame(2, "event"), 200));
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"header":{"event_id":"ev"}})"}));

  // The handler's reply reached the peer before the acknowledgement.
  std::vector<std::string> order;
  for (const auto& e : peer.fixture().events()) {
    if (e.kind == FixtureEvent::Kind::request && e.path.ends_with("/reply")) order.push_back("reply");
    if (e.kind == FixtureEvent::Kind::ws_frame) order.push_back("frame");
  }
  // In order: the first ping, the card's acknowledgement, the handler's reply, the event's
  // acknowledgement, the second ping. The card has no reply before its frame because a data frame
  // of an unknown type is acknowledged without calling the handler.
  EXPECT_EQ(order, (std::vector<std::string>{"frame", "frame", "reply", "frame", "frame"}));

  for (const char* line : {"[Feishu] 收到数据帧: type=card, message_id=msg_1, trace_id=tr\n",
                           "[Feishu] 未知数据帧类型: card\n", "[Feishu] 收到 Pong\n",
                           "[Feishu] 收到控制帧: type=other\n", "[Feishu] Sent ping (service_id=7)\n",
                           "[Feishu] WebSocket 连接成功! status=101 Switching Protocols\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  }
  const auto s = manager->get_status();
  EXPECT_TRUE(s.connected);
  EXPECT_TRUE(s.ws_connected);
  EXPECT_EQ(s.error, std::nullopt);
  // The ticket and access key are needed in the address the client dials, but the logged address
  // must carry the masked form. The raw values must not turn up anywhere else in standard error
  // either.
  EXPECT_EQ(err.find("peer-ticket-secret"), std::string::npos);
  EXPECT_EQ(err.find("peer-access-secret"), std::string::npos);
  EXPECT_NE(err.find("ticket=******&access_key=****** (service_id=7)"), std::string::npos) << err;
}

TEST_F(FeishuWsTest, TextAndUndecodableMessagesAreLoggedAndSkipped) {
  // 199 ASCII bytes and a three-byte character across byte 200.
  const std::string text = std::string(199, 'a') + "字" + std::string(20, 'b');
  WsScript script;
  // The lone byte is not a complete frame. The card after it checks that neither the text nor the
  // failed decode ends the read loop: its acknowledgement is the second frame the script awaits.
  script.steps = {WsStep::await(1), WsStep::send(WsFrame::text(text)), WsStep::send(WsFrame::binary("\x0a")),
                  send(data_frame(3, "card")), WsStep::await(2)};
  peer.fixture().ws_enqueue(FeishuPeer::kWsPath, script);
  testing::internal::CaptureStderr();
  manager->start(kWsConfig, db);
  ASSERT_TRUE(peer.fixture().wait_for_ws_frames(2, 5s));
  const std::string err = testing::internal::GetCapturedStderr();
  // The log cuts a text at 200 bytes but not inside a character. The three-byte character starts
  // at byte 200 and would end at 202, so it is dropped whole and 199 letters remain, followed
  // directly by the newline.
  EXPECT_NE(err.find("[Feishu] 收到文本消息: " + std::string(199, 'a') + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[Feishu] Frame 解析失败: "), std::string::npos) << err;
  EXPECT_EQ(received().size(), 2u) << "the card still acknowledged";
}

// Every failure: the status it leaves, the row, and a wait of exactly 30 s
// before the next endpoint request.
TEST_F(FeishuWsTest, FailuresRetryAfterThirtySeconds) {
  FixtureReply not_json = FixtureReply::html("<html>busy</html>");
  // Replaces the headers of a text reply so that the body is delivered as JSON, as the real
  // endpoint would deliver it.
  auto json = [](std::string body) {
    FixtureReply r = FixtureReply::text(std::move(body));
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // the status's error, or its start when it ends in ": "
    // The expected newest log row, level first. Cases that leave it empty do not check the row.
    std::string row;
  } cases[] = {
      {"500", [&] { peer.enqueue(Route::endpoint, FixtureReply::text("oops", 500)); },
       "获取 WebSocket URL 失败: HTTP 状态码: 500 Internal Server Error",
       "error 获取 WebSocket URL 失败: HTTP 状态码: 500 Internal Server Error"},
      {"not JSON", [&] { peer.enqueue(Route::endpoint, not_json); }, "获取 WebSocket URL 失败: 解析响应失败: ", ""},
      {"type mismatch", [&] { peer.enqueue(Route::endpoint, json(R"({"code":0,"data":{"URL":[]}})")); },
       "获取 WebSocket URL 失败: 解析响应失败: invalid type: sequence, expected a string", ""},
      {"code with msg", [&] { peer.enqueue(Route::endpoint, json(R"({"code":1,"msg":"x"})")); },
       "获取 WebSocket URL 失败: API 错误 (code=1): x", ""},
      {"code without msg", [&] { peer.enqueue(Route::endpoint, json(R"({"code":1})")); },
       "获取 WebSocket URL 失败: API 错误 (code=1): ", ""},
      {"no data", [&] { peer.enqueue(Route::endpoint, json(R"({"code":0})")); },
       "获取 WebSocket URL 失败: 响应中没有 data 字段", ""},
      {"upgrade refused", [&] { peer.fixture().ws_enqueue(FeishuPeer::kWsPath, WsScript::refused(403)); },
       "WebSocket 连接失败: upgrade refused: 403 Forbidden", "error WebSocket 连接失败: upgrade refused: 403 Forbidden"},
  };
  // One manager, peer, database and clock serve all the cases, so each round clears the requests
  // and rows and ends with the manager fully quiet.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    ASSERT_TRUE(db->clear_logs());
    // The failure must be queued before the default script. In the refused-upgrade case both go to
    // the same path, where the first attempt takes the 403 and the second takes the script that
    // stays open.
    c.arrange();
    // The second attempt connects and stays.
    peer.fixture().ws_enqueue(FeishuPeer::kWsPath, WsScript());
    // The clock keeps the durations of earlier rounds, so the check below counts one more than
    // before and not one in total.
    const std::size_t timers = clock.timers().size();
    manager->start(kWsConfig, db);
    ASSERT_TRUE(eventually([&] { return manager->get_status().error.has_value(); }));
    const auto s = manager->get_status();
    EXPECT_TRUE(s.connected);
    EXPECT_FALSE(s.ws_connected);
    // As with the endpoint answers, only parser messages are compared by prefix; "API 错误 (code=1):
    // " is complete and must match exactly.
    if (c.error.ends_with(": ") && c.error.find("解析") != std::string::npos) {
      EXPECT_TRUE(s.error->starts_with(c.error) && s.error->size() > c.error.size()) << *s.error;
    } else {
      EXPECT_EQ(*s.error, c.error);
    }
    // Polled, since the row may be written after the status that the test has already seen.
    if (!c.row.empty()) EXPECT_TRUE(eventually([&] { return logs().back() == c.row; })) << logs().back();
    ASSERT_TRUE(clock.wait_for_timers(1, 5s));
    // Exactly one new timer means that the failed attempt started the retry wait and nothing else,
    // so no ping task was left behind.
    ASSERT_EQ(clock.timers().size(), timers + 1);
    EXPECT_EQ(clock.timers().back(), 30s);
    const std::size_t asked = peer.request_count(Route::endpoint);
    // Stops one millisecond short. The short real sleep gives a wrongly early retry time to reach
    // the peer, and the last millisecond must then release it.
    clock.advance(30s - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(peer.request_count(Route::endpoint), asked) << "not before 30 s";
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return manager->get_status().ws_connected; }));
    EXPECT_EQ(peer.request_count(Route::endpoint), asked + 1);
    // A successful connection clears the error of the attempt before it.
    EXPECT_EQ(manager->get_status().error, std::nullopt);
    manager->shutdown();
    // A timer left from this round would satisfy the next round's wait_for_timers(1) too early, so
    // the round ends only when none is pending.
    ASSERT_TRUE(eventually([&] { return !manager->get_status().connected && clock.pending_timers() == 0; }));
  }
}

// Ends a working connection in two ways, by a close frame and by a cut socket. Both must leave the
// manager connected but its socket not, write a warning row and reconnect after the same 30 s as a
// failed attempt.
TEST_F(FeishuWsTest, CloseDropAndEndReconnect) {
  struct Case {
    const char* name;
    std::vector<WsStep> steps;
    std::string reason;
  } cases[] = {
      {"close", {WsStep::await(1), WsStep::send(WsFrame::close(1000))}, "connection_closed"},
      {"drop", {WsStep::await(1), WsStep::drop()}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    ASSERT_TRUE(db->clear_logs());
    WsScript script;
    script.steps = c.steps;
    peer.fixture().ws_enqueue(FeishuPeer::kWsPath, script);
    peer.fixture().ws_enqueue(FeishuPeer::kWsPath, WsScript());
    manager->start(kWsConfig, db);
    // Looks for the row and not the status, because ws_connected is also false before the
    // connection is made and would end the wait too early.
    ASSERT_TRUE(eventually([&] {
      for (const auto& l : logs()) {
        if (l.starts_with("warn WebSocket 断开: ")) return true;
      }
      return false;
    }));
    const auto rows = logs();
    if (!c.reason.empty()) EXPECT_EQ(rows.back(), "warn WebSocket 断开: " + c.reason + ", 准备重连");
    const auto s = manager->get_status();
    EXPECT_TRUE(s.connected);
    EXPECT_FALSE(s.ws_connected);
    ASSERT_TRUE(clock.wait_for_timers(1, 5s));
    // Before the clock moves there has been one endpoint request. The second one fetches a fresh
    // address, so a reconnect does not reuse the old one.
    EXPECT_EQ(peer.request_count(Route::endpoint), 1u);
    clock.advance(30s);
    ASSERT_TRUE(eventually([&] { return peer.request_count(Route::endpoint) == 2 && manager->get_status().ws_connected; }));
    manager->shutdown();
    ASSERT_TRUE(eventually([&] { return !manager->get_status().connected && clock.pending_timers() == 0; }));
  }
}

// The peer goes away while an event is handled: the writer fails on a
// ping and ends, the ping task then finds the queue closed, the event's
// acknowledgement is dropped quietly, and the read loop ends the connection.
TEST_F(FeishuWsTest, WriteFailureEndsTheWriterAndThePings) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool entered = false, released = false;
  FeishuWSManager::Options o;
  o.clock = &clock;
  // Holds the read loop inside the handler until release() is called, so that writes can fail
  // while the loop is unable to notice the lost socket. It captures locals by reference, so it
  // must be released before the test returns.
  o.handler = [&](const std::string&, const FeishuConfig&, const database::DbHandle&, feishu::SharedStatus&,
                  core::SeenIds&) {
    std::unique_lock lock(gate_mutex);
    entered = true;
    gate.notify_all();
    gate.wait(lock, [&] { return released; });
  };
  // Takes the place of the fixture's manager, which has not been started. It must happen before
  // start(), since the handler is part of the options given at construction.
  manager = std::make_unique<FeishuWSManager>(o);
  auto release = [&] {
    std::lock_guard lock(gate_mutex);
    released = true;
    gate.notify_all();
  };

  peer.set_client_config({{"PingInterval", 30}});
  WsScript script;
  script.steps = {WsStep::await(1), send(data_frame(1, "event", "{}"))};
  peer.fixture().ws_enqueue(FeishuPeer::kWsPath, script);
  testing::internal::CaptureStderr();
  manager->start(kWsConfig, db);
  {
    std::unique_lock lock(gate_mutex);
    // Dropping the socket before the handler has been entered would let the read loop see the loss
    // first, and the writer's failure would not be what is tested.
    ASSERT_TRUE(gate.wait_for(lock, 5s, [&] { return entered; }));
  }
  peer.fixture().ws_drop(FeishuPeer::kWsPath);
  ASSERT_TRUE(peer.fixture().wait_for_ws_open(0, 5s));

  // Ping after ping until one fails and the next finds the queue closed:
  // the ping task then asks for no further wait.
  bool ping_task_ended = false;
  // A write to a socket the other end has dropped can still succeed once or more before the system
  // reports the loss, so the number of pings is not fixed. Each round waits for the ping timer,
  // moves 30 s and watches 300 ms for a new timer; the round without one shows that the task has
  // ended. Ten rounds bound the loop.
  for (int i = 0; i < 10 && !ping_task_ended; ++i) {
    ASSERT_TRUE(clock.wait_for_timers(1, 5s));
    const std::size_t asked = clock.timers().size();
    clock.advance(30s);
    ping_task_ended = !eventually([&] { return clock.timers().size() > asked; }, 300ms);
  }
  // Comes after the loop, because a freed read loop would start its own 30 s retry timer and look
  // like one more ping. It comes before the assertion so that a failure there does not leave the
  // handler blocked.
  release();
  ASSERT_TRUE(ping_task_ended);
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : logs()) {
      if (l.starts_with("warn WebSocket 断开: ")) return true;
    }
    return false;
  })) << "the read loop still ends the connection";
  ASSERT_TRUE(clock.wait_for_timers(1, 5s));
  EXPECT_EQ(clock.timers().back(), 30s) << "the wait before the next attempt";
  const std::string err = testing::internal::GetCapturedStderr();

  const auto failed = err.find("[Feishu] WebSocket 写入失败: ");
  const auto closed = err.find("[Feishu] Ping 写入 channel 关闭\n");
  ASSERT_NE(failed, std::string::npos) << err;
  ASSERT_NE(closed, std::string::npos) << err;
  // The order shows the cause: the writer fails first and closes the queue, and the ping task
  // finds it closed afterwards.
  EXPECT_LT(failed, closed);
  EXPECT_EQ(err.find("[Feishu] WebSocket 写入失败: ", failed + 1), std::string::npos) << "one writer, one failure";
  // The event's acknowledgement and the later pings were lost with the socket, and none of them
  // may be sent again by a later writer.
  EXPECT_EQ(received().size(), 1u) << "only the first ping arrived";
  EXPECT_FALSE(manager->get_status().ws_connected);
  EXPECT_TRUE(manager->get_status().connected);
}

// A stop while the socket is open ends the task through three log lines in a fixed order. It
// closes the socket, writes no log row and leaves neither a retry nor a ping timer behind.
TEST_F(FeishuWsTest, StopDuringTheReadLoop) {
  peer.fixture().ws_enqueue(FeishuPeer::kWsPath, WsScript());
  testing::internal::CaptureStderr();
  manager->start(kWsConfig, db);
  ASSERT_TRUE(eventually([&] { return manager->get_status().ws_connected; }));
  const std::size_t rows = logs().size();
  stop();
  ASSERT_TRUE(peer.fixture().wait_for_ws_open(0, 5s));
  ASSERT_TRUE(eventually([&] { return !manager->get_status().connected; }));
  std::this_thread::sleep_for(200ms);  // the task's last line follows the status
  const std::string err = testing::internal::GetCapturedStderr();
  const auto a = err.find("[Feishu] 收到关闭信号，停止 WebSocket\n");
  const auto b = err.find("[Feishu] WebSocket 长连接正常关闭\n");
  const auto c = err.find("[Feishu] WebSocket 长连接任务已停止\n");
  ASSERT_NE(a, std::string::npos) << err;
  EXPECT_LT(a, b);
  // find() gives npos, the largest value, for a missing line. A missing second line therefore
  // fails here, but a missing third one would pass, which is why c is also checked by itself.
  EXPECT_LT(b, c);
  EXPECT_NE(c, std::string::npos);
  EXPECT_EQ(logs().size(), rows) << "a stop writes no row";
  EXPECT_EQ(peer.request_count(Route::endpoint), 1u);
  EXPECT_TRUE(eventually([&] { return clock.pending_timers() == 0; })) << "no reconnect";
}

// A stop during the retry wait changes the status at once, but the task itself sleeps on. It sees
// the signal when the 30 s are over and must then end without asking for another address, so the
// request count stays at 1.
TEST_F(FeishuWsTest, StopDuringTheWaitEndsAfterIt) {
  peer.enqueue(Route::endpoint, FixtureReply::text("", 503));
  manager->start(kWsConfig, db);
  ASSERT_TRUE(clock.wait_for_timers(1, 5s));
  testing::internal::CaptureStderr();
  stop();
  EXPECT_FALSE(manager->get_status().connected);
  // stop() has already moved the clock by its own 500 ms, so these 30 s surely carry it past the
  // end of the retry wait.
  clock.advance(30s);
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 0; }));
  std::this_thread::sleep_for(50ms);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Feishu] 收到关闭信号，停止长连接\n"), std::string::npos) << err;
  EXPECT_EQ(peer.request_count(Route::endpoint), 1u);
}

// Quitting: the services' stop step cuts the connection task, its writer
// and its ping task, and returns once none of them runs.
TEST_F(FeishuWsTest, QuittingWaitsForEveryTask) {
  peer.fixture().ws_route(FeishuPeer::kWsPath, WsScript());
  // Uses the manager that belongs to the services and not the fixture's, because services.stop()
  // is what has to reach it.
  auto quitting = feishu::feishu_manager(services);
  quitting->start(kWsConfig, db);
  // The three are the connection task, its writer and its ping task. Waiting for the full number
  // matters, since stopping earlier would not show that the later two are also ended.
  ASSERT_TRUE(eventually([&] { return quitting->get_status().ws_connected && quitting->running_tasks() == 3; }))
      << quitting->running_tasks();
  const auto outcomes = services.stop();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].name, "feishu channel");
  EXPECT_TRUE(outcomes[0].finished);
  // Checked without polling: once stop() has returned, no task may remain that could touch
  // something being destroyed.
  EXPECT_EQ(quitting->running_tasks(), 0u);
  EXPECT_TRUE(peer.fixture().wait_for_ws_open(0, 5s));
}

// A second start without a stop between them takes over from the first. The test checks both sides
// of it: one open socket at the peer, and a status that the first task's late end has not set back
// to disconnected.
TEST_F(FeishuWsTest, TwoStartsInARow) {
  peer.fixture().ws_route(FeishuPeer::kWsPath, WsScript());
  manager->start(kWsConfig, db);
  manager->start(kWsConfig, db);
  ASSERT_TRUE(eventually([&] { return peer.fixture().ws_open() == 1 && peer.request_count(Route::endpoint) >= 1; }));
  // The count may pass through 1 while a second socket is on its way, so it is read again after a
  // pause.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer.fixture().ws_open(), 1u) << "only the second task holds a socket";
  // The first task's end leaves the second one's status alone.
  const auto s = manager->get_status();
  EXPECT_TRUE(s.connected);
  EXPECT_TRUE(s.ws_connected);
}

}  // namespace

namespace {

// Three outcomes of the connection test: all is well, the app is valid but not fully set up, and
// the credentials are refused. The middle one still counts as success and carries its warnings and
// instructions in the text; only a failed token is an error.
TEST_F(FeishuWsTest, ConnectionTestReports) {
  peer.set_bot_name("周报机器人");
  auto report = feishu::test_connection(kWsConfig);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, "✅ App ID 和 App Secret 有效\n✅ 机器人能力已开启，名称: 周报机器人\n✅ WebSocket 长连接可用");

  peer.reset();
  FixtureReply no_bot = FixtureReply::text(R"({"code":99991672,"msg":"bot not exist"})");
  no_bot.headers = {{"Content-Type", "application/json"}};
  peer.enqueue(Route::bot_info, no_bot);
  // Here the body's code is reported although the status is 500. read_endpoint_answer does the
  // opposite and stops at the status, so the two cannot simply share it.
  peer.enqueue(Route::endpoint, FixtureReply::text(R"({"code":1,"msg":"x"})", 500));
  report = feishu::test_connection(kWsConfig);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report,
            "✅ App ID 和 App Secret 有效\n\n"
            "⚠️ 机器人能力未开启 → 请到飞书开发者后台 → 应用能力 → 添加「机器人」\n"
            "⚠️ WebSocket 长连接不可用 (code=1) → 请检查:\n  1. 应用能力中已添加「机器人」\n  2. "
            "事件订阅中选择了「长连接」模式\n  3. 已开通 im:message 相关权限\n  (x)");

  peer.reset();
  FixtureReply refused = FixtureReply::text(R"({"code":10014,"msg":"app secret invalid"})");
  refused.headers = {{"Content-Type", "application/json"}};
  peer.enqueue(Route::token, refused);
  report = feishu::test_connection(kWsConfig);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "飞书 API 错误 (code=10014): app secret invalid");
  // A refused token ends the check at once, so neither the bot information nor the endpoint is
  // asked for.
  EXPECT_EQ(peer.requests().size(), 1u) << "nothing after the token";
}

}  // namespace
