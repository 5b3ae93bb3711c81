// One Feishu event through handle_event_message, with the loopback Feishu
// peer and the loopback model peer: what the user receives, what is stored,
// counted and logged, and which model is asked with what.
#include "feishu/feishu_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re2/re2.h>

#include "core/base64.h"
#include "core/endpoints.h"
#include "core/services.h"
#include "core/text.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "media/gallery.h"
#include "support/endpoint_env.h"
#include "support/feishu_peer.h"
#include "support/model_peer.h"
#include "support/temp_home.h"

namespace {

using core::OrderedJson;
using testing_support::FeishuPeer;
using testing_support::FixtureReply;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using Route = FeishuPeer::Route;
using Kind = feishu::MessagePlan::Kind;

constexpr const char* kChat = "/v1/chat/completions";
const feishu::FeishuConfig kEventsConfig{"cli_events", "secret", std::nullopt, std::nullopt};
const std::string kPng = "\x89PNG\r\n\x1a\nfake-image";
// Built from kPng, so it must stay below it: constants in one source file are initialized from top
// to bottom.
const std::string kPngUrl = "data:image/png;base64," + core::base64_encode(kPng);

// Feishu carries the content as a string inside the event. A string argument is passed on as it
// is, which allows content that is not JSON; other values are dumped first. So {{"text", "hi"}}
// becomes {"text":"hi"}, while "img_ok" stays img_ok without quotes.
std::string message_event(const std::string& event_id, const std::string& type, const OrderedJson& content,
                          const std::string& event_type = "im.message.receive_v1") {
  OrderedJson e;
  e["schema"] = "2.0";
  e["header"] = {{"event_id", event_id}, {"event_type", event_type}, {"app_id", kEventsConfig.app_id}};
  e["event"]["sender"] = {{"sender_id", {{"open_id", "ou_sender"}}}, {"sender_type", "user"}};
  e["event"]["message"] = {{"message_id", "om_in"},
                           {"chat_id", "oc_chat"},
                           {"chat_type", "p2p"},
                           {"message_type", type},
                           {"content", content.is_string() ? content.get<std::string>() : content.dump()}};
  return e.dump();
}

// Members are built from top to bottom and destroyed in reverse, so home outlasts the services and
// the database handle, and current is made from services that already exist.
class FeishuEventsTest : public ::testing::Test {
 protected:
  // The ASSERT needs a function returning void, which a constructor is not. The database is opened
  // before the log center is installed on it, since feishu_logs() reads its rows back from there.
  void SetUp() override {
    env.no_proxy().endpoint(core::kFeishuApi, feishu_peer.origin());
    auto opened = database::Database::open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = *opened;
    log_center::install(services, db);
    // The one model without a routing entry; text messages go to it, even after a test adds a
    // vision model.
    chat_model = add_model("chat-model");
    feishu_peer.add_image("img_ok", kPng, "image/png");
  }
  // Stops the services while the peers, the database handle and the temporary home still exist.
  void TearDown() override { services.stop(); }

  // Uses EXPECT because ASSERT cannot leave a function that returns a value. On failure the test
  // is marked failed and the id is 0.
  int64_t add_model(const std::string& model, const std::string& key = "sk-peer") {
    auto id = db->add_ai_model(database::AiModelInput{model, "openai", model_peer.base_url(), key, model, 0.7, 512});
    EXPECT_TRUE(id) << id.error();
    return id.value_or(0);
  }

  // Status and ids are the fixture's own, so counts and seen event ids build up over all the calls
  // of one test. A second event under a used id is skipped.
  void handle(const std::string& payload) { feishu::handle_event_message(payload, kEventsConfig, db, status, ids); }

