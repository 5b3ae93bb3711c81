// The open-API client against the loopback Feishu peer: the token cache by
// the manual clock, each call's requests, every failure text and the
// download's content-type rules.
#include "feishu/feishu_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/base64.h"
#include "core/channel_limits.h"
#include "core/clock.h"
#include "core/endpoints.h"
#include "support/endpoint_env.h"
#include "support/feishu_peer.h"

namespace {

using namespace std::chrono_literals;
using feishu::FeishuClient;
using feishu::FeishuConfig;
using testing_support::FeishuPeer;
using testing_support::FixtureReply;
using Route = FeishuPeer::Route;

// The app id and secret come back in the token request's exact body, and the peer's own token
// answer appears as "t-cli_test" in the bearer header. The two empty fields are verification_token
// and encrypt_key.
const FeishuConfig kConfig{"cli_test", "secret-1", std::nullopt, std::nullopt};

// Replaces the whole header list, so the JSON content type stands alone whatever text() had set.
// The download depends on it: a JSON type there turns a 200 into an error.
FixtureReply json_answer(std::string body, int status = 200) {
  FixtureReply r = FixtureReply::text(std::move(body), status);
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  return r;
}

FixtureReply image(std::string bytes, std::string content_type) {
  FixtureReply r = FixtureReply::text(std::move(bytes));
  r.headers = {{"Content-Type", std::move(content_type)}};
  return r;
}

// The limits live outside the object, so the old values are put back in the destructor. That also
// covers a test that an ASSERT ends early.
class ChannelLimitsScope {
 public:
  // Starts from a copy of the current limits and changes one field, which leaves the other limits
  // as they were.
  explicit ChannelLimitsScope(std::chrono::milliseconds platform) : saved_(core::channel_limits()) {
    core::ChannelLimits limits = saved_;
    limits.platform_request = platform;
    core::set_channel_limits(limits);
  }
  ~ChannelLimitsScope() { core::set_channel_limits(saved_); }

 private:
  core::ChannelLimits saved_;
};

class FeishuClientTest : public ::testing::Test {
 protected:
  // Runs after the members exist, so peer.origin() is usable, and before a test body builds its
  // client. Members are destroyed in reverse order, so env goes while the peer is still up.
  FeishuClientTest() { env.no_proxy().endpoint(core::kFeishuApi, peer.origin()); }

  FeishuPeer peer;
  testing_support::ScopedEnv env;
  core::ManualClock clock;
};

// The token lives for expire minus 300 seconds: 7200 gives 6900 and 301 gives 1. A missing,
// negative or fractional expire counts as 7200. With 300 or 0 nothing is left, and the subtraction
// must not wrap round to a huge lifetime.
TEST_F(FeishuClientTest, TokenRequestAndItsCacheByExpire) {
  struct Case {
    const char* expire;  // the member's JSON text; null: no member
    int64_t live_seconds;
  } cases[] = {
      {"7200", 6900}, {nullptr, 6900}, {"300", 0}, {"0", 0}, {"-1", 6900}, {"7200.5", 6900}, {"301", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expire ? c.expire : "missing");
    // Clears the request counts of the case before. The clock is not set back, so each case
    // measures its lifetime from wherever the previous one stopped.
    peer.reset();
    // The cached token belongs to the client, so a new one per case starts without a token.
    FeishuClient client(kConfig, clock);
    std::string body = R"({"code":0,"msg":"ok","tenant_access_token":"t-cached")";
    if (c.expire) body += std::string(R"(,"expire":)") + c.expire;
    body += "}";
    // One answer more than the two requests a case should make, so a surplus request would still
    // be answered and show up in the count.
    peer.enqueue(Route::token, {json_answer(body), json_answer(body), json_answer(body)});

    auto first = client.get_tenant_access_token();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, "t-cached");
    // The clock stands still here: the second call must ask again although no time has passed.
    if (c.live_seconds == 0) {
      ASSERT_TRUE(client.get_tenant_access_token());
      EXPECT_EQ(peer.request_count(Route::token), 2u) << "due at once";
      continue;
    }
    // Pins the boundary from both sides. For expire 301 the token is still used at 999 ms and is
    // fetched again at exactly 1000 ms.
    clock.advance(std::chrono::seconds(c.live_seconds) - 1ms);
    ASSERT_TRUE(client.get_tenant_access_token());
    EXPECT_EQ(peer.request_count(Route::token), 1u) << "still cached";
    clock.advance(1ms);
    ASSERT_TRUE(client.get_tenant_access_token());
    EXPECT_EQ(peer.request_count(Route::token), 2u) << "due";
  }

