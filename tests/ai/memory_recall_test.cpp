// Memory recall of the agent loop against a real vector store, the brain
// memories and the peer's embeddings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "database/database.h"
#include "peer_client.h"
#include "support/recording_dispatcher.h"
#include "support/temp_home.h"
#include "vectordb/vectordb.h"

namespace {

using ai_test::msg;
using ai_test::peer_config;
using ai_test::PeerClient;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using testing_support::RecordingDispatcher;

using testing_support::kChat;

// Both stores are set up afresh before each test and the peer serves chat as well as embeddings,
// so a test decides what is remembered and then looks at what the chat request carried.
class Recall : public ::testing::Test {
 protected:
  // Turning embedding_use_main_config off makes recall use the embedding_* values, which point at
  // the peer. The store is opened with 1536 dimensions, the length of the vectors the peer
  // returns. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    testing::internal::CaptureStderr();
    auto opened = database::Database::open();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    ASSERT_TRUE(vectordb::init_vector_db(home.data_dir(), 1536));
    ASSERT_TRUE(db->set_config("embedding_use_main_config", "false"));
    ASSERT_TRUE(db->set_config("embedding_api_base_url", peer.base_url()));
    ASSERT_TRUE(db->set_config("embedding_api_key", "sk-embed"));
  }
  // A memory in both stores, its vector the peer's embedding of `like`.
  void remember(const std::string& category, const std::string& content, const std::string& like) {
    // The row id given by the database is used again as the id of the vector entry, so both stores
    // mean the same memory; the database must therefore be written first.
    auto id = db->add_brain_memory(category, content, 3);
    ASSERT_TRUE(id) << id.error();
    auto store = vectordb::read_vector_db();
    ASSERT_TRUE(store);
    // The vector comes from `like` and not from the content, which lets a test set closeness in
    // meaning and shared words independently of each other.
    ASSERT_TRUE((*store)->add_memory({*id, content, category, 3, "t"}, ModelPeer::embedding_for(like)));
  }
  // What one chat leaves behind: the messages of its last request, the reports whose source is
  // "memory", and the text on stderr.
  struct Run {
    std::vector<nlohmann::ordered_json> sent;
    std::vector<std::string> memory_reports;
    std::string err;
  };
  // Runs one whole chat with a new client, while the peer and the database carry over between
  // calls in the same test. With `with_db` false the client gets no storage handle. The "calc"
  // skill is there for messages that start with "/calc".
  Run run(std::vector<ai::ChatMessage> conversation, bool with_db = true) {
    PeerClient pc(peer_config(peer));
    if (with_db) pc.client.db = db;
    pc.client.skills = {ai::SkillInfo{"calc", "", std::nullopt, std::nullopt, std::nullopt}};
    Run r;
    testing::internal::CaptureStderr();
    auto answer = pc.client.chat_with_stats(
        std::move(conversation),
        [&](const database::LogLevel&, std::string_view source, std::string_view m) {
          if (source == "memory") r.memory_reports.emplace_back(m);
        });
    r.err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answer) << answer.error();
    // The peer keeps the requests of earlier runs, so the last one belongs to this chat.
    auto body = peer.requests(kChat).back().json();
    for (const auto& m : body["messages"]) r.sent.push_back(m);
    return r;
  }

  testing_support::TempHome home;
  ModelPeer peer;
  RecordingDispatcher tools;
  std::shared_ptr<database::Database> db;
};

