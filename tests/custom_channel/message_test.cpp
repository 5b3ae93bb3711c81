// One message of the custom channel through the agent, against the loopback
// model peer and the real dispatcher: the reply, the rows, the counters and
// the task of each outcome.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai_client_factory/ai_client_factory.h"
#include "core/clock.h"
#include "core/services.h"
#include "custom_channel/custom_channel.h"
#include "database/ai_models.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "support/model_peer.h"
#include "support/quiet_stderr.h"
#include "support/recording_dispatcher.h"
#include "support/scoped_tz.h"
#include "support/sqlite_cli.h"
#include "support/temp_home.h"

namespace {

using testing_support::ModelPeer;
using testing_support::PeerReply;
using testing_support::RecordingDispatcher;

using testing_support::kChat;
// Any text that is not empty will do as a key: the refusal tested further down comes for an empty
// one.
constexpr const char* kKey = "sk-channel-0123456789";
// Follows the result of a tool that succeeded; a failed one ends in other words, which is how the
// tests tell the two forms apart.
const std::string kSuccessTail = "\n\n请继续。如果需要更多信息，继续使用工具；如果已获得足够信息，请给出最终答案。";

// n counts copies, not bytes: repeat("好", 600) is 600 characters but 1800 bytes, which matters
// where a limit counts characters and a row reports bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

PeerReply tool_call_text(std::string line) { return PeerReply::with_text(std::move(line)); }

// Every test gets a fresh home, database, service set and peer, so counters start at zero and row
// indexes can be fixed numbers. The temporary home is declared first, so it is there before SetUp
// opens the database and is removed after the other members are gone.
class ProcessMessage : public ::testing::Test {
 protected:
  // The call limits belong to the process, not to the fixture, so they are saved before the retry
  // wait is cut to 1 ms; without the cut the test of a failing model would sit through the real
  // waits.
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    log_center::install(services, db);
    saved_limits = ai::call_limits();
    ai::CallLimits quick = saved_limits;
    quick.first_retry_wait = std::chrono::milliseconds(1);
    ai::set_call_limits(quick);
  }
  // Services stop here, while the database, clock and peer still exist; the members are destroyed
  // only after TearDown returns.
  void TearDown() override {
    services.stop();
    ai::set_call_limits(saved_limits);
  }

  // Must run before a message is sent, as it adds the model row that points at the loopback peer.
  // Each call adds another row, so a test that calls it in a loop empties ai_models first.
  void use_peer(const std::string& key = kKey) {
    auto m = db->add_ai_model(database::AiModelInput{"peer", "openai", peer.base_url(), key, "peer-model", 0.7, 512});
    ASSERT_TRUE(m) << m.error();
  }
  // Runs the whole exchange on the calling thread and returns the text meant for the sender. A
  // failure comes back the same way, as a text with an error prefix, so tests compare strings and
  // expect no exception.
  std::string run(const std::string& text, const std::string& user = "u-1") {
    return custom_channel::process_message(db, text, user, services, clock);
  }
  // "level source message" of the rows the run writes itself, oldest first.
  std::vector<std::string> rows() {
    // get_logs gives the newest row first, hence the reverse walk. Rows of other sources, such as
    // the task registry's "Task created", are left out, so a test can compare the full list.
    std::vector<std::string> out;
    auto logs = db->get_logs(10000, std::nullopt, 0).value();
    for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
      for (const char* source : {"custom_channel", "agent", "api", "tool", "skill"}) {
        if (it->source == source) out.push_back(it->level + " " + it->source + " " + it->message);
      }
    }
    return out;
  }
  // "type|name|status|result|error" of every task row.
  std::vector<std::string> tasks() {
    // A missing result or error is shown as "-", which keeps an absent value apart from an empty
    // string.
    std::vector<std::string> out;
    const auto rows = db->get_tasks(std::nullopt).value();
    for (const auto& t : rows)
      out.push_back(t.task_type + "|" + t.name + "|" + t.status + "|" + t.result.value_or("-") + "|" +
                    t.error.value_or("-"));
    return out;
  }
  std::pair<uint64_t, uint64_t> counters() {
    const auto s = custom_channel::get_status(services);
    return {s.messages_received, s.messages_replied};
  }
  // i counts from zero since the peer's last reset. at() throws when fewer requests came, so most
  // callers assert the count or the reply beforehand.
  nlohmann::json sent(std::size_t i) { return peer.requests(kChat).at(i).json()["messages"]; }

  testing_support::TempHome home;
  core::Services services;
  // Declared after services because it is built from a reference to them, and so is destroyed
  // before them.
  core::CurrentServices current{services};
  // 13:04:05 UTC, shown in the local zone.
  testing_support::ScopedTz tz{"CST-8"};
  // The first number is a whole count of days, so 47045 seconds is the time of day: 13 * 3600 + 4
  // * 60 + 5. In a POSIX zone string the sign is reversed, so CST-8 lies eight hours ahead of UTC
  // and the status shows 21:04:05.
  core::ManualClock clock{core::ManualClock::Sleeps::pass, core::Clock::SystemTime(std::chrono::seconds(1767225600 + 47045))};
  ModelPeer peer;
  std::shared_ptr<database::Database> db;
  ai::CallLimits saved_limits;
  testing_support::QuietStderr quiet;
};