  // The reset comes at the start of a case, so the requests of the last case are still there to
  // look at.
  const auto sent = peer.requests(Route::token).front();
  EXPECT_EQ(sent.body, R"({"app_id":"cli_test","app_secret":"secret-1"})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
}

// The clock does not move and one client makes the three calls, so the token fetched for the reply
// also serves the bot information and the download.
TEST_F(FeishuClientTest, CallsCarryTheTokenAndTheirBodies) {
  FeishuClient client(kConfig, clock);
  // The bytes hold no zero, so passing them as a C string loses nothing; the same literal is
  // encoded again below for the expected data URL.
  peer.add_image("img_v2_1", "\x89PNG\r\n\x1a\n-bytes", "image/png");

  // The content argument is already JSON text. The client sends it as a string value inside its
  // own JSON body, not as a nested object.
  auto replied = client.reply_message("om_1", "text", R"({"text":"你好 \"x\""})");
  ASSERT_TRUE(replied) << replied.error();
  EXPECT_EQ(*replied, "回复成功");
  auto info = client.get_bot_info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->at("/bot/app_name"_json_pointer), "SorvanePeerBot");
  EXPECT_EQ(info->at("code"), 0) << "the whole answer";
  auto url = client.download_image("om_1", "img_v2_1");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "data:image/png;base64," + core::base64_encode("\x89PNG\r\n\x1a\n-bytes"));

  EXPECT_EQ(peer.request_count(Route::token), 1u) << "one token for the three calls";
  const auto reply = peer.requests(Route::reply).at(0);
  EXPECT_EQ(reply.target, "/open-apis/im/v1/messages/om_1/reply");
  // A quote in the message is \" in the content and becomes \\\" once that content is itself a
  // JSON string. The keys stand in alphabetical order, and the comparison is on the exact bytes.
  EXPECT_EQ(reply.body, R"({"content":"{\"text\":\"你好 \\\"x\\\"\"}","msg_type":"text"})");
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  for (auto route : {Route::reply, Route::bot_info, Route::resource}) {
    EXPECT_EQ(peer.requests(route).at(0).header("Authorization"), "Bearer t-cli_test");
  }
  EXPECT_EQ(peer.requests(Route::bot_info).at(0).target, "/open-apis/bot/v3/info");
  EXPECT_EQ(peer.requests(Route::resource).at(0).target, "/open-apis/im/v1/messages/om_1/resources/img_v2_1?type=image");
}

// Slash, question mark, equals sign, ampersand and hash are percent-encoded, so an id cannot add a
// path step, a query or a fragment. The dots stay, but "/../" becomes "%2F..%2F" and no longer
// climbs a level.
TEST_F(FeishuClientTest, IdsAndKeysAreOnePathSegment) {
  FeishuClient client(kConfig, clock);
  // No image is registered under the odd key, so the answer is queued for the route itself. The
  // reply uses the peer's default answer.
  peer.enqueue(Route::resource, image("x", "image/png"));
  ASSERT_TRUE(client.reply_message("om_a/../b?type=c", "text", "{}"));
  ASSERT_TRUE(client.download_image("om_a/b", "k?x=1&type=file#f"));
  EXPECT_EQ(peer.requests(Route::reply).at(0).target, "/open-apis/im/v1/messages/om_a%2F..%2Fb%3Ftype%3Dc/reply");
  EXPECT_EQ(peer.requests(Route::resource).at(0).target,
            "/open-apis/im/v1/messages/om_a%2Fb/resources/k%3Fx%3D1%26type%3Dfile%23f?type=image");
}

// For these calls the HTTP status is ignored: code 0 succeeds even with 400 or 503, and a non-zero
// code fails with 200. The download differs, since there the status counts.
TEST_F(FeishuClientTest, OnlyTheJsonDecidesForTokenReplyAndBotInformation) {
  FeishuClient client(kConfig, clock);
  peer.enqueue(Route::reply, json_answer(R"({"code":0,"msg":"success"})", 400));
  auto replied = client.reply_message("om_1", "text", "{}");
  ASSERT_TRUE(replied) << replied.error();
  peer.enqueue(Route::bot_info, json_answer(R"({"code":0,"bot":{"app_name":"x"}})", 503));
  EXPECT_TRUE(client.get_bot_info());
  peer.enqueue(Route::reply, json_answer(R"({"code":230002,"msg":"Bot is not in the chat"})", 200));
  EXPECT_EQ(client.reply_message("om_1", "text", "{}").error(), "回复消息失败 (code=230002): Bot is not in the chat");
}

