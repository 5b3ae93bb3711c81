// The memory capture, search and summary commands through the router, with
// the loopback model peer as chat and embedding endpoint.
#include "fixture.h"

#include <gmock/gmock.h>

#include "log_center/log_center.h"
#include "support/model_peer.h"
#include "vectordb/vectordb.h"

namespace {

using cmdtest::Fixture;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using Json = nlohmann::ordered_json;

using testing_support::kChat;
constexpr const char* kEmbeddings = "/v1/embeddings";

// The peer is declared first, so it is destroyed last and still listens while the fixture goes
// down. A command sent through f reaches the peer by way of the stored settings, and the tests
// then check three sides: the answer, the rows in f.db and the requests the peer recorded.
struct MemoryCommands : ::testing::Test {
  ModelPeer peer;
  Fixture f;
  void SetUp() override {
    // The log center writes to the same database the tests read, which is what lets a test find a
    // logged failure with get_logs.
    log_center::install(f.services, f.db);
    ASSERT_TRUE(f.db->set_config("ai_enabled", "true"));
    ASSERT_TRUE(f.db->set_config("ai_api_base_url", peer.base_url()));
    ASSERT_TRUE(f.db->set_config("ai_api_key", "sk-memory-0123456789"));
  }
  // Services stop before the members are destroyed. The first test also calls stop() itself, so a
  // second call has to be harmless.
  void TearDown() override { f.services.stop(); }

  // A successful opening answers JSON null. The assertion only leaves this helper, so a test
  // carries on after a failed opening.
  void open_store() { ASSERT_EQ(f.json("init_vector_db"), nullptr); }
  int64_t scalar(const std::string& sql) { return f.db->query_scalar(sql).value(); }
  // Joins both fields, so "Idle|" means idle with an empty task text. A task that was never
  // written is JSON null, and reading it as a string would throw; the helper is for use after a
  // command that wrote the status.
  std::string status() {
    const Json s = f.json("get_brain_status");
    return s["status"].get<std::string>() + "|" + s["current_task"].get<std::string>();
  }
  // The conversation part of the one summary prompt the model got.
  std::string sent_conversation() {
    // Anything but exactly one recorded chat request comes back as a diagnostic text, which then
    // shows up in the caller's failed comparison. A test that summarises several times must
    // therefore reset the peer in between.
    auto requests = peer.requests(kChat);
    if (requests.size() != 1) return "requests: " + std::to_string(requests.size());
    const Json body = requests[0].json();
    const std::string prompt = body["messages"].back()["content"];
    const std::string head = "对话内容：\n";
    const std::string tail = "\n\n请用一两句话总结最重要的信息：";
    auto from = prompt.find(head);
    if (from == std::string::npos || !prompt.ends_with(tail)) return "unexpected prompt: " + prompt;
    from += head.size();
    // All sizes are bytes, so the Chinese text needs no special care. With a 100-byte prompt, a
    // head ending at byte 40 and a 30-byte tail, the result is the 30 bytes from 40 to 69.
    return prompt.substr(from, prompt.size() - tail.size() - from);
  }
  // Odd messages come from the user and even ones from the assistant, with the number in the text:
  // ("newer", 2) gives user "newer-1" and assistant "newer-2".
  void add_session(const std::string& id, int messages, const std::string& updated_at) {
    ASSERT_TRUE(f.db->get_or_create_chat_session(id));
    for (int i = 1; i <= messages; ++i) {
      ASSERT_TRUE(f.db->add_chat_message(id, i % 2 ? "user" : "assistant", id + "-" + std::to_string(i)));
    }
    // Written after the messages, so these values stand whatever adding them did to the session
    // row. The fixed updated_at is what decides which waiting session is newest.
    ASSERT_TRUE(f.db->execute_raw("UPDATE chat_sessions SET message_count = " + std::to_string(messages) +
                                  ", updated_at = '" + updated_at + "' WHERE session_id = '" + id + "'"));
  }
};

// Three states of the vector store side: not opened, working, and failing on the embedding
// request. The row in brain_memories must exist after each, and only the first state turns into an
// error answer.
TEST_F(MemoryCommands, AddMemoryWithEmbeddingStoresTheRowWhateverTheEmbeddingDoes) {
  // The store was never opened: the row stays, the answer says so.
  EXPECT_EQ(f.error("add_memory_with_embedding", R"({"content":"猫喜欢鱼","category":"fact","importance":3})"),
            "VectorDB not initialized");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM brain_memories WHERE content = '猫喜欢鱼'"), 1);

  open_store();
  const Json id = f.json("add_memory_with_embedding", R"({"content":"狗喜欢骨头","category":"fact","importance":4})");
  // Asks the store directly, with the vector the peer gives for this text, so the check does not
  // depend on the search commands.
  const auto hits = vectordb::read_vector_db().value()->search_similar(ModelPeer::embedding_for("狗喜欢骨头"), 1).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].memory.id, id.get<int64_t>());
  EXPECT_EQ(hits[0].memory.importance, 4);
  EXPECT_THAT(hits[0].memory.created_at, testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));

  // An embedding request containing this character gets a 500. The command still answers with the
  // new row's id and leaves the failure to the log.
  peer.add_rule(kEmbeddings, "坏", PeerReply::with_status(500, R"({"error":{"message":"boom"}})"));
  const Json kept = f.json("add_memory_with_embedding", R"({"content":"坏的嵌入","category":"fact","importance":1})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM brain_memories WHERE id = " + kept.dump()), 1);
  f.services.stop();  // drains the log writer
  auto logs = f.db->get_logs(10, "error", 0).value();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0].source, "vectordb");
  EXPECT_THAT(logs[0].message, testing::StartsWith("生成 embedding 失败: "));
  // Only the second memory has a vector. The first was added before the store was open, and
  // opening did not catch up on it; the third got no embedding.
  EXPECT_EQ(vectordb::read_vector_db().value()->count_memories().value(), 1u);
}

