// The brain's runs, status, settings, statistics and vector-store commands
// through the router, with recorded stand-ins for the thinking steps.
#include "fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <thread>

#include "brain_thinking/brain_thinking.h"
#include "database/ai_models.h"
#include "support/brain_steps.h"
#include "support/model_peer.h"
#include "vectordb/vectordb.h"

namespace {

using brain_thinking::ThinkingType;
using cmdtest::Fixture;
using testing_support::BrainSteps;
using testing_support::ModelPeer;
using Json = nlohmann::ordered_json;

// Commands go through the router into the brain, whose thinking steps are replaced by BrainSteps.
// It records the type of each call in order, and a step's answer is its type's number followed by
// "done". The peer supplies the model address and the embeddings.
struct BrainRun : ::testing::Test {
  ModelPeer peer;
  Fixture f;
  BrainSteps steps;
  void SetUp() override {
    steps.install(f.services);
    enable(true);
  }
  // Address and key are written in both cases, so the flag is the only difference between an
  // enabled and a disabled model.
  void enable(bool on) {
    ASSERT_TRUE(f.db->set_config("ai_enabled", on ? "true" : "false"));
    ASSERT_TRUE(f.db->set_config("ai_api_base_url", peer.base_url()));
    ASSERT_TRUE(f.db->set_config("ai_api_key", "sk-brain-run-0123456789"));
  }
  // Returns the names in the order of the answer, which ordered_json preserves, so a comparison
  // also pins the field order.
  std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
};

// The order matters, as it is compared with the recorded calls. NotifyJudge is not part of the
// cycle and runs only when asked for by name.
const std::vector<ThinkingType> kCycle = {ThinkingType::Reflection, ThinkingType::TodoCheck, ThinkingType::Learning,
                                          ThinkingType::Summarize, ThinkingType::MemoryReview};

TEST_F(BrainRun, EachActionRunsWhatItNames) {
  const struct {
    const char* action;
    std::vector<ThinkingType> steps;
  } cases[] = {
      {"think", kCycle},
      {"reflection", kCycle},
      {"todo", {ThinkingType::TodoCheck}},
      {"todo_check", {ThinkingType::TodoCheck}},
      {"learn", {ThinkingType::Learning}},
      {"learning", {ThinkingType::Learning}},
      {"notify_judge", {ThinkingType::NotifyJudge}},
      {"summarize", {ThinkingType::Summarize}},
      {"memory_review", {ThinkingType::MemoryReview}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const Json answer = f.json("trigger_brain_action", Json{{"action", c.action}}.dump());
    const auto calls = steps.calls();
    // A hard stop on a wrong count, because the range built next assumes that at least this many
    // calls exist.
    ASSERT_EQ(calls.size(), seen + c.steps.size());
    EXPECT_EQ(std::vector<ThinkingType>(calls.begin() + seen, calls.end()), c.steps);
    seen = calls.size();
    if (c.steps.size() == 1) {
      EXPECT_EQ(answer, std::to_string(static_cast<int>(c.steps[0])) + " done");
    } else {
      EXPECT_THAT(answer.get<std::string>(), testing::StartsWith("🔍 深度反思: 0 done\n\n📋 待办处理: 2 done"));
    }
    const Json status = f.json("get_brain_status");
    EXPECT_EQ(status["status"], "Idle");
    EXPECT_EQ(status["current_task"], "");
  }
}

TEST_F(BrainRun, ActionsOutsideTheTableAreRejected) {
  // Names are matched exactly: a capital letter, an empty text, a hyphen for the underscore and a
  // trailing space each miss. The message repeats the name as received.
  for (const char* action : {"Think", "", "todo-check", "reflection "}) {
    EXPECT_EQ(f.error("trigger_brain_action", Json{{"action", action}}.dump()),
              std::string("Unknown action: ") + action +
                  ". Supported: think, todo, learn, notify_judge, summarize, memory_review");
  }
  EXPECT_TRUE(steps.calls().empty());
}

TEST_F(BrainRun, ADisabledDefaultModelStopsTheRunBeforeTheStatus) {
  // A recognisable task text, so that even a brief switch to a running state and back to idle
  // would leave a trace.
  ASSERT_TRUE(f.db->set_brain_status("Idle", std::string("earlier")));
  const Json before = f.json("get_brain_status");
  enable(false);
  // A model routed to the brain does not switch a disabled default on.
  auto id = f.db->add_ai_model(
      database::AiModelInput{"brain", "openai", peer.base_url(), "sk-brain-run-0123456789", "gpt-4o", 0.7, 100});
  ASSERT_TRUE(id);
  // The routed model has its own address and key and could be reached, yet the default model's
  // flag decides first.
  ASSERT_TRUE(f.db->set_model_routing("brain_thinking", *id));
  for (const char* action : {"think", "todo"}) {
    EXPECT_EQ(f.error("trigger_brain_action", Json{{"action", action}}.dump()), "AI 未启用") << action;
  }
  // Compares the complete answer, including the time of the last action, so no status write at all
  // may have happened.
  EXPECT_EQ(f.json("get_brain_status"), before);
  EXPECT_TRUE(steps.calls().empty());
  EXPECT_EQ(peer.request_count("/v1/chat/completions"), 0u);
}

// The first run is held inside its step while the second runs from start to finish. This shows
// that runs do not wait for each other and that they share one status, where the last write wins.
TEST_F(BrainRun, TwoRunsAtOnceBothAnswerAndTheStatusEndsIdle) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  steps.on_step([&](ThinkingType t) {
    // Only the first run's step is held; the second run's Summarize must pass straight through.
    if (t != ThinkingType::TodoCheck) return;
    held = true;
    released.wait();
  });
  // The async policy is needed: a deferred call would not start before get(), and the wait below
  // would run out.
  auto first = std::async(std::launch::async, [&] { return f.call("trigger_brain_action", R"({"action":"todo"})"); });
  // Waits up to 500 times 10 ms, about five seconds, for the first run to arrive in its step.
  for (int i = 0; i < 500 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(held);
  EXPECT_EQ(f.json("trigger_brain_action", R"({"action":"summarize"})"), "1 done") << "not kept waiting";
  // The first run is still inside its step, but the shared status already reads idle.
  EXPECT_EQ(f.json("get_brain_status")["status"], "Idle") << "the second run's last write";
  release.set_value();
  // call() gives the raw answer text, so the JSON quotes are part of it, whereas json() parses
  // them away.
  EXPECT_EQ(first.get().value(), "\"2 done\"");
  const Json status = f.json("get_brain_status");
  EXPECT_EQ(status["status"], "Idle");
  EXPECT_EQ(status["current_task"], "");
}

TEST_F(BrainRun, StatusAndSettings) {
  const Json fresh = f.json("get_brain_status");
  // Nothing has been stored yet: task and time are null, and the automatic run counts as enabled
  // by default.
  EXPECT_EQ(fresh.dump(), R"({"status":"Idle","current_task":null,"last_action_time":null,"auto_run_enabled":true})");
  // Only the exact text "true" enables it; "TRUE" reads as disabled. The last entry leaves "true"
  // stored for the check after the loop.
  for (const auto& [stored, enabled] : {std::pair{"false", false}, std::pair{"TRUE", false}, std::pair{"true", true}}) {
    ASSERT_EQ(f.json("set_brain_config", Json{{"key", "auto_run_enabled"}, {"value", stored}}.dump()), nullptr);
    EXPECT_EQ(f.json("get_brain_status")["auto_run_enabled"], enabled) << stored;
  }
  EXPECT_EQ(f.json("get_brain_config", R"({"key":"auto_run_enabled"})"), "true");
  // A key that was never stored answers null, while a stored empty text comes back as an empty
  // text. The owner's address below keeps the same distinction.
  EXPECT_EQ(f.json("get_brain_config", R"({"key":"never stored"})"), nullptr);
  ASSERT_EQ(f.json("set_brain_config", R"({"key":"自定义","value":""})"), nullptr);
  EXPECT_EQ(f.json("get_brain_config", R"({"key":"自定义"})"), "");

  EXPECT_EQ(f.json("get_owner_email"), nullptr);
  ASSERT_EQ(f.json("set_owner_email", R"({"email":""})"), nullptr);
  EXPECT_EQ(f.json("get_owner_email"), "");
  ASSERT_EQ(f.json("set_owner_email", R"({"email":"not an address"})"), nullptr);
  EXPECT_EQ(f.json("get_owner_email"), "not an address") << "stored as typed";
}

TEST_F(BrainRun, StatisticsOnAnEmptyStoreAndAfterMemories) {
  const Json stats = f.json("get_memory_stats");
  // The average of no memories is 0.0 and not null, unlike the oldest and newest dates.
  EXPECT_EQ(stats.dump(), R"({"total":0,"avg_importance":0.0,"oldest":null,"newest":null,"categories":[]})");
  const Json activity = f.json("get_brain_activity_stats");
  EXPECT_EQ(keys(activity), (std::vector<std::string>{"today_thoughts", "today_memories", "today_actions",
                                                      "today_todos_done", "total_memories", "total_thoughts",
                                                      "total_actions", "unread_notifications", "recent_logs"}));
  EXPECT_EQ(activity["recent_logs"], Json::array());

  ASSERT_TRUE(f.db->add_brain_memory("fact", "a", 2));
  ASSERT_TRUE(f.db->add_brain_memory("fact", "b", 4));
  // (2 + 4) / 2 = 3.0.
  EXPECT_EQ(f.json("get_memory_stats")["avg_importance"], 3.0);
  EXPECT_EQ(f.json("get_brain_activity_stats")["today_memories"], 2);
}

TEST_F(BrainRun, CleanupDeletesOldUnimportantMemories) {
  // One memory on each side of the limit, both made old through SQL because a new memory gets the
  // current time.
  for (const auto& [content, importance] : {std::pair{"old low", 3}, std::pair{"old high", 4}}) {
    auto id = f.db->add_brain_memory("fact", content, importance);
    ASSERT_TRUE(id);
    ASSERT_TRUE(f.db->execute_raw("UPDATE brain_memories SET created_at = '2020-01-01T00:00:00+00:00' WHERE id = " +
                                  std::to_string(*id)));
  }
  ASSERT_TRUE(f.db->add_brain_memory("fact", "new low", 1));
  // A memory goes only if it is both old and unimportant, and the limit is inclusive: importance 3
  // is deleted, 4 stays despite its age, and the new one stays despite importance 1.
  EXPECT_EQ(f.json("cleanup_expired_memories", R"({"retentionDays":90,"minImportance":3})"), 1);
  EXPECT_EQ(f.db->query_scalar("SELECT COUNT(*) FROM brain_memories").value(), 2);
  // The largest 64-bit number passes as an integer but is refused as a span of days. The fraction
  // after it already fails when the arguments are read, hence the other message.
  EXPECT_THAT(f.error("cleanup_expired_memories", R"({"retentionDays":9223372036854775807,"minImportance":3})"),
              testing::HasSubstr("out of range"));
  EXPECT_THAT(f.error("cleanup_expired_memories", R"({"retentionDays":90.5,"minImportance":3})"),
              testing::StartsWith("invalid args `retentionDays` for command `cleanup_expired_memories`: "));
  EXPECT_EQ(f.db->query_scalar("SELECT COUNT(*) FROM brain_memories").value(), 2) << "a refusal deletes nothing";
}

TEST_F(BrainRun, VectorStoreCommands) {
  EXPECT_EQ(f.error("get_vector_memory_count"), "VectorDB not initialized");
  // Reconciling opens the store by itself, so the count that was refused a line earlier works from
  // here on.
  EXPECT_EQ(f.json("sync_all_memories_to_vector"), "记忆向量已是最新，共 0 条") << "the store is opened";
  EXPECT_EQ(f.json("get_vector_memory_count"), 0);
  ASSERT_TRUE(f.db->add_brain_memory("fact", "one", 1));
  ASSERT_TRUE(f.db->add_brain_memory("fact", "two", 1));
  ASSERT_TRUE(f.db->add_brain_memory("fact", "three", 1));
  // All three rows lack a vector and are added. The repeat finds nothing to do and answers with
  // the short text instead.
  EXPECT_EQ(f.json("sync_all_memories_to_vector"), "同步完成: 删除 0 条, 新增/更新成功 3 条, 失败 0 条, 总记忆 3 条");
  EXPECT_EQ(f.json("sync_all_memories_to_vector"), "记忆向量已是最新，共 3 条");
  EXPECT_EQ(f.json("get_vector_memory_count"), 3);
  EXPECT_EQ(f.json("init_vector_db"), nullptr);
  EXPECT_EQ(f.json("get_vector_memory_count"), 3) << "reopened on the same file";
}

TEST(BrainVectorCommands, AnEmptySlotCountsNothing) {
  Fixture f;
  // A slot without a database counts as zero, whereas a missing slot is an error, as
  // VectorStoreCommands shows.
  vectordb::VECTOR_DB.set(f.services, std::make_shared<vectordb::VectorDbSlot>());
  EXPECT_EQ(f.json("get_vector_memory_count"), 0);
}

TEST(BrainVectorCommands, WithoutADataDirectory) {
  Fixture f;
  testing_support::TestApp no_dir;
  // Replaces the fixture's app with one that has no data directory, so the opening fails before
  // there is a path for the store.
  f.router.set_app(&no_dir);
  EXPECT_EQ(f.error("init_vector_db"), "无法获取数据目录: no application-data directory");
}

// While a reconciliation holds the store, a count answers at once and an
// opening answers only after the reconciliation has ended.
TEST_F(BrainRun, ACountAnswersBesideAReconciliationAndAnOpeningWaits) {
  // Sleeps on this clock last until advance() is called, which lets the test freeze the
  // reconciliation at its pause.
  core::ManualClock held(core::ManualClock::Sleeps::hold);
  ASSERT_EQ(f.json("init_vector_db"), nullptr);
  ASSERT_TRUE(f.db->add_brain_memory("fact", "one", 1));
  testing::internal::CaptureStderr();
  std::atomic<bool> synced{false};
  std::thread sync([&] {
    // Built directly and not through a command, because this is the way to pass in the held clock.
    brain_thinking::BrainThinker(f.db, {}, &held).sync_recent_memories_to_vector();
    synced = true;
  });
  // Once one sleeper is registered, the reconciliation is known to be in progress and not merely
  // started.
  ASSERT_TRUE(held.wait_for_sleepers(1, std::chrono::seconds(10)));
  std::atomic<bool> opened{false};
  auto open = std::async(std::launch::async, [&] {
    auto a = f.call("init_vector_db");
    opened = true;
    return a;
  });
  // Real time in which a wrongly unblocked opening could finish. Without it the check below might
  // pass only because the other thread had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(opened);
  // The count already includes the row, so its vector was stored before the pause.
  EXPECT_EQ(f.json("get_vector_memory_count"), 1) << "beside the reconciliation and the waiting opening";
  EXPECT_FALSE(opened);
  // Ends the pause, after which the reconciliation lets go of the store and the waiting opening
  // can answer.
  held.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(open.get().value(), "null");
  // Joined before the capture ends, so that late output is still caught, and before synced is
  // read.
  sync.join();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(synced);
}

}  // namespace