TEST_F(ProcessMessage, APlainAnswerIsTheCleanedReply) {
  use_peer();
  // The cleaning drops the thinking block and the outer newlines, leaving 1800 bytes. The api row
  // below reports the raw answer instead: 10 + 9 + 11 bytes of block, two newlines and 1800, so
  // 1832.
  const std::string answer = "<thinking>想一想</thinking>\n" + repeat("好", 600) + "\n";
  peer.enqueue(kChat, PeerReply::with_text(answer));

  EXPECT_EQ(run("你好，在吗？"), repeat("好", 600));

  ASSERT_EQ(peer.request_count(kChat), 1u);
  const auto body = peer.requests(kChat)[0].json();
  const auto& messages = body["messages"];
  ASSERT_EQ(messages.size(), 2u);
  // The expected prompt is built by the factory itself, so its wording can change without breaking
  // this test; what is checked is that it goes out first and unaltered.
  const ai::AiClient client = ai_client_factory::create_ai_client_for_scenario(db, true, "chat");
  EXPECT_EQ(messages[0], (nlohmann::json{{"role", "system"}, {"content", client.build_system_prompt()}}));
  EXPECT_EQ(messages[1], (nlohmann::json{{"role", "user"}, {"content", "你好，在吗？"}}));
  EXPECT_NE(body["tools"].dump().find("\"schedule_task\""), std::string::npos) << "schedule tools are offered";

  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "info custom_channel 收到消息(u-1): 你好，在吗？",
                        "info agent Agent 迭代 1/100",
                        "debug api 调用 OpenAI API...",
                        "debug api API 返回 " + std::to_string(answer.size()) + " 字符",
                        "info agent Agent 循环结束，返回最终回复",
                    }));
  EXPECT_EQ(counters(), std::make_pair(uint64_t(1), uint64_t(1)));
  EXPECT_EQ(custom_channel::get_status(services).last_message_at, "21:04:05");
  // The stored result is cut at 500 characters, though the sender got all 600.
  EXPECT_EQ(tasks(), (std::vector<std::string>{"custom_channel|自定义通道: 你好，在吗？|completed|" +
                                               repeat("好", 500) + "|-"}));

  // A second message counts on; the status is never reset here.
  peer.enqueue(kChat, PeerReply::with_text("再见"));
  // 61 seconds carry into the minute, from 21:04:05 to 21:05:06, so a stale time could not pass.
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(run("再见"), "再见");
  EXPECT_EQ(counters(), std::make_pair(uint64_t(2), uint64_t(2)));
  EXPECT_EQ(custom_channel::get_status(services).last_message_at, "21:05:06");
}

TEST_F(ProcessMessage, ACalculatorRoundFeedsTheResultBackByteForByte) {
  use_peer();
  // The tool line comes after ordinary text, which shows that the call is found without opening
  // the answer. No recording dispatcher is made here, so the real calculator runs.
  const std::string first = "先算一下\n__TOOL_CALL__:计算器:{\"expression\":\"6*7\"}";
  peer.enqueue(kChat, {tool_call_text(first), PeerReply::with_text("答案是 42")});

  EXPECT_EQ(run("6 乘 7 是多少"), "答案是 42");

  ASSERT_EQ(peer.request_count(kChat), 2u);
  const auto second = sent(1);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[1], (nlohmann::json{{"role", "user"}, {"content", "6 乘 7 是多少"}}));
  EXPECT_EQ(second[2], (nlohmann::json{{"role", "assistant"}, {"content", first}})) << "the answer unchanged";
  EXPECT_EQ(second[3], (nlohmann::json{{"role", "user"}, {"content", "[工具执行结果]\n6*7 = 42" + kSuccessTail}}));
  const auto r = rows();
  // Received, iteration 1, two api rows, two tool rows, iteration 2, two api rows and the end of
  // the loop make ten.
  ASSERT_EQ(r.size(), 10u);
  // "6*7 = 42" is 8 bytes long.
  EXPECT_EQ(r[4], "info tool 工具执行完成，结果 8 字符");
  EXPECT_EQ(r[5], "debug tool 结果预览: 6*7 = 42");
  EXPECT_EQ(r[6], "info agent Agent 迭代 2/100");
}

