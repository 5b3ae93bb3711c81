#include "core/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/model_peer.h"

namespace {

using core::http::Client;
using core::http::ClientOptions;
using core::http::ErrorKind;
using core::http::Request;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using namespace std::chrono_literals;

Client client_with(std::chrono::milliseconds timeout = 5s) {
  ClientOptions o;
  o.timeout = timeout;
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
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("x-api-key"), "");
  EXPECT_FALSE(seen[0].header("Expect"));
  std::vector<std::string> custom;
  for (const auto& [name, value] : seen[0].headers) {
    if (name == "Content-Type" || name == "x-api-key" || name == "X-Second") custom.push_back(name);
  }
  EXPECT_EQ(custom, (std::vector<std::string>{"Content-Type", "x-api-key", "X-Second"}));
}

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
  EXPECT_NE(followed->body.find("\"object\":\"list\""), std::string::npos);
}

TEST(HttpClient, KindsOfTransportFailure) {
  ModelPeer peer;
  ModelPeer gone;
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

  ClientOptions direct;
  direct.proxy = "";
  ASSERT_TRUE(Client::build(direct)->send(r).has_value());
  EXPECT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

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
