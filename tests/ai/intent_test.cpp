// The intent classifier: the rules that decide without a model, the one
// request for the rest, and the diagnostic lines, against a fresh database
// and the loopback model peer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/intent.h"
#include "core/services.h"
#include "database/database.h"
#include "support/model_peer.h"
#include "support/recording_dispatcher.h"
#include "support/temp_home.h"

namespace {

using ai::PromptLevel;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using testing_support::RecordingDispatcher;
using OrderedJson = nlohmann::ordered_json;

using testing_support::kChat;

// A fresh database in a temporary HOME and a fresh services set.
struct Store {
  // The order of the members matters: current refers to services, and home has to exist before the
  // constructor body opens the database. Destruction runs the other way, so the database handle
  // goes before the directory.
  core::Services services;
  core::CurrentServices current{services};
  testing_support::TempHome home;
  database::DbHandle db;
  Store() {
    // Keeps messages from opening the database out of the test output. The capture must be ended
    // before a test starts its own, since GoogleTest allows one standard error capture at a time.
    testing::internal::CaptureStderr();
    auto opened = database::Database::open();
    testing::internal::GetCapturedStderr();
    // ASSERT cannot be used in a constructor, so the failure is recorded and db stays empty.
    if (!opened) ADD_FAILURE() << opened.error();
    if (opened) db = *opened;
  }
};

class Classify : public ::testing::Test {
 protected:
  // The peer as the default model (the loaders then enable AI).
  void SetUp() override {
    // Reads peer.base_url(), so the peer has to be running by now; as a member of the fixture it
    // is constructed before SetUp runs.
    auto id = f.db->add_ai_model(
        database::AiModelInput{"peer", "openai", peer.base_url(), "sk-peer", "peer-model", 0.7, 512});
    ASSERT_TRUE(id) << id.error();
  }
  Store f;
  ModelPeer peer;
};

TEST_F(Classify, RulesDecideWithoutAModelCall) {
  // The expected levels follow from cutting the endings 助手 and then 管理 off each name, repeatedly
  // if needed. 文件管理助手 becomes 文件, and 助手管理 stops at 助手. The name 助手 alone and the blank name must
  // give no keyword: an empty keyword is contained in every text and would turn "abc" into
  // Browser.
  for (const char* skill : {"邮件助手", "助手", "   ", "文件管理助手", "助手管理", "火车票助手助手"}) {
    ASSERT_TRUE(f.db->add_skill(database::SkillInput{skill, std::nullopt, std::nullopt, std::nullopt}));
  }
  struct Case {
    const char* message;
    PromptLevel level;
  } cases[] = {
      {"你好", PromptLevel::Chat},
      {"请在浏览器里搜索新闻", PromptLevel::Browser},
      {"Open the BROWSER", PromptLevel::Browser},
      {"帮我写邮件给老板", PromptLevel::Browser},   // 邮件助手 → 邮件
      {"整理一下我的文件夹里的东西", PromptLevel::Browser},  // 文件管理助手 → 文件, before the tool words
      {"这个助手怎么样呢朋友", PromptLevel::Browser},  // 助手管理 → 助手
      {"订火车票", PromptLevel::Browser},            // 火车票助手助手 → 火车票
      {"please use WEB-SEARCH now", PromptLevel::Browser},  // the built-in skill's name
      {"call app_list", PromptLevel::Tool},
      {"Search", PromptLevel::Search},
      {"abc", PromptLevel::Chat},
      {"1234567890", PromptLevel::Chat},
      {"", PromptLevel::Chat},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai::classify_intent(f.db, c.message), c.level) << c.message;
  }
  // One check after the loop covers all the cases: none of them reached the model.
  EXPECT_EQ(peer.request_count(kChat), 0u);
}