  // The "text" of every reply's content, in order.
  std::vector<std::string> replies() {
    std::vector<std::string> out;
    for (const auto& r : feishu_peer.requests(Route::reply)) {
      const auto body = r.json();
      EXPECT_EQ(body["msg_type"], "text");
      // The content is JSON text inside a JSON string, so it takes a second parse to reach the
      // text.
      out.push_back(OrderedJson::parse(body["content"].get<std::string>())["text"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> chat() {
    std::vector<std::string> out;
    // The result is held in a named variable, so the loop does not depend on the lifetime of a
    // temporary. A failed query makes value() throw, which fails the test.
    const auto messages = db->get_chat_messages("feishu_channel", -1).value();
    for (const auto& m : messages) out.push_back(m.role + ": " + m.content);
    return out;
  }
  std::vector<std::string> feishu_logs() {
    std::vector<std::string> out;
    auto rows = db->get_logs(1000, std::nullopt, 0).value();
    // Rows are walked backwards to put them in the order they were logged, and lines from other
    // sources are left out.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (it->source == "feishu") out.push_back(it->level + " " + it->message);
    }
    return out;
  }
  std::vector<std::string> tasks() {
    std::vector<std::string> out;
    const auto rows = db->get_tasks(std::nullopt).value();
    for (const auto& t : rows) {
      // A dash stands for an absent result or error, so a completed task ends in "|-" and a failed
      // one has "|-|" before its error.
      out.push_back(t.task_type + "|" + t.name + "|" + t.status + "|" + t.result.value_or("-") + "|" +
                    t.error.value_or("-"));
    }
    return out;
  }
  // The model and the last user message of the n-th model request.
  OrderedJson model_request(std::size_t n = 0) { return model_peer.requests(kChat).at(n).json(); }
  // Returns a reference into body. A temporary may be passed only if the result is used up in the
  // same expression.
  static const OrderedJson& last_user(const OrderedJson& body) { return body["messages"].back(); }

  testing_support::TempHome home;
  core::Services services;
  core::CurrentServices current{services};
  ModelPeer model_peer;
  FeishuPeer feishu_peer;
  testing_support::ScopedEnv env;
  std::shared_ptr<database::Database> db;
  feishu::SharedStatus status;
  core::SeenIds ids;
  int64_t chat_model = 0;
};

// Two forms of one answer are kept apart. The user gets plain text: the heading becomes 【结论】, bold
// and code marks vanish and "- " becomes "• ". The chat, the task and the log keep the Markdown as
// the model wrote it.
TEST_F(FeishuEventsTest, TextIsAnsweredStrippedAndStoredWithItsMarkdown) {
  const std::string answer = "## 结论\n\n**明天**下雨，记得带 `伞`。\n\n- 早上出门\n- 晚上回家";
  model_peer.enqueue(kChat, PeerReply::with_text(answer));
  handle(message_event("ev_1", "text", {{"text", "明天天气怎么样？"}}));

  ASSERT_EQ(feishu_peer.request_count(Route::reply), 1u);
  const auto reply = feishu_peer.requests(Route::reply)[0];
  EXPECT_EQ(reply.target, "/open-apis/im/v1/messages/om_in/reply");
  EXPECT_EQ(reply.json()["content"], R"({"text":"【结论】\n\n明天下雨，记得带 伞。\n\n• 早上出门\n• 晚上回家"})");

  EXPECT_EQ(chat(), (std::vector<std::string>{"user: 明天天气怎么样？", "assistant: " + answer}));
  const auto s = status.get();
  EXPECT_EQ(s.messages_received, 1u);
  EXPECT_EQ(s.messages_replied, 1u);
  ASSERT_TRUE(s.last_message_at);
  // Checks the shape of the timestamp, not its value, which depends on the time of the run.
  EXPECT_TRUE(RE2::FullMatch(*s.last_message_at, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) << *s.last_message_at;
  EXPECT_EQ(tasks(), (std::vector<std::string>{"feishu|飞书消息: 明天天气怎么样？|completed|" + answer + "|-"}));
  EXPECT_EQ(feishu_logs(), (std::vector<std::string>{"info 收到飞书消息: 明天天气怎么样？",
                                                     "info 已回复飞书消息: " + answer}));

  ASSERT_EQ(model_peer.request_count(kChat), 1u);
  const auto body = model_request();
  EXPECT_EQ(body["model"], "chat-model");
  EXPECT_EQ(last_user(body)["content"], "明天天气怎么样？");
  EXPECT_EQ(feishu_peer.request_count(Route::token), 1u) << "one fresh client for the one reply";
}

// Events that end before the agent runs: what the user receives and what is
// logged; nothing is stored or counted.
TEST_F(FeishuEventsTest, EventsThatNeverReachTheAgent) {
  // A JSON body with status 400. The status is judged first, so the user sees the "400 Bad
  // Request" text and not the one for JSON sent in place of an image.
  FixtureReply missing_image = FixtureReply::text(R"({"code":234003,"msg":"File not in msg."})", 400);
  missing_image.headers = {{"Content-Type", "application/json"}};
  // Silence has two forms. A payload that does not parse, an image without a usable key and blank
  // text leave no log line here, while "[1]" is valid JSON and is logged as an event with an empty
  // type. Rows that leave out resource get none.
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> replies;
    std::vector<std::string> logs;
    std::optional<FixtureReply> resource;
  } cases[] = {
      {"payload not JSON", "{\"header\":", {}, {}},
      {"payload not an object", "[1]", {}, {"info 收到飞书事件: "}},
      {"other event type", message_event("ev_a", "text", {{"text", "hi"}}, "im.chat.member.bot.added_v1"), {},
       {"info 收到飞书事件: im.chat.member.bot.added_v1"}},
      {"image without key", message_event("ev_b", "image", {{"image_key", ""}}), {}, {}},
      {"image content not JSON", message_event("ev_c", "image", "img_ok"), {}, {}},
      {"voice not JSON", message_event("ev_d", "audio", "{recognition"), {}, {}},
      {"image download fails", message_event("ev_e", "image", {{"image_key", "img_gone"}}),
       {"抱歉，图片下载失败: 下载图片失败 400 Bad Request: {\"code\":234003,\"msg\":\"File not in msg.\"}"},
       {"error 下载图片失败: 下载图片失败 400 Bad Request: {\"code\":234003,\"msg\":\"File not in msg.\"}"},
       missing_image},
      {"voice without recognition", message_event("ev_f", "audio", {{"file_key", "f"}, {"recognition", " \n "}}),
       {"暂时不支持发送语音，请发送文字消息 🙏"},
       {R"(info 收到语音消息: {"file_key":"f","recognition":" \n "})", "info 语音消息无 recognition，回复提示"}},
      {"unsupported type", message_event("ev_g", "file", {{"file_key", "f"}, {"file_name", "a.pdf"}}),
       {"暂不支持 file 类型的消息，请发送文字或图片、语音"}, {"info 收到不支持的消息类型: file"}},
      {"blank text", message_event("ev_h", "text", {{"text", " \u3000\n"}}), {}, {}},
      {"post without anything", message_event("ev_i", "post", OrderedJson::parse(R"({"title":"","content":[{}]})")), {}, {}},
  };
  // Each message has its own event id because the seen ids outlive the peer's reset. A repeated id
  // would be skipped, and the silent rows would then pass without being tried.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    feishu_peer.reset();
    feishu_peer.add_image("img_ok", kPng, "image/png");
    // Must follow the reset, which clears the peer for the new row.
    if (c.resource) feishu_peer.enqueue(Route::resource, *c.resource);
    // Leaves the log with this row's lines alone, so the whole list can be compared.
    ASSERT_TRUE(db->clear_logs());
    handle(c.payload);
    EXPECT_EQ(replies(), c.replies);
    EXPECT_EQ(feishu_logs(), c.logs);
  }
  // Chat, status and tasks are not cleared between rows, so one check after the loop covers them
  // all.
  EXPECT_TRUE(chat().empty());
  EXPECT_EQ(status.get(), feishu::FeishuStatus{});
  EXPECT_TRUE(tasks().empty());
  EXPECT_EQ(model_peer.request_count(kChat), 0u);
}

TEST_F(FeishuEventsTest, AgentErrorsAreRepliedStoredAndCounted) {
  struct Case {
    const char* name;
    // A function, so that the setting changes when its row runs and not while the table is built.
    // An ASSERT inside leaves just the lambda; the loop goes on with the test marked as failed.
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"disabled", [&] { ASSERT_TRUE(db->set_config("ai_enabled", "false")); }, "AI 未启用"},
      {"model fails", [&] {
         // Undoes the row before, which switched the AI off in the same database.
         ASSERT_TRUE(db->set_config("ai_enabled", "true"));
         model_peer.enqueue(kChat, PeerReply::with_status(400, ""));
       },
       ""},
  };
  std::size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    feishu_peer.reset();
    // The counter gives every event a new id; with the same id the second message would be skipped
    // as already handled.
    handle(message_event("ev_err_" + std::to_string(n++), "text", {{"text", "**你好**"}}));
    const auto got = replies();
    ASSERT_EQ(got.size(), 1u);
    // An empty error in the row means the detail is not fixed, so just the start of the text is
    // checked; the exact comparison below is for rows that name one.
    ASSERT_TRUE(got[0].starts_with("抱歉，AI 处理出错：" + c.error)) << got[0];
    if (!c.error.empty()) {
      EXPECT_EQ(got[0], "抱歉，AI 处理出错：" + c.error);
    }
    const auto logs = feishu_logs();
    ASSERT_GE(logs.size(), 2u);
    // The error line is the last but one, with one more line logged after it. The size check above
    // keeps the index from going below zero.
    EXPECT_TRUE(logs[logs.size() - 2].starts_with("error AI 回复失败: " + c.error)) << logs[logs.size() - 2];
    const auto t = tasks();
    EXPECT_TRUE(t.front().starts_with("feishu|飞书消息: **你好**|error|-|" + c.error)) << t.front();
  }
  const auto stored = chat();
  // Two events with a question and an answer each. An error text is stored as the assistant's
  // message and counted as a reply, because the user did receive it.
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0], "user: **你好**");
  EXPECT_EQ(stored[1], "assistant: 抱歉，AI 处理出错：AI 未启用");
  EXPECT_EQ(status.get().messages_received, 2u);
  EXPECT_EQ(status.get().messages_replied, 2u);
}

