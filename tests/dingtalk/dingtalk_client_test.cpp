// The DingTalk client against the loopback DingTalk peer: the access token
// and its cache under the manual clock, robot messages, session-webhook
// replies and picture downloads, with the texts of every failure.
#include "dingtalk/dingtalk_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "core/channel_limits.h"
#include "core/clock.h"
#include "core/json.h"
#include "dingtalk_env.h"
#include "media/media.h"

namespace {

using namespace std::chrono_literals;
using dingtalk::DingTalkClient;
using dingtalk_test::png_bytes;
using testing_support::DingTalkPeer;
using testing_support::FixtureReply;

// Runs the client's calls over HTTP against a peer on the loopback address and compares both the
// returned Result and the requests the peer recorded. Replies are scripted in two ways: a routed
// one stays in force for its path, while an enqueued one answers a single request, after which the
// peer's own answer returns. The token tests hand the client a manual clock and tell a cache hit
// from a refresh by counting token requests. The download tests also compare stderr and the debug
// log, and those that shorten the channel limits put the defaults back with an empty set.
FixtureReply json_status_answer(const std::string& body, int status = 200) {
  FixtureReply r = FixtureReply::text(body, status);
  // Assigning the whole list replaces any headers text() may have set, so the reply carries this
  // one header.
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// Asks the JSON parser itself for its message, so the expected texts below need not spell out the
// parser's wording. The text passed in must be invalid JSON, because error() is read without
// checking that parsing failed.
std::string parse_error_of(const std::string& text) { return core::parse_json_value(text).error(); }

// Starts with "<" and so can't be read as JSON: a call that expects a JSON answer has to stop at
// its parsing step, and the error names that step.
constexpr const char* kHtmlPage = "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>";

class TokenTest : public dingtalk_test::DingTalkEnv {
 protected:
  // Counts what reached the peer, so a call served from the cache leaves the number unchanged. A
  // reset of the fixture sets it back to zero.
  std::size_t token_requests() const { return peer.request_count(DingTalkPeer::kTokenPath); }
  // The tests move this clock themselves with advance(), which lets them stop one millisecond
  // before an expiry and then step exactly onto it.
  core::ManualClock clock;
};

TEST_F(TokenTest, CachedUntilExactlyThreeHundredSecondsBeforeTheLifetimeEnds) {
  DingTalkClient client(config(), clock);
  auto first = client.get_access_token();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, peer.tokens().at(0));
  EXPECT_EQ(token_requests(), 1u);

  const auto request = peer.requests(DingTalkPeer::kTokenPath).at(0);
  // Compared as one string, so the order of the fields and the absence of spaces are checked too.
  EXPECT_EQ(request.body, R"({"appKey":"dingpeer0app0key","appSecret":"peer-app-secret-0123456789"})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // This request is the one that fetches the token, so there is none to send yet.
  EXPECT_FALSE(request.header(dingtalk::kTokenHeader));

  // A lifetime of 7200 s less the margin of 300 s leaves 6900 s. At 6899.999 s the cached token is
  // still returned; one millisecond later the age is exactly 6900 s and the token already counts
  // as stale, so the comparison must not accept equality.
  clock.advance(6899s + 999ms);
  EXPECT_EQ(client.get_access_token().value(), *first);
  EXPECT_EQ(token_requests(), 1u);
  clock.advance(1ms);
  auto second = client.get_access_token();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(*second, peer.tokens().at(1));

  // A copy shares the cache.
  const DingTalkClient copy = client;
  // Had the copy started with an empty cache, this call would have raised the count to 3.
  EXPECT_EQ(copy.get_access_token().value(), *second);
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(TokenTest, LifetimeReadings) {
  // A lifetime that is missing, null, a text or too large for a signed 64-bit integer is read as
  // 7200 s, which gives 7200 - 300 = 6900 s in the cache. A usable number has the same 300 s taken
  // off: 301 leaves 1 s, while 300, 100, 0 and -5 leave nothing, so the token is returned but not
  // reused.
  struct Case {
    const char* answer;
    std::chrono::seconds cached;  // 0: the next call requests again
  } cases[] = {
      {R"({"accessToken":"t","expireIn":7200})", 6900s},
      {R"({"accessToken":"t","expireIn":7200.0})", 6900s},
      {R"({"accessToken":"t"})", 6900s},
      {R"({"accessToken":"t","expireIn":"7200"})", 6900s},
      {R"({"accessToken":"t","expireIn":null})", 6900s},
      {R"({"accessToken":"t","expireIn":9223372036854775808})", 6900s},
      {R"({"accessToken":"t","expireIn":301})", 1s},
      {R"({"accessToken":"t","expireIn":300})", 0s},
      {R"({"accessToken":"t","expireIn":100})", 0s},
      {R"({"accessToken":"t","expireIn":0})", 0s},
      {R"({"accessToken":"t","expireIn":-5})", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Clears the previous case's route and its request count; without this the counts of 1 and 2
    // below would hold for the first case only. The clock isn't set back, which does no harm
    // because each case builds a new client with an empty cache.
    peer.fixture().reset();
    // Routed and not enqueued, because each case makes two token requests and both need this
    // answer.
    peer.fixture().route(std::string(DingTalkPeer::kTokenPath), json_status_answer(c.answer));
    DingTalkClient client(config(), clock);
    ASSERT_EQ(client.get_access_token().value_or("failed"), "t");
    // A case of 0 s has no time in the cache to test and goes straight to the repeated request
    // below.
    if (c.cached > 0s) {
      // For a lifetime of 301 the clock moves 999 ms and the token is still cached; the last
      // millisecond then completes the second and makes it stale.
      clock.advance(c.cached - 1ms);
      EXPECT_EQ(client.get_access_token().value_or("failed"), "t");
      EXPECT_EQ(token_requests(), 1u);
      clock.advance(1ms);
    }
    EXPECT_EQ(client.get_access_token().value_or("failed"), "t");
    // Both answers carry the same token, so the count is the only sign that the second call really
    // asked again.
    EXPECT_EQ(token_requests(), 2u);
  }
}

TEST_F(TokenTest, ALifetimeBeyondTheClocksRangeKeepsTheTokenWithoutOverflow) {
  // The largest signed 64-bit number is still a valid integer, so it is used as given and doesn't
  // fall back to 7200 as the number one higher does in LifetimeReadings. Adding it to the current
  // time would overflow, so the expiry has to stop at the clock's maximum.
  peer.fixture().route(std::string(DingTalkPeer::kTokenPath),
                       json_status_answer(R"({"accessToken":"t","expireIn":9223372036854775807})"));
  DingTalkClient client(config(), clock);
  ASSERT_TRUE(client.get_access_token());
  EXPECT_EQ(client.cached_token().expires_at, core::Clock::SteadyTime::max());
  // A hundred years of 365 days is still short of the maximum expiry, so the first token must be
  // returned without a new request.
  clock.advance(std::chrono::hours(24 * 365 * 100));
  ASSERT_TRUE(client.get_access_token());
  EXPECT_EQ(token_requests(), 1u);

  const auto now = core::Clock::SteadyTime(std::chrono::seconds(1000));
  EXPECT_EQ(dingtalk::token_expiry(now, 7200), now + 6900s);
  // 2000 - 300 = 1700 s would have to be added where only 1000 s are left before the clock's
  // maximum, so the result is held at the maximum and doesn't wrap round.
  EXPECT_EQ(dingtalk::token_expiry(core::Clock::SteadyTime::max() - 1000s, 2000), core::Clock::SteadyTime::max());
}

TEST_F(TokenTest, FailureTexts) {
  // The opening words show how far the call got: one text for a request that got no answer, one
  // for an answer that isn't JSON, and one for JSON without a text in accessToken. The last
  // applies whether the status is 400 or 200. The quoted body is written anew, without spaces and
  // with sorted names, so "requestid" moves from first to last place.
  struct Case {
    std::string name;
    FixtureReply reply;
    std::string want;  // the whole text, or a prefix when ending in "…"
  } cases[] = {
      {"error status with DingTalk's error body",
       json_status_answer(R"({ "requestid": "4F2A", "code": "invalidClientIdOrSecret", "message": "无效的clientId" })", 400),
       R"(获取 access_token 失败: {"code":"invalidClientIdOrSecret","message":"无效的clientId","requestid":"4F2A"})"},
      {"a token that is not a text", json_status_answer(R"({"accessToken":42,"expireIn":7200})"),
       R"(获取 access_token 失败: {"accessToken":42,"expireIn":7200})"},
      {"an array", json_status_answer("[1]"), "获取 access_token 失败: [1]"},
      {"an HTML page", FixtureReply::html(kHtmlPage), "解析 access_token 响应失败: " + parse_error_of(kHtmlPage)},
      {"closed unanswered", FixtureReply::closed(), "请求 access_token 失败: error sending request…"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.fixture().enqueue(std::string(DingTalkPeer::kTokenPath), c.reply);
    // A new client for each case has an empty cache, so the enqueued reply is certain to be asked
    // for.
    auto token = DingTalkClient(config(), clock).get_access_token();
    ASSERT_FALSE(token);
    if (c.want.ends_with("…")) {
      // The character "…" takes three bytes in UTF-8, so cutting three bytes off leaves the prefix
      // to compare.
      EXPECT_TRUE(token.error().starts_with(c.want.substr(0, c.want.size() - 3))) << token.error();
    } else {
      EXPECT_EQ(token.error(), c.want);
    }
  }
  // Wrong credentials against the peer's own check.
  auto wrong = DingTalkClient({config().client_id, "not-the-secret"}, clock).get_access_token();
  ASSERT_FALSE(wrong);
  // Ends at the comma after the code, because the remaining fields are the peer's own wording.
  EXPECT_TRUE(wrong.error().starts_with(R"(获取 access_token 失败: {"code":"invalidClientIdOrSecret",)"))
      << wrong.error();
  // The error quotes the peer's answer, and this makes sure that the secret sent in the request
  // doesn't come back with it.
  EXPECT_EQ(wrong.error().find("not-the-secret"), std::string::npos);

  // Has to stay last in the test, since no request after this gets an answer from the peer.
  peer.stop();
  auto refused = DingTalkClient(config(), clock).get_access_token();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("请求 access_token 失败: connection failed")) << refused.error();
}

TEST_F(TokenTest, AFailureAfterASuccessKeepsTokenAndExpiry) {
  DingTalkClient client(config(), clock);
  const std::string token = client.get_access_token().value();
  const auto kept = client.cached_token();
  ASSERT_EQ(kept.token, token);
  ASSERT_EQ(kept.expires_at, clock.steady_now() + 6900s);

  // Steps exactly onto the expiry, so the next call must make a request and meets the HTML page
  // enqueued below.
  clock.advance(6900s);
  peer.fixture().enqueue(std::string(DingTalkPeer::kTokenPath), FixtureReply::html(kHtmlPage));
  ASSERT_FALSE(client.get_access_token());
  const auto after = client.cached_token();
  // A failed refresh must not clear or extend the cache: the old token stays, together with the
  // expiry that already marks it as stale.
  EXPECT_EQ(after.token, kept.token);
  EXPECT_EQ(after.expires_at, kept.expires_at);

  // Still stale: the next call asks again and is served.
  auto fresh = client.get_access_token();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(*fresh, token);
  // One request for the first token, one that failed and one that was served.
  EXPECT_EQ(token_requests(), 3u);
}

TEST_F(TokenTest, TwoCallersOnAStaleCacheBothRequest) {
  DingTalkClient client(config(), clock);
  // The two requests have to overlap. If one thread finished before the other looked, the cache
  // would be filled and a single request would serve both.
  peer.hold_tokens(2);
  // Each thread writes to its own result, and both are read only after the joins, so they need no
  // lock.
  Result<std::string> a, b;
  std::thread first([&] { a = client.get_access_token(); });
  std::thread second([&] { b = client.get_access_token(); });
  first.join();
  second.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_NE(*a, *b);
  const auto cached = client.cached_token().token.value_or("");
  // Whichever answer is stored last stays in the cache, and the order of the two threads isn't
  // fixed, so either token is right.
  EXPECT_TRUE(cached == *a || cached == *b) << cached;
}

class RobotSendTest : public dingtalk_test::DingTalkEnv {
 protected:
  // Initialised after the base class, so the peer is running and the endpoint points at it before
  // config() is read. The tests that use this member share one token cache across their calls.
  DingTalkClient client{config()};
};

TEST_F(RobotSendTest, BodiesAndTheTokenHeader) {
  // msgParam is a JSON text inside the JSON body, so its content is escaped twice: a line break
  // becomes \n in the inner text and \\n in the body, and a quote becomes \\\". The markdown kind
  // gets its own msgKey and a fixed title, while the image kind is sent as sampleText with the
  // content unchanged.
  struct Case {
    const char* kind;
    const char* user;
    std::string content;
    std::string body;
  } cases[] = {
      {"text", "staff-1", "你好 \"朋友\"\n第二行",
       R"({"msgKey":"sampleText","msgParam":"{\"content\":\"你好 \\\"朋友\\\"\\n第二行\"}","robotCode":"dingpeer0app0key","userIds":["staff-1"]})"},
      {"markdown", "staff-1", "**粗体** 😀",
       R"({"msgKey":"sampleMarkdown","msgParam":"{\"text\":\"**粗体** 😀\",\"title\":\"回复\"}","robotCode":"dingpeer0app0key","userIds":["staff-1"]})"},
      {"image", "staff-2", "x",
       R"({"msgKey":"sampleText","msgParam":"{\"content\":\"x\"}","robotCode":"dingpeer0app0key","userIds":["staff-2"]})"},
      {"text", "", "empty user",
       R"({"msgKey":"sampleText","msgParam":"{\"content\":\"empty user\"}","robotCode":"dingpeer0app0key","userIds":[""]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Drops the recorded requests so that exactly one send is found below. The peer's list of
    // issued tokens survives the reset, which is why back() is used for the header and why the
    // total is compared after the loop.
    peer.fixture().reset();
    auto sent = DingTalkClient(config()).send_message(c.user, c.kind, c.content);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, "消息已发送");
    const auto requests = peer.requests(DingTalkPeer::kBatchSendPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(requests[0].header(dingtalk::kTokenHeader), peer.tokens().back());
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  }
  // A fresh client asks for a token of its own each time.
  EXPECT_EQ(peer.tokens().size(), std::size(cases));
}

TEST_F(RobotSendTest, AnswerReadings) {
  const std::string path(DingTalkPeer::kBatchSendPath);
  // What decides is whether processQueryKey is present, not its value or the HTTP status: null
  // counts as sent, and so does a 400 that carries the key. Without the key the send fails even at
  // status 200, and the answer is quoted with its names sorted.
  struct Case {
    FixtureReply reply;
    Result<std::string> want;
  } cases[] = {
      {json_status_answer(R"({"processQueryKey":null})"), "消息已发送"},
      {json_status_answer(R"({"processQueryKey":"k","invalidStaffIdList":["x"]})", 400), "消息已发送"},
      {json_status_answer(R"({"invalidStaffIdList":[], "flowControlledStaffIdList":[]})"),
       fail(R"(发送失败: {"flowControlledStaffIdList":[],"invalidStaffIdList":[]})")},
      {FixtureReply::html(kHtmlPage), fail("解析响应失败: " + parse_error_of(kHtmlPage))},
  };
  for (auto& c : cases) {
    peer.fixture().enqueue(path, c.reply);
    EXPECT_EQ(client.send_message("staff", "text", "hi"), c.want);
  }
  // Twice: the HTTP library tries a dropped kept-alive connection once more.
  peer.fixture().enqueue(path, {FixtureReply::closed(), FixtureReply::closed()});
  auto closed = client.send_message("staff", "text", "hi");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("发送消息失败: error sending request")) << closed.error();
}

TEST_F(RobotSendTest, ATokenFailurePassesItsTextThrough) {
  peer.fixture().enqueue(std::string(DingTalkPeer::kTokenPath), FixtureReply::html(kHtmlPage));
  auto sent = client.send_message("staff", "text", "hi");
  ASSERT_FALSE(sent);
  // The same text that get_access_token gives, without a sending prefix, so the caller sees which
  // step really failed.
  EXPECT_EQ(sent.error(), "解析 access_token 响应失败: " + parse_error_of(kHtmlPage));
  EXPECT_EQ(peer.request_count(DingTalkPeer::kBatchSendPath), 0u);
}

TEST_F(RobotSendTest, SessionWebhookReplies) {
  const std::string webhook = peer.session_webhook();
  auto replied = client.reply_group_message(webhook, "你好\n\"世界\"");
  ASSERT_TRUE(replied) << replied.error();
  EXPECT_EQ(*replied, "已回复");
  const auto requests = peer.requests(DingTalkPeer::kWebhookPath);
  ASSERT_EQ(requests.size(), 1u);
  // The target is the webhook address with the origin cut off, so whatever follows the path must
  // arrive unchanged as well.
  EXPECT_EQ(requests[0].target, webhook.substr(peer.origin().size()));
  EXPECT_EQ(requests[0].body, R"({"msgtype":"text","text":{"content":"你好\n\"世界\""}})");
  EXPECT_FALSE(requests[0].header(dingtalk::kTokenHeader));
  EXPECT_EQ(peer.tokens().size(), 0u) << "a webhook reply needs no token";

  // Only the integer 0 in errcode means success. The text "0", the fraction 0.0 and a missing
  // field are failures, so errmsg "ok" alone isn't enough.
  struct Case {
    std::string body;
    Result<std::string> want;
  } cases[] = {
      {R"({"errcode":0,"errmsg":"ok"})", "已回复"},
      {R"({"errcode":"0"})", fail(R"(回复失败: {"errcode":"0"})")},
      {R"({"errcode":0.0})", fail(R"(回复失败: {"errcode":0.0})")},
      {R"({"errmsg":"ok"})", fail(R"(回复失败: {"errmsg":"ok"})")},
      {R"({"errcode":310000,"errmsg":"keywords not in content"})",
       fail(R"(回复失败: {"errcode":310000,"errmsg":"keywords not in content"})")},
      {kHtmlPage, fail("解析响应失败: " + parse_error_of(kHtmlPage))},
  };
  for (const auto& c : cases) {
    // The HTML page too goes out labelled as JSON, which shows that the body itself is parsed and
    // the label isn't relied on.
    peer.fixture().enqueue(std::string(DingTalkPeer::kWebhookPath), json_status_answer(c.body));
    EXPECT_EQ(client.reply_group_message(webhook, "x"), c.want) << c.body;
  }
  // Addresses with another scheme, with no scheme or with nothing in them must come back as an
  // ordinary failure under the webhook prefix.
  for (const char* address : {"ftp://127.0.0.1/robot", "file:///etc/passwd", "127.0.0.1/robot", ""}) {
    auto refused = client.reply_group_message(address, "x");
    ASSERT_FALSE(refused) << address;
    EXPECT_TRUE(refused.error().starts_with("回复群消息失败: ")) << refused.error();
  }
}

class DownloadTest : public dingtalk_test::DingTalkEnv {
 protected:
  // Uses a new client each time, so every download starts with a token request and its log lines.
  // The capture is ended before returning, with no assertion in between, so the output is
  // available to the test whether the download succeeds or fails.
  Result<std::string> download(const std::string& code) {
    testing::internal::CaptureStderr();
    auto r = dingtalk::download_dingtalk_image(DingTalkClient(config()), code);
    captured = testing::internal::GetCapturedStderr();
    return r;
  }
  // The download returns a path relative to the configuration directory, so that directory has to
  // be put in front before reading.
  std::string stored(const std::string& path) const { return dingtalk_test::read_file(home.config_dir() / path); }
  std::string captured;
};

TEST_F(DownloadTest, StoresTheExactBytesAndLogsEachStep) {
  // 100 bytes is the least that counts as a picture.
  const std::string bytes = png_bytes(100);
  peer.add_file("code-1", bytes, "image/png");
  auto path = download("code-1");
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(path->starts_with("media/dingtalk/")) << *path;
  EXPECT_TRUE(path->ends_with(".png")) << *path;
  EXPECT_EQ(stored(*path), bytes);

  const auto request = peer.requests(DingTalkPeer::kDownloadPath).at(0);
  EXPECT_EQ(request.body, R"({"downloadCode":"code-1","robotCode":"dingpeer0app0key"})");
  EXPECT_EQ(request.header(dingtalk::kTokenHeader), peer.tokens().at(0));
  const auto file = peer.fixture().requests(peer.file_path("code-1")).at(0);
  EXPECT_EQ(file.method, "GET");
  EXPECT_FALSE(file.header(dingtalk::kTokenHeader)) << "the file address gets no token";

  // The answer is logged with the whole address, while the line that announces the download shows
  // its first 80 bytes followed by dots.
  const std::string url = peer.origin() + peer.file_path("code-1") + "?Expires=1767229200&Signature=peer";
  const std::vector<std::string> lines = {
      "[DingTalk] 正在获取 access_token 用于下载图片...",
      "[DingTalk] access_token 获取成功",
      "[DingTalk] 下载图片: downloadCode=code-1",
      "[DingTalk] 下载图片响应状态: 200 OK",
      "[DingTalk] 下载图片响应: {\"downloadUrl\":\"" + url + "\"}",
      "[DingTalk] 正在下载图片: " + url.substr(0, 80) + "...",
      "[DingTalk] 下载图片成功: 100 bytes, type=image/png",
  };
  EXPECT_EQ(debug_lines(), lines);
  std::string both;
  for (const auto& l : lines) both += l + "\n";
  // Only the beginning is compared, so further output on stderr after these lines doesn't matter.
  EXPECT_TRUE(captured.starts_with(both)) << captured;
  // The token is fetched and sent during the run, but neither stderr nor the debug log may contain
  // it.
  EXPECT_EQ(captured.find(peer.tokens().at(0)), std::string::npos);
  EXPECT_EQ(debug_log.text("dingtalk_debug.log").find(peer.tokens().at(0)), std::string::npos);
}

TEST_F(DownloadTest, ContentTypesAndExtensions) {
  // The type is logged as it was received, parameters included, but the extension is .png only for
  // PNG and .jpg for the GIF and WebP cases. A missing header, or one with a control character in
  // it, is taken as image/jpeg.
  struct Case {
    std::optional<std::string> header;
    const char* type;
    const char* extension;
  } cases[] = {
      {"image/png", "image/png", ".png"},
      {"image/gif", "image/gif", ".jpg"},
      {"image/webp", "image/webp", ".jpg"},
      {std::nullopt, "image/jpeg", ".jpg"},
      {std::string("image/png\x01"), "image/jpeg", ".jpg"},
      {"image/png;\tname=\"a b\"", "image/png;\tname=\"a b\"", ".png"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string code = "code-" + std::to_string(++n);
    peer.add_file(code, png_bytes(120), c.header);
    auto path = download(code);
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(path->ends_with(c.extension)) << *path;
    // The line break at the end makes this match the whole type; without it "image/png" would also
    // match a type that goes on with parameters.
    EXPECT_NE(captured.find(std::string("[DingTalk] 下载图片成功: 120 bytes, type=") + c.type + "\n"),
              std::string::npos)
        << captured;
  }
  EXPECT_EQ(dingtalk::image_content_type(std::string_view("")), "");
  // These are bytes outside ASCII, which make the value unusable as a header text, so the default
  // type is used.
  EXPECT_EQ(dingtalk::image_content_type(std::string_view("image/\xe5\x9b\xbe")), "image/jpeg");
}

TEST_F(DownloadTest, FailureTexts) {
  core::ChannelLimits limits;
  // Keeps the two stalled cases short: each has to wait until this limit runs out.
  limits.file_download = 300ms;
  core::set_channel_limits(limits);
  // The hundred dots lift the page over the minimum size, so it is turned down for not being a
  // picture and not for being too small.
  const std::string error_page =
      "<!DOCTYPE html><html><head><title>Error</title></head><body>" + std::string(100, '.') + "</body></html>";
  // The size is checked before the status: a 404 of 9 bytes is reported as too small, while a 404
  // of 120 bytes is reported as HTTP 404. A body that passes both is then checked for being a
  // picture.
  struct Case {
    std::string name;
    std::string bytes;
    std::string reply_path;  // "": the file answers as added
    FixtureReply reply;
    std::string want;  // the whole text, or a prefix when ending in "…"
  } cases[] = {
      {"99 bytes", png_bytes(99), "", {}, "下载的图片数据过小 (99 bytes)，可能 downloadCode 无效"},
      {"a 404 page", "", "file", FixtureReply::text(std::string(120, 'x'), 404), "下载图片文件失败: HTTP 404 Not Found"},
      {"an HTML page at 200", "", "file", FixtureReply::html(error_page),
       "下载的数据不是图片 (" + std::to_string(error_page.size()) + " bytes)"},
      {"a short 404", "", "file", FixtureReply::text("NoSuchKey", 404),
       "下载的图片数据过小 (9 bytes)，可能 downloadCode 无效"},
      {"no downloadUrl", png_bytes(120), "download", json_status_answer(R"({"downloadUrl":7, "code":"x"})"),
       R"(未获取到 downloadUrl: {"code":"x","downloadUrl":7})"},
      {"a download answer that is not JSON", png_bytes(120), "download", FixtureReply::html(kHtmlPage),
       "解析下载响应失败: " + parse_error_of(kHtmlPage)},
      {"a download request that stalls", png_bytes(120), "download", FixtureReply::stalled(),
       "下载图片请求失败: operation timed out…"},
      {"a file address that stalls", png_bytes(120), "file", FixtureReply::stalled(),
       "下载图片文件失败: operation timed out…"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = "bad-" + std::to_string(++n);
    // A case without bytes of its own still registers a good picture, so the code is known to the
    // peer and only the scripted reply can cause the failure.
    if (!c.bytes.empty()) peer.add_file(code, c.bytes);
    else peer.add_file(code, png_bytes(120));
    if (c.reply_path == "file") peer.fixture().enqueue(peer.file_path(code), c.reply);
    if (c.reply_path == "download") peer.fixture().enqueue(std::string(DingTalkPeer::kDownloadPath), c.reply);
    const auto started = std::chrono::steady_clock::now();
    auto path = download(code);
    ASSERT_FALSE(path);
    // Measured in real time; the generous bound tells the 300 ms limit from a much longer one
    // without failing on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "ends at the shortened limit";
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(path.error().starts_with(c.want.substr(0, c.want.size() - 3))) << path.error();
    } else {
      EXPECT_EQ(path.error(), c.want);
    }
    EXPECT_NE(captured.find("[DingTalk] " + path.error() + "\n"), std::string::npos) << captured;
    // The returned error must also be the last line of the debug log, so nothing is logged after
    // the failure.
    EXPECT_EQ(debug_lines().back(), "[DingTalk] " + path.error());
  }
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "media" / "dingtalk") &&
               !std::filesystem::is_empty(home.config_dir() / "media" / "dingtalk"))
      << "nothing was stored";
  core::set_channel_limits({});
}

TEST_F(DownloadTest, ABodyThatStopsHalfwayFailsWithItsBodyError) {
  core::ChannelLimits limits;
  limits.file_download = 300ms;
  core::set_channel_limits(limits);
  peer.add_file("half", png_bytes(4000));
  FixtureReply half;
  // The reply begins normally and then stops, so the time limit has to cover reading the body and
  // not just the wait for the headers.
  half.action = FixtureReply::Action::stall_body;
  half.headers = {{"Content-Type", "image/png"}};
  half.body = png_bytes(4000);
  peer.fixture().enqueue(peer.file_path("half"), half);
  auto path = download("half");
  // Restored before the first assertion, since a failing ASSERT leaves the test at once.
  core::set_channel_limits({});
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("下载图片文件失败: operation timed out")) << path.error();
}

TEST_F(DownloadTest, AFileOverTheBodyCapFailsWithItsBodyError) {
  peer.add_file("huge", png_bytes(120));
  FixtureReply huge;
  huge.headers = {{"Content-Type", "image/png"}};
  // One byte over the cap: 64 MiB is 67,108,864 bytes, so this asks for 67,108,865. The peer
  // produces them from the size, so the test needn't build the body.
  huge.generated_size = core::http::kModelAnswerLimit + 1;
  peer.fixture().enqueue(peer.file_path("huge"), huge);
  auto path = download("huge");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "下载图片文件失败: response body exceeds the 64 MiB limit");
}

TEST_F(DownloadTest, ATokenFailureIsLoggedAndPassedThrough) {
  peer.fixture().enqueue(std::string(DingTalkPeer::kTokenPath), json_status_answer(R"({"code":"Forbidden"})", 403));
  auto path = download("any");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), R"(获取 access_token 失败: {"code":"Forbidden"})");
  // Compares the complete log: after the token failure there is neither a success line nor a line
  // about the download.
  EXPECT_EQ(debug_lines(), (std::vector<std::string>{"[DingTalk] 正在获取 access_token 用于下载图片...",
                                                     "[DingTalk] 获取 access_token 失败: " + path.error()}));
  EXPECT_EQ(peer.request_count(DingTalkPeer::kDownloadPath), 0u);
}

TEST(DingTalkConfig, WrittenInFieldOrder) {
  // OrderedJson keeps names in the order they were added, so the dump shows the order in which the
  // conversion writes the fields.
  core::OrderedJson j = dingtalk::DingTalkConfig{"id", "secret"};
  EXPECT_EQ(j.dump(), R"({"client_id":"id","client_secret":"secret"})");
}

}  // namespace
