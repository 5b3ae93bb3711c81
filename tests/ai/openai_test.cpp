// OpenAI-style calls against the loopback peer: what goes on the wire, how
// answers are read, and the retry schedule.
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
using testing_support::PeerToolCall;
using namespace std::chrono_literals;

using testing_support::kChat;

// However many slashes end the base URL, the request must reach the same path. The expected body
// is made with the client's own builder, so the comparison shows which system text, messages and
// tools go into it, byte for byte.
TEST(OpenAiCall, WireFormat) {
  ModelPeer peer;
  for (const char* suffix : {"", "/", "///"}) {
    auto config = peer_config(peer);
    config.api_base_url += suffix;
    PeerClient pc(config);
    pc.client.prompt_level = ai::PromptLevel::Minimal;  // the system text is then the configured one
    std::vector<ai::ChatMessage> conversation = {
        msg("user", "look", std::vector<std::string>{"data:image/png;base64,AAAA"}),
        msg("assistant", "   ", std::vector<std::string>{"data:image/png;base64,BBBB"}),
        msg("user", "and?")};
    auto reply = pc.client.call_openai(conversation);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Hello from the model peer.");

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u) << "base URL suffix '" << suffix << "'";
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test-0123456789");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // The blank assistant message is left out although it has an image.
    EXPECT_EQ(seen[0].body,
              ai::build_openai_request_body(config, "You are terse.",
                                            {conversation[0], conversation[2]}, pc.client.get_tool_definitions()));
    // Forgets the recorded request so that the next suffix can again expect exactly one.
    peer.reset();
  }
}

TEST(OpenAiCall, EmptyKeyStillSendsTheBearerHeader) {
  ModelPeer peer;
  auto config = peer_config(peer);
  config.api_key = "";
  PeerClient pc(config);
  ASSERT_TRUE(pc.client.call_openai({msg("user", "hi")}));
  // "Bearer " goes out; the receiving side drops the trailing blank.
  EXPECT_EQ(peer.requests()[0].header("Authorization"), "Bearer");
}