TEST_F(MemoryCommands, WithoutAnEmbeddingKeyNothingIsRequested) {
  // Replaces the key from SetUp with an empty one, which counts as not configured.
  ASSERT_TRUE(f.db->set_config("ai_api_key", ""));
  open_store();
  EXPECT_TRUE(f.json("add_brain_memory", R"({"category":"c","content":"x","importance":1})").is_number());
  EXPECT_TRUE(f.json("add_memory_with_embedding", R"({"content":"y","category":"c","importance":1})").is_number());
  // The store is open here, so the refusal can only come from the missing key. Adding treats the
  // embedding as optional, while both searches cannot work without one.
  EXPECT_EQ(f.error("search_memories_semantic", R"({"query":"q","limit":3})"), "未配置 AI API Key，无法进行语义搜索");
  EXPECT_EQ(f.error("search_memories_hybrid", R"({"query":"q","limit":3})"), "未配置 AI API Key，无法进行混合检索");
  EXPECT_EQ(peer.request_count(kEmbeddings), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM brain_memories"), 2);
}

TEST_F(MemoryCommands, SearchesNeedAnOpenStoreAndAnswerBestFirst) {
  // No slot has been set yet. The next step sets a slot with no database in it, which is a
  // different state with its own message.
  EXPECT_EQ(f.error("search_memories_semantic", R"({"query":"q","limit":3})"), "VectorDB not initialized");
  vectordb::VECTOR_DB.set(f.services, std::make_shared<vectordb::VectorDbSlot>());
  EXPECT_EQ(f.error("search_memories_semantic", R"({"query":"q","limit":3})"), "向量数据库未初始化");
  open_store();
  for (const char* content : {"苹果是红色的", "香蕉是黄色的", "天空是蓝色的"}) {
    f.json("add_memory_with_embedding", Json{{"content", content}, {"category", "fact"}, {"importance", 2}}.dump());
  }
  EXPECT_EQ(f.json("search_memories_semantic", R"({"query":"香蕉是黄色的","limit":0})"), Json::array());
  // The limit is above the three stored memories, so all of them come back. The query repeats one
  // content word for word and therefore has to rank first.
  const Json hits = f.json("search_memories_semantic", R"({"query":"香蕉是黄色的","limit":10})");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0]["memory"]["content"], "香蕉是黄色的");
  // Not strictly greater, since two memories may score the same.
  EXPECT_GE(hits[0]["score"].get<double>(), hits[1]["score"].get<double>());
  EXPECT_GE(hits[1]["score"].get<double>(), hits[2]["score"].get<double>());

  const Json fused = f.json("search_memories_hybrid", R"({"query":"天空是蓝色的","limit":2})");
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0]["memory"]["content"], "天空是蓝色的");
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this pins the order of the fields in the answer as well
  // as their names.
  for (const auto& [k, v] : fused[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"memory", "score", "semantic_score", "keyword_score"}));

  // When the query itself cannot be embedded the search rejects, unlike adding a memory, which
  // only logs the failure.
  peer.add_rule(kEmbeddings, "失败", PeerReply::with_status(500, R"({"error":{"message":"boom"}})"));
  EXPECT_THAT(f.error("search_memories_semantic", R"({"query":"失败","limit":1})"), testing::Not(testing::IsEmpty()));
  EXPECT_THAT(f.error("search_memories_hybrid", R"({"query":"失败","limit":1})"), testing::Not(testing::IsEmpty()));
}