// Every failure row: the scripted answer of one route and the text.
TEST_F(FeishuClientTest, FailureTexts) {
  // Must outlive the loop, because the stalling rows end only when this limit runs out. It is set
  // before the clients are built.
  const ChannelLimitsScope limits(400ms);
  using Call = std::function<std::string(const FeishuClient&)>;
  // A success shows as "ok", so a row that wrongly succeeds fails its check.
  auto error_of = [](const auto& r) { return r ? std::string("ok") : r.error(); };
  const Call token = [&](const FeishuClient& c) { return error_of(c.get_tenant_access_token()); };
  const Call reply = [&](const FeishuClient& c) { return error_of(c.reply_message("om_1", "text", "{}")); };
  const Call bot = [&](const FeishuClient& c) { return error_of(c.get_bot_info()); };
  const Call download = [&](const FeishuClient& c) { return error_of(c.download_image("om_1", "img_1")); };
  // The headers get through and the body stops, so the failure belongs to reading the data and not
  // to the request, which has its own text.
  FixtureReply half = image(std::string(4096, 'p'), "image/png");
  half.action = FixtureReply::Action::stall_body;
  // Here the status is judged before the JSON type, and an error body that cannot be read to its
  // end is left out: the wanted text stops after the colon.
  FixtureReply half_error = json_answer(std::string(4096, ' ') + "{}", 500);
  half_error.action = FixtureReply::Action::stall_body;
  FixtureReply slow_token = json_answer(R"({"code":0,"tenant_access_token":"t"})");
  slow_token.action = FixtureReply::Action::stall;

  // A row scripts one route and leaves the others to the peer's defaults. A code counts only as an
  // integer that fits: 9223372036854775808 is one above the signed 64-bit maximum and 0.0 is a
  // float, so both read as -1 and fail. A msg that is not a string reads as 未知错误.
  struct Case {
    const char* name;
    Route route;
    FixtureReply answer;
    Call call;
    std::string want;    // the whole text, or its start when `prefix`
    // Set where the end of the text comes from the transport or the JSON parser, whose wording is
    // not fixed here.
    bool prefix = false;
  } cases[] = {
      {"token refused", Route::token, FixtureReply::closed(), token, "请求飞书 token 失败: ", true},
      {"token stalls", Route::token, slow_token, token, "请求飞书 token 失败: ", true},
      {"token html", Route::token, FixtureReply::html("<html>busy</html>"), token, "解析飞书响应失败: ", true},
      {"token code", Route::token, json_answer(R"({"code":10014,"msg":"app secret invalid"})"), token,
       "飞书 API 错误 (code=10014): app secret invalid"},
      {"token without code", Route::token, json_answer(R"({"msg":"ok","tenant_access_token":"t"})"), token,
       "飞书 API 错误 (code=-1): ok"},
      {"token code too large", Route::token, json_answer(R"({"code":9223372036854775808,"msg":7})"), token,
       "飞书 API 错误 (code=-1): 未知错误"},
      {"token code as float", Route::token, json_answer(R"({"code":0.0,"tenant_access_token":"t"})"), token,
       "飞书 API 错误 (code=-1): 未知错误"},
      {"token missing", Route::token, json_answer(R"({"code":0,"msg":"ok","tenant_access_token":5})"), token,
       "响应中缺少 tenant_access_token"},
      {"token fails inside reply", Route::token, json_answer(R"({"code":10003,"msg":"invalid param"})"), reply,
       "飞书 API 错误 (code=10003): invalid param"},
      {"token fails inside bot", Route::token, json_answer(R"({"code":0})"), bot, "响应中缺少 tenant_access_token"},
      {"token fails inside download", Route::token, FixtureReply::closed(), download, "请求飞书 token 失败: ", true},
      // The reply and bot-information requests reuse the token's connection,
      // which the library retries once when it is closed: a stall it is.
      {"reply stalls", Route::reply, FixtureReply::stalled(), reply, "回复消息失败: ", true},
      {"reply html", Route::reply, FixtureReply::html("<p>gateway</p>"), reply, "解析响应失败: ", true},
      {"reply code", Route::reply, json_answer(R"({"code":230011,"msg":"The message was withdrawn."})"), reply,
       "回复消息失败 (code=230011): The message was withdrawn."},
      {"bot stalls", Route::bot_info, FixtureReply::stalled(), bot, "获取机器人信息失败: ", true},
      {"bot html", Route::bot_info, FixtureReply::text("nope", 502), bot, "解析机器人信息失败: ", true},
      {"bot code", Route::bot_info, json_answer(R"({"code":99991663,"msg":"Invalid access token"})"), bot,
       "获取机器人信息失败 (code=99991663): Invalid access token"},
      {"image refused", Route::resource, FixtureReply::closed(), download, "下载图片请求失败: ", true},
      {"image stalls", Route::resource, FixtureReply::stalled(), download, "下载图片请求失败: ", true},
      {"image 404", Route::resource, FixtureReply::text("no such file", 404), download,
       "下载图片失败 404 Not Found: no such file"},
      {"image 500 cut short", Route::resource, half_error, download, "下载图片失败 500 Internal Server Error: "},
      {"image json", Route::resource, json_answer(R"({"code":234003,"msg":"File not in msg."})"), download,
       R"(下载图片返回错误: {"code":234003,"msg":"File not in msg."})"},
      {"image json named in a parameter", Route::resource, image("{}", "text/plain; profile=json"), download,
       "下载图片返回错误: {}"},
      {"image cut short", Route::resource, half, download, "读取图片数据失败: ", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    // Registered again after each reset, so a download that gets past its failure would show as
    // "ok".
    peer.add_image("img_1", "png", "image/png");
    peer.enqueue(c.route, c.answer);
    // A new client holds no token, so every row makes a token request first; a kept token would
    // let the token rows pass their route by.
    const FeishuClient client(kConfig, clock);
    const auto started = std::chrono::steady_clock::now();
    const std::string got = c.call(client);
    // Measured in real time, since the manual clock has no hold on network waits.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "bounded by the platform limit";
    if (c.prefix) {
      // The detail after the fixed start must not be empty.
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(got.find("t-cli_test"), std::string::npos) << "no token in an error";
  }
}

// The type is matched exactly as written: image/jpg becomes image/jpeg, while IMAGE/JPEG, unknown
// types and a missing header fall back to image/png. An empty body is still a success, with
// nothing after "base64,".
TEST_F(FeishuClientTest, DownloadTypesByContentType) {
  struct Case {
    std::optional<std::string> content_type;  // none: no header at all
    std::string body;
    std::string want_type;
  } cases[] = {
      {"image/jpg", "j", "image/jpeg"},
      {"image/jpeg", "jj", "image/jpeg"},
      {"image/gif", "gif89a", "image/gif"},
      {"image/webp", "RIFF", "image/webp"},
      {"application/octet-stream", "bin", "image/png"},
      {"IMAGE/JPEG", "caps", "image/png"},
      {"image/png", "", "image/png"},
      {std::nullopt, "raw", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("none"));
    FixtureReply r = FixtureReply::text(c.body);
    // Without this the row for a missing header would carry whatever text() had set.
    r.headers.clear();
    if (c.content_type) r.headers = {{"Content-Type", *c.content_type}};
    peer.enqueue(Route::resource, r);
    auto url = FeishuClient(kConfig, clock).download_image("om_1", "img_1");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, "data:" + c.want_type + ";base64," + core::base64_encode(c.body));
  }
}

// The body is one byte over 64 MiB: 64 << 20 is 67108864, plus 1 is 67108865. The peer generates
// it by size, and the excess is reported as a failure to read the data.
TEST_F(FeishuClientTest, DownloadBodyCapIsTheClientDefault) {
  FixtureReply large;
  large.headers = {{"Content-Type", "image/png"}};
  large.generated_size = (64u << 20) + 1;
  peer.enqueue(Route::resource, large);
  auto over = FeishuClient(kConfig, clock).download_image("om_1", "img_1");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("读取图片数据失败: ")) << over.error();
}