// A tool call is handed back as plain text, "__TOOL_CALL__:name:arguments". It wins over content,
// and only the first call is used. Missing pieces become an empty name or "{}", and null content
// is an empty answer, but a reply without a usable choice or message is an error.
TEST(OpenAiCall, ReadingReplies) {
  PeerReply two_calls;
  // Text next to the tool calls, to show that it does not reach the result.
  two_calls.text = "ignored";
  two_calls.tool_calls = {{"web_search", "{\n  \"query\": \"a\\nb\"\n}"}, {"other", "{}"}};
  PeerReply not_json;
  // The closing brace is left out, so the arguments do not parse and must come through unchanged,
  // line feed included.
  not_json.tool_calls = {{"execute_shell", "{\"command\": \"ls\"\n"}};
  PeerReply no_arguments;
  no_arguments.tool_calls = {{"web_search", std::nullopt}};

  struct Case {
    const char* what;
    PeerReply reply;
    std::optional<std::string> text;   // expected reply
    std::optional<std::string> error;  // or expected error
  } cases[] = {
      {"plain text", PeerReply::with_text("hello"), "hello", {}},
      {"first of two tool calls, pretty arguments written compactly", two_calls,
       "__TOOL_CALL__:web_search:{\"query\":\"a\\nb\"}", {}},
      {"arguments that are not JSON as received", not_json,
       "__TOOL_CALL__:execute_shell:{\"command\": \"ls\"\n", {}},
      {"tool call without arguments", no_arguments, "__TOOL_CALL__:web_search:{}", {}},
      {"tool call without function",
       PeerReply::with_body(R"({"choices":[{"message":{"content":"x","tool_calls":[{"id":"c"}]}}]})"),
       "__TOOL_CALL__::{}", {}},
      {"name that is not a string",
       PeerReply::with_body(
           R"({"choices":[{"message":{"tool_calls":[{"function":{"name":3,"arguments":{"a":1}}}]}}]})"),
       "__TOOL_CALL__::{}", {}},
      {"empty tool_calls falls back to content",
       PeerReply::with_body(R"({"choices":[{"message":{"content":"c","tool_calls":[]}}]})"), "c", {}},
      {"null content", PeerReply::with_body(R"({"choices":[{"message":{"content":null}}]})"), "", {}},
      {"content not a string", PeerReply::with_body(R"({"choices":[{"message":{"content":[1]}}]})"),
       "", {}},
      {"no choices", PeerReply::with_body(R"({"choices":[]})"), {}, "无法解析 AI 回复"},
      {"choice without message", PeerReply::with_body(R"({"choices":[{"index":0}]})"), {},
       "无法解析 AI 回复"},
      {"choices not an array", PeerReply::with_body(R"({"choices":{}})"), {}, "无法解析 AI 回复"},
      {"status outside 2xx", PeerReply::with_body("quota gone", 402), {},
       "API 返回错误 402 Payment Required: quota gone"},
      {"3xx that is not followed", PeerReply::with_body("moved", 300), {},
       "API 返回错误 300 Multiple Choices: moved"},
      {"a huge error body is quoted cut", PeerReply::with_body(std::string(100000, 'q'), 402), {},
       "API 返回错误 402 Payment Required: " + std::string(2000, 'q') + "…(100000 bytes)"},
  };
  ModelPeer peer;
  PeerClient pc(peer_config(peer));
  // Each row scripts one reply and makes one call. This stays in step because 402 and 300 are not
  // retried; a retry would ask for a reply the row did not script. The 100000-byte error body is
  // cut to its first 2000 bytes, with the full size named behind them.
  for (const auto& c : cases) {
    peer.enqueue(kChat, c.reply);
    auto reply = pc.client.call_openai({msg("user", "hi")});
    if (c.text) {
      ASSERT_TRUE(reply) << c.what << ": " << reply.error();
      EXPECT_EQ(*reply, *c.text) << c.what;
    } else {
      ASSERT_FALSE(reply) << c.what << ": " << *reply;
      EXPECT_EQ(reply.error(), *c.error) << c.what;
    }
  }

  // The text after the prefix comes from the JSON parser, so only the prefix is compared.
  peer.enqueue(kChat, PeerReply::with_body("not json"));
  auto bad = pc.client.call_openai({msg("user", "hi")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("解析响应失败: ")) << bad.error();
}

TEST(OpenAiCall, StatisticsCall) {
  struct Case {
    const char* what;
    const char* usage;  // the "usage" member, or nullptr for none
    std::optional<uint32_t> prompt, completion, total;
  } cases[] = {
      {"all three", R"({"prompt_tokens":12,"completion_tokens":3,"total_tokens":15})", 12u, 3u, 15u},
      {"missing usage", nullptr, {}, {}, {}},
      {"negative and fractional counts", R"({"prompt_tokens":-1,"completion_tokens":12.5,"total_tokens":7})",
       {}, {}, 7u},
      {"counts above 32 bits keep the low bits", R"({"prompt_tokens":4294967297,"total_tokens":"9"})", 1u,
       {}, {}},
  };
  ModelPeer peer;
  PeerClient pc(peer_config(peer));
  for (const auto& c : cases) {
    PeerReply r = PeerReply::with_text("answer");
    r.usage = c.usage ? nlohmann::json::parse(c.usage) : nlohmann::json(nullptr);
    peer.enqueue(kChat, r);
    auto reply = pc.client.call_openai_with_stats({msg("user", "hi")});
    ASSERT_TRUE(reply) << c.what << ": " << reply.error();
    EXPECT_EQ(reply->content, "answer") << c.what;
    EXPECT_EQ(reply->prompt_tokens, c.prompt) << c.what;
    EXPECT_EQ(reply->completion_tokens, c.completion) << c.what;
    EXPECT_EQ(reply->total_tokens, c.total) << c.what;
  }

  // The call with statistics uses the same text form for tool calls as the plain one.
  PeerReply tool;
  tool.tool_calls = {{"read_file", R"({"path":"a"})"}};
  peer.enqueue(kChat, tool);
  auto call = pc.client.call_openai_with_stats({msg("user", "hi")});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->content, R"(__TOOL_CALL__:read_file:{"path":"a"})");

  // Token counts alone do not make a success: without a choice the call fails even though usage is
  // present.
  peer.enqueue(kChat, PeerReply::with_body(R"({"choices":[],"usage":{"total_tokens":5}})"));
  auto none = pc.client.call_openai_with_stats({msg("user", "hi")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "无法解析 AI 回复");
}

// The system prompt takes up so much of the budget that of two user messages one is left, and that
// with its content cut to nothing. The request still goes out with a user message.
TEST(OpenAiCall, StatisticsCallSendsTheBudgetedConversation) {
  ModelPeer peer;
  auto config = peer_config(peer);
  config.system_prompt = std::string(599997, 'p');
  PeerClient pc(config);
  ASSERT_TRUE(pc.client.call_openai_with_stats({msg("user", "older"), msg("user", "newest")}));
  auto body = peer.requests()[0].json();
  ASSERT_EQ(body["messages"].size(), 2u);
  // Comparing the whole object also rules out further members.
  EXPECT_EQ(body["messages"][1].dump(), R"({"content":"","role":"user"})");
}

// Waits start at 2000 ms and double, for at most three retries, so a row always has one request
// more than it has waits. 429, 500, 502, 503 and 504 are retried, as is a connection closed
// without an answer. The status is judged anew on each attempt: 429 then 404 stops after one wait,
// and the error names the last answer.
TEST(Retry, Schedule) {
  // Every status but 200 gets the body "busy", which the expected error texts quote.
  auto statuses = [](std::initializer_list<int> list) {
    std::vector<PeerReply> out;
    for (int s : list) out.push_back(PeerReply::with_status(s, s == 200 ? "" : "busy"));
    return out;
  };
  struct Case {
    const char* what;
    std::vector<PeerReply> script;
    std::size_t requests;
    std::vector<long> waits;
    std::optional<std::string> error;  // none: success
  } cases[] = {
      {"three 503s then success", statuses({503, 503, 503, 200}), 4, {2000, 4000, 8000}, {}},
      {"four 503s", statuses({503, 503, 503, 503}), 4, {2000, 4000, 8000},
       "API 返回错误 503 Service Unavailable: busy"},
      {"each retried status", statuses({429, 500, 502, 504}), 4, {2000, 4000, 8000},
       "API 返回错误 504 Gateway Timeout: busy"},
      {"401 is not retried", statuses({401}), 1, {}, "API 返回错误 401 Unauthorized: busy"},
      {"400 is not retried", statuses({400}), 1, {}, "API 返回错误 400 Bad Request: busy"},
      {"501 is not retried", statuses({501}), 1, {}, "API 返回错误 501 Not Implemented: busy"},
      {"429 then 404", statuses({429, 404}), 2, {2000}, "API 返回错误 404 Not Found: busy"},
      {"closed unanswered, then success", {PeerReply::closed(), PeerReply::with_text("ok")}, 2, {2000}, {}},
  };
  ModelPeer peer;
  for (auto& c : cases) {
    // Counts must start from zero for each row, on the peer here and in the sleeper through the
    // new client below.
    peer.reset();
    peer.enqueue(kChat, c.script);
    PeerClient pc(peer_config(peer));
    auto reply = pc.client.call_openai({msg("user", "hi")});
    EXPECT_EQ(peer.request_count(kChat), c.requests) << c.what;
    // The sleeper only writes the waits down, so a full schedule of 2 + 4 + 8 = 14 seconds costs
    // no time.
    EXPECT_EQ(pc.sleeper.waits, c.waits) << c.what;
    if (c.error) {
      ASSERT_FALSE(reply) << c.what;
      EXPECT_EQ(reply.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(reply) << c.what << ": " << reply.error();
    }
  }
}

// When no answer comes at all, the error tells how many retries were made, which the texts for
// HTTP statuses do not.
TEST(Retry, RefusedConnectionFailsAfterTheRetries) {
  ModelPeer gone;
  auto config = peer_config(gone);
  // Stopped only after its address went into the config, so that the client calls a port where
  // nothing listens any more.
  gone.stop();
  PeerClient pc(config);
  testing::internal::CaptureStderr();
  auto reply = pc.client.call_openai({msg("user", "hi")});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("请求失败 (已重试 3 次): ")) << reply.error();
  EXPECT_EQ(pc.sleeper.waits, (std::vector<long>{2000, 4000, 8000}));
  EXPECT_NE(err.find("[OpenAI] 第 3 次重试，等待 8000ms..."), std::string::npos) << err;
  EXPECT_NE(err.find("，将重试 (attempt 3/3)"), std::string::npos) << err;
  // The retry log must not give away the API key.
  EXPECT_EQ(err.find("sk-test-0123456789"), std::string::npos);
}

// With a limit of 300 ms the first request times out without an answer and is tried again. The
// second one gets the start of an answer and then stalls in the body, which ends the call: two
// requests, but only one wait.
TEST(Retry, TimeOutsAreRetriedAndABodyCutShortIsAReadFailure) {
  ModelPeer peer;
  PeerReply half = PeerReply::with_text("a long enough answer to be cut in half");
  half.action = PeerReply::Action::stall_body;
  peer.enqueue(kChat, {PeerReply::stalled(), half});
  PeerClient pc(peer_config(peer), 300ms);
  auto reply = pc.client.call_openai_with_stats({msg("user", "hi")});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("读取响应失败: ")) << reply.error();
  EXPECT_EQ(peer.request_count(kChat), 2u);
  EXPECT_EQ(pc.sleeper.waits, (std::vector<long>{2000}));
}