TEST_F(ProcessMessage, ToolResultsAreFedBackInTheFormTheirWordsCall) {
  use_peer();
  // Success is judged from the words of the result, with case taken into account: "Error" and
  // "errors" count as failures, "ERROR" does not, and neither does a text without such a word.
  const std::pair<const char*, bool> cases[] = {
      {"Error: x", true}, {"errors", true}, {"ERROR", false}, {"调用失败", true}, {"ok", false}};
  for (const auto& [result, failed] : cases) {
    SCOPED_TRACE(result);
    // Clears the requests of the previous case, so that the count of 2 and index 1 below belong to
    // this case alone.
    peer.reset();
    // It is passed to nothing: its existence alone puts it in the place of the real dispatcher.
    // Made inside the loop, it starts each case with an empty queue.
    RecordingDispatcher tools;
    tools.queue(result);
    peer.enqueue(kChat, {tool_call_text("__TOOL_CALL__:t:{}"), PeerReply::with_text("完")});
    EXPECT_EQ(run("go"), "完");
    ASSERT_EQ(peer.request_count(kChat), 2u);
    const std::string fed = sent(1)[3]["content"];
    const std::string head = failed ? "[工具执行失败]\n" : "[工具执行结果]\n";
    EXPECT_TRUE(fed.starts_with(head + result + "\n\n")) << fed;
    EXPECT_EQ(fed.ends_with(kSuccessTail), !failed);
  }
}

TEST_F(ProcessMessage, AModelThatAlwaysCallsAToolStopsAfterOneHundredCalls) {
  use_peer();
  RecordingDispatcher tools;
  // Ten more replies than the limit allows, so the run ends because of the limit and not because
  // the peer has nothing left to say.
  for (int k = 0; k < 110; ++k) peer.enqueue(kChat, tool_call_text("__TOOL_CALL__:t:{}"));

  EXPECT_EQ(run("loop"), "处理消息时出错: 任务执行超过最大步骤限制");
  EXPECT_EQ(peer.request_count(kChat), 100u);
  const auto r = rows();
  ASSERT_GE(r.size(), 3u);
  // The iteration is logged before the limit is checked, so a row for 101 exists although only 100
  // requests were sent.
  EXPECT_EQ(r[r.size() - 3], "info agent Agent 迭代 101/100");
  EXPECT_EQ(r[r.size() - 2], "error agent 达到最大迭代次数限制");
  EXPECT_EQ(r.back(), "error custom_channel AI 回复失败: 任务执行超过最大步骤限制");
  EXPECT_EQ(tasks(), (std::vector<std::string>{"custom_channel|自定义通道: loop|error|-|任务执行超过最大步骤限制"}));
  // The message counts as received but not as replied, even though the sender gets the error text.
  EXPECT_EQ(counters(), std::make_pair(uint64_t(1), uint64_t(0)));
}