// These readers work on the body text alone, without a peer. The largest unsigned 64-bit expire is
// kept whole, whereas a quoted "60" is not a number and gives 7200. An array parses but has no
// code, hence -1; an empty body fails as a parse error.
TEST(FeishuAnswers, ReadingOfCodeMsgAndExpire) {
  EXPECT_EQ(feishu::read_token_answer(R"({"code":0,"tenant_access_token":"t","expire":18446744073709551615})")->expire,
            18446744073709551615u);
  EXPECT_EQ(feishu::read_token_answer(R"({"code":0,"tenant_access_token":"t","expire":"60"})")->expire, 7200u);
  EXPECT_EQ(feishu::read_reply_answer("[0]").error(), "回复消息失败 (code=-1): 未知错误");
  EXPECT_EQ(feishu::read_bot_info_answer(R"({"code":-5,"msg":"x"})").error(), "获取机器人信息失败 (code=-5): x");
  EXPECT_TRUE(feishu::read_reply_answer("").error().starts_with("解析响应失败: "));
}

// An unset optional is written as null and not left out, and the keys keep the order of the
// fields.
TEST(FeishuConfig, JsonInFieldOrder) {
  core::OrderedJson j = FeishuConfig{"cli_1", "s", std::nullopt, "k"};
  EXPECT_EQ(j.dump(), R"({"app_id":"cli_1","app_secret":"s","verification_token":null,"encrypt_key":"k"})");
}

}  // namespace