// The query is the very text the first memory's vector was made from, hence 100%. The second
// memory shares neither vector nor words with it.
TEST_F(Recall, RelevantMemoriesGoBeforeTheUserMessage) {
  remember("preference", "user likes roses", "/calc what flowers do I like");
  remember("work", "quarterly report due friday", "something else entirely");
  auto r = run({msg("user", "/calc what flowers do I like")});

  // The search returns 2 results, as the log lines below show, but the report counts what is left
  // after the relevance filter.
  EXPECT_EQ(r.memory_reports, std::vector<std::string>{"找到 1 条相关记忆（混合检索）"});
  // system prompt, skill message, memory block, user message
  ASSERT_EQ(r.sent.size(), 4u);
  EXPECT_TRUE(std::string(r.sent[1]["content"]).starts_with("用户调用了 skill「calc」"));
  EXPECT_EQ(r.sent[2]["role"], "system");
  EXPECT_EQ(r.sent[2]["content"],
            "\n\n## 相关记忆\n以下是与当前对话相关的历史信息，供你参考：\n\n"
            "- **[preference]** (100% 语义相关): user likes roses\n"
            "\n请在回答时适当参考这些记忆信息。\n");
  EXPECT_EQ(r.sent[3]["content"], "/calc what flowers do I like");
  for (const char* line : {"[Memory Search] 开始搜索记忆，查询: /calc what flowers do I like\n",
                           "[Memory Search] VectorDB 已连接\n",
                           "[Memory Search] Embedding 生成成功，维度: 1536\n",
                           "[Memory Search] 混合检索返回 2 条结果\n",
                           "[Memory Search] 结果 1: fusion=0.0164, semantic=100.00%, keyword=0.0000, category=preference\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  // Checked apart from the list because the peer's address is known only at run time.
  EXPECT_NE(r.err.find("[Memory Search] 使用 " + peer.base_url() + " 生成 embedding\n"), std::string::npos);
}

// The five copies have exactly the query's vector but not its word, while the garden memory has
// the word and a far vector. Six candidates thus compete for three places.
TEST_F(Recall, KeywordHitsCountAndAtMostThreeAreUsed) {
  for (int k = 0; k < 5; ++k) remember("same", "copy " + std::to_string(k), "tulips");
  remember("garden", "tulips need sun", "unrelated vector");
  auto r = run({msg("user", "tulips")});
  EXPECT_EQ(r.memory_reports, std::vector<std::string>{"找到 3 条相关记忆（混合检索）"});
  std::string block = r.sent[1]["content"];
  std::size_t lines = 0;
  // Each remembered line starts with this marker; going on from at + 1 counts every marker once.
  for (std::size_t at = block.find("- **["); at != std::string::npos; at = block.find("- **[", at + 1)) ++lines;
  EXPECT_EQ(lines, 3u);
  // The keyword hit ranks first (it is in both lists) and is kept for its
  // keyword score although its vector is far off.
  EXPECT_TRUE(block.starts_with("\n\n## 相关记忆\n以下是与当前对话相关的历史信息，供你参考：\n\n- **[garden]** ("))
      << block;
  // The five copies are equal in vector and importance, so the check leaves open which of them
  // comes second, by stopping before the number.
  EXPECT_NE(block.find("% 语义相关): tulips need sun\n- **[same]** (100% 语义相关): copy "), std::string::npos) << block;
}

// The rows share one database and depend on their order. The first empties the key and it stays
// empty until the last row sets it again. The third row therefore also shows that the role of the
// last message is checked before the key: it expects no diagnostic, not even the one about the
// key.
TEST_F(Recall, SkippedWithoutKeyOrUserMessageAndOnEmbeddingErrors) {
  remember("preference", "user likes roses", "roses");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::vector<ai::ChatMessage> conversation;
    bool with_db;
    const char* line;  // expected diagnostic, or null for none at all
  } cases[] = {
      {"no embedding key", [&] { ASSERT_TRUE(db->set_config("embedding_api_key", "")); }, {msg("user", "roses")}, true,
       "[Memory Search] 跳过: embedding API key 未配置\n"},
      {"no storage handle: the defaults have no key", [] {}, {msg("user", "roses")}, false,
       "[Memory Search] 警告: 无法获取数据库引用\n"},
      {"last message from the assistant", [] {}, {msg("user", "roses"), msg("assistant", "ok")}, true, nullptr},
      {"embedding endpoint fails",
       [&] {
         ASSERT_TRUE(db->set_config("embedding_api_key", "sk-embed"));
         // A single failing answer is scripted, and it must be enough to give up on recall for
         // this chat.
         peer.enqueue("/v1/embeddings", PeerReply::with_status(500, "down"));
       },
       {msg("user", "roses")}, true, "[Memory Search] Embedding 生成失败: "},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto r = run(c.conversation, c.with_db);
    EXPECT_TRUE(r.memory_reports.empty()) << c.what;
    // Only the system prompt is added to the conversation. Recall that is skipped or fails must
    // not make the chat fail; `run` checks that the answer arrived.
    EXPECT_EQ(r.sent.size(), c.conversation.size() + 1) << c.what;
    if (c.line) {
      EXPECT_NE(r.err.find(c.line), std::string::npos) << c.what << "\n" << r.err;
    } else {
      EXPECT_EQ(r.err.find("[Memory Search]"), std::string::npos) << c.what << "\n" << r.err;
    }
  }
}

// Unlike the skipped cases, the search does run here. The one memory matches neither by word nor
// by vector, so this is logged, but nothing is reported to the user.
TEST_F(Recall, NothingRelevant) {
  remember("work", "quarterly report due friday", "far away");
  auto r = run({msg("user", "roses")});
  EXPECT_TRUE(r.memory_reports.empty());
  EXPECT_NE(r.err.find("[Memory Search] 无满足条件的记忆\n"), std::string::npos) << r.err;
}

}  // namespace
