// The brain's model call against the loopback peer: one user message per
// call, the model routed to "brain_thinking", the schedule permission read
// afresh, tool rounds, and a missing key.
#include "brain_fixture.h"

#include <nlohmann/json.hpp>

#include "database/ai_models.h"

namespace {

using brain_test::BrainFixture;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using Json = nlohmann::json;

using testing_support::kChat;

Json body_of(const testing_support::PeerRequest& r) { return Json::parse(r.body); }

// Returns the function names in the order the request lists them. A body without "tools" falls
// back to an empty array and gives an empty list, so callers can count names without checking for
// the field first.
std::vector<std::string> tool_names(const Json& body) {
  std::vector<std::string> out;
  for (const auto& t : body.value("tools", Json::array())) out.push_back(t["function"]["name"]);
  return out;
}

TEST(CallAi, SendsThePromptAsTheOneUserMessage) {
  ModelPeer peer;
  BrainFixture f;
  f.use_peer(peer);
  // The rule matches on part of the prompt. The reply carries outer blanks, a thinking block and a
  // completion marker, and all three have to be gone from the answer for the comparison below to
  // hold.
  peer.add_rule(kChat, "请反思", PeerReply::with_text("  <thinking>hidden</thinking>反思完成 [任务完成] "));
  auto r = f.thinker().call_ai("请反思最近的记忆");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "反思完成") << "the loop's cleaned answer";
  auto requests = peer.requests(kChat);
  ASSERT_EQ(requests.size(), 1u);
  std::vector<Json> users;
  const Json body = body_of(requests[0]);
  for (const auto& m : body["messages"]) {
    if (m["role"] == "user") users.push_back(m);
  }
  // Only messages with the user role are collected, so other roles may be present without
  // upsetting the count.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["content"], "请反思最近的记忆");
}

TEST(CallAi, TheRoutedModelReceivesTheCall) {
  ModelPeer default_peer, routed_peer;
  BrainFixture f;
  f.use_peer(default_peer);
  // The default peer is already set up and stays reachable. A call that ignored the routing would
  // therefore succeed there and show up in its request count instead of failing for some other
  // reason.
  auto id = f.db->add_ai_model(database::AiModelInput{"brain", "openai", routed_peer.base_url(), brain_test::kKey,
                                                      "gpt-4o-mini", 0.5, 500});
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(f.db->set_model_routing("brain_thinking", *id));
  auto r = f.thinker().call_ai("hello");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(routed_peer.request_count(kChat), 1u);
  EXPECT_EQ(default_peer.request_count(kChat), 0u);
  EXPECT_EQ(body_of(routed_peer.requests(kChat)[0])["model"], "gpt-4o-mini");
}

TEST(CallAi, TheSchedulePermissionIsReadForEveryCall) {
  ModelPeer peer;
  BrainFixture f;
  f.use_peer(peer);
  // Absent counts as allowed. The match is case-sensitive: "true" offers the tool while "TRUE"
  // does not.
  const struct {
    const char* stored;  // null: absent
    bool offered;
  } cases[] = {{nullptr, true}, {"false", false}, {"true", true}, {"TRUE", false}};
  const auto thinker = f.thinker();  // one thinker: the setting is not kept in it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "absent");
    if (c.stored) {
      ASSERT_TRUE(f.db->set_config("allow_ai_schedule", c.stored));
    } else {
      (void)f.db->execute_raw("DELETE FROM app_config WHERE key = 'allow_ai_schedule'");
    }
    // Clearing the peer makes request 0 below the one from this pass; otherwise each pass would
    // look at the tools of the first call again.
    peer.reset();
    ASSERT_TRUE(thinker.call_ai("x"));
    auto names = tool_names(body_of(peer.requests(kChat).at(0)));
    EXPECT_EQ(std::count(names.begin(), names.end(), "schedule_task"), c.offered ? 1 : 0);
    EXPECT_GT(std::count(names.begin(), names.end(), "web_fetch"), 0) << "the rest of the catalogue is there";
  }
}

TEST(CallAi, AToolCallLeadsToAnotherRoundAndTheStepGetsTheLastAnswer) {
  ModelPeer peer;
  BrainFixture f;
  f.use_peer(peer);
  // The queue is served in order. The fenced bash block in the first reply causes a tool round,
  // and the second reply has no block, so the loop ends with it.
  peer.enqueue(kChat, {PeerReply::with_text("先看看:\n```bash\necho brain-tool-ran\n```"),
                       PeerReply::with_text("看完了")});
  auto r = f.thinker().call_ai("检查一下");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "看完了");
  auto requests = peer.requests(kChat);
  ASSERT_EQ(requests.size(), 2u);
  // Only the last message is searched. The command itself contains the same marker, so a search of
  // the whole conversation would match the model's own reply even if nothing had run.
  const Json second = body_of(requests[1])["messages"];
  EXPECT_NE(second.back()["content"].get<std::string>().find("brain-tool-ran"), std::string::npos)
      << "the shell block ran and its output went back: " << second.back().dump();
}

TEST(CallAi, RefusalsBeforeAnyRequest) {
  ModelPeer peer;
  BrainFixture f;
  f.use_peer(peer);
  ASSERT_TRUE(f.db->set_config("ai_api_key", ""));
  EXPECT_EQ(f.thinker().call_ai("x").error(), "API Key 未配置");
  // The key is put back before the switch is turned off, so the second refusal can only come from
  // the switch. The request count at the end covers both calls.
  ASSERT_TRUE(f.db->set_config("ai_api_key", brain_test::kKey));
  ASSERT_TRUE(f.db->set_config("ai_enabled", "false"));
  EXPECT_EQ(f.thinker().call_ai("x").error(), "AI 未启用");
  EXPECT_EQ(peer.request_count(kChat), 0u);
}

TEST(CallAi, PeerRulesPickRepliesByTheLastUserMessage) {
  ModelPeer peer;
  BrainFixture f;
  f.use_peer(peer);
  // The queued reply is added first, yet rules go before the queue: it is used only by "other",
  // which no rule matches. Among rules with the same words the earlier one wins until it is spent,
  // so the once rule answers the first "回顾" and the next rule answers the second.
  peer.enqueue(kChat, PeerReply::with_text("from the queue"));
  peer.add_rule(kChat, "总结", PeerReply::with_text("summary"));
  peer.add_rule(kChat, "回顾", PeerReply::with_text("first review"), /*once=*/true);
  peer.add_rule(kChat, "回顾", PeerReply::with_text("later review"));
  const auto t = f.thinker();
  EXPECT_EQ(t.call_ai("回顾记忆").value(), "first review");
  EXPECT_EQ(t.call_ai("请总结").value(), "summary");
  EXPECT_EQ(t.call_ai("回顾记忆").value(), "later review");
  EXPECT_EQ(t.call_ai("请总结").value(), "summary");
  EXPECT_EQ(t.call_ai("other").value(), "from the queue") << "no rule matched";
  EXPECT_EQ(peer.request_count(kChat), 5u) << "every request is recorded";
}

}  // namespace