TEST_F(ProcessMessage, SettingsThatRefuseAnswerWithoutAModelCall) {
  struct Case {
    const char* what;
    bool enabled;
    const char* key;
    const char* error;
  } cases[] = {
      {"AI disabled", false, kKey, "AI 未启用"},
      {"an empty key", true, "", "API Key 未配置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the model row of the earlier case would remain beside the new one, and the
    // exact comparisons of rows and tasks would see old entries.
    for (const char* table : {"ai_models", "logs", "tasks"}) {
      auto cleared = db->execute_raw(std::string("DELETE FROM ") + table);
      ASSERT_TRUE(cleared) << cleared.error();
    }
    use_peer(c.key);
    // Written in both cases, because the "false" of the first would otherwise still hold in the
    // second and hide the refusal for the key.
    ASSERT_TRUE(db->set_config("ai_enabled", c.enabled ? "true" : "false"));
    // Both cases share one service set, so the counters run on and only the difference can be
    // checked.
    const auto before = counters();

    EXPECT_EQ(run("hi"), std::string("处理消息时出错: ") + c.error);
    EXPECT_EQ(rows(), (std::vector<std::string>{"info custom_channel 收到消息(u-1): hi",
                                                std::string("error custom_channel AI 回复失败: ") + c.error}));
    EXPECT_EQ(tasks(), (std::vector<std::string>{std::string("custom_channel|自定义通道: hi|error|-|") + c.error}));
    EXPECT_EQ(counters(), std::make_pair(before.first + 1, before.second));
  }
  EXPECT_EQ(peer.request_count(kChat), 0u);
}

TEST_F(ProcessMessage, AModelThatFailsAfterItsRetriesGivesItsOwnErrorText) {
  use_peer();
  for (int k = 0; k < 4; ++k) peer.enqueue(kChat, PeerReply::with_status(503, "down"));

  const std::string reply = run("hi");
  ASSERT_TRUE(reply.starts_with("处理消息时出错: ")) << reply;
  // The rest of the text depends on the client, so it is taken from the reply and then looked for
  // in the rows; only the api row puts its own prefix before it.
  const std::string error = reply.substr(std::string("处理消息时出错: ").size());
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(error.starts_with("API 调用失败")) << "the reply holds the unprefixed error";
  EXPECT_EQ(peer.request_count(kChat), 4u) << "the first attempt and three retries";
  const auto r = rows();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[3], "error api API 调用失败: " + error);
  EXPECT_EQ(r[4], "error custom_channel AI 回复失败: " + error);
  EXPECT_EQ(counters(), std::make_pair(uint64_t(1), uint64_t(0)));
}

TEST_F(ProcessMessage, ASkillCommandPutsTheSkillBeforeTheUnchangedMessage) {
  use_peer();
  // The stored name is lower case while the message says "/Weekly-Report": the match ignores case,
  // and the name as stored appears in the prompt and the log.
  ASSERT_TRUE(db->add_skill(database::SkillInput{"weekly-report", "写周报", std::nullopt,
                                                 R"({"instructions":"按模板写"})"}));
  peer.enqueue(kChat, PeerReply::with_text("周报如下"));

  EXPECT_EQ(run("/Weekly-Report 本周"), "周报如下");
  const auto messages = sent(0);
  // The skill travels as a system message of its own between the system prompt and the user's
  // text, which keeps the command word.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], (nlohmann::json{{"role", "system"},
                                         {"content",
                                          "用户调用了 skill「weekly-report」。\n描述: 写周报\n按模板写\n请按照上述指令执行。"}}));
  EXPECT_EQ(messages[2], (nlohmann::json{{"role", "user"}, {"content", "/Weekly-Report 本周"}}));
  const auto r = rows();
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[1], "info skill 检测到 skill 命令: weekly-report");
}

TEST_F(ProcessMessage, ALongMessageIsCutAtOneHundredCharacters) {
  use_peer();
  peer.enqueue(kChat, PeerReply::with_text("收到"));
  const std::string message = repeat("中", 150);
  EXPECT_EQ(run(message, "用户甲"), "收到");
  // The cut counts characters: 100 of them are 300 bytes, and no character is split. The task name
  // below is cut in the same way.
  EXPECT_EQ(rows().front(), "info custom_channel 收到消息(用户甲): " + repeat("中", 100));
  EXPECT_EQ(tasks(), (std::vector<std::string>{"custom_channel|自定义通道: " + repeat("中", 100) + "|completed|收到|-"}));
  EXPECT_EQ(sent(0)[1]["content"], message) << "the model gets the whole text";
}