TEST_F(MemoryCommands, SummaryOfAGivenSession) {
  constexpr const char* kSummary = "用户和助手讨论了三十条消息的长对话内容，并得出结论。";
  add_session("s30", 30, "2026-01-01T00:00:00+00:00");
  peer.add_rule(kChat, "请将以下对话内容总结成简洁的记忆点", PeerReply::with_text(kSummary));
  EXPECT_EQ(f.json("summarize_chat_to_memory", R"({"sessionId":"s30"})"), kSummary);

  std::string want;
  // With 30 messages and a window of 20, numbers 1 to 10 drop out. The text runs from "user:
  // s30-11" to "assistant: s30-30", with a line break between messages and none at the end.
  for (int i = 11; i <= 30; ++i) want += std::string(i > 11 ? "\n" : "") + (i % 2 ? "user" : "assistant") + ": s30-" + std::to_string(i);
  EXPECT_EQ(sent_conversation(), want) << "the 20 newest, oldest first";

  auto memories = f.db->get_brain_memories().value();
  ASSERT_EQ(memories.size(), 1u);
  EXPECT_EQ(memories[0].category, "对话摘要");
  EXPECT_EQ(memories[0].importance, 3);
  // The session exists already, so this call only reads back what the summary wrote to it.
  const Json session = f.json("get_or_create_chat_session", R"({"sessionId":"s30"})");
  EXPECT_EQ(session["is_summarized"], true);
  EXPECT_EQ(session["summary"], kSummary);
  // Counted in characters, not bytes: 19 Chinese characters and the full-width comma make 20,
  // which is 60 bytes in UTF-8.
  EXPECT_EQ(session["title"], "用户和助手讨论了三十条消息的长对话内容，") << "its first 20 characters";
  const Json thoughts = f.json("get_brain_thoughts");
  ASSERT_EQ(thoughts.size(), 1u);
  EXPECT_EQ(thoughts[0]["thought_type"], "summary");
  EXPECT_EQ(thoughts[0]["content"], std::string("已总结对话并保存到记忆: ") + kSummary);
  EXPECT_EQ(thoughts[0]["source"], "manual_trigger");
  EXPECT_EQ(status(), "Idle|");
}