// The scheme is refused as a lasting error, so the count in the text is 0 and the sleeper is never
// asked to wait.
TEST(Retry, AUrlThatCannotBeUsedIsNotRetried) {
  ai::AiConfig config;
  config.api_base_url = "file:///etc";
  ai::AiClient client(config);
  ai_test::RecordingSleeper sleeper;
  // The client holds just a pointer, so the sleeper has to live for as long as calls are made.
  client.sleeper = &sleeper;
  auto reply = client.call_openai({msg("user", "hi")});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("请求失败 (已重试 0 次): ")) << reply.error();
  EXPECT_TRUE(sleeper.waits.empty());
}

TEST(Retry, WaitsHappenOutsideAnyLockSoCallsRunSideBySide) {
  // Two calls share one client; while the first one waits before its retry,
  // the second one must go through.
  ModelPeer peer;
  peer.enqueue(kChat, PeerReply::with_status(503));
  // Ignores the length of the wait and blocks until the test sets `release`. Setting `waiting`
  // first tells the test that the call has reached its retry wait; cv.wait gives up the mutex
  // meanwhile, so the test can take it.
  struct GateSleeper : core::Sleeper {
    std::mutex m;
    std::condition_variable cv;
    bool waiting = false, release = false;
    void sleep_for(std::chrono::milliseconds) override {
      std::unique_lock lock(m);
      waiting = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
  } gate;
  PeerClient pc(peer_config(peer));
  pc.client.sleeper = &gate;
  std::thread first([&] { EXPECT_TRUE(pc.client.call_openai({msg("user", "first")})); });
  {
    std::unique_lock lock(gate.m);
    // The second call may start only now. The single 503 has then gone to the first call, so the
    // second cannot draw it and get stuck at the gate. The limit of 5 s keeps the wait from
    // lasting forever.
    ASSERT_TRUE(gate.cv.wait_for(lock, 5s, [&] { return gate.waiting; }));
  }
  auto second = pc.client.call_openai({msg("user", "second")});
  EXPECT_TRUE(second) << second.error();
  {
    std::lock_guard lock(gate.m);
    // Set under the mutex so that the waiting thread cannot miss it, and before the join, which
    // would otherwise never return.
    gate.release = true;
  }
  gate.cv.notify_all();
  first.join();
  // The first call's 503, the second call, and the first call's retry.
  EXPECT_EQ(peer.request_count(kChat), 3u);
}

TEST(Retry, ACancelEndsTheCallInFlightOrItsWaitAndNothingIsRetried) {
  // The real sleeper here: the cancel must cut the 2 s wait short too.
  struct Case {
    const char* what;
    PeerReply first;
  } cases[] = {
      {"in flight", PeerReply::stalled()},
      {"waiting to retry", PeerReply::with_status(503)},
  };
  for (const auto& c : cases) {
    ModelPeer peer;
    peer.enqueue(kChat, c.first);
    // The limit of 10 s lies far above the time allowed below, so a quick end can only come from
    // the cancel and not from a time-out.
    PeerClient pc(peer_config(peer), 10s);
    pc.client.sleeper = &core::real_sleeper();
    std::thread canceller([&] {
      peer.wait_for_requests(1, 5s);
      // Once the request has arrived, this gives the 503 row time to read the answer and enter its
      // wait, so that the cancel meets each row in the state it is named after.
      std::this_thread::sleep_for(50ms);
      pc.client.cancel.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    auto reply = pc.client.call_openai({msg("user", "hi")});
    testing::internal::GetCapturedStderr();
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT, because that returns on failure, and destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(reply) << c.what;
    // The cancel text stands alone, without the prefix about failed requests and retries.
    EXPECT_EQ(reply.error(), core::http::kCancelledText) << c.what;
    // Less than the 2 s of the first retry wait, so sleeping it out would fail the test.
    EXPECT_LT(took, 1500ms) << c.what;
    EXPECT_EQ(peer.request_count(kChat), 1u) << c.what;
  }
}

}  // namespace