// The question is stored and counted as received before the reply is sent; the answer is stored
// and counted only once Feishu accepts it. The task is still completed, since the model did its
// part.
TEST_F(FeishuEventsTest, RefusedReplyIsNeitherStoredNorCounted) {
  FixtureReply refused = FixtureReply::text(R"({"code":230002,"msg":"Bot/User can NOT be out of the chat."})");
  feishu_peer.enqueue(Route::reply, refused);
  handle(message_event("ev_1", "text", {{"text", "hi"}}));
  EXPECT_EQ(chat(), (std::vector<std::string>{"user: hi"}));
  EXPECT_EQ(status.get().messages_received, 1u);
  EXPECT_EQ(status.get().messages_replied, 0u);
  EXPECT_EQ(feishu_logs().back(),
            "error 回复消息失败: 回复消息失败 (code=230002): Bot/User can NOT be out of the chat.");
  EXPECT_EQ(tasks(), (std::vector<std::string>{"feishu|飞书消息: hi|completed|Hello from the model peer.|-"}));
}

// The picture is downloaded with the message id and its key, turned into a data URL and sent to
// the model routed for image_recognition. The request has two parts, the default question first
// and the image second.
TEST_F(FeishuEventsTest, ImageGoesToTheModelOfItsScenarioAsADataUrl) {
  const int64_t vision = add_model("vision-model");
  ASSERT_TRUE(db->set_model_routing("image_recognition", vision));
  handle(message_event("ev_img", "image", {{"image_key", "img_ok"}}));

  ASSERT_EQ(model_peer.request_count(kChat), 1u);
  const auto body = model_request();
  EXPECT_EQ(body["model"], "vision-model");
  const auto& content = last_user(body)["content"];
  ASSERT_TRUE(content.is_array()) << content.dump();
  EXPECT_EQ(content[0]["text"], "请描述这张图片的内容");
  EXPECT_EQ(content[1]["image_url"]["url"], kPngUrl);

  // The expected text is built with the gallery helper itself, so the next check also pins its
  // literal start.
  EXPECT_EQ(chat(), (std::vector<std::string>{"user: " + media::with_gallery({kPngUrl}, "请描述这张图片的内容"),
                                              "assistant: Hello from the model peer."}));
  EXPECT_TRUE(chat()[0].starts_with("user: <!--GALLERY:[\"data:image/png;base64,"));
  // The image data stays out of the task name and the log, which show the count and the text.
  EXPECT_EQ(tasks().at(0), "feishu|飞书消息: [图片x1] 请描述这张图片的内容|completed|Hello from the model peer.|-");
  EXPECT_EQ(feishu_logs().front(), "info 收到飞书消息: [图片x1] 请描述这张图片的内容");
  EXPECT_EQ(feishu_peer.requests(Route::resource).at(0).target,
            "/open-apis/im/v1/messages/om_in/resources/img_ok?type=image");
  EXPECT_EQ(feishu_peer.request_count(Route::token), 2u) << "the download and the reply each ask";
}