// A message's rows are written in a few groups; a write that fails inside a
// group, or ends the group's transaction, loses only itself: no other row
// of the message is lost or written twice, and the reply still goes out.
TEST_F(ProcessMessage, AFailingWriteLosesOnlyItselfNotItsGroup) {
  struct Case {
    const char* what;
    // In SQLite, RAISE(ABORT) undoes the failing statement and leaves the transaction open, while
    // RAISE(ROLLBACK) ends the transaction and takes back what it had written so far. The second
    // kind is the harder one, as the earlier rows of the group have to be written again.
    const char* trigger;
    std::vector<std::string> tasks;
    bool registered;  // the task reached the registry
  } cases[] = {
      {"the task's insert fails", "BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'no tasks'); END", {}, false},
      {"the task's insert ends the transaction", "BEFORE INSERT ON tasks BEGIN SELECT RAISE(ROLLBACK, 'no'); END", {},
       false},
      {"the task's end ends the transaction", "BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ROLLBACK, 'no'); END",
       {"custom_channel|自定义通道: hi|running|-|-"}, true},
  };
  use_peer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The trigger refuses inserts or updates of tasks only, and it is dropped after each run so
    // the next case can reuse its name.
    for (const char* table : {"logs", "tasks"}) ASSERT_TRUE(db->execute_raw(std::string("DELETE FROM ") + table));
    ASSERT_TRUE(db->execute_raw(std::string("CREATE TRIGGER refuse ") + c.trigger));
    peer.enqueue(kChat, PeerReply::with_text("照常回复"));

    EXPECT_EQ(run("hi"), "照常回复");
    ASSERT_TRUE(db->execute_raw("DROP TRIGGER refuse"));
    // The same five rows are expected whichever write failed, each once and in order; "照常回复" is 4
    // characters of 3 bytes, hence the 12.
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "info custom_channel 收到消息(u-1): hi",
                          "info agent Agent 迭代 1/100",
                          "debug api 调用 OpenAI API...",
                          "debug api API 返回 12 字符",
                          "info agent Agent 循环结束，返回最终回复",
                      }));
    EXPECT_EQ(tasks(), c.tasks);
    // get_logs waits for the log writer's queued rows.
    bool created = false, ended = false;
    // Read without the filter of rows(), because the registry writes these under a source which
    // that helper leaves out.
    const auto logs = db->get_logs(10000, std::nullopt, 0).value();
    for (const auto& row : logs) {
      created |= row.message.starts_with("Task created");
      ended |= row.message.starts_with("Task completed") || row.message.starts_with("Task failed");
    }
    EXPECT_EQ(created, c.registered);
    EXPECT_EQ(ended, c.registered) << "the registry lets go of the task it knew";
  }
  EXPECT_EQ(counters(), std::make_pair(uint64_t(3), uint64_t(3)));
}

// While the model answers, the rows before its request are in the file for
// any other reader, and no write lock is held: another writer gets in.
TEST_F(ProcessMessage, TheRowsBeforeTheModelRequestAreCommittedWhileItRuns) {
  use_peer();
  // A reply that never finishes holds the run inside its model call, so the file can be looked at
  // in the middle of a message.
  peer.enqueue(kChat, PeerReply::stalled());
  auto running = std::async(std::launch::async, [&] { return run("hi"); });
  // Once the request has reached the peer, everything written before it must be committed; looking
  // earlier would race with the run.
  ASSERT_TRUE(peer.wait_for_requests(1, std::chrono::seconds(30)));

  const auto file = home.config_dir() / "vantrel.db";
  EXPECT_EQ(testing_support::sqlite_cli(file, "SELECT level || ' ' || source || ' ' || message FROM logs WHERE source "
                                              "IN ('custom_channel', 'agent', 'api') ORDER BY id;"),
            "info custom_channel 收到消息(u-1): hi\ninfo agent Agent 迭代 1/100\ndebug api 调用 OpenAI API...\n");
  EXPECT_EQ(testing_support::sqlite_cli(file, "SELECT status FROM tasks;"), "running\n");
  // The shell waits for no lock: a held one would fail this at once.
  EXPECT_NO_THROW(testing_support::sqlite_cli(file, "BEGIN IMMEDIATE; INSERT INTO logs (level, source, message, "
                                                    "created_at) VALUES ('info', 'other', 'x', 'now'); COMMIT;"));

  // Breaks the stalled request so the run can end with an error. It has to come before get(),
  // which would otherwise wait on that request.
  peer.stop();
  EXPECT_TRUE(running.get().starts_with("处理消息时出错: "));
  // Still one row: the running task was updated to its error, not entered a second time.
  EXPECT_EQ(tasks().size(), 1u);
  EXPECT_TRUE(tasks()[0].starts_with("custom_channel|自定义通道: hi|error|-|")) << tasks()[0];
}

TEST_F(ProcessMessage, TextThatIsNotUtf8IsStoredAndSentAsUtf8) {
  use_peer();
  peer.enqueue(kChat, PeerReply::with_text("好"));
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  // Each bad byte becomes U+FFFD, the three bytes EF BF BD, in the sender's name as well as in the
  // text.
  EXPECT_EQ(run("a\xff" "b", "u\xfe"), "好");
  EXPECT_EQ(rows().front(), "info custom_channel 收到消息(u\xEF\xBF\xBD): a\xEF\xBF\xBD" "b");
  EXPECT_EQ(sent(0)[1]["content"], "a\xEF\xBF\xBD" "b");
}

}  // namespace
