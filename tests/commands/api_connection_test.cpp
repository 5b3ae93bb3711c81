// "test_api_connection" against the loopback model peer.
#include <gtest/gtest.h>

#include <future>

#include "ai/config.h"
#include "commands/config.h"
#include "lib/router.h"
#include "support/invoke.h"
#include "support/model_peer.h"

namespace {

using commands::config::test_api_connection;
using testing_support::ModelPeer;
using testing_support::PeerReply;

// Queues a reply on a loopback ModelPeer, calls test_api_connection with that peer's base URL,
// then compares the answer and the requests the peer recorded. With a model the probe is a chat
// completion, without one it is a model list request, and the two word their errors differently.
// One table drives the status texts; the other tests cover the request's shape, refusals made
// before anything is sent, transport failures and the routed command. The peer's request log grows
// until reset, so a test that counts requests resets it or starts with a fresh peer.
constexpr const char* kTestKey = "sk-test-0123456789abcdef";

// The chat flag picks both the path the reply is queued on and whether a model is passed, so the
// two cannot drift apart within a row.
struct StatusCase {
  const char* what;
  bool chat;  // a model is given
  PeerReply reply;
  std::optional<std::string> error;  // none: answers true
};

PeerReply reply(int status, std::string body) { return PeerReply::with_body(std::move(body), status); }

std::vector<StatusCase> status_cases() {
  const std::string long_body(1000, 'a');
  // One ASCII byte, then three-byte characters: 300 bytes fall inside one.
  std::string chinese = "x";
  // Each character is three bytes in UTF-8, so the body has 1 + 150 * 3 = 451 bytes, longer than
  // what either probe quotes.
  for (int i = 0; i < 150; ++i) chinese += "模";
  // Chat errors quote at most 300 bytes of the body and model list errors at most 200, cut back to
  // a whole character. For the multi-byte body that gives 1 + 3 * 99 = 298, since one more
  // character would end at 301, and 1 + 3 * 66 = 199, since the next would end at 202. A JSON
  // message that is not a string is not used; the raw body is quoted instead.
  return {
      {"chat 200", true, PeerReply::with_text("hello"), std::nullopt},
      {"chat 204", true, reply(204, ""), std::nullopt},
      {"chat 299", true, reply(299, "whatever"), std::nullopt},
      {"chat 401 JSON message", true, reply(401, R"({"error":{"message":"Incorrect API key provided"}})"),
       "认证失败: Incorrect API key provided"},
      {"chat 401 plain", true, reply(401, "bad key"), "认证失败: bad key"},
      {"chat 401 numeric message", true, reply(401, R"({"error":{"message":5}})"),
       R"(认证失败: {"error":{"message":5}})"},
      {"chat 403 empty", true, reply(403, ""), "访问被拒绝 (403): 权限不足"},
      {"chat 403 body", true, reply(403, "region blocked"), "访问被拒绝 (403): region blocked"},
      {"chat 404", true, reply(404, "no such route"), "API 端点不存在，请检查 Base URL"},
      {"chat 400 model not found", true, reply(400, R"({"error":{"message":"model gpt-x not found"}})"),
       "模型不存在: gpt-x"},
      {"chat 400 model does not exist", true, reply(400, "The model `gpt-x` does not exist"), "模型不存在: gpt-x"},
      {"chat 400 does not exist without model", true, reply(400, "route does not exist"),
       "请求失败 (HTTP 400): route does not exist"},
      {"chat 400 search is case-sensitive", true, reply(400, "Model not found"),
       "请求失败 (HTTP 400): Model not found"},
      {"chat 500 long body", true, reply(500, long_body), "请求失败 (HTTP 500): " + std::string(300, 'a')},
      {"chat 500 multi-byte body", true, reply(500, chinese),
       "请求失败 (HTTP 500): " + chinese.substr(0, 1 + 3 * 99)},
      {"chat 302 not followed", true, reply(302, "moved"), "请求失败 (HTTP 302): moved"},
      {"models 200", false, reply(200, R"({"object":"list","data":[]})"), std::nullopt},
      {"models 401", false, reply(401, "x"), "API Key 无效"},
      {"models 403", false, reply(403, ""), "API Key 无效"},
      {"models 404", false, reply(404, "x"), "API 端点不存在，请检查 Base URL 是否正确"},
      {"models 502 long body", false, reply(502, long_body), "连接失败 (HTTP 502): " + std::string(200, 'a')},
      {"models 500 multi-byte body", false, reply(500, chinese),
       "连接失败 (HTTP 500): " + chinese.substr(0, 1 + 3 * 66)},
  };
}

TEST(ApiConnection, EachStatusAnswersItsText) {
  ModelPeer peer;
  for (const auto& c : status_cases()) {
    // Clears the requests of the previous row, so the count at the end of the loop belongs to this
    // row alone.
    peer.reset();
    peer.enqueue(c.chat ? "/v1/chat/completions" : "/v1/models", c.reply);
    auto r = test_api_connection(kTestKey, peer.base_url(), c.chat ? std::optional<std::string>("gpt-x") : std::nullopt);
    if (!c.error) {
      EXPECT_TRUE(r.has_value() && *r) << c.what << ": " << (r ? "" : r.error());
    } else {
      // Must stop the test here: reading error() from a result that holds a value is undefined.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
      // These texts quote the server's reply and are shown to the user, so the key must not turn
      // up in them.
      EXPECT_EQ(r.error().find(kTestKey), std::string::npos) << c.what;
    }
    // A count of one also shows that a 5xx is not retried and that the 302 is not followed by a
    // second request.
    EXPECT_EQ(peer.requests().size(), 1u) << c.what << ": exactly one probe";
  }
}

TEST(ApiConnection, ProbesCarryTheKeyAndTheSmallBody) {
  ModelPeer peer;
  // Nothing is queued, so the peer's default answer for the path has to count as success.
  ASSERT_TRUE(test_api_connection(kTestKey, peer.base_url(), "gpt-x").value_or(false));
  auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/v1/chat/completions");
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kTestKey);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // Compared as exact text, with the object keys in alphabetical order, so a changed field, value
  // or key order fails here.
  EXPECT_EQ(sent[0].body, R"({"max_tokens":5,"messages":[{"content":"hi","role":"user"}],"model":"gpt-x"})");