TEST_F(FeishuEventsTest, PostTextsAndImages) {
  const int64_t vision = add_model("vision-model");
  ASSERT_TRUE(db->set_model_routing("image_recognition", vision));
  // Mixes usable parts with ones to be passed over: a paragraph that is a plain string, a mention,
  // an empty text and a text that is a number. What remains is the title, a blank line, then one
  // line per paragraph: "周报\n\n请看图\n第二段".
  auto post = [](const std::string& image_key) {
    return OrderedJson::parse(R"({"title":"周报","content":["not a paragraph",
        [{"tag":"at","user_id":"ou_2","text":"@某人"},{"tag":"text","text":""},{"tag":"text","text":"请看图"},
         {"tag":"img","image_key":")" + image_key + R"("}],
        [{"tag":"text","text":"第二段"},{"tag":"text","text":5}]]})");
  };
  handle(message_event("ev_p1", "post", post("img_ok")));
  // No image is registered under img_gone, so its download fails. A plain image message would end
  // there with an apology; a post goes on with its texts.
  handle(message_event("ev_p2", "post", post("img_gone")));

  ASSERT_EQ(model_peer.request_count(kChat), 2u);
  const auto with_image = model_request(0);
  EXPECT_EQ(with_image["model"], "vision-model");
  EXPECT_EQ(last_user(with_image)["content"][0]["text"], "周报\n\n请看图\n第二段");
  EXPECT_EQ(last_user(with_image)["content"][1]["image_url"]["url"], kPngUrl);
  const auto without = model_request(1);
  EXPECT_EQ(without["model"], "chat-model") << "a failed download leaves the texts, on the chat scenario";
  EXPECT_EQ(last_user(without)["content"], "周报\n\n请看图\n第二段");
  EXPECT_EQ(replies().size(), 2u);
  // Entries 0 and 1 are the first event's question and answer, so 2 is the second question. It has
  // no gallery mark because no image arrived.
  EXPECT_EQ(chat()[2], "user: 周报\n\n请看图\n第二段");
}

