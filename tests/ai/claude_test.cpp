// Anthropic-style calls against the loopback peer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "peer_client.h"

namespace {

using ai_test::msg;
using ai_test::peer_config;
using ai_test::PeerClient;
using testing_support::ModelPeer;
using testing_support::PeerReply;

constexpr const char* kMessages = "/v1/messages";

TEST(ClaudeCall, WireFormat) {
  ModelPeer peer;
  peer.set_required_key("sk-test-0123456789");  // the peer refuses other keys like the real service
  auto config = peer_config(peer, ai::ApiFormat::claude);
  // The extra slash must not end up doubled in the path, or the requests would not be found under
  // kMessages.
  config.api_base_url += "/";
  // A model name of the kind requires_fixed_temperature matches, yet the stats request below is
  // still expected to send the configured temperature.
  config.model = "o1-mini";
  PeerClient pc(config);
  pc.client.prompt_level = ai::PromptLevel::Minimal;  // the system text is then the configured one
  // Covers three conversions: a system message inside the conversation is sent with the user role,
  // a blank assistant message is dropped, and a data URL without the ";base64," part is passed on
  // whole as image/png.
  std::vector<ai::ChatMessage> conversation = {
      msg("system", "be brief"), msg("assistant", "  "),
      msg("user", "what is this?",
          std::vector<std::string>{"data:image/jpeg;base64,AAAA", "data:image/gif,BBBB"})};

  auto plain = pc.client.call_claude(conversation);
  ASSERT_TRUE(plain) << plain.error();
  auto stats = pc.client.call_claude_with_stats(conversation);
  ASSERT_TRUE(stats) << stats.error();

  auto seen = peer.requests(kMessages);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("x-api-key"), "sk-test-0123456789");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The key travels in x-api-key alone, so a bearer header must not appear as well.
    EXPECT_FALSE(r.header("Authorization"));
  }
  // Object keys come out in alphabetical order, and the images precede the text whatever their
  // order in the message. The bodies are compared as text, so a change in either breaks the match.
  const std::string messages =
      R"("messages":[{"content":"be brief","role":"user"},{"content":[)"
      R"({"source":{"data":"AAAA","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
      R"({"source":{"data":"data:image/gif,BBBB","media_type":"image/png","type":"base64"},"type":"image"},)"
      R"({"text":"what is this?","type":"text"}],"role":"user"}])";
  // The plain call leaves the temperature out; apart from that the two bodies are the same.
  EXPECT_EQ(seen[0].body, R"({"max_tokens":2000,)" + messages +
                              R"(,"model":"o1-mini","system":"You are terse."})");
  // The float 0.7 is widened to a double before it is written, which gives 0.699999988079071.
  EXPECT_EQ(seen[1].body, R"({"max_tokens":2000,)" + messages +
                              R"(,"model":"o1-mini","system":"You are terse.","temperature":0.699999988079071})");
}

TEST(ClaudeCall, EmptyKeyIsStillSent) {
  ModelPeer peer;
  auto config = peer_config(peer, ai::ApiFormat::claude);
  config.api_key = "";
  PeerClient pc(config);
  ASSERT_TRUE(pc.client.call_claude({msg("user", "hi")}));
  // Compares against an empty value, which differs from the header being absent.
  EXPECT_EQ(peer.requests()[0].header("x-api-key"), "");
}

