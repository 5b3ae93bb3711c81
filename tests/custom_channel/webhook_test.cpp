// The webhook server: the request reading and routing rules on bytes, then
// the running server through a raw TCP client, byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/channel_limits.h"
#include "core/clock.h"
#include "core/process.h"
#include "core/services.h"
#include "custom_channel/custom_channel.h"
#include "database/ai_models.h"
#include "database/database.h"
#include "platform/devtools.h"
#include "support/browser_processes.h"
#include "support/eventually.h"
#include "support/model_peer.h"
#include "support/ports.h"
#include "support/quiet_stderr.h"
#include "support/sqlite_cli.h"
#include "support/temp_home.h"
#include "support/web_fixture.h"

namespace {

using custom_channel::WebhookRoute;
using testing_support::ModelPeer;
using testing_support::PeerReply;

// These lines stand between the status line and the other headers of the expected answers,
// refusals included. A browser page on another origin needs them even to read a 401.
const std::string kCors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\n";

// Content-Length counts bytes, not characters. The body {"error":"未授权"} has 15 characters but 21
// bytes, since each of the three Chinese characters takes three bytes in UTF-8.
std::string answer(const std::string& status_line, const std::string& body) {
  return status_line + "\r\n" + kCors + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string k401 = answer("HTTP/1.1 401 Unauthorized", R"({"error":"未授权"})");
const std::string k405 = answer("HTTP/1.1 405 Method Not Allowed", R"({"error":"仅支持 POST 请求"})");
const std::string k400Json = answer("HTTP/1.1 400 Bad Request", R"({"error":"无效的 JSON 格式"})");
const std::string k400Empty = answer("HTTP/1.1 400 Bad Request", R"({"error":"消息内容为空"})");
// Built by hand because a 204 carries no Content-Type line, which answer() would add.
const std::string k204 = "HTTP/1.1 204 No Content\r\n" + kCors + "Content-Length: 0\r\n\r\n";

// `extra` goes in verbatim between Host and Content-Length, so a caller has to end each header
// line in it with \r\n.
std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The byte counts guard the expected texts themselves: an edit to a constant in this file fails
// here first, rather than only as a mismatch with the server.
TEST(WebhookAnswers, FixedTextsAndLengths) {
  EXPECT_EQ(kCors.size(), 141u);
  EXPECT_EQ(std::string(R"({"error":"未授权"})").size(), 21u);
  EXPECT_EQ(std::string(R"({"error":"无效的 JSON 格式"})").size(), 33u);
  EXPECT_EQ(std::string(R"({"error":"消息内容为空"})").size(), 30u);
  EXPECT_EQ(std::string(R"({"error":"仅支持 POST 请求"})").size(), 33u);
  EXPECT_EQ(custom_channel::webhook_no_content(), k204);
  EXPECT_EQ(custom_channel::webhook_answer(405, R"({"error":"仅支持 POST 请求"})"), k405);
  // The members come out in alphabetical order, so "reply" lands before "status" and "zeta" after
  // it. A reply field that is itself called "status" loses to the fixed "ok", and the reply text
  // does not appear.
  const std::pair<std::string, std::string> bodies[] = {
      {"reply", R"({"reply":"好","status":"ok"})"},
      {"zeta", R"({"status":"ok","zeta":"好"})"},
      {"status", R"({"status":"ok"})"},
  };
  for (const auto& [field, body] : bodies) EXPECT_EQ(custom_channel::webhook_reply_body(field, "好"), body) << field;
}

TEST(WebhookRequest, CompleteOnceTheDeclaredBodyArrived) {
  // The cases show what ends reading: a blank line is needed first, then as many body bytes as
  // declared. With 5 declared, "abc" waits and "abcde" is complete. A missing or unreadable length
  // counts as nothing more to wait for, and the size limit ends reading even though 999999 bytes
  // were announced.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"POST / HTTP/1.1\r\nHost: x\r\n", false},
      {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", true},  // no length: the body came with the headers
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", false},
      {"POST / HTTP/1.1\r\ncontent-length:  5 \r\n\r\nabcde", true},
      {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\nab", true},  // a length that does not read
      {"POST / HTTP/1.1\r\nContent-Length: 999999\r\n\r\n" + std::string(65536, 'a'), true},  // the limit
  };
  for (const auto& [bytes, complete] : cases) {
    EXPECT_EQ(custom_channel::webhook_request_complete(bytes), complete) << bytes.substr(0, 60);
  }
}

TEST(WebhookRequest, RoutingTable) {
  // `open` has no credential configured and `secured` has one. The secured rows send no
  // Authorization header, which shows that the preflight and the status paths are answered before
  // the credential check.
  custom_channel::TransportSettings open;
  custom_channel::TransportSettings secured;
  secured.auth = "k-123";
  const std::string msg = R"({"message":"hi","user_id":"u"})";
  struct Case {
    const char* what;
    std::string request;
    const custom_channel::TransportSettings* settings;
    WebhookRoute::Kind kind;
    std::string answer;  // kind answer
    std::string user;    // kind message
  };
  // The method is compared by case and the status paths exactly, so "/status/" and "/status?a"
  // fall through to the method check and give 405 for a GET. POST to /status still reports the
  // status, so the path is looked at before the method. For messages the path plays no part, and
  // even a bare "POST" passes.
  const Case cases[] = {
      {"a message on /webhook", post("/webhook", msg), &open, WebhookRoute::Kind::message, "", "u"},
      {"any other path", post("/anything?x=1", msg), &open, WebhookRoute::Kind::message, "", "u"},
      {"no sender", post("/", R"({"message":"hi"})"), &open, WebhookRoute::Kind::message, "", "webhook_user"},
      {"OPTIONS anywhere", "OPTIONS /x HTTP/1.1\r\nOrigin: http://a\r\n\r\n", &secured, WebhookRoute::Kind::answer, k204, ""},
      {"GET /status", "GET /status HTTP/1.1\r\n\r\n", &secured, WebhookRoute::Kind::status, "", ""},
      {"GET /api/status", "GET /api/status HTTP/1.1\r\n\r\n", &secured, WebhookRoute::Kind::status, "", ""},
      {"POST /status", post("/status", msg), &open, WebhookRoute::Kind::status, "", ""},
      {"a slash after status", "GET /status/ HTTP/1.1\r\n\r\n", &open, WebhookRoute::Kind::answer, k405, ""},
      {"a query after status", "GET /status?a HTTP/1.1\r\n\r\n", &open, WebhookRoute::Kind::answer, k405, ""},
      {"PUT", "PUT /webhook HTTP/1.1\r\n\r\n" + msg, &open, WebhookRoute::Kind::answer, k405, ""},
      {"post in lower case", "post /webhook HTTP/1.1\r\n\r\n" + msg, &open, WebhookRoute::Kind::answer, k405, ""},
      {"only the method word", "POST\r\n\r\n" + msg, &open, WebhookRoute::Kind::message, "", "u"},
      {"an empty request line", "\r\n\r\n", &open, WebhookRoute::Kind::answer, k405, ""},
      {"no blank line", "POST / HTTP/1.1\r\nHost: x", &open, WebhookRoute::Kind::answer, k400Json, ""},
      {"an empty body", post("/", ""), &open, WebhookRoute::Kind::answer, k400Json, ""},
      {"a body that is not JSON", post("/", "{message"), &open, WebhookRoute::Kind::answer, k400Json, ""},
      {"no message member", post("/", R"({"text":"hi"})"), &open, WebhookRoute::Kind::answer, k400Empty, ""},
      {"a number as message", post("/", R"({"message":5})"), &open, WebhookRoute::Kind::answer, k400Empty, ""},
      {"an empty message", post("/", R"({"message":""})"), &open, WebhookRoute::Kind::answer, k400Empty, ""},
      {"an array body", post("/", R"(["hi"])"), &open, WebhookRoute::Kind::answer, k400Empty, ""},
      {"a page's post without a credential", post("/", msg, "Origin: http://evil.test\r\n"), &open,
       WebhookRoute::Kind::answer, k401, ""},
      {"the origin word in the body only", post("/", R"({"message":"Origin: x","user_id":"u"})"), &open,
       WebhookRoute::Kind::message, "", "u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs the two steps the tests rely on: read_webhook_request() splits the bytes, and
    // route_webhook_request() decides without any socket, database or model.
    const auto route = custom_channel::route_webhook_request(custom_channel::read_webhook_request(c.request), *c.settings);
    // The kind has to match before the rest is compared, because the answer and user columns carry
    // meaning for one kind each.
    ASSERT_EQ(route.kind, c.kind);
    if (c.kind == WebhookRoute::Kind::answer) EXPECT_EQ(route.answer, c.answer);
    if (c.kind == WebhookRoute::Kind::message) EXPECT_EQ(route.user, c.user);
  }
}

TEST(WebhookRequest, AuthorisationTable) {
  custom_channel::TransportSettings s;
  // The configured text is looked for inside the header value, so words around it do no harm,
  // while "k-12" fails because the whole text must be present. The header name is matched in
  // either case but has to start the line: one leading space is enough to refuse.
  s.auth = "Bearer k-123";
  const std::string msg = R"({"message":"hi"})";
  const std::pair<std::string, bool> cases[] = {
      {"Authorization: Bearer k-123\r\n", true},
      {"authorization: scheme Bearer k-123 more\r\n", true},
      {"AUTHORIZATION:Bearer k-123\r\n", true},
      {"Authorization: bearer k-123\r\n", false},  // the text is compared as it is
      {"Authorization: Bearer k-12\r\n", false},
      {"X-Token: Bearer k-123\r\n", false},
      {" Authorization: Bearer k-123\r\n", false},
      {"", false},
  };
  for (const auto& [header, passes] : cases) {
    const auto route = custom_channel::route_webhook_request(custom_channel::read_webhook_request(post("/", msg, header)), s);
    EXPECT_EQ(route.kind == WebhookRoute::Kind::message, passes) << header;
    if (!passes) EXPECT_EQ(route.answer, k401) << header;
  }
  // Any line counts, the body's too (past the check, such a body is no
  // JSON); an origin does not matter once a credential is checked.
  const std::string in_body = post("/", "{\"message\":\"hi\"}\r\nauthorization: Bearer k-123", "Origin: http://a\r\n");
  EXPECT_EQ(custom_channel::route_webhook_request(custom_channel::read_webhook_request(in_body), s).answer, k400Json);
  EXPECT_EQ(custom_channel::route_webhook_request(
                custom_channel::read_webhook_request(post("/", msg, "Authorization: Bearer k-123\r\nOrigin: http://a\r\n")), s)
                .kind,
            WebhookRoute::Kind::message);
}

TEST(WebhookRequest, BadBytesBecomeReplacementCharacters) {
  // The literal is split after \xff because a hex escape takes as many hex digits as follow, and
  // "b" is one. The same holds for \xBD below.
  const auto r = custom_channel::read_webhook_request(post("/", "{\"message\":\"a\xff" "b\"}"));
  const auto route = custom_channel::route_webhook_request(r, {});
  ASSERT_EQ(route.kind, WebhookRoute::Kind::message);
  // EF BF BD is the UTF-8 form of U+FFFD. One bad byte becomes one such character, and its
  // neighbours "a" and "b" stay, so the request is still handled as a message.
  EXPECT_EQ(route.message, "a\xEF\xBF\xBD" "b");
}

// ---- The running server ------------------------------------------------------

// A plain TCP client: sends the pieces with pauses between them and reads
// until the server closes.
struct RawClient {
  // Owned by this struct and closed in its destructor. It is -1 when the connection failed, which
  // the tests use to tell that nothing listens on a port.
  int fd = -1;
  explicit RawClient(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  // Loops because send() may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a SIGPIPE that would end the test process. A failure is
  // not reported here; it shows in what read_all() gets.
  void send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(std::size_t(n));
    }
  }
  // Everything until the server closes; nullopt when it has not within `limit`.
  std::optional<std::string> read_all(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The time left is worked out again before each poll, so the limit covers the whole read and
      // a server that sends slowly cannot stretch it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char buf[8192];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // An orderly close and a connection error both end the read with what has arrived. An
      // engaged but empty result therefore means closed without an answer, while nullopt means
      // still open at the limit. Several tests depend on that difference.
      if (n <= 0) return out;
      out.append(buf, std::size_t(n));
    }
  }
};

// One request on one connection. Nullopt stands for a failed connect as well as for a server that
// did not close within read_all()'s default of 20 seconds.
std::optional<std::string> round_trip(uint16_t port, const std::string& request) {
  RawClient c(port);
  if (c.fd < 0) return std::nullopt;
  c.send(request);
  return c.read_all();
}

// Gives each test a real server on a loopback port, a database of its own and a scripted model
// peer. SetUp() opens the database and registers the peer as the model, start() brings the
// listener up, and the tests then compare raw bytes from RawClient with the peer's request counts,
// the log rows and the channel status. Channel limits belong to the process, so tests change them
// before start() and TearDown() puts them back after the services have stopped.
class WebhookServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    // Points the model's base URL at the peer, so an agent turn started by a message ends up as a
    // request that the test can count and answer.
    auto m = db->add_ai_model(database::AiModelInput{"peer", "openai", peer.base_url(), "sk-webhook-0123456789",
                                                     "peer-model", 0.7, 512});
    ASSERT_TRUE(m) << m.error();
    saved = core::channel_limits();
  }
  void TearDown() override {
    services.stop();
    core::set_channel_limits(saved);
  }
  // Starts the webhook on a free port and waits until it listens.
  void start(std::optional<std::string> auth = std::nullopt) {
    // Kept in the fixture because later requests and expected texts use it. Calling start() again
    // picks a new port and replaces the value, so round trips go to the latest listener.
    port = test_support::free_loopback_port();
    custom_channel::CustomChannelConfig c;
    c.name = "hook";
    c.mode = custom_channel::ChannelMode::http_webhook;
    c.webhook_port = port;
    c.auth_header = std::move(auth);
    ASSERT_EQ(custom_channel::start(db, c, services).value(), "自定义通道已启动: hook (HTTP Webhook)");
    // The row of this listener: an earlier start wrote one for its own port.
    ASSERT_TRUE(wait_for_log("Webhook 服务已启动在 ", ":" + std::to_string(port) + "/webhook"))
        << "the listener did not come up";
  }
  // Polls rather than checks once because the row may be written from another thread. 400 rounds
  // with a 10 ms sleep give it at least four seconds before the answer is false.
  bool wait_for_log(const std::string& prefix, const std::string& also = "") {
    for (int i = 0; i < 400; ++i) {
      const auto logs = db->get_logs(1000, std::nullopt, 0).value();
      for (const auto& row : logs) {
        if (row.message.starts_with(prefix) && row.message.find(also) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string reply_for(const std::string& text) {
    return answer("HTTP/1.1 200 OK", custom_channel::webhook_reply_body("reply", text));
  }
  // n clients posting "m0", "m1", ... at once; once `running` of them have
  // reached the model (and the rest have had a moment to be read), runs
  // `meanwhile`, then answers what each client got.
  std::vector<std::optional<std::string>> burst(int n, std::size_t running, const std::function<void()>& meanwhile) {
    // Sized before the threads start, so each client writes its own element and the vector never
    // reallocates under them. The threads take `i` by value, since the loop variable moves on
    // while they run.
    std::vector<std::optional<std::string>> got(n);
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, i] { got[i] = round_trip(port, post("/", R"({"message":"m)" + std::to_string(i) + R"("})")); });
    }
    EXPECT_TRUE(peer.wait_for_requests(running, std::chrono::seconds(10)));
    // wait_for_requests() covers only the turns that reached the model. This pause gives the
    // others time to be read and queued, so `meanwhile` meets a real queue. The peer's reply delay
    // must be longer than it, or running turns would finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    meanwhile();
    for (auto& c : clients) c.join();
    return got;
  }

  // Members are destroyed from the bottom up, so the order of declaration matters: the temporary
  // home outlives the database opened in it, `services` outlives `current`, which is built from
  // it, and `clock` outlives the fixture's hold on the database.
  testing_support::TempHome home;
  core::Services services;
  core::CurrentServices current{services};
  ModelPeer peer;
  core::ManualClock clock;  // the database's, when a test gives it one
  std::shared_ptr<database::Database> db;
  core::ChannelLimits saved;
  uint16_t port = 0;
  testing_support::QuietStderr quiet;
};

TEST_F(WebhookServer, AnswersByteForByteAndClosesAfterWriting) {
  start();
  // Scripted before the request is sent, since the turn may reach the peer as soon as the server
  // has read the message.
  peer.enqueue("/v1/chat/completions", PeerReply::with_text("你好呀"));
  EXPECT_EQ(round_trip(port, post("/webhook", R"({"message":"你好","user_id":"u-7"})")), reply_for("你好呀"));
  ASSERT_EQ(peer.request_count("/v1/chat/completions"), 1u);
  EXPECT_EQ(peer.requests("/v1/chat/completions")[0].json()["messages"].back()["content"], "你好");

  EXPECT_EQ(round_trip(port, "OPTIONS /webhook HTTP/1.1\r\n\r\n"), k204);
  EXPECT_EQ(round_trip(port, "PUT /webhook HTTP/1.1\r\n\r\n"), k405);
  EXPECT_EQ(round_trip(port, post("/", "nope")), k400Json);
  EXPECT_EQ(round_trip(port, post("/", "{}")), k400Empty);
  const auto status = round_trip(port, "GET /status HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(status);
  // The status body holds values that vary with the run, so it is cut out after the blank line and
  // put back through answer(). That pins the headers and the length byte for byte while the
  // members are checked one by one below.
  const std::string body = status->substr(status->find("\r\n\r\n") + 4);
  EXPECT_EQ(*status, answer("HTTP/1.1 200 OK", body));
  const auto j = nlohmann::ordered_json::parse(body);
  EXPECT_EQ(j["connected"], true);
  // One, although five requests came before: the preflight, the 405 and the two 400 answers do not
  // count as received messages.
  EXPECT_EQ(j["messages_received"], 1);
  EXPECT_EQ(j["messages_replied"], 1);
  EXPECT_EQ(j["extra_info"], "监听端口: " + std::to_string(port));
  EXPECT_EQ(j["webhook_address"], "http://127.0.0.1:" + std::to_string(port) + "/webhook");
}

TEST_F(WebhookServer, ABodyThatComesLaterIsWaitedFor) {
  start();
  // A rule stays in force, unlike a queued reply, so it serves both messages that reach the model
  // in this test.
  peer.add_rule("/v1/chat/completions", "", PeerReply::with_text("收到"));
  const std::string body = R"({"message":"分开发送"})";
  {
    RawClient c(port);
    c.send("POST /webhook HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // Long enough for the server to read the headers by themselves. A server that took the first
    // read for the whole request would answer 400 for an empty body.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.send(body);
    EXPECT_EQ(c.read_all(), reply_for("收到"));
  }
  // Without a length the body is what came with the headers.
  EXPECT_EQ(round_trip(port, "POST /webhook HTTP/1.1\r\n\r\n" + body), reply_for("收到"));
  // A request over the limit is handled with its first 65,536 bytes.
  const std::string big = "POST /webhook HTTP/1.1\r\nContent-Length: 69950\r\n\r\n{\"message\":\"" + std::string(69950, 'a');
  EXPECT_EQ(round_trip(port, big.substr(0, 70000)), k400Json);
}

// The deadline holds for the whole request: a silent client, a half
// request and a client that writes its header a byte at a time are all
// closed at it without an answer.
TEST_F(WebhookServer, SilentAndTricklingClientsAreClosedAtTheRequestDeadline) {
  auto quick = saved;
  // Short enough to keep the test quick, and set before start() so that the listener comes up with
  // it.
  quick.webhook_read = std::chrono::milliseconds(300);
  core::set_channel_limits(quick);
  start();
  RawClient silent(port);
  EXPECT_EQ(silent.read_all(std::chrono::seconds(10)), "") << "closed, nothing written";
  RawClient half(port);
  // Announces 50 body bytes and sends one, so the headers are complete and the server is left
  // waiting for the body.
  half.send("POST /webhook HTTP/1.1\r\nContent-Length: 50\r\n\r\n{");
  EXPECT_EQ(half.read_all(std::chrono::seconds(10)), "");

  RawClient slow(port);
  ASSERT_GE(slow.fd, 0);
  std::atomic<bool> closed{false};
  std::thread writer([&] {
    // 432 bytes at 20 ms each would take over eight seconds, and no blank line ever ends the
    // headers. Each gap is far below the 300 ms deadline, so a timer restarted by every byte would
    // never fire.
    const std::string head = "POST /webhook HTTP/1.1\r\nX-Slow: " + std::string(400, 'a');
    for (std::size_t i = 0; i < head.size() && !closed; ++i) {
      if (::send(slow.fd, &head[i], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto began = std::chrono::steady_clock::now();
  const auto got = slow.read_all(std::chrono::seconds(6));
  const auto took = std::chrono::steady_clock::now() - began;
  // Stops the writer if it is still sending. It has to be joined before the function returns,
  // because it uses the descriptor that `slow` closes and the flag on this stack.
  closed = true;
  writer.join();
  EXPECT_EQ(got, "") << "closed without an answer";
  // The bound leaves a loaded machine ten times the 300 ms deadline, yet lies well below the eight
  // seconds the writer would need.
  EXPECT_LT(took, std::chrono::seconds(3)) << "held past the deadline while it kept writing";
}

// Over the cap a client waits in the backlog; once a held connection ends
// its request is served.
TEST_F(WebhookServer, ConnectionsOverTheCapWaitForAFreeSlot) {
  auto capped = saved;
  capped.webhook_connections = 2;
  core::set_channel_limits(capped);
  start();
  peer.add_rule("/v1/chat/completions", "", PeerReply::with_text("轮到了"));
  // Held by pointer so that the test can close this connection in the middle, which frees its
  // slot.
  auto first = std::make_unique<RawClient>(port);
  RawClient second(port);
  ASSERT_GE(first->fd, 0);
  ASSERT_GE(second.fd, 0);
  // Lets the server accept both silent clients first. Otherwise the third could take one of the
  // two slots and be served at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RawClient third(port);
  // The kernel completes the handshake for a listening socket before the program accepts it, so
  // connecting succeeds and the request bytes wait in the socket's buffer.
  ASSERT_GE(third.fd, 0) << "connected in the backlog";
  third.send(post("/webhook", R"({"message":"第三个"})"));
  // Relies on the saved read deadline being longer than the waits in this test. With a shorter one
  // the silent clients would be closed and the third served early.
  EXPECT_EQ(third.read_all(std::chrono::milliseconds(500)), std::nullopt) << "not served while both slots are held";
  EXPECT_EQ(peer.request_count("/v1/chat/completions"), 0u);
  first.reset();
  EXPECT_EQ(third.read_all(), reply_for("轮到了")) << "served once a slot freed";
}

// While another program holds the database's write lock, a message is
// answered at once; its rows are kept and go in once the lock is let go.
// Rows kept past their time are given up, and the channel's status says so
// until a later message's rows are stored.
TEST_F(WebhookServer, UnderAHeldWriteLockEachMessageIsAnsweredAndItsRowsAreKept) {
  using namespace std::chrono_literals;
  // The short busy wait and retry pause make a locked write give up and be tried again within
  // milliseconds. The 60 seconds of keeping are judged by the manual clock, so they pass only when
  // the test advances it.
  database::set_kept_row_limits({.busy_wait = 10ms, .retry_pause = 10ms, .kept_for = 60s, .most_rows = 1000});
  // Opened again after the limits are set, and given the manual clock before start() hands this
  // instance to the channel.
  db = database::Database::open().value();
  db->use_clock(clock);
  start();
  const auto file = home.config_dir() / "vantrel.db";
  // Looks for the log row of a received message, which is one of the rows that a held lock delays.
  const auto arrived = [&](const std::string& text) {
    const auto rows = db->get_logs(1000, std::nullopt, 0).value();
    return std::ranges::any_of(rows, [&](const auto& row) { return row.message == "收到消息(u-1): " + text; });
  };
  {
    testing_support::HeldWriteLock lock(file);
    peer.enqueue("/v1/chat/completions", PeerReply::with_text("照常"));
    EXPECT_EQ(round_trip(port, post("/webhook", R"({"message":"锁住","user_id":"u-1"})")), reply_for("照常"));
    // Checked while the lock is still held: the client already has its answer, so storing the rows
    // did not hold the reply back.
    EXPECT_GT(db->kept().rows, 0u);
  }
  // The lock has gone with the scope above, but the rows go in on a later retry, so this has to
  // wait for the count to reach zero.
  ASSERT_TRUE(testing_support::eventually([&] { return db->kept().rows == 0; }));
  EXPECT_TRUE(arrived("锁住"));
  const auto tasks = db->get_tasks(std::nullopt).value();
  ASSERT_FALSE(tasks.empty());
  EXPECT_EQ(tasks.front().name + " " + tasks.front().status, "自定义通道: 锁住 completed");
  EXPECT_EQ(custom_channel::get_status(services).error, std::nullopt);

  testing_support::HeldWriteLock lock(file);
  peer.enqueue("/v1/chat/completions", PeerReply::with_text("照常"));
  EXPECT_EQ(round_trip(port, post("/webhook", R"({"message":"丢了","user_id":"u-1"})")), reply_for("照常"));
  // One second past the 60 that rows are kept. No real time passes, and the next retry finds them
  // too old.
  clock.advance(61s);
  ASSERT_TRUE(testing_support::eventually([&] { return custom_channel::get_status(services).error.has_value(); }));
  EXPECT_EQ(custom_channel::get_status(services).error, "消息记录未能保存: database is locked");
  // Zero here means given up, not stored. With nothing left to retry, letting go of the lock below
  // cannot bring the row in, as the check after it confirms.
  EXPECT_EQ(db->kept().rows, 0u);
  EXPECT_TRUE(custom_channel::get_status(services).connected) << "the channel itself goes on";
  lock.end();
  EXPECT_FALSE(arrived("丢了"));

  // Once a later message's rows go in, the loss is no longer the status.
  peer.enqueue("/v1/chat/completions", PeerReply::with_text("照常"));
  EXPECT_EQ(round_trip(port, post("/webhook", R"({"message":"又好了","user_id":"u-1"})")), reply_for("照常"));
  EXPECT_TRUE(arrived("又好了"));
  // Polled, unlike the row itself, because the status may be cleared a moment after the reply has
  // been sent.
  ASSERT_TRUE(testing_support::eventually([&] { return !custom_channel::get_status(services).error; }));
}

TEST(WebhookAcceptPause, GrowsToItsMostAndStartsOverAfterASuccess) {
  using std::chrono::milliseconds;
  // The pause doubles with each failure and is held to the second argument: 10, 20, 40, then 70
  // instead of 80, and 70 again.
  custom_channel::AcceptPause pause(milliseconds(10), milliseconds(70));
  const milliseconds expected[] = {milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(70),
                                   milliseconds(70)};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(pause.failed(), expected[i]) << "failure " << i + 1;
    // Asked after failed(), so it is true for the first failure since the start or the last
    // success. That is what keeps a long run of failures to one log line.
    EXPECT_EQ(pause.burst_began(), i == 0) << "only the first of a burst is logged";
  }
  // Ends the burst and resets the pause, so the next failure gets 10 ms again and counts as the
  // start of a new burst.
  pause.succeeded();
  EXPECT_EQ(pause.failed(), milliseconds(10));
  EXPECT_TRUE(pause.burst_began());
  custom_channel::AcceptPause none(milliseconds(0), milliseconds(0));
  EXPECT_EQ(none.failed(), milliseconds(0)) << "a zero most: no pause";
}

TEST_F(WebhookServer, TwoClientsAreAnsweredWhileTheOtherWaits) {
  start();
  PeerReply slow = PeerReply::with_text("慢");
  slow.delay = std::chrono::milliseconds(1500);
  // Queued replies go out in the order requests arrive, so the first request gets the slow one.
  // The wait below makes sure that "one" has reached the model before "two" is sent.
  peer.enqueue("/v1/chat/completions", {slow, PeerReply::with_text("快")});
  std::optional<std::string> first;
  std::thread t([&] { first = round_trip(port, post("/", R"({"message":"one"})")); });
  ASSERT_TRUE(peer.wait_for_requests(1, std::chrono::seconds(10)));
  // Sent while the first turn still waits out its 1500 ms. A server that handled connections in
  // turn would also return this reply, but only after the first; the first reply is collected
  // after this one.
  EXPECT_EQ(round_trip(port, post("/", R"({"message":"two"})")), reply_for("快")) << "not held behind the slow run";
  t.join();
  EXPECT_EQ(first, reply_for("慢"));
  EXPECT_EQ(custom_channel::get_status(services).messages_received, 2u);
}

TEST_F(WebhookServer, ABurstRunsAFewTurnsAtOnceAndAnswersEveryRequestOnce) {
  auto few = saved;
  few.turns_at_once = 2;
  core::set_channel_limits(few);
  start();
  PeerReply slow = PeerReply::with_text("慢");
  slow.delay = std::chrono::milliseconds(600);
  // One rule per message text, since six clients at once arrive in no fixed order. The lambda is
  // called on the spot to give each rule its own copy of the slow reply with a text to match: a
  // request with "m3" is answered "r3".
  for (int i = 0; i < 6; ++i) peer.add_rule("/v1/chat/completions", "m" + std::to_string(i), [&] {
      PeerReply r = slow;
      r.text = "r" + std::to_string(i);
      return r;
    }());
  const auto got = burst(6, 2, [&] {
    // Runs about 200 ms after two requests were seen, well inside their 600 ms delay, so no turn
    // can have finished and made room for a third.
    EXPECT_EQ(peer.request_count("/v1/chat/completions"), 2u) << "the others wait for a free turn";
  });
  // Matching by index shows that no reply went to the wrong connection while turns waited, and the
  // count of six below shows that no message ran twice.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], reply_for("r" + std::to_string(i))) << i;
  EXPECT_EQ(peer.request_count("/v1/chat/completions"), 6u);
  EXPECT_EQ(custom_channel::get_status(services).messages_replied, 6u);
}

// A burst with two turns running and four waiting, then the channel's end:
// the waiting turns are withdrawn and their connections closed without an
// answer, the running ones finish with theirs, and no turn reaches the
// agent afterwards. A start of another channel ends the first the same way.
TEST_F(WebhookServer, AStopWithdrawsTheTurnsThatWaitAndLetsTheRunningOnesFinish) {
  auto few = saved;
  few.turns_at_once = 2;
  core::set_channel_limits(few);
  // Two ways to end a running channel, tried with the same burst. The second start fails, yet it
  // still has to end the channel that was running before it.
  const std::pair<const char*, std::function<void()>> endings[] = {
      {"the stop", [&] { custom_channel::stop(services); }},
      {"a start refused for a missing address",
       [&] {
         custom_channel::CustomChannelConfig other;
         other.name = "ws";
         EXPECT_FALSE(custom_channel::start(db, other, services));
       }},
  };
  for (const auto& [what, end] : endings) {
    SCOPED_TRACE(what);
    // Clears the rules and counts of the round before, so that the expected count of two below
    // holds for each ending.
    peer.reset();
    PeerReply slow = PeerReply::with_text("慢");
    // Longer than the 200 ms pause in burst(), so the ending comes while both running turns are
    // still waiting for the model.
    slow.delay = std::chrono::milliseconds(800);
    peer.add_rule("/v1/chat/completions", "", slow);
    start();
    // Two run; the other four have been read and wait for a turn.
    const auto got = burst(6, 2, end);
    // The endings do not wait for the running turns themselves, so this makes sure that the
    // transport is gone before the counts are read and the next round starts.
    EXPECT_TRUE(custom_channel::wait_for_transports(std::chrono::seconds(10), services));
    EXPECT_EQ(std::count(got.begin(), got.end(), reply_for("慢")), 2) << "the running turns answer";
    // Compared with an engaged empty string, not nullopt: these clients were connected and then
    // closed without a byte. Two answers and four closes account for all six.
    EXPECT_EQ(std::count(got.begin(), got.end(), std::optional<std::string>("")), 4) << "the waiting ones are closed";
    EXPECT_EQ(peer.request_count("/v1/chat/completions"), 2u) << "no waiting turn ran the agent";
  }
}

TEST_F(WebhookServer, BindsLoopbackWithoutACredentialAndChecksOne) {
  start();
  EXPECT_EQ(custom_channel::get_status(services).error, std::nullopt);
  const auto rows = db->get_logs(1000, std::nullopt, 0).value();
  const std::string want = "Webhook 服务已启动在 http://127.0.0.1:" + std::to_string(port) + "/webhook";
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.message == want; }));
  // A page can post to loopback from the user's own browser, so an Origin header without a
  // configured credential is refused even on 127.0.0.1.
  EXPECT_EQ(round_trip(port, post("/", R"({"message":"x"})", "Origin: http://page.test\r\n")), k401);
  EXPECT_EQ(peer.request_count("/v1/chat/completions"), 0u) << "no agent run";

  custom_channel::stop(services);
  ASSERT_TRUE(custom_channel::wait_for_transports(std::chrono::seconds(10), services));
  // Leaves only the rows of the second start, so the searches below cannot match text from the
  // first.
  ASSERT_TRUE(db->clear_logs());
  start("Bearer k-1");
  const auto secured = db->get_logs(1000, std::nullopt, 0).value();
  const std::string all = "Webhook 服务已启动在 http://0.0.0.0:" + std::to_string(port) + "/webhook";
  EXPECT_TRUE(std::any_of(secured.begin(), secured.end(), [&](const auto& r) { return r.message == all; }));
  // The status is marked connected just after the row is written.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return custom_channel::get_status(services).webhook_address == all.substr(all.find("http")); }))
      << "the status tells the page where it listens: "
      << custom_channel::get_status(services).webhook_address.value_or("(none)");
  EXPECT_EQ(round_trip(port, post("/", R"({"message":"x"})")), k401);
  peer.enqueue("/v1/chat/completions", PeerReply::with_text("ok"));
  // The same kind of request with an Origin as above, now let through: once a credential is set it
  // decides alone, and the origin is ignored.
  EXPECT_EQ(round_trip(port, post("/", R"({"message":"x"})", "Authorization: Bearer k-1\r\nOrigin: http://p\r\n")),
            reply_for("ok"));
  const auto logs = db->get_logs(1000, std::nullopt, 0).value();
  for (const auto& r : logs) {
    EXPECT_EQ(r.message.find("k-1"), std::string::npos) << "the credential is never logged: " << r.message;
  }
}

TEST_F(WebhookServer, AHeldPortFailsTheStartAndAStopFreesTheOwnPort) {
  start();
  custom_channel::stop(services);
  ASSERT_TRUE(custom_channel::wait_for_transports(std::chrono::seconds(10), services));
  EXPECT_TRUE(wait_for_log("HTTP Webhook 已停止"));
  // A refused connect leaves -1 in the client. Waiting for the transports first matters, since the
  // listener may stay open for a moment after stop() returns.
  EXPECT_EQ(RawClient(port).fd, -1) << "the port is free: nothing listens";

  // Another program holds the port now.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Takes the very port the channel just gave up, so this also fails if the channel still holds
  // it.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  custom_channel::CustomChannelConfig c;
  c.name = "hook";
  c.mode = custom_channel::ChannelMode::http_webhook;
  c.webhook_port = port;
  ASSERT_TRUE(db->clear_logs());
  const auto refused = custom_channel::start(db, c, services);
  // The bind happens within start(), so the caller gets the error as a result and need not look
  // for it in the status later.
  ASSERT_FALSE(refused) << "the start fails itself: " << refused.value();
  const std::string held = "无法监听端口 " + std::to_string(port) + ": ";
  EXPECT_TRUE(refused.error().starts_with(held)) << refused.error();
  // A zero timeout allows no waiting, so true means that the failed start left no transport
  // behind.
  EXPECT_TRUE(custom_channel::wait_for_transports(std::chrono::seconds(0), services)) << "no task runs";
  const auto s = custom_channel::get_status(services);
  EXPECT_FALSE(s.connected);
  // The status repeats the error that start() returned, and the port text stays beside it, so a
  // reader of the status can tell which port was meant.
  EXPECT_EQ(s.error, refused.error());
  EXPECT_EQ(s.extra_info, "监听端口: " + std::to_string(port));
  std::vector<std::string> rows;
  const auto logs = db->get_logs(100, std::nullopt, 0).value();
  // get_logs() returns the newest row first, so walking it backwards gives the order in which the
  // rows were written.
  for (auto it = logs.rbegin(); it != logs.rend(); ++it) rows.push_back(it->level + " " + it->message);
  EXPECT_EQ(rows, (std::vector<std::string>{"info 启动自定义通道: hook (HTTP Webhook)",
                                            "info HTTP Webhook 监听端口: " + std::to_string(port),
                                            "error " + refused.error()}));
  ::close(holder);
  // Freed, the same port starts as before.
  EXPECT_EQ(custom_channel::start(db, c, services).value(), "自定义通道已启动: hook (HTTP Webhook)");
  // Also shows that the earlier failure does not stick: the same configuration starts once the
  // port is free.
  EXPECT_TRUE(custom_channel::get_status(services).connected);
  EXPECT_TRUE(wait_for_log("Webhook 服务已启动在 ", ":" + std::to_string(port) + "/webhook"));
}

TEST_F(WebhookServer, QuittingStopsTheChannelAndFreesThePort) {
  start();
  const auto outcomes = services.stop();
  // One outcome per registered step. The channel's start registered it, and the second half of the
  // test shows that a stop uses the registration up, so a new start adds exactly one again.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].name, "custom channel");
  EXPECT_TRUE(outcomes[0].finished);
  EXPECT_EQ(RawClient(port).fd, -1) << "nothing listens once the stop step ran";
  EXPECT_FALSE(custom_channel::get_status(services).connected);
  // A later start in the same set registers the step again.
  start();
  EXPECT_EQ(services.stop().size(), 1u);
  EXPECT_EQ(RawClient(port).fd, -1);
}

// CPU time the process has used, user and system, in clock ticks.
long cpu_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses and may itself hold spaces or parentheses,
  // so the split starts after the last ")". The +2 skips that and the space behind it, which makes
  // the first word read field 3; user time is field 14 and system time field 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// The server in a process of its own under a soft limit of 64 open files,
// and more slow clients than descriptors: the listener neither spins nor
// floods standard error, and a good request is served once the request
// deadline has freed descriptors.
TEST(WebhookCrowd, MoreSlowClientsThanDescriptors) {
  namespace proc = core::process;
  testing_support::TempHome home;
  const uint16_t port = test_support::free_loopback_port();
  auto child = proc::Child::start(
      {{SORVANE_BINARY_DIR "/tests/webhook_child", std::to_string(port), "64", "500"}, proc::current_environment(),
       std::nullopt},
      {.stderr_cap = 1u << 20});
  ASSERT_TRUE(child) << child.error();
  // The child prints this line when it is ready for clients, so the crowd below is not refused by
  // a port that nobody listens on yet.
  const auto ready = child->read_line(std::chrono::seconds(20));
  ASSERT_EQ(ready.text, "ready") << child->stderr_text().bytes;

  std::vector<std::unique_ptr<RawClient>> slow;
  // 150 clients against 64 descriptors. Their headers never end, so each accepted one holds a
  // descriptor until the request deadline, and the rest queue in the backlog.
  for (int i = 0; i < 150; ++i) {
    slow.push_back(std::make_unique<RawClient>(port));
    slow.back()->send("POST /webhook HTTP/1.1\r\nX-Slow: a");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Counted only for the failure message further down, to show how near the limit the child was.
  std::size_t held = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd")) ++held;
  const long before = cpu_ticks(child->pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long used = cpu_ticks(child->pid()) - before;
  // Ticks per second divided by three: at the usual 100 the limit is 33 ticks, or a third of one
  // core over the second measured. A loop retrying accept() without a pause would use close to the
  // full 100.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 3) << "the listener spins while descriptors run out";

  // Joins behind the crowd, so it is answered only if the listener keeps accepting after its
  // failures and picks up descriptors as the deadline frees them.
  RawClient good(port);
  good.send("GET /status HTTP/1.1\r\n\r\n");
  const auto answer = good.read_all(std::chrono::seconds(20));
  ASSERT_TRUE(answer) << "not served while the crowd waits";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;

  // The child is ended before its standard error is read, so the count below covers everything it
  // wrote.
  child->close_stdin();
  child->stop({});
  const std::string err = child->stderr_text().bytes;
  std::size_t lines = 0;
  for (std::size_t at = err.find("Webhook accept error"); at != std::string::npos;
       at = err.find("Webhook accept error", at + 1)) {
    ++lines;
  }
  // The lower bound keeps the test honest: without at least one accept error the descriptors never
  // ran out, and the CPU check above would prove nothing.
  EXPECT_GE(lines, 1u) << "descriptors ran out: " << held << " open\n" << err;
  EXPECT_LT(lines, 20u) << "one line per burst, not per failure";
}

// A page on another origin, in a real browser: its simple POST carries an
// Origin header and is refused before any agent run while no credential is
// set; with one, the Authorization header passes the preflight and the page
// reads the reply.
TEST_F(WebhookServer, ABrowserPageOnAnotherOrigin) {
  testing_support::WebFixture site;
  site.route("/", testing_support::FixtureReply::html("<title>other origin</title>"));
  platform::devtools::LaunchOptions options;
  options.request_timeout = std::chrono::seconds(20);
  auto browser = platform::devtools::Browser::launch(options);
  ASSERT_TRUE(browser) << browser.error();
  // Taken while the browser runs, because the lookup goes by its process id. The profile path is
  // what finds leftover processes after it has closed.
  const std::string profile = testing_support::browser_profile_of((*browser)->pid());
  {
    auto tab = (*browser)->new_tab();
    ASSERT_TRUE(tab) << tab.error();
    ASSERT_TRUE((*tab)->navigate(site.url("/")));
    ASSERT_TRUE((*tab)->wait_for_navigation());
    // Reads `port` at the time of the call, so the same helper reaches the listener of the second
    // start. The promise yields the status and the text as a pair, which needs the CORS headers on
    // the answer: without them fetch() would reject and there would be no status to compare.
    auto page_post = [&](const std::string& headers) {
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/webhook";
      return (*tab)->evaluate("fetch('" + url + "', {method: 'POST', headers: " + headers +
                                  ", body: JSON.stringify({message: '从页面'})})"
                                  ".then(async (r) => [r.status, await r.text()])",
                              true);
    };

    start();
    // With no headers given, a string body goes out as text/plain, which the browser sends to
    // another origin without a preflight. Refusing the POST itself is therefore the only thing
    // that keeps such a page from running the agent.
    auto refused = page_post("{}");
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(*refused, nlohmann::json({401, R"({"error":"未授权"})"}));
    EXPECT_EQ(peer.request_count("/v1/chat/completions"), 0u) << "no agent run";
    EXPECT_EQ(custom_channel::get_status(services).messages_received, 0u);

    // Ends the first listener and opens one on a new port. The configured text is the bare key,
    // which the header "Bearer k-page" contains.
    start("k-page");
    peer.enqueue("/v1/chat/completions", PeerReply::with_text("页面答复"));
    // The Authorization header makes the browser send OPTIONS first. That preflight carries no
    // credential, so the server has to answer it before the check or the POST would never be sent.
    auto read = page_post("{'Authorization': 'Bearer k-page', 'Content-Type': 'application/json'}");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, nlohmann::json({200, R"({"reply":"页面答复","status":"ok"})"}));
    // One model request for the preflight and the POST together, and none left over from the
    // refused page.
    EXPECT_EQ(peer.request_count("/v1/chat/completions"), 1u);
  }
  // The tab went out of scope with the block above, so the browser closes with no tab still in
  // use. The process check comes last because the helpers need a moment to exit.
  browser->reset();
  EXPECT_TRUE(testing_support::wait_for_no_browser_processes(profile, std::chrono::seconds(10)).empty());
}

}  // namespace