// The recognition is trimmed and marked as transcribed before it reaches the model. The first log
// line keeps the raw content, blanks included; the next two show the trimmed text.
TEST_F(FeishuEventsTest, VoiceUsesTheRecognitionText) {
  handle(message_event("ev_v", "audio", {{"file_key", "f"}, {"duration", 2000}, {"recognition", "  明天开会  "}}));
  ASSERT_EQ(model_peer.request_count(kChat), 1u);
  EXPECT_EQ(last_user(model_request())["content"], "[语音转文字] 明天开会");
  const auto logs = feishu_logs();
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0], R"(info 收到语音消息: {"file_key":"f","duration":2000,"recognition":"  明天开会  "})");
  EXPECT_EQ(logs[1], "info 语音识别(飞书): 明天开会");
  EXPECT_EQ(logs[2], "info 收到飞书消息: [语音转文字] 明天开会");
}

TEST_F(FeishuEventsTest, RepeatedEventIdsAreAnsweredOnce) {
  const std::string once = message_event("ev_same", "text", {{"text", "hi"}});
  handle(once);
  // The skip notice is looked for on standard error, so capturing starts after the first call and
  // covers the repeat alone.
  testing::internal::CaptureStderr();
  handle(once);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Feishu] 事件已处理，跳过: ev_same\n"), std::string::npos) << err;
  const std::string no_id = message_event("", "text", {{"text", "again"}});
  // An empty id cannot tell two events apart, so both are answered: one reply for ev_same and two
  // for these make three.
  handle(no_id);
  handle(no_id);
  EXPECT_EQ(replies().size(), 3u);
  EXPECT_EQ(model_peer.request_count(kChat), 3u);
  // Ids of ignored events are kept too; an empty id never is.
  handle(message_event("ev_other", "text", {}, "im.message.message_read_v1"));
  EXPECT_EQ(ids.in_order(), (std::vector<std::string>{"ev_same", "ev_other"}));
}

