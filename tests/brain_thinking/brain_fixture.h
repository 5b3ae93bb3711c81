#pragma once
// A fresh database and services set for brain tests, with helpers to point
// the model and embedding settings at a loopback peer, open the vector store
// and insert memory rows.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "brain_thinking/brain_thinking.h"
#include "core/services.h"
#include "database/database.h"
#include "support/brain_steps.h"
#include "support/model_peer.h"
#include "support/sqlite_cli.h"
#include "support/temp_home.h"
#include "vectordb/vectordb.h"

namespace brain_test {

inline constexpr const char* kKey = "sk-brain-test-0123456789";

struct BrainFixture {
  core::Services services;
  core::CurrentServices current{services};
  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;

  BrainFixture() {
    auto r = database::Database::open();
    if (!r) ADD_FAILURE() << "open failed: " << r.error();
    if (r) db = *r;
  }

  std::filesystem::path db_file() const { return home.config_dir() / "vantrel.db"; }

  // The flat settings: enabled model and embeddings both at the peer.
  void use_peer(const testing_support::ModelPeer& peer, bool enabled = true) {
    ASSERT_TRUE(db->set_config("ai_enabled", enabled ? "true" : "false"));
    ASSERT_TRUE(db->set_config("ai_api_base_url", peer.base_url()));
    ASSERT_TRUE(db->set_config("ai_api_key", kKey));
    ASSERT_TRUE(db->set_config("ai_model", "gpt-4o"));
  }

  void open_store() { ASSERT_TRUE(vectordb::init_vector_db(home.data_dir(), vectordb::kDimension)); }
  const vectordb::VectorDB& store() const { return *vectordb::VECTOR_DB.get()->store; }

  // A memory row with a chosen created_at.
  int64_t memory(const std::string& content, const std::string& category = "fact", int importance = 3,
                 const std::string& created_at = "2026-01-02T03:04:05+00:00") {
    auto id = db->add_brain_memory(category, content, importance);
    EXPECT_TRUE(id) << (id ? "" : id.error());
    if (!id) return 0;
    std::string quoted = created_at;
    EXPECT_TRUE(db->execute_raw("UPDATE brain_memories SET created_at = '" + quoted + "' WHERE id = " +
                                std::to_string(*id)));
    return *id;
  }

  // The rows of a query, read with the sqlite3 shell as JSON objects.
  nlohmann::json rows(const std::string& query) const {
    const std::string out = testing_support::sqlite_cli(db_file(), ".mode json\n" + query + ";\n");
    return out.empty() ? nlohmann::json::array() : nlohmann::json::parse(out);
  }

  brain_thinking::BrainThinker thinker(core::Clock* clock = &core::real_clock()) const {
    return brain_thinking::BrainThinker(db, search::SearchConfig{}, clock);
  }
};

// unit n times over.
// A text under tests/fixtures/<dir>, byte for byte.
inline std::string golden(const std::string& dir, const std::string& name) {
  std::ifstream in(SORVANE_SOURCE_DIR "/tests/fixtures/" + dir + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << dir << "/" << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The last user message of a recorded chat request: a brain step's prompt.
// A browser_run_code reply of the browser server whose script returned `value`.
inline std::string run_code_reply(const std::string& value) {
  return "### Result\n" + nlohmann::json(value).dump() + "\n### Ran Playwright code\n```js\nawait page.evaluate()\n```";
}

inline std::string prompt_of(const testing_support::PeerRequest& r) {
  const nlohmann::json body = nlohmann::json::parse(r.body);
  std::string last;
  for (const auto& m : body["messages"]) {
    if (m["role"] == "user" && m["content"].is_string()) last = m["content"].get<std::string>();
  }
  return last;
}

// The lines of a captured standard error that start with prefix.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace brain_test