TEST(ClaudeCall, ReadingReplies) {
  // Only the first content block is looked at, so the text in the second one must not be found.
  const char* later_text = R"({"content":[{"type":"tool_use","id":"t"},{"type":"text","text":"later"}]})";
  // The two calls differ when the content array is there but yields no text: call_claude reports
  // an error, while call_claude_with_stats succeeds with an empty string. In the stats column {}
  // therefore means failure and "" means success.
  struct Case {
    const char* what;
    PeerReply reply;
    std::optional<std::string> plain;  // call_claude's text, none: "无法解析 AI 回复"
    std::optional<std::string> stats;  // call_claude_with_stats's text, likewise
  } cases[] = {
      {"text", PeerReply::with_text("hello"), "hello", "hello"},
      {"first block without text", PeerReply::with_body(later_text), {}, ""},
      {"empty content", PeerReply::with_body(R"({"content":[]})"), {}, ""},
      {"text not a string", PeerReply::with_body(R"({"content":[{"type":"text","text":1}]})"), {}, ""},
      // No messages answer at all: never an empty reply.
      {"no content", PeerReply::with_body(R"({"id":"m"})"), {}, {}},
      {"content not an array", PeerReply::with_body(R"({"content":"hello"})"), {}, {}},
      {"the other format's answer",
       PeerReply::with_body(R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})"), {}, {}},
  };
  ModelPeer peer;
  PeerClient pc(peer_config(peer, ai::ApiFormat::claude));
  for (const auto& c : cases) {
    // Queued twice because each case makes two calls and each call takes one reply.
    peer.enqueue(kMessages, {c.reply, c.reply});
    auto plain = pc.client.call_claude({msg("user", "hi")});
    auto stats = pc.client.call_claude_with_stats({msg("user", "hi")});
    if (c.plain) {
      ASSERT_TRUE(plain) << c.what << ": " << plain.error();
      EXPECT_EQ(*plain, *c.plain) << c.what;
    } else {
      ASSERT_FALSE(plain) << c.what;
      EXPECT_EQ(plain.error(), "无法解析 AI 回复") << c.what;
    }
    if (c.stats) {
      ASSERT_TRUE(stats) << c.what << ": " << stats.error();
      EXPECT_EQ(stats->content, *c.stats) << c.what;
    } else {
      ASSERT_FALSE(stats) << c.what;
      EXPECT_EQ(stats.error(), "无法解析 AI 回复") << c.what;
    }
  }

  // The expected text is a prefix: the 401 case spells out status and body, while the broken JSON
  // case leaves the parser's detail open.
  struct ErrorCase {
    PeerReply reply;
    std::string error;
  } errors[] = {
      {PeerReply::with_body(R"({"type":"error"})", 401), R"(API 返回错误 401 Unauthorized: {"type":"error"})"},
      {PeerReply::with_body("<html>", 200), "解析响应失败: "},
  };
  for (const auto& e : errors) {
    peer.enqueue(kMessages, {e.reply, e.reply});
    auto plain = pc.client.call_claude({msg("user", "hi")});
    auto stats = pc.client.call_claude_with_stats({msg("user", "hi")});
    ASSERT_FALSE(plain);
    ASSERT_FALSE(stats);
    EXPECT_TRUE(plain.error().starts_with(e.error)) << plain.error();
    EXPECT_TRUE(stats.error().starts_with(e.error)) << stats.error();
  }
}

TEST(ClaudeCall, TokenCounts) {
  // A total exists only if both counts do: 10 and 5 give 15, but 10 alone gives none. A negative
  // count is treated as absent without spoiling the other one.
  struct Case {
    const char* usage;
    std::optional<uint32_t> prompt, completion, total;
  } cases[] = {
      {R"({"input_tokens":10,"output_tokens":5})", 10u, 5u, 15u},
      {R"({"input_tokens":10})", 10u, {}, {}},
      {R"({"input_tokens":-3,"output_tokens":5})", {}, 5u, {}},
      {"null", {}, {}, {}},
  };
  ModelPeer peer;
  PeerClient pc(peer_config(peer, ai::ApiFormat::claude));
  for (const auto& c : cases) {
    PeerReply r = PeerReply::with_text("ok");
    // Replaces the reply's usage with the case's value; even a JSON null there must not make the
    // call fail.
    r.usage = nlohmann::json::parse(c.usage);
    peer.enqueue(kMessages, r);
    auto stats = pc.client.call_claude_with_stats({msg("user", "hi")});
    ASSERT_TRUE(stats) << c.usage;
    EXPECT_EQ(stats->prompt_tokens, c.prompt) << c.usage;
    EXPECT_EQ(stats->completion_tokens, c.completion) << c.usage;
    EXPECT_EQ(stats->total_tokens, c.total) << c.usage;
  }
}

TEST(ClaudeCall, RetriesWithTheSameSchedule) {
  ModelPeer peer;
  // The first reply serves the first call. The four 503 replies serve the second, as one attempt
  // and three retries.
  peer.enqueue(kMessages, {PeerReply::with_status(529), PeerReply::with_status(503),
                           PeerReply::with_status(503), PeerReply::with_status(503),
                           PeerReply::with_status(503)});
  PeerClient pc(peer_config(peer, ai::ApiFormat::claude));
  // 529 is not one of the retried statuses.
  auto first = pc.client.call_claude({msg("user", "hi")});
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("API 返回错误 529 <unknown status code>: ")) << first.error();
  // An empty list proves the call gave up at once, which also leaves the 503 replies in the queue
  // for the second call.
  EXPECT_TRUE(pc.sleeper.waits.empty());

  auto second = pc.client.call_claude_with_stats({msg("user", "hi")});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().starts_with("API 返回错误 503 Service Unavailable: ")) << second.error();
  // The wait doubles before each retry, and after the third retry the last error is returned.
  EXPECT_EQ(pc.sleeper.waits, (std::vector<long>{2000, 4000, 8000}));
  // One request from the first call and four from the second.
  EXPECT_EQ(peer.request_count(kMessages), 5u);
}

}  // namespace