// Planning needs neither peer nor database. Run hands text and keys on, hint carries the text to
// send back, and drop ends in silence.
TEST(FeishuMessagePlan, KindsTextsAndKeys) {
  // Text that is not JSON is taken as the words themselves, while JSON without a string text gives
  // an empty text, still as run; the handler then ends on a blank one. A post keeps an empty image
  // key but skips a missing one. Audio that does not parse is dropped, whereas audio without
  // recognition gets the hint.
  struct Case {
    std::string type;
    std::string content;
    Kind kind;
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {"text", R"({"text":"你好"})", Kind::run, "你好", {}},
      {"text", R"({"text":5})", Kind::run, "", {}},
      {"text", "plain words", Kind::run, "plain words", {}},
      {"text", R"(["x"])", Kind::run, "", {}},
      {"post", "not json", Kind::run, "", {}},
      {"post", R"({"title":"t","content":"flat"})", Kind::run, "t", {}},
      {"post", R"({"content":[[{"tag":"img","image_key":"a"},{"tag":"img","image_key":""},{"tag":"img"}]]})",
       Kind::run, "", {"a", ""}},
      {"image", R"({"image_key":"img_1"})", Kind::run, "请描述这张图片的内容", {"img_1"}},
      {"image", R"({"image_key":7})", Kind::drop, "", {}},
      {"audio", R"({"recognition":"\u3000你好\t"})", Kind::run, "[语音转文字] 你好", {}},
      {"audio", R"({})", Kind::hint, "暂时不支持发送语音，请发送文字消息 🙏", {}},
      {"audio", "", Kind::drop, "", {}},
      {"sticker", "{}", Kind::hint, "暂不支持 sticker 类型的消息，请发送文字或图片、语音", {}},
      {"", "{}", Kind::hint, "暂不支持  类型的消息，请发送文字或图片、语音", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.content);
    const auto plan = feishu::plan_message(c.type, c.content);
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.text, c.text);
    EXPECT_EQ(plan.image_keys, c.keys);
  }
}

// A field of the wrong kind reads as if it were absent: event_type 5 becomes empty and the event
// survives. Content that is an object is dumped to text, and missing content also gives "{}".
// Reading fails when the payload is not JSON.
TEST(FeishuEventFields, MissingAndWrongKinds) {
  auto e = feishu::read_event(R"({"header":{"event_type":5,"event_id":"ev"},"event":{"message":{"content":{}}}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event_type, "");
  EXPECT_EQ(e->event_id, "ev");
  EXPECT_EQ(e->content, "{}");
  EXPECT_EQ(feishu::read_event("{}")->content, "{}");
  EXPECT_FALSE(feishu::read_event("not json"));
}

TEST(FeishuDisplayText, CutsByCharacters) {
  // Sixty characters but 160 bytes: ten of one byte and fifty of three. A cut by bytes would give
  // another length and could split a character.
  const std::string sixty = std::string(10, 'a') + [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "字";
    return s;
  }();
  EXPECT_EQ(feishu::display_text(sixty, 0), std::string(core::utf8_prefix(sixty, 50)));
  EXPECT_EQ(core::utf8_length(feishu::display_text(sixty, 0)), 50u);
  // With images the text is cut at 30 characters instead of 50, and the count in front is not part
  // of that limit. Here that leaves ten letters and twenty of the wide characters.
  EXPECT_EQ(feishu::display_text(sixty, 2), "[图片x2] " + std::string(core::utf8_prefix(sixty, 30)));
  // Quotes and line breaks are escaped, so the result can be used as the content of a reply.
  EXPECT_EQ(feishu::text_content("a\"b\n"), R"({"text":"a\"b\n"})");
}

}  // namespace
