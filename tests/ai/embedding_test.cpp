// get_embedding against the loopback peer.
#include "ai/embedding.h"

#include <gtest/gtest.h>

#include "support/model_peer.h"

namespace {

using testing_support::ModelPeer;
using testing_support::PeerReply;
using namespace std::chrono_literals;

// Sends embedding requests to a local server and checks both directions: the exact request that
// goes out and how each kind of answer is read. A reply queued for this path is used first; with
// none queued, the server answers with a vector computed from the input text. A result is either a
// non-empty vector or an error text whose prefix tells which stage failed.
constexpr const char* kEmbeddings = "/v1/embeddings";

// The slash is added so that joining the base address and the path is tested as well: the target
// must still be /v1/embeddings with single slashes.
ai::EmbeddingConfig config_for(const ModelPeer& peer) {
  ai::EmbeddingConfig c;
  c.api_base_url = peer.base_url() + "/";
  c.api_key = "sk-embed";
  return c;
}

TEST(Embedding, OnePostInTheRealFormat) {
  ModelPeer peer;
  auto vector = ai::get_embedding(config_for(peer), "记住这件事");
  ASSERT_TRUE(vector) << vector.error();
  // Nothing is queued, so the answer depends on the input, and a text damaged on the way would
  // give another vector.
  EXPECT_EQ(*vector, ModelPeer::embedding_for("记住这件事"));
  EXPECT_EQ(vector->size(), 1536u);

  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, kEmbeddings);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-embed");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Compared as text, which fixes the order of the keys and rules out further fields.
  EXPECT_EQ(seen[0].body, R"({"input":"记住这件事","model":"text-embedding-3-small"})");
}

TEST(Embedding, EmptyKeyStillSendsBearer) {
  ModelPeer peer;
  auto c = config_for(peer);
  c.api_key = "";
  ASSERT_TRUE(ai::get_embedding(c, "x"));
  // "Bearer " goes out; the receiving side drops the trailing blank.
  EXPECT_EQ(peer.requests()[0].header("Authorization"), "Bearer");
}

TEST(Embedding, ReadingAnswers) {
  struct Case {
    const char* what;
    PeerReply reply;
    std::vector<float> vector;  // empty: error expected
    std::string error;          // prefix of the error
  } cases[] = {
      {"non-numbers skipped", PeerReply::with_body(R"({"data":[{"embedding":[0.5,"x",2,null,-1e-3]}]})"),
       {0.5f, 2.0f, -0.001f}, ""},
      {"only the first item", PeerReply::with_body(R"({"data":[{"embedding":[1]},{"embedding":[2]}]})"),
       {1.0f}, ""},
      {"empty data", PeerReply::with_body(R"({"data":[]})"), {}, "无法解析 embedding 响应"},
      {"item without embedding", PeerReply::with_body(R"({"data":[{"index":0}]})"), {},
       "无法解析 embedding 响应"},
      {"embedding not an array", PeerReply::with_body(R"({"data":[{"embedding":"AAAA"}]})"), {},
       "无法解析 embedding 响应"},
      {"empty embedding", PeerReply::with_body(R"({"data":[{"embedding":[]}]})"), {},
       "Embedding 向量为空"},
      {"nothing numeric", PeerReply::with_body(R"({"data":[{"embedding":["a",true]}]})"), {},
       "Embedding 向量为空"},
      {"not JSON", PeerReply::with_body("oops"), {}, "解析响应失败: "},
      {"429 answered at once", PeerReply::with_body("slow down", 429), {},
       "API 返回错误 429 Too Many Requests: slow down"},
      {"503 answered at once", PeerReply::with_body("down", 503), {},
       "API 返回错误 503 Service Unavailable: down"},
      {"closed unanswered", PeerReply::closed(), {}, "请求失败: "},
  };
  ModelPeer peer;
  for (const auto& c : cases) {
    // Clears the requests of the case before, so the count below belongs to this case alone.
    peer.reset();
    peer.enqueue(kEmbeddings, c.reply);
    auto vector = ai::get_embedding(config_for(peer), "text");
    EXPECT_EQ(peer.request_count(kEmbeddings), 1u) << c.what;  // never retried
    if (c.error.empty()) {
      ASSERT_TRUE(vector) << c.what << ": " << vector.error();
      // Skipped entries leave no gap: five items with a string and a null among them give three
      // numbers.
      EXPECT_EQ(*vector, c.vector) << c.what;
    } else {
      ASSERT_FALSE(vector) << c.what;
      // Only the prefix is fixed, because the rest may carry the wording of a library.
      EXPECT_TRUE(vector.error().starts_with(c.error)) << c.what << ": " << vector.error();
    }
  }
}

TEST(Embedding, RefusedConnection) {
  ModelPeer gone;
  auto c = config_for(gone);
  // The address was taken while the server ran; after the stop nothing answers there, so this
  // fails at connecting.
  gone.stop();
  auto vector = ai::get_embedding(c, "x");
  ASSERT_FALSE(vector);
  EXPECT_TRUE(vector.error().starts_with("请求失败: ")) << vector.error();
}

}  // namespace
