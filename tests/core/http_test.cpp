/*
 * Runs the HTTP client against local peers and checks what arrives on the wire, what comes back
 * and how each failure is classed. A test usually queues replies on a peer, builds a client with
 * its limits, sends a Request and then compares the response with the requests the peer recorded.
 * Failures take two forms: one before the headers gives no response but an error with a kind,
 * while one during the body gives a response with its status and a body_error. The remaining tests
 * cover the endpoint table, address encoding, the check on browser addresses and the status texts.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <fstream>
#include <thread>

#include "core/endpoints.h"
#include "support/model_peer.h"
#include "support/scoped_env.h"
#include "support/web_fixture.h"

namespace {

using core::http::Client;
using core::http::ClientOptions;
using core::http::ErrorKind;
using core::http::Request;
using testing_support::FixtureReply;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using testing_support::TestCa;
using testing_support::WebFixture;
using namespace std::chrono_literals;

// The whole request gets 5 s unless a test asks for another limit; tests that wait for a time-out
// pass a short one such as 300 ms.
Client client_with(std::chrono::milliseconds timeout = 5s) {
  ClientOptions o(timeout);
  o.connect_timeout = 2s;
  auto c = Client::build(o);
  EXPECT_TRUE(c.has_value());
  return *c;
}

Request post(std::string url, std::string body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// Sets environment variables for one test and puts the old values back.
using testing_support::EnvGuard;

TEST(HttpClient, SendsHeadersInOrderAndReadsTheAnswer) {
  ModelPeer peer;
  peer.enqueue("/echo", PeerReply::with_body(R"({"ok":true})", 201));
  auto request = post(peer.origin() + "/echo", R"({"a":1})");
  request.header("Content-Type", "application/json")
      .header("x-api-key", "")  // an empty value must still be sent
      .header("X-Second", "two");

  auto response = client_with().send(request);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->header("content-type"), "application/json");
  EXPECT_FALSE(response->body_error);

  auto seen = peer.requests("/echo");
  // Exactly one request also shows that the client did not repeat the POST.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("x-api-key"), "");
  // libcurl can announce a body with an Expect header and wait for the server's consent before
  // sending it; the client must not let it do so.
  EXPECT_FALSE(seen[0].header("Expect"));
  std::vector<std::string> custom;
  for (const auto& [name, value] : seen[0].headers) {
    // The peer also records headers that the test did not set, so only the three given ones are
    // picked out before their order is compared.
    if (name == "Content-Type" || name == "x-api-key" || name == "X-Second") custom.push_back(name);
  }
  EXPECT_EQ(custom, (std::vector<std::string>{"Content-Type", "x-api-key", "X-Second"}));
}

// Left alone, libcurl labels a POST body as form data and may add Expect to a large one. At 3 MiB
// the body is large enough to bring out the second habit.
TEST(HttpClient, InventsNoContentTypeAndSendsLargeBodiesWhole) {
  ModelPeer peer;
  std::string big(3 * 1024 * 1024, 'x');
  auto response = client_with().send(post(peer.origin() + "/big", big));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  auto seen = peer.requests("/big");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), big.size());
  EXPECT_FALSE(seen[0].header("Content-Type"));
  EXPECT_FALSE(seen[0].header("Expect"));
}

TEST(HttpClient, SpeaksOnlyHttpAndHttps) {
  std::string secret_dir = testing::TempDir() + "/http_scheme_test";
  std::filesystem::create_directories(secret_dir);
  std::ofstream(secret_dir + "/models") << "local file content";

  struct Case {
    std::string url;
  } cases[] = {{"file://" + secret_dir + "/models"}, {"ftp://127.0.0.1:1/x"}, {"gopher://127.0.0.1:1/"},
               {"not a url"}};
  auto client = client_with();
  for (const auto& c : cases) {
    Request r;
    r.url = c.url;
    auto response = client.send(r);
    ASSERT_FALSE(response.has_value()) << c.url << " gave status " << response->status;
    // The kind must be request, not connect: the scheme is refused as such, rather than by a
    // failed attempt to reach port 1.
    EXPECT_EQ(response.error().kind, ErrorKind::request) << c.url << ": " << response.error().text;
  }
}

TEST(HttpClient, RefusesRedirectsToOtherSchemesAndFollowsHttpOnes) {
  ModelPeer peer;
  PeerReply to_file = PeerReply::with_status(302);
  to_file.headers = {{"Location", "file:///etc/passwd"}};
  PeerReply to_models = PeerReply::with_status(302);
  to_models.headers = {{"Location", peer.base_url() + "/models"}};
  peer.enqueue("/jump", {to_file, to_models});
  auto client = client_with();
  Request r;
  r.url = peer.origin() + "/jump";

  auto refused = client.send(r);
  ASSERT_FALSE(refused.has_value()) << refused->body;
  EXPECT_EQ(refused.error().kind, ErrorKind::redirect) << refused.error().text;

  auto followed = client.send(r);
  ASSERT_TRUE(followed.has_value()) << followed.error().text;
  EXPECT_EQ(followed->status, 200);
  // No reply was queued for /models; the peer's own model list shows that the redirect was
  // followed to its end.
  EXPECT_NE(followed->body.find("\"object\":\"list\""), std::string::npos);
}

TEST(HttpClient, KindsOfTransportFailure) {
  ModelPeer peer;
  ModelPeer gone;
  // The address is taken while the peer still runs and has a port; after stop() nothing listens
  // there, so connecting is refused.
  std::string refused_url = gone.origin() + "/x";
  gone.stop();

  peer.enqueue("/stall", PeerReply::stalled());
  peer.enqueue("/close", PeerReply::closed());
  struct Case {
    const char* what;
    std::string url;
    ErrorKind kind;
  } cases[] = {
      {"no answer within the limit", peer.origin() + "/stall", ErrorKind::timeout},
      {"connection closed unanswered", peer.origin() + "/close", ErrorKind::send},
      {"port refuses", refused_url, ErrorKind::connect},
  };
  // Only the stalled case has to wait out these 300 ms; the other two end as soon as the
  // connection is closed or refused.
  auto client = client_with(300ms);
  for (const auto& c : cases) {
    Request r;
    r.url = c.url;
    auto response = client.send(r);
    ASSERT_FALSE(response.has_value()) << c.what;
    EXPECT_EQ(response.error().kind, c.kind) << c.what << ": " << response.error().text;
    EXPECT_FALSE(response.error().text.empty());
  }
}

// The status line and headers arrive before the stall, so the caller still learns of the 503. The
// time-out moves into body_error, and text() gives no value, so that a partial body cannot be
// mistaken for a whole one.
TEST(HttpClient, ABodyCutShortIsABodyErrorNotATransportError) {
  ModelPeer peer;
  PeerReply half = PeerReply::with_body(std::string(1000, 'a'), 503);
  half.action = PeerReply::Action::stall_body;
  peer.enqueue("/half", half);
  Request r;
  r.url = peer.origin() + "/half";
  auto response = client_with(300ms).send(r);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 503);
  ASSERT_TRUE(response->body_error);
  EXPECT_FALSE(response->text().has_value());
}

// A CR LF inside a value would end the header line and turn the rest into a header of its own. The
// request is refused before anything is sent, and the error text leaves out the value because it
// may hold a key.
TEST(HttpClient, RejectsHeaderValuesThatCouldSmuggleLinesWithoutShowingThem) {
  ModelPeer peer;
  Request r;
  r.url = peer.origin() + "/x";
  r.header("Authorization", "Bearer sk-secret\r\nX-Injected: 1");
  auto response = client_with().send(r);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::request);
  EXPECT_EQ(response.error().text.find("sk-secret"), std::string::npos) << response.error().text;
  EXPECT_EQ(peer.requests().size(), 0u);
}

TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
  ModelPeer peer;
  auto client = client_with();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto response = client.send(post(peer.origin() + "/t" + std::to_string(t), "x"));
        // Nothing is queued for /t0 to /t7, so a 404 is the peer's normal answer. Good answers are
        // counted here and compared after the join: 8 threads with 5 requests each make 40.
        if (response && response->status == 404) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(peer.requests().size(), 40u);
}

TEST(HttpClient, ProxiesComeFromTheEnvironmentUnlessTurnedOff) {
  ModelPeer target;
  ModelPeer proxy;
  EnvGuard env;
  // The other spellings are removed so that settings of the machine running the tests cannot
  // decide the route; a no_proxy entry that covers the target's host, for one, would send the
  // request past the proxy.
  env.set("http_proxy", proxy.origin());
  env.set("HTTP_PROXY", std::nullopt);
  env.set("ALL_PROXY", std::nullopt);
  env.set("all_proxy", std::nullopt);
  env.set("NO_PROXY", std::nullopt);
  env.set("no_proxy", std::nullopt);
  Request r;
  r.url = target.base_url() + "/models";

  ASSERT_TRUE(client_with().send(r).has_value());
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, r.url);  // absolute form: it went through the proxy
  EXPECT_EQ(target.requests().size(), 0u);

  ClientOptions direct(5s);
  // An empty proxy differs from an unset one: it turns proxies off although http_proxy is still
  // set. The target's count goes from 0 to 1 and the proxy's stays at 1.
  direct.proxy = "";
  ASSERT_TRUE(Client::build(direct)->send(r).has_value());
  EXPECT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HttpClient, LimitsAreGivenAndPositive) {
  // Client::build makes these checks itself, so a bad limit or an unreadable CA file shows up
  // before any request. The lambdas are called on the spot to change one field of otherwise valid
  // options.
  struct Case {
    const char* what;
    ClientOptions options;
    const char* error;
  } cases[] = {
      {"zero time-out", ClientOptions(0ms), "the request time-out must be positive"},
      {"negative time-out", ClientOptions(-1ms), "the request time-out must be positive"},
      {"zero stall limit", [] { ClientOptions o(1s); o.stall_limit = 0ms; return o; }(),
       "the stall limit must be positive"},
      {"no total limit without a stall limit", ClientOptions(core::http::kNoTotalLimit),
       "a request without a total limit needs a stall limit"},
      {"missing CA file", [] { ClientOptions o(1s); o.ca_file = "/nonexistent/ca.pem"; return o; }(),
       "cannot read the CA file /nonexistent/ca.pem"},
  };
  for (const auto& c : cases) {
    auto client = Client::build(c.options);
    ASSERT_FALSE(client.has_value()) << c.what;
    EXPECT_EQ(client.error(), c.error) << c.what;
  }
  // The connect limit never outlasts the whole-request limit, and is 30 s
  // under a longer one unless set.
  ClientOptions o(2s);
  // The default is the smaller of 30 s and the whole limit: 2 s here, and 30 s under 120 s.
  EXPECT_EQ(Client::build(o)->options().connect_timeout, 2s);
  EXPECT_EQ(Client::build(ClientOptions(120s))->options().connect_timeout, 30s);
}

TEST(HttpClient, StreamsTheBodyInChunksAndTheReceiverCanStop) {
  ModelPeer peer;
  std::string big(3 * 1024 * 1024, 'x');
  // Every seventh byte gets a letter that depends on its position: a at 0, h at 7, o at 14. The
  // pattern repeats only after 182 bytes, so a lost, repeated or misplaced chunk is likely to
  // show.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
  peer.enqueue("/big", {PeerReply::with_body(big, 200), PeerReply::with_body(big, 200)});

  Request r;
  r.url = peer.origin() + "/big";
  std::string streamed;
  int chunks = 0, status_seen = 0;
  // The status is already known when a chunk arrives, so a receiver can choose by it what to do
  // with the bytes. Returning true asks for more.
  r.on_body = [&](const core::http::Response& head, std::string_view chunk) {
    status_seen = head.status;
    ++chunks;
    streamed.append(chunk);
    return true;
  };
  auto whole = client_with().send(r);
  ASSERT_TRUE(whole.has_value()) << whole.error().text;
  EXPECT_FALSE(whole->body_error);
  // With a receiver set, the body is handed over and not kept as well.
  EXPECT_TRUE(whole->body.empty());
  EXPECT_EQ(status_seen, 200);
  EXPECT_GT(chunks, 1);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a mismatch.
  EXPECT_TRUE(streamed == big);

  std::size_t got = 0;
  r.on_body = [&](const core::http::Response&, std::string_view chunk) {
    got += chunk.size();
    // Refusing the first chunk ends the transfer, yet the response still has a value: stopping
    // counts as a body error, not as a transport error.
    return false;
  };
  auto stopped = client_with().send(r);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text;
  EXPECT_EQ(stopped->body_error, "transfer stopped by the receiver");
  EXPECT_LT(got, big.size());
}

TEST(HttpClient, BodiesOverTheirCapEndTheTransfer) {
  ModelPeer peer;
  // The same 2 MiB body serves all cases. With status 200 the request's own cap decides, so 1 MiB
  // cuts it and 4 MiB lets it through; with status 500 the error cap of 1 MiB applies although the
  // request allows 4 MiB.
  std::string two_mib(2 << 20, 'e');
  struct Case {
    const char* what;
    int status;
    std::size_t max_body;
    std::optional<std::string> body_error;
  } cases[] = {
      {"success body over its cap", 200, 1 << 20, "response body exceeds the 1 MiB limit"},
      {"success body under its cap", 200, 4 << 20, std::nullopt},
      {"error body over the error cap", 500, 4 << 20, "response body exceeds the 1 MiB limit"},
      {"odd cap", 200, 1000, "response body exceeds the 1000 bytes limit"},
  };
  for (const auto& c : cases) {
    peer.enqueue("/cap", PeerReply::with_body(two_mib, c.status));
    Request r;
    r.url = peer.origin() + "/cap";
    r.max_body = c.max_body;
    auto response = client_with().send(r);
    ASSERT_TRUE(response.has_value()) << c.what << ": " << response.error().text;
    EXPECT_EQ(response->status, c.status) << c.what;
    EXPECT_EQ(response->body_error, c.body_error) << c.what;
    if (c.body_error) {
      // A refused body may keep the part that had arrived, but no more than the request allowed.
      EXPECT_LE(response->body.size(), c.max_body) << c.what;
    }
  }
}

TEST(HttpClient, ACancelFromAnotherThreadEndsTheRequestInFlight) {
  ModelPeer peer;
  peer.enqueue("/hold", PeerReply::stalled());
  Request r;
  r.url = peer.origin() + "/hold";
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Waiting until the peer has the request makes this a cancel in flight. Should the wait fail,
    // the lambda returns without cancelling and the send runs into its 10 s limit.
    ASSERT_TRUE(peer.wait_for_requests(1, 5s));
    std::this_thread::sleep_for(20ms);
    cancelled_at = std::chrono::steady_clock::now();
    r.cancel.cancel();
  });
  auto response = client_with(10s).send(r);
  // Taken before the join, so that the time the other thread needs to finish is not counted.
  // cancelled_at is read only after the join, which makes its value visible here.
  auto ended_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(response.error().text, core::http::kCancelledText);
  EXPECT_LT(ended_at - cancelled_at, 100ms);

  // A token cancelled before the request sends nothing.
  auto again = client_with().send(r);
  // The token stays cancelled, so sending the same Request again fails at once and the peer's
  // count remains 1.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(HttpClient, TheStallLimitEndsATransferThatGoesSilent) {
  ModelPeer peer;
  PeerReply half = PeerReply::with_body(std::string(1000, 'a'));
  half.action = PeerReply::Action::stall_body;
  // The first reply sends nothing and the second stops after its headers and part of the body, so
  // one limit is tested on both sides of the headers.
  peer.enqueue("/stall", {PeerReply::stalled(), half});
  ClientOptions o(10s);
  // Far below the total limit of 10 s, so only the stall limit can end these transfers so soon.
  o.stall_limit = 200ms;
  auto client = *Client::build(o);
  Request r;
  r.url = peer.origin() + "/stall";

  auto before_headers = client.send(r);
  ASSERT_FALSE(before_headers.has_value());
  EXPECT_EQ(before_headers.error().kind, ErrorKind::timeout);
  // The same wording appears as a transport error before the headers and as a body_error after
  // them.
  EXPECT_EQ(before_headers.error().text, "operation timed out: no data for 200 ms");

  auto mid_body = client.send(r);
  ASSERT_TRUE(mid_body.has_value()) << mid_body.error().text;
  EXPECT_EQ(mid_body->status, 200);
  EXPECT_EQ(mid_body->body_error, "operation timed out: no data for 200 ms");
}

TEST(HttpClient, WithoutATotalLimitASlowBodyFinishesAndSilenceStillEndsIt) {
  WebFixture web;
  FixtureReply slow = FixtureReply::text(std::string(600, 's'));
  slow.piece_size = 100;
  // 600 bytes in pieces of 100 make six pieces with five gaps of 80 ms, 400 ms in all. Each gap is
  // under the 300 ms limit, so the body passes only if arriving data starts the count again.
  slow.piece_delay = 80ms;
  web.enqueue("/slow", slow);
  FixtureReply silent = FixtureReply::text(std::string(600, 's'));
  silent.action = FixtureReply::Action::stall_body;
  web.enqueue("/silent", silent);
  ClientOptions o(core::http::kNoTotalLimit);
  // Needed here: Client::build refuses options that have neither a total limit nor a stall limit.
  o.stall_limit = 300ms;
  auto client = Client::build(o);
  ASSERT_TRUE(client.has_value()) << client.error();
  Request r;
  r.url = web.url("/slow");
  auto whole = client->send(r);
  ASSERT_TRUE(whole.has_value()) << whole.error().text;
  EXPECT_EQ(whole->body, std::string(600, 's')) << "400 ms of pieces pass a 300 ms stall limit";
  EXPECT_FALSE(whole->body_error);

  r.url = web.url("/silent");
  auto cut = client->send(r);
  ASSERT_TRUE(cut.has_value()) << cut.error().text;
  EXPECT_EQ(cut->body_error, "operation timed out: no data for 300 ms");
}

TEST(HttpClient, ASlowChunkedBodyIsDeliveredAsItArrives) {
  WebFixture web;
  FixtureReply slow = FixtureReply::text(std::string(500, 'c'));
  slow.chunked = true;
  slow.piece_size = 100;
  // Five pieces with four gaps take about 120 ms. The test asks for 60 ms between the first and
  // last chunk, which leaves room for pieces that arrive late or together.
  slow.piece_delay = 30ms;
  web.route("/slow", slow);
  Request r;
  r.url = web.url("/slow");
  std::string streamed;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  r.on_body = [&](const core::http::Response&, std::string_view chunk) {
    arrivals.push_back(std::chrono::steady_clock::now());
    streamed.append(chunk);
    return true;
  };
  auto response = client_with().send(r);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(streamed, std::string(500, 'c'));
  ASSERT_GE(arrivals.size(), 2u);
  // Pieces came before the body was complete, not all at the end.
  EXPECT_GE(arrivals.back() - arrivals.front(), 60ms);
}

TEST(HttpClient, TrustsATestCaThroughTheCaFileAndStillRefusesUnknownOnes) {
  TestCa other;
  WebFixture web(WebFixture::Options{.tls = true});
  web.route("/hello", FixtureReply::text("over tls"));
  struct Case {
    const char* what;
    std::optional<std::string> ca_file;
    bool trusted;
  } cases[] = {
      {"the server's CA", TestCa::shared().ca_file(), true},
      {"another CA", other.ca_file(), false},
      {"the system store", std::nullopt, false},
  };
  for (const auto& c : cases) {
    ClientOptions o(5s);
    // Without a value the system store is used, which does not know the CA made for these tests.
    o.ca_file = c.ca_file;
    // Keeps a proxy named in the environment from standing between the client and the local
    // server.
    o.proxy = "";
    auto client = Client::build(o);
    ASSERT_TRUE(client.has_value()) << client.error();
    Request r;
    r.url = web.url("/hello");
    auto response = client->send(r);
    if (c.trusted) {
      ASSERT_TRUE(response.has_value()) << c.what << ": " << response.error().text;
      EXPECT_EQ(response->body, "over tls");
    } else {
      ASSERT_FALSE(response.has_value()) << c.what;
      // A certificate that fails the check counts as a failure to connect, since no request has
      // been sent by then.
      EXPECT_EQ(response.error().kind, ErrorKind::connect) << c.what << ": " << response.error().text;
    }
  }
  // Only the trusted case got as far as a request; the two refused ones ended in the TLS
  // handshake.
  EXPECT_EQ(web.request_count("/hello"), 1u);
}

TEST(HttpClient, AnEndpointOverrideReachesThePeer) {
  // The entry is local and so not in the table, which shows that endpoint_url needs only the entry
  // itself. Names under .invalid are reserved and never resolve, so a send that missed the
  // override could not succeed.
  constexpr core::Endpoint kService{"HTTP_TEST_SERVICE", "https://service.invalid"};
  WebFixture web;
  web.route("/v2/ping", FixtureReply::text("pong"));
  EnvGuard env;
  env.set("SORVANEBOT_ENDPOINT_HTTP_TEST_SERVICE", std::nullopt);
  EXPECT_EQ(core::endpoint_url(kService), "https://service.invalid");
  // An empty variable counts as unset; otherwise the address would be empty and the request URL
  // only "/v2/ping".
  env.set("SORVANEBOT_ENDPOINT_HTTP_TEST_SERVICE", "");
  EXPECT_EQ(core::endpoint_url(kService), "https://service.invalid");
  env.set("SORVANEBOT_ENDPOINT_HTTP_TEST_SERVICE", web.origin() + "/");
  EXPECT_EQ(core::endpoint_url(kService), web.origin());

  Request r;
  r.url = core::endpoint_url(kService) + "/v2/ping";
  auto response = client_with().send(r);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->body, "pong");
  EXPECT_EQ(web.request_count("/v2/ping"), 1u);
}

TEST(Endpoints, TheTableHoldsWellFormedEntries) {
  std::set<std::string_view> names;
  for (const core::Endpoint* e : core::endpoints()) {
    // insert() reports false for a name already in the set. Two entries with one name would share
    // an environment variable and could not be redirected apart.
    EXPECT_TRUE(names.insert(e->name).second) << "twice: " << e->name;
    EXPECT_FALSE(e->name.empty());
    for (char c : e->name) {
      // The name becomes the end of an environment variable's name, hence capitals, digits and
      // underscores only.
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') << e->name;
    }
    const bool mail = e->address.starts_with("smtps://") || e->address.starts_with("smtp://");
    const bool datagram = e->address.starts_with("udp://");
    EXPECT_TRUE(e->address.starts_with("https://") || mail || datagram) << e->name << ": " << e->address;
    // A mail address must state its port, 465 or 587, the usual ones for submitting mail over TLS.
    if (mail) EXPECT_TRUE(e->address.ends_with(":465") || e->address.ends_with(":587")) << e->address;
    if (datagram) {
      // udp://host:port, nothing after the port.
      const std::string_view rest = e->address.substr(6);
      const auto colon = rest.rfind(':');
      ASSERT_NE(colon, std::string_view::npos) << e->address;
      EXPECT_GT(colon, 0u) << e->address;
      const std::string_view port = rest.substr(colon + 1);
      ASSERT_FALSE(port.empty()) << e->address;
      // This must stop the test before std::stoul, which throws on text without digits. Five
      // digits still allow 99999, so the range is checked next.
      ASSERT_TRUE(port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos) << e->address;
      EXPECT_LE(std::stoul(std::string(port)), 65535u) << e->address;
      EXPECT_EQ(rest.find('/'), std::string_view::npos) << e->address;
    }
    // Callers append paths that start with a slash, as in endpoint_url(kService) + "/v2/ping"; an
    // ending slash would double it.
    EXPECT_FALSE(e->address.ends_with("/")) << e->name << ": " << e->address;
  }
}

// What a 1 GiB body cost, measured in a child so that earlier tests' peaks
// do not hide it.
struct HugeBodyOutcome {
  std::string body_error;
  // Stays -1 when nothing was measured, so the test's check for at least 0 fails instead of taking
  // a broken run for a small one.
  long grew_kb = -1;
};

// Forks a child that fetches the URL and sends two things back through a pipe: its memory growth
// in kB, a newline, then the body error. The web fixture stays with the parent, so the child
// reaches it over the network like any other client.
HugeBodyOutcome fetch_in_child(const std::string& url) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto rss_kb = [] {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line)) {
        // The six characters of "VmRSS:" are skipped, atol passes over the blanks, and the figure
        // is in kB.
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
      }
      return 0L;
    };
    // Taken before the request, so that memory inherited from the parent is not charged to the
    // body. Linux gives ru_maxrss in kB too, so with 20000 before and a peak of 90000 the growth
    // is 70000.
    long before = rss_kb();
    Request r;
    r.url = url;
    auto response = Client::build(ClientOptions(20s))->send(r);
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::string out = std::to_string(usage.ru_maxrss - before) + "\n" +
                      (response ? response->body_error.value_or("no error")
                                : "transport: " + response.error().text);
    (void)!write(fds[1], out.data(), out.size());
    // _exit ends the child without running the destructors and exit handlers copied from the
    // parent, and without returning into the test runner.
    _exit(0);
  }
  // The parent must close its copy of the write end; while it is open, read() would never report
  // the end and the loop below would hang.
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Collects the child so that it does not remain as a zombie. This comes after the pipe has been
  // read to its end.
  waitpid(pid, &status, 0);
  HugeBodyOutcome out;
  auto nl = text.find('\n');
  // A child that died before writing leaves no newline, and grew_kb then keeps its -1.
  if (nl == std::string::npos) return {"child gave no answer"};
  out.grew_kb = std::atol(text.substr(0, nl).c_str());
  out.body_error = text.substr(nl + 1);
  return out;
}

TEST(HttpClient, AHugeBodyIsRefusedAtItsCapWithoutHoldingIt) {
  WebFixture web;
  // Sixteen times the 64 MiB cap that applies when a request sets none. Both framings are tried: a
  // length announced ahead can be refused early, while a chunked body must be counted as it comes.
  constexpr uint64_t kGiB = 1ull << 30;
  auto huge = [&](int status, bool chunked) {
    FixtureReply r;
    r.status = status;
    r.generated_size = kGiB;
    r.chunked = chunked;
    return r;
  };
  web.route("/announced", huge(200, false));
  web.route("/error", huge(500, true));
  web.route("/answer", huge(200, true));
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"/announced", "response body exceeds the 64 MiB limit"},
      {"/error", "response body exceeds the 1 MiB limit"},
      {"/answer", "response body exceeds the 64 MiB limit"},
  };
  for (const auto& c : cases) {
    auto outcome = fetch_in_child(web.url(c.path));
    EXPECT_EQ(outcome.body_error, c.error) << c.path;
    EXPECT_GE(outcome.grew_kb, 0) << c.path;
    // 100 MiB leaves room for a body held up to its 64 MiB cap and for the client's own buffers,
    // yet is far below the 1 GiB on offer.
    EXPECT_LT(outcome.grew_kb, 100 * 1024) << c.path;
  }
}

// Which marks are encoded depends on the part: a single quote becomes %27 in the query but stays
// in the fragment. The authority is left as given, and text without a valid scheme comes back
// unchanged.
TEST(HttpUrls, AddressesAreEncodedAsABrowserSendsThem) {
  struct Case {
    const char* what;
    std::string given;
    std::string sent;
  } cases[] = {
      {"space in path", "https://a.example/two words/x", "https://a.example/two%20words/x"},
      {"space in query", "http://a.example/s?q=hello world&n=1", "http://a.example/s?q=hello%20world&n=1"},
      {"already encoded kept", "http://a.example/a%20b?q=%E4%B8%AD", "http://a.example/a%20b?q=%E4%B8%AD"},
      {"a lone percent kept", "http://a.example/100%?x=%zz", "http://a.example/100%?x=%zz"},
      {"non-ASCII", "http://a.example/中?q=é", "http://a.example/%E4%B8%AD?q=%C3%A9"},
      {"fragment", "http://a.example/p?q=1#see this part#2", "http://a.example/p?q=1#see%20this%20part#2"},
      {"marks per part", "http://a.example/{x}`^\"?a='<b>'#`<c>",
       "http://a.example/%7Bx%7D%60%5E%22?a=%27%3Cb%3E%27#%60%3Cc%3E"},
      {"? and # belong to the query and fragment", "http://a.example/a?b?c#d?e#f",
       "http://a.example/a?b?c#d?e#f"},
      {"controls", "http://a.example/a\tb\n", "http://a.example/a%09b%0A"},
      {"authority left alone", "http://user name@a b.example:80", "http://user name@a b.example:80"},
      {"no scheme left alone", "a.example/x y", "a.example/x y"},
      {"not a scheme", "1http://a.example/x y", "1http://a.example/x y"},
  };
  for (const auto& c : cases) {
    std::string sent = core::http::encode_address(c.given);
    EXPECT_EQ(sent, c.sent) << c.what;
    // Holds because a percent sign is kept as it stands, so %20 does not turn into %2520 on a
    // second pass.
    EXPECT_EQ(core::http::encode_address(sent), sent) << c.what << ": encoding twice changes nothing";
  }
  // What libcurl refused before now reads; a host with a blank still does not.
  EXPECT_FALSE(core::http::absolute_url_error(core::http::encode_address("http://a.example/x y?q=a b#c d")));
  // The host is not encoded, so its blank is still there for the check to refuse.
  EXPECT_EQ(core::http::absolute_url_error(core::http::encode_address("http://a b/x")), "invalid URL: Bad hostname");
}

// What may go to the system's browser: a scheme of the web, then a host.
TEST(HttpUrls, WebAddressesHaveAWebSchemeAndAHost) {
  // Only the scheme, in either case, and the host decide. Blanks, quotes and "$(id)" after the
  // host pass, so a true result says nothing about how the text may be quoted on a command line.
  const char* const web[] = {
      "https://example.com/login", "HTTP://Example.COM", "http://127.0.0.1:8080/v1", "http://[::1]:8080/",
      "https://user:pw@host/a?b=1#c", "https://example.com/a b?x=1;touch /tmp/x&y=$(id)'\"",
  };
  for (const char* address : web) EXPECT_TRUE(core::http::web_address(address)) << address;
  const char* const not_web[] = {
      "", "--help", "-v", "file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "example.com/login",
      "http://", "https://", "http://:80/", "http://@/", "http://a b/", "http:/example.com", "http:example.com",
      "ftp://example.com/", " https://example.com/", "data:text/html,https://x",
  };
  for (const char* address : not_web) EXPECT_FALSE(core::http::web_address(address)) << address;
}

// A code without a known phrase keeps its number, so 599 can still be read from the text.
TEST(HttpClient, StatusTexts) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {{200, "200 OK"},
               {401, "401 Unauthorized"},
               {429, "429 Too Many Requests"},
               {501, "501 Not Implemented"},
               {503, "503 Service Unavailable"},
               {599, "599 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(core::http::status_text(c.status), c.text);
}

}  // namespace