  // An empty, absent or null model sends the model-list probe; trailing
  // slashes are dropped, however many.
  peer.reset();
  const std::string base = peer.base_url();
  struct Case {
    std::string base;
    std::optional<std::string> model;
  };
  const Case cases[] = {{base, std::nullopt}, {base + "/", ""}, {base + "//", std::nullopt}};
  for (const auto& c : cases) EXPECT_TRUE(test_api_connection(kTestKey, c.base, c.model).value_or(false)) << c.base;
  auto listed = peer.requests();
  ASSERT_EQ(listed.size(), 3u);
  // The target is compared whole, so a slash left over from the base URL would show up as a
  // doubled one.
  for (const auto& r : listed) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/v1/models");
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kTestKey);
  }
}

TEST(ApiConnection, EmptyKeySendsNothing) {
  ModelPeer peer;
  // The empty base URL would be refused with a text of its own; getting the key's text for it
  // shows that the key is checked first.
  for (const std::string& base : {peer.base_url(), std::string()}) {
    auto r = test_api_connection("", base, "gpt-x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "API Key 不能为空");
  }
  EXPECT_TRUE(peer.requests().empty());
}

// The saves' rule, with their text, before any request: the wizard's test
// must not pass what its save then refuses.
TEST(ApiConnection, ABaseUrlTheSavesRefuseIsRefusedUnasked) {
  ModelPeer peer;
  // Host and port without the scheme, which is refused even though a peer is listening there.
  const std::string bare = peer.base_url().substr(std::string("http://").size());
  for (const std::string& base : {bare, std::string("file:///etc"), std::string("::not a url::"), std::string()}) {
    // Both probe kinds go through the same base URL check, so neither may send a request.
    for (const std::optional<std::string>& model : {std::optional<std::string>("gpt-x"), std::optional<std::string>()}) {
      auto r = test_api_connection(kTestKey, base, model);
      ASSERT_FALSE(r) << base;
      EXPECT_EQ(r.error(), ::ai::kBaseUrlRefusal) << base;
    }
  }
  EXPECT_TRUE(peer.requests().empty());
  // The scheme in any case passes, as it does for the saves.
  peer.enqueue("/v1/models", PeerReply::with_body("{}", 200));
  EXPECT_TRUE(test_api_connection(kTestKey, "HTTP://" + bare, std::nullopt).value_or(false));
}

TEST(ApiConnection, NoAnswerIsAConnectionFailure) {
  // A closed port, an answer that never comes within a shortened limit, a
  // connection closed unanswered, and URLs the client refuses to fetch.
  ModelPeer stalled;
  stalled.enqueue("/v1/models", PeerReply::stalled());
  ModelPeer dropped;
  dropped.enqueue("/v1/models", PeerReply::closed());
  ModelPeer gone;
  // The URL is read while the peer still runs; after stop() nothing listens on that port.
  const std::string gone_url = gone.base_url();
  gone.stop();
  struct Case {
    const char* what;
    std::string base;
  };
  // The last base has an accepted scheme and so passes the base URL check; it fails only when the
  // client tries to use it, hence the connection text and not the refusal.
  const Case cases[] = {
      {"closed port", gone_url},
      {"stalled", stalled.base_url()},
      {"closed unanswered", dropped.base_url()},
      {"no host", "http://"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // The 400 ms limit is what ends the stalled case, as that peer sends no answer.
    auto r = test_api_connection(kTestKey, c.base, std::nullopt, std::chrono::milliseconds(400));
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with("连接失败: ")) << c.what << ": " << r.error();
    // The prefix alone is not enough: some reason has to follow it.
    EXPECT_GT(r.error().size(), std::string("连接失败: ").size()) << c.what;
    EXPECT_EQ(r.error().find("root:"), std::string::npos) << c.what << ": no local file is read";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.what;
  }
}

TEST(ApiConnection, RunsOffTheCallingThreadThroughTheRouter) {
  ModelPeer peer;
  peer.enqueue("/v1/models", PeerReply::stalled());
  lib::Router router;
  // The first call is held by the peer; the router must have returned at once.
  std::promise<commands::Answer> held;
  const auto started = std::chrono::steady_clock::now();
  // handle() only reports that it took the command; the answer arrives later through the callback,
  // which fulfils the promise.
  ASSERT_TRUE(router.handle("test_api_connection",
                            nlohmann::json{{"apiKey", kTestKey}, {"baseUrl", peer.base_url()}}.dump(),
                            [&](commands::Answer a) { held.set_value(std::move(a)); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // Only once the peer holds it does a second call take the default answer.
  ASSERT_TRUE(peer.wait_for_requests(1, std::chrono::seconds(20)));
  // An explicit null model counts as no model, so this is a model list probe too. It completes
  // while the first call is still held.
  EXPECT_EQ(testing_support::invoke(router, "test_api_connection",
                                    nlohmann::json{{"apiKey", kTestKey}, {"baseUrl", peer.base_url()}, {"model", nullptr}}
                                        .dump()),
            "true");
  EXPECT_EQ(testing_support::invoke_error(router, "test_api_connection", R"({"baseUrl":"http://x"})"),
            "invalid args `apiKey` for command `test_api_connection`: command test_api_connection missing "
            "required key apiKey");
  EXPECT_EQ(testing_support::invoke_error(router, "test_api_connection",
                                          R"({"apiKey":"k","baseUrl":"http://x","model":5})"),
            "invalid args `model` for command `test_api_connection`: invalid type: integer `5`, expected a string");
  peer.stop();  // lets the held probe end
  // The future may be taken before or after the callback sets the value, since both share the
  // promise's state.
  auto fut = held.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(40)), std::future_status::ready);
  // The held probe loses its peer without an answer, so it has to end in an error.
  EXPECT_FALSE(fut.get().has_value());
}

}  // namespace