TEST_F(MemoryCommands, SummaryWithoutASessionTakesTheNewestWaitingOneThenTheLog) {
  add_session("older", 2, "2026-01-01T00:00:00+00:00");
  add_session("newer", 2, "2026-02-01T00:00:00+00:00");
  peer.add_rule(kChat, "请将以下对话内容", PeerReply::with_text("摘要"));

  // Both sessions wait. The February one is taken first and is marked by its summary, so the next
  // call falls to the January one.
  EXPECT_EQ(f.json("summarize_chat_to_memory"), "摘要");
  EXPECT_EQ(sent_conversation(), "user: newer-1\nassistant: newer-2");
  // Forgets the first request, because sent_conversation accepts only a single one; the rule is
  // then added again.
  peer.reset();
  peer.add_rule(kChat, "请将以下对话内容", PeerReply::with_text("摘要"));
  // An explicit null means the same as leaving the argument out.
  EXPECT_EQ(f.json("summarize_chat_to_memory", R"({"sessionId":null})"), "摘要");
  EXPECT_EQ(sent_conversation(), "user: older-1\nassistant: older-2");

  // Every session summarised: the agent's and the chat's log rows, newest first.
  peer.reset();
  peer.add_rule(kChat, "请将以下对话内容", PeerReply::with_text("日志摘要"));
  ASSERT_TRUE(f.db->add_log(database::LogLevel::info, "chat", "你好"));
  ASSERT_TRUE(f.db->add_log(database::LogLevel::info, "system", "不算"));
  ASSERT_TRUE(f.db->add_log(database::LogLevel::info, "agent", "您好"));
  EXPECT_EQ(f.json("summarize_chat_to_memory"), "日志摘要");
  // A row from "agent" becomes an assistant line and one from "chat" a user line, while "system"
  // is left out. The order stays newest first, unlike the messages of a session.
  EXPECT_EQ(sent_conversation(), "assistant: 您好\nuser: 你好");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM brain_memories WHERE category = '对话摘要'"), 3);
  EXPECT_EQ(status(), "Idle|");
}

// The cases share one fixture and run in order. The third creates the waiting session and disables
// the model; the fourth enables the model again and uses that same session. An empty error text
// selects the check for the model's own message.
TEST_F(MemoryCommands, SummaryRefusals) {
  const struct {
    const char* what;
    std::function<void()> arrange;
    const char* payload;
    std::string error;
  } cases[] = {
      {"only rows of other sources", [&] { ASSERT_TRUE(f.db->add_log(database::LogLevel::info, "system", "x")); }, "{}",
       "没有找到可总结的对话（所有会话都已总结过）"},
      {"a session without messages", [] {}, R"({"sessionId":"empty"})", "没有对话记录可供总结"},
      {"a disabled model",
       [&] {
         // Without a waiting session the command would refuse for lack of a conversation, and the
         // disabled model would never be noticed.
         add_session("waiting", 2, "2026-03-01T00:00:00+00:00");
         ASSERT_TRUE(f.db->set_config("ai_enabled", "false"));
       },
       "{}", "AI 未启用"},
      {"a model error",
       [&] {
         ASSERT_TRUE(f.db->set_config("ai_enabled", "true"));
         peer.add_rule(kChat, "请将以下对话内容", PeerReply::with_status(400, R"({"error":{"message":"bad request"}})"));
       },
       R"({"sessionId":"waiting"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const std::string error = f.error("summarize_chat_to_memory", c.payload);
    if (c.error.empty()) {
      EXPECT_THAT(error, testing::HasSubstr("bad request"));
    } else {
      EXPECT_EQ(error, c.error);
    }
    // A refusal too must leave the status idle with an empty task.
    EXPECT_EQ(status(), "Idle|");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM brain_memories"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM brain_thoughts"), 0);
  // The failed session is not marked, so a later call can still pick it up.
  EXPECT_EQ(scalar("SELECT is_summarized FROM chat_sessions WHERE session_id = 'waiting'"), 0);
}

TEST_F(MemoryCommands, TheConversationIsCutAtTwoThousandCharacters) {
  ASSERT_TRUE(f.db->add_chat_message("long", "user", std::string(1500, 'a') + std::string(1500, 'b')));
  peer.add_rule(kChat, "请将以下对话内容", PeerReply::with_text("长"));
  EXPECT_EQ(f.json("summarize_chat_to_memory", R"({"sessionId":"long"})"), "长");
  // The limit includes the speaker label: 6 characters of "user: ", 1500 of a and 494 of b make
  // 2000.
  EXPECT_EQ(sent_conversation(), "user: " + std::string(1500, 'a') + std::string(494, 'b'));
}

}  // namespace