// The answer is trimmed and read without regard to case. "full" counts only as the whole answer,
// so "full task" ends as Chat, and "chat or search" is Chat too. An empty answer gives Chat, but a
// failed request gives Full.
TEST_F(Classify, OneRequestForTheRest) {
  struct Case {
    PeerReply reply;
    PromptLevel level;
  } cases[] = {
      {PeerReply::with_text(" Search\n"), PromptLevel::Search},
      {PeerReply::with_text("Tool."), PromptLevel::Tool},
      {PeerReply::with_text("Full"), PromptLevel::Full},
      {PeerReply::with_text("full task"), PromptLevel::Chat},
      {PeerReply::with_text("chat or search"), PromptLevel::Chat},
      {PeerReply::with_text("browser"), PromptLevel::Browser},
      {PeerReply::with_text("<thinking>tool?</thinking>BROWSER"), PromptLevel::Browser},
      {PeerReply::with_text(""), PromptLevel::Chat},
      {PeerReply::with_status(400, "bad"), PromptLevel::Full},
  };
  for (const auto& c : cases) {
    peer.reset();
    peer.enqueue(kChat, c.reply);
    // Four characters but 12 bytes in UTF-8. The ten bytes of "1234567890" counted as a short
    // message in the test above, so length is measured in bytes and this text still goes to the
    // model.
    EXPECT_EQ(ai::classify_intent(f.db, "你好吗？"), c.level) << c.reply.text.value_or("(status)");
    EXPECT_EQ(peer.request_count(kChat), 1u);
  }
  // The request: the system prompt of a fresh Full client, the classifier
  // prompt as a second system message, the text, and that client's tools.
  auto body = peer.requests(kChat)[0].json();
  // The expected prompt and tools come from a client with default settings, not from copied texts,
  // so the test follows changes to either. The request inspected is the last case's, since each
  // round resets the peer.
  const ai::AiClient fresh{ai::AiConfig{}};
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][0], (OrderedJson{{"content", fresh.build_system_prompt()}, {"role", "system"}}));
  EXPECT_EQ(body["messages"][1]["role"], "system");
  EXPECT_EQ(body["messages"][1]["content"], std::string(ai::kClassifierPrompt));
  EXPECT_EQ(body["messages"][2], OrderedJson::parse(R"({"content":"你好吗？","role":"user"})"));
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["tools"], fresh.get_tool_definitions().to_json());
  // The size in bytes guards the prompt against unnoticed edits; a deliberate change has to update
  // this number.
  EXPECT_EQ(ai::kClassifierPrompt.size(), 399u);
}

TEST_F(Classify, AToolCallInTheAnswerRunsNothing) {
  RecordingDispatcher tools([](const std::string&) -> std::optional<std::string> { return "ran"; });
  PeerReply call;
  call.tool_calls = {{"web_search", R"({"query":"x"})"}};
  // The second reply is bait. If the tool ran and its result went back to the model, that reply
  // would be used and the level would be Chat.
  peer.enqueue(kChat, {call, PeerReply::with_text("chat")});
  // The answer is read as it came: "__TOOL_CALL__:web_search:..." contains "search".
  EXPECT_EQ(ai::classify_intent(f.db, "给我讲一个故事吧"), PromptLevel::Search);
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_EQ(peer.request_count(kChat), 1u);
}

TEST_F(Classify, FailedSetupMeansFull) {
  // Has its own home directory and services next to the fixture's, so the peer registered in SetUp
  // is not known to this database.
  Store bare;  // no model, flat settings with AI on but no key
  ASSERT_TRUE(bare.db->set_config("ai_enabled", "true"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(ai::classify_intent(bare.db, "给我讲一个故事吧"), PromptLevel::Full);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[INTENT] Classification failed: API Key 未配置, falling back to Full"), std::string::npos)
      << err;

  // Turning AI off fails at a different check with its own message, but ends at the same level.
  ASSERT_TRUE(bare.db->set_config("ai_enabled", "false"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(ai::classify_intent(bare.db, "给我讲一个故事吧"), PromptLevel::Full);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[INTENT] Classification failed: AI 未启用, falling back to Full"), std::string::npos) << err;
}

TEST_F(Classify, DiagnosticLines) {
  ASSERT_TRUE(f.db->add_skill(database::SkillInput{"Mail助手", std::nullopt, std::nullopt, std::nullopt}));
  // One reply is enough because only the last case gets past the rules. Its blanks are gone from
  // the logged raw text, while the case and the full stop stay.
  peer.enqueue(kChat, PeerReply::with_text(" Tool. "));
  struct Case {
    const char* message;
    const char* line;
  } cases[] = {
      {"打开浏览器", "[INTENT] Rule match → Browser\n"},
      {"send MAIL", "[INTENT] Skill keyword match 'Mail' (from skill 'Mail助手') → Browser\n"},
      {"运行命令", "[INTENT] Rule match → Tool\n"},
      {"最新", "[INTENT] Rule match → Search\n"},
      {"hi", "[INTENT] Short message → Chat\n"},
      {"给我讲一个故事吧", "[INTENT] AI classified → Tool (raw: Tool.)\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    ai::classify_intent(f.db, c.message);
    std::string err = testing::internal::GetCapturedStderr();
    // "send MAIL" has only nine bytes but reports a skill match, so the keywords are tried before
    // the length. The line shows the keyword as written in the skill's name, although the match
    // ignores case.
    EXPECT_NE(err.find(c.line), std::string::npos) << c.message << "\n" << err;
  }
}

}  // namespace
