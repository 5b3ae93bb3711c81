// One bot message through handle_bot_message, with the loopback DingTalk
// peer and the loopback model peer: the reading of each kind, the handled
// ids, what is stored and counted, the delivery routes, the agent's error
// reply and where every log text lands.
#include "dingtalk/bot_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "ai/markdown.h"
#include "core/base64.h"
#include "core/services.h"
#include "database/database.h"
#include "dingtalk_env.h"
#include "log_center/log_center.h"
#include "media/gallery.h"
#include "support/model_peer.h"
#include "support/scoped_tz.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::DingTalkPeer;
using testing_support::FixtureReply;
using testing_support::ModelPeer;
using testing_support::PeerReply;

constexpr const char* kChat = "/v1/chat/completions";
// What the model peer says when a test has queued no answer of its own.
constexpr const char* kPeerAnswer = "Hello from the model peer.";

// The body goes out exactly as written, so a test can choose the JSON type of a field, such as
// errcode 0, "0" or 0.0.
FixtureReply json_answer(const std::string& body) {
  FixtureReply r = FixtureReply::text(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// Public: the case tables build their messages through it.
class HandlerTest : public dingtalk_test::DingTalkEnv {
 public:
  // The database comes first because both the log center and the model entry need it. The model
  // entry points at the loopback peer, so the agent's requests can be read back from there.
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    log_center::install(services, db);
    auto m = db->add_ai_model(database::AiModelInput{"peer", "openai", model.base_url(), "sk-peer", "peer-model", 0.7, 512});
    ASSERT_TRUE(m) << m.error();
    webhook = peer.session_webhook();
  }
  // Runs before the fixture's members are destroyed, so the services stop while db and the peers
  // still exist.
  void TearDown() override { services.stop(); }

  // A message of that kind from 小明 (staff-1) with a session webhook.
  json message(const std::string& msgtype, const std::string& id = "") {
    json m = {{"conversationType", "1"}, {"msgtype", msgtype}, {"senderNick", "小明"}, {"senderStaffId", "staff-1"},
              {"sessionWebhook", webhook}, {"conversationId", "cid-1"}, {"robotCode", config().client_id}};
    // Generated ids differ (msg-1, msg-2, ...) so that messages of one test are not skipped as
    // repeats. An empty id argument also gets a generated one; a test that wants no id erases
    // msgId.
    m["msgId"] = id.empty() ? "msg-" + std::to_string(++ids_made) : id;
    return m;
  }
  json text(const std::string& content, const std::string& id = "") {
    json m = message("text", id);
    m["text"] = {{"content", content}};
    return m;
  }

  // status, processed and db carry over from one call to the next within a test, which is what
  // lets repeated ids and running counts be tested. err is appended to, so a test that looks at a
  // single message clears it first.
  void handle(const std::string& data) {
    testing::internal::CaptureStderr();
    dingtalk::handle_bot_message(data, config(), db, status, processed, clock);
    err += testing::internal::GetCapturedStderr();
  }
  // A std::string picks the overload above and arrives untouched, even when it is not valid JSON.
  // Turned into a json value here, it would reach the handler as a quoted JSON string.
  void handle(const json& data) { handle(data.dump()); }

  std::vector<std::string> chat() {
    std::vector<std::string> out;
    // Held in a named variable because, before C++23, a range-for directly over value() of a
    // temporary result would walk destroyed data.
    const auto messages = db->get_chat_messages("dingtalk_channel", -1).value();
    for (const auto& m : messages) out.push_back(m.role + ": " + m.content);
    return out;
  }
  // "level message" of the rows of source "dingtalk", oldest first.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto all = db->get_logs(100000, std::nullopt, 0).value();
    // The query returns the newest row first, hence the reverse walk. LogRouting relies on this
    // order to cut off the rows that were there before a scenario.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->source == "dingtalk") out.push_back(it->level + " " + it->message);
    }
    return out;
  }
  std::vector<std::string> tasks() {
    std::vector<std::string> out;
    const auto all = db->get_tasks(std::nullopt).value();
    for (const auto& t : all) {
      // A missing result or error becomes "-", which keeps it distinct from an empty string.
      out.push_back(t.task_type + "|" + t.name + "|" + t.status + "|" + t.result.value_or("-") + "|" +
                    t.error.value_or("-"));
    }
    return out;
  }
  std::vector<std::string> webhook_texts() {
    std::vector<std::string> out;
    for (const auto& r : peer.requests(DingTalkPeer::kWebhookPath)) out.push_back(r.json()["text"]["content"]);
    return out;
  }
  std::vector<std::string> robot_texts() {
    std::vector<std::string> out;
    for (const auto& r : peer.requests(DingTalkPeer::kBatchSendPath)) {
      // msgParam is a JSON document carried as a string inside the request, so it needs a second
      // parse.
      out.push_back(json::parse(r.json()["msgParam"].get<std::string>())["content"]);
    }
    return out;
  }
  // The last user message of each model request: its text and images.
  std::vector<json> model_inputs() {
    // An element is a plain JSON string for a message without images and an array of parts for one
    // with images, so callers compare json values rather than strings.
    std::vector<json> out;
    for (const auto& r : model.requests(kChat)) out.push_back(r.json()["messages"].back()["content"]);
    return out;
  }

  ModelPeer model;
  // POSIX zone strings count westward, so CST-8 means eight hours ahead of UTC.
  testing_support::ScopedTz tz{"CST-8"};
  core::ManualClock clock;  // 2026-01-01T00:00:00Z, 08:00 in CST-8
  feishu::SharedStatus status;
  core::SeenIds processed;
  std::shared_ptr<database::Database> db;
  std::string webhook;
  std::string err;
  int ids_made = 0;
};

TEST_F(HandlerTest, ATextIsStoredAnsweredDeliveredAndCounted) {
  model.enqueue(kChat, PeerReply::with_text("# 天气\n\n今天**晴**，适合 `散步`。"));
  handle(text("  今天天气怎么样？ \n"));
  // The model's Markdown splits here: the sender and the chat history get the stripped text, while
  // the task keeps the raw answer. The blanks around the question are gone before it is stored or
  // sent to the model.
  const std::string plain = ai::strip_markdown_for_chat("# 天气\n\n今天**晴**，适合 `散步`。");
  EXPECT_EQ(plain, "【天气】\n\n今天晴，适合 散步。");

  EXPECT_EQ(model_inputs(), (std::vector<json>{"今天天气怎么样？"}));
  EXPECT_EQ(webhook_texts(), (std::vector<std::string>{plain}));
  EXPECT_EQ(chat(), (std::vector<std::string>{"user: 今天天气怎么样？", "assistant: " + plain}));
  EXPECT_EQ(tasks(), (std::vector<std::string>{"dingtalk|钉钉消息: 今天天气怎么样？|completed|# 天气\n\n今天**晴**，适合 `散步`。|-"}));
  const auto s = status.get();
  EXPECT_EQ(s.messages_received, 1u);
  EXPECT_EQ(s.messages_replied, 1u);
  EXPECT_EQ(s.last_message_at, "2026-01-01 08:00:00");
  // status also belongs to the connection side, so handling a message must not make the bot look
  // connected.
  EXPECT_FALSE(s.connected) << "the handler writes only its three fields";
  EXPECT_EQ(peer.tokens().size(), 0u) << "a webhook reply needs no token";
}

TEST_F(HandlerTest, LongTextsArePreviewedAndNamedByCharacters) {
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "字";
  std::string answer;
  for (int i = 0; i < 600; ++i) answer += "答";
  model.enqueue(kChat, PeerReply::with_text(answer));
  handle(text(long_text));
  // Each of these characters takes 3 bytes in UTF-8, so 50 characters are 150 bytes. Cutting at 50
  // bytes instead would keep 16 characters and 2 bytes of a broken one. The task name keeps 50
  // characters, the task result 500 and the log row 50.
  const std::string fifty = long_text.substr(0, 50 * 3);
  EXPECT_EQ(tasks(), (std::vector<std::string>{"dingtalk|钉钉消息: " + fifty + "|completed|" + answer.substr(0, 500 * 3) + "|-"}));
  const auto logged = rows();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "info 已回复钉钉消息: " + answer.substr(0, 150)), logged.end());
}

struct KindCase {
  std::string name;
  // A function rather than a finished message, so that each case takes its id and webhook from the
  // running fixture.
  std::function<json(HandlerTest&)> data;
  // The stored user text without its marker; "" when nothing is stored.
  std::string text;
  // Counts pictures that were downloaded and stored, not those the message named; a failed
  // download adds none.
  std::size_t images = 0;
};

TEST_F(HandlerTest, MessageKinds) {
  const std::string png = dingtalk_test::png_bytes(160);
  peer.add_file("pic-1", png);
  peer.add_file("pic-2", dingtalk_test::png_bytes(170));
  // The blank text in the first case ends in a full-width space, which must be trimmed like the
  // ASCII blanks for the message to count as empty.
  const std::vector<KindCase> cases = {
      {"text of blanks only", [](HandlerTest& t) { return t.text(" \t\n　"); }, ""},
      {"rich text: two texts and one image",
       [](HandlerTest& t) {
         json m = t.message("richText");
         // The texts are joined as they are, with the image between them leaving no trace, so the
         // blank after the first and the one before the second both survive as a double space.
         m["content"]["richText"] = json::array({{{"text", "看看 "}}, {{"downloadCode", "pic-1"}, {"type", "picture"}},
                                                 {{"text", " 这张图"}}});
         return m;
       },
       "看看  这张图", 1},
      {"rich text: images only",
       [](HandlerTest& t) {
         json m = t.message("richText");
         // With no text part at all, a placeholder stands in for the user text while both images
         // are kept.
         m["content"]["richText"] = json::array({{{"downloadCode", "pic-1"}}, {{"downloadCode", "pic-2"}}});
         return m;
       },
       "[图片]", 2},
      {"rich text: an image whose download fails",
       [](HandlerTest& t) {
         json m = t.message("richText");
         // The peer has no file named "gone". The text goes on alone, without a word about the
         // lost image.
         m["content"]["richText"] = json::array({{{"text", "文字"}}, {{"downloadCode", "gone"}}});
         return m;
       },
       "文字", 0},
      {"rich text that is not an array",
       [](HandlerTest& t) {
         json m = t.message("richText");
         // A string where the array should be reads as no parts, which ends in the same
         // placeholder but with no image.
         m["content"]["richText"] = "看看";
         return m;
       },
       "[图片]", 0},
      {"picture: content downloadCode",
       [](HandlerTest& t) {
         json m = t.message("picture");
         // Both codes exist on the peer, yet one image is expected: the two fields are
         // alternatives for one picture, not a list.
         m["content"] = {{"downloadCode", "pic-1"}, {"pictureDownloadCode", "pic-2"}};
         return m;
       },
       "[图片]", 1},
      {"picture: content pictureDownloadCode only",
       [](HandlerTest& t) {
         json m = t.message("picture");
         m["content"] = {{"pictureDownloadCode", "pic-2"}};
         return m;
       },
       "[图片]", 1},
      {"picture: top-level downloadCode",
       [](HandlerTest& t) {
         json m = t.message("picture");
         // A code that is not a string is passed over, so the search goes on to the top level.
         // Compare the empty string below, which ends the search.
         m["content"] = {{"downloadCode", 17}};
         m["downloadCode"] = "pic-1";
         return m;
       },
       "[图片]", 1},
      {"picture: a failed download",
       [](HandlerTest& t) {
         json m = t.message("picture");
         m["content"] = {{"downloadCode", "gone"}};
         return m;
       },
       "[图片] (无法下载)", 0},
      {"picture: an empty code",
       [](HandlerTest& t) {
         json m = t.message("picture");
         // An empty string still counts as found. The search stops on it and the message is
         // reported as having no code, although a usable one follows.
         m["content"] = {{"downloadCode", ""}};
         m["pictureDownloadCode"] = "pic-1";  // a later candidate does not count
         return m;
       },
       "[图片] (无法下载: 缺少downloadCode)", 0},
      {"audio: recognition in content",
       [](HandlerTest& t) {
         json m = t.message("audio");
         m["content"] = {{"recognition", "  明天开会  "}, {"duration", 3}};
         // The recognition inside content wins over the one at the top level.
         m["recognition"] = "not this one";
         return m;
       },
       "[语音转文字] 明天开会", 0},
      {"audio: recognition at the top level",
       [](HandlerTest& t) {
         json m = t.message("audio");
         m["content"] = {{"duration", 3}};
         m["recognition"] = "\n 提醒我 ";
         return m;
       },
       "[语音转文字] 提醒我", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The database and the model peer keep everything from earlier cases, so each case is measured
    // as growth from these two counts.
    const auto before_chat = chat().size();
    const auto before_model = model.request_count(kChat);
    handle(c.data(*this));
    const auto stored = chat();
    // A blank message must leave no trace: nothing stored and no model request.
    if (c.text.empty()) {
      EXPECT_EQ(stored.size(), before_chat);
      EXPECT_EQ(model.request_count(kChat), before_model);
      continue;
    }
    // One user row and one assistant row. The history is oldest first, so the new user row sits at
    // index before_chat.
    ASSERT_EQ(stored.size(), before_chat + 2);
    ASSERT_TRUE(stored[before_chat].starts_with("user: "));
    // substr(6) drops the "user: " that chat() put in front. split_gallery then parts the text
    // from the stored picture references.
    const auto user = media::split_gallery(stored[before_chat].substr(6));
    EXPECT_EQ(user.text, c.text);
    EXPECT_EQ(user.refs.size(), c.images);
    if (c.images == 0) {
      EXPECT_EQ(stored[before_chat], "user: " + c.text) << "no marker without images";
    }
    for (const auto& ref : user.refs) EXPECT_TRUE(ref.starts_with("media/dingtalk/")) << ref;
    EXPECT_EQ(stored[before_chat + 1], std::string("assistant: ") + kPeerAnswer);

    // The model gets the same text and each stored picture as a data URI.
    ASSERT_EQ(model.request_count(kChat), before_model + 1);
    const json input = model_inputs().back();
    // Without images the content is the bare text. With images it is an array, the text first and
    // then one entry per picture, so two images make three entries.
    if (c.images == 0) {
      EXPECT_EQ(input, c.text);
    } else {
      ASSERT_TRUE(input.is_array());
      EXPECT_EQ(input[0]["text"], c.text);
      ASSERT_EQ(input.size(), c.images + 1);
      EXPECT_TRUE(input[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));
    }
  }
  // The first stored picture is the bytes the peer served, as the model saw them.
  const auto first_with_image = model.requests(kChat).at(0).json()["messages"].back()["content"];
  // Request 0 belongs to the second case, since the blank first case sent none. Its single image
  // is pic-1, so the data URI must match png byte for byte.
  EXPECT_EQ(first_with_image[1]["image_url"]["url"], "data:image/png;base64," + core::base64_encode(png));
}

// Rich text and pictures treat an empty code differently. A picture with one is reported as
// lacking a code, whereas rich text still asks the peer for a download with the empty code and
// drops the image when that fails.
TEST_F(HandlerTest, AnEmptyRichTextCodeIsStillUsed) {
  json m = message("richText");
  m["content"]["richText"] = json::array({{{"text", "空"}}, {{"downloadCode", ""}}});
  handle(m);
  const auto requests = peer.requests(DingTalkPeer::kDownloadPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json()["downloadCode"], "");
  EXPECT_EQ(chat().at(0), "user: 空");
  const std::string debug = debug_log.text("dingtalk_debug.log");
  EXPECT_EQ(debug.find("[DingTalk] 图片下载失败"), std::string::npos) << "a failed rich-text image is dropped without a line";
}

TEST_F(HandlerTest, VoiceWithoutRecognitionOnlyGetsTheHint) {
  json with_webhook = message("audio");
  // A recognition made of blanks counts as none at all.
  with_webhook["content"] = {{"recognition", "   "}, {"duration", 2}};
  handle(with_webhook);
  EXPECT_EQ(webhook_texts(), (std::vector<std::string>{std::string(dingtalk::kVoiceHint)}));

  // This message has no content object either, which must lead to the same hint. With the webhook
  // gone, the hint goes out through the robot send to the staff id.
  json staff_only = message("audio");
  staff_only.erase("sessionWebhook");
  handle(staff_only);
  EXPECT_EQ(robot_texts(), (std::vector<std::string>{std::string(dingtalk::kVoiceHint)}));

  json neither = message("audio");
  neither.erase("sessionWebhook");
  neither.erase("senderStaffId");
  handle(neither);

  EXPECT_TRUE(chat().empty());
  EXPECT_TRUE(tasks().empty());
  EXPECT_EQ(model.request_count(kChat), 0u);
  // A voice message without recognition is not counted as received, and the hint is not counted as
  // a reply.
  EXPECT_EQ(status.get(), feishu::FeishuStatus{});
  // One webhook reply and one robot send. The third message has no route and causes no request.
  EXPECT_EQ(peer.request_count(DingTalkPeer::kWebhookPath) + peer.request_count(DingTalkPeer::kBatchSendPath), 2u);
}

TEST_F(HandlerTest, SkippedMessagesAreNotAnswered) {
  struct Case {
    std::string data;
    std::string line;
    bool recorded;
  } cases[] = {
      {"{}", "[DingTalk] 跳过不支持的消息类型: \n", false},
      {R"({"msgId":"file-1","msgtype":"file","sessionWebhook":"x"})", "[DingTalk] 跳过不支持的消息类型: file\n", true},
      {R"({"msgId":"odd-1","msgtype":["text"],"text":{"content":"hi"}})", "[DingTalk] 跳过不支持的消息类型: \n", true},
      {"{\"msgId\":\"cut-1\",\"msgtype\":\"text\",\"text\":{\"content\":\"hi",
       "[DingTalk] 消息 data 解析失败: " + core::parse_json_value("{\"msgId\":\"cut-1\",\"msgtype\":\"text\",\"text\":{\"content\":\"hi").error() + "\n",
       false},
      {"not json", "[DingTalk] 消息 data 解析失败: " + core::parse_json_value("not json").error() + "\n", false},
  };
  // A msgtype that is not a string, like the array in odd-1, reads as empty and is refused like an
  // unknown kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    err.clear();
    handle(c.data);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
  EXPECT_TRUE(chat().empty());
  EXPECT_EQ(model.request_count(kChat), 0u);
  EXPECT_EQ(peer.request_count(DingTalkPeer::kWebhookPath), 0u);
  // An unsupported kind still records its id, so its repeat would be skipped as handled. Data that
  // fails to parse yields no id, even when one is legible in the cut text, and {} has none to
  // record.
  const std::vector<std::string> ids = processed.in_order();
  EXPECT_EQ(ids, (std::vector<std::string>{"file-1", "odd-1"}));
}

TEST_F(HandlerTest, HandledIds) {
  handle(text("第一次", "same-id"));
  // Cleared so that the exact comparison below covers the second message alone. That one is still
  // announced before its id is found to be known, and its different text does not matter.
  err.clear();
  handle(text("第二次", "same-id"));
  EXPECT_EQ(err,
            "[DingTalk] 消息: msgtype=text, msg_id=same-id, sender=小明 (staff-1), type=1\n"
            "[DingTalk] 消息已处理，跳过: same-id\n");
  EXPECT_EQ(model.request_count(kChat), 1u);

  json no_id = text("没有编号");
  no_id.erase("msgId");
  handle(no_id);
  handle(no_id);
  // One request for same-id plus two for the message without an id, which is answered both times.
  EXPECT_EQ(model.request_count(kChat), 3u);
  EXPECT_EQ(processed.size(), 1u) << "an empty id is never recorded";
}

// Of the ids 0 to 10000 the oldest 5000 go, leaving id-5000 to id-10000, which is 5001. An
// unsupported msgtype is enough because its id is recorded too, and it needs no model answer.
TEST_F(HandlerTest, TenThousandAndOneIdsLeaveTheNewest5001) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10'001; ++i) {
    // Calls the handler directly so that a single capture spans the whole loop and its output can
    // be thrown away.
    dingtalk::handle_bot_message(R"({"msgtype":"none","msgId":"id-)" + std::to_string(i) + R"("})", config(), db, status,
                                 processed, clock);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(processed.size(), 5'001u);
  EXPECT_EQ(processed.in_order().front(), "id-5000");
  EXPECT_EQ(processed.in_order().back(), "id-10000");
  EXPECT_FALSE(processed.contains("id-4999"));
}

// Walks the fallback from webhook to robot send. A webhook reply counts as delivered only when
// errcode is the integer 0; "0", 0.0 or a missing errcode lead to the robot send. After a failed
// webhook the robot send is tried even without a staff id, but with neither a webhook nor a staff
// id nothing is sent.
TEST_F(HandlerTest, DeliveryRoutes) {
  const std::string token_header(dingtalk::kTokenHeader);
  struct Case {
    std::string name;
    bool with_webhook, with_staff;
    std::vector<std::string> webhook_answers;  // scripted answers of the webhook
    bool robot_fails;
    std::size_t webhook_calls, robot_calls;
    bool delivered;
  } cases[] = {
      {"errcode 0", true, true, {R"({"errcode":0,"errmsg":"ok"})"}, false, 1, 0, true},
      {"errcode as a text", true, true, {R"({"errcode":"0"})"}, false, 1, 1, true},
      {"errcode 0.0", true, true, {R"({"errcode":0.0})"}, false, 1, 1, true},
      {"both failing", true, true, {R"({"errcode":300001,"errmsg":"session 过期"})"}, true, 1, 1, false},
      {"webhook failing, no staff id", true, false, {R"({"errmsg":"x"})"}, false, 1, 1, true},
      {"no webhook, a staff id", false, true, {}, false, 0, 1, true},
      {"no webhook, robot send failing", false, true, {}, true, 0, 1, false},
      {"neither", false, false, {}, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request counts below are absolute, so the requests of the previous case must be gone.
    peer.reset();
    for (const auto& a : c.webhook_answers) peer.fixture().enqueue(std::string(DingTalkPeer::kWebhookPath), json_answer(a));
    // An answer with an error code makes the robot send count as failed.
    if (c.robot_fails) peer.fixture().enqueue(std::string(DingTalkPeer::kBatchSendPath), json_answer(R"({"code":"x"})"));
    json m = text("你好");
    if (!c.with_webhook) m.erase("sessionWebhook");
    if (!c.with_staff) m.erase("senderStaffId");
    const auto before = status.get();
    const auto stored_before = chat().size();
    handle(m);

    EXPECT_EQ(peer.request_count(DingTalkPeer::kWebhookPath), c.webhook_calls);
    const auto robot = peer.requests(DingTalkPeer::kBatchSendPath);
    ASSERT_EQ(robot.size(), c.robot_calls);
    for (const auto& r : robot) {
      EXPECT_EQ(r.header(token_header), peer.tokens().back());
      // Without a staff id the request still goes out, with one empty user id in the list.
      EXPECT_EQ(r.json()["userIds"], json::array({c.with_staff ? "staff-1" : ""}));
      EXPECT_EQ(json::parse(r.json()["msgParam"].get<std::string>())["content"], kPeerAnswer);
    }
    const auto after = status.get();
    EXPECT_EQ(after.messages_received, before.messages_received + 1);
    // Received goes up whatever happens to the answer; replied goes up only on delivery. The
    // user's message is stored in both cases, hence 2 new rows or 1.
    EXPECT_EQ(after.messages_replied, before.messages_replied + (c.delivered ? 1 : 0));
    EXPECT_EQ(chat().size(), stored_before + (c.delivered ? 2 : 1)) << "an answer not delivered is not stored";
  }
}

// With the AI switched off the agent fails before it reaches the model. The apology takes the
// normal route: it is delivered, stored and counted as a reply. The task alone records a failure,
// with the bare error and no result.
TEST_F(HandlerTest, AnAgentErrorIsRepliedAndFailsTheTask) {
  ASSERT_TRUE(db->set_config("ai_enabled", "false"));
  handle(text("你在吗"));
  EXPECT_EQ(model.request_count(kChat), 0u);
  EXPECT_EQ(webhook_texts(), (std::vector<std::string>{"抱歉，AI 处理出错：AI 未启用"}));
  EXPECT_EQ(chat(), (std::vector<std::string>{"user: 你在吗", "assistant: 抱歉，AI 处理出错：AI 未启用"}));
  EXPECT_EQ(tasks(), (std::vector<std::string>{"dingtalk|钉钉消息: 你在吗|error|-|AI 未启用"}));
  EXPECT_EQ(status.get().messages_replied, 1u);
}

// Every text of the handler lands in the debug log and on standard error
// ("both"), on standard error only, or in a `logs` row, and nowhere else.
TEST_F(HandlerTest, LogRouting) {
  // For row the expected text starts with the level, as rows() builds it; for the other two it is
  // the message alone.
  enum Where { both, stderr_only, row };
  struct Line {
    std::string text;
    Where where;
  };
  struct Scenario {
    std::string name;
    // Runs before the message is handled, so it can also queue peer answers or change the
    // configuration for its scenario.
    std::function<std::string(HandlerTest&)> run;  // answers the data handled
    std::vector<Line> lines;
  };
  peer.add_file("pic-1", dingtalk_test::png_bytes(120));
  const std::string webhook_error = R"(回复失败: {"errcode":300001})";
  const std::string robot_error = R"(发送失败: {"code":"x"})";
  // The order matters: "repeated id" needs r-1 to have been handled just before, and the AI
  // switched off for r-8 is switched on again by r-9. The lines name the texts to look for, not
  // the full output of a scenario.
  const std::vector<Scenario> scenarios = {
      {"text answered through the webhook",
       [](HandlerTest& t) { return t.text("你好", "r-1").dump(); },
       {{"[DingTalk] 消息: msgtype=text, msg_id=r-1, sender=小明 (staff-1), type=1", both},
        {"[DingTalk] 收到消息: 你好", both},
        {"info 收到钉钉消息 (小明)：你好", row},
        {std::string("[DingTalk] 已通过 sessionWebhook 回复: ") + kPeerAnswer, stderr_only},
        {std::string("info 已回复钉钉消息: ") + kPeerAnswer, row}}},
      {"repeated id",
       [](HandlerTest& t) { return t.text("你好", "r-1").dump(); },
       {{"[DingTalk] 消息已处理，跳过: r-1", stderr_only}}},
      {"unsupported kind",
       [](HandlerTest& t) { return t.message("video", "r-2").dump(); },
       {{"[DingTalk] 跳过不支持的消息类型: video", stderr_only}}},
      {"data not JSON", [](HandlerTest&) { return std::string("{oops"); },
       {{"[DingTalk] 消息 data 解析失败: " + core::parse_json_value("{oops").error(), stderr_only}}},
      {"voice recognised",
       [](HandlerTest& t) {
         // Written by hand to leave out the webhook and the staff id, so the scenario ends in the
         // line about having no way to reply. The logged dump lists its keys sorted, so content
         // comes before msgId although it is last here.
         json m = json::parse(R"({"msgId":"r-3","msgtype":"audio","content":{"recognition":"开会"}})");
         (void)t;
         return m.dump();
       },
       {{"[DingTalk] 收到语音消息完整数据: {\n  \"content\": {\n    \"recognition\": \"开会\"\n  },\n  \"msgId\": \"r-3\",\n"
         "  \"msgtype\": \"audio\"\n}",
         both},
        {"[DingTalk] 使用钉钉内置语音识别: 开会", both},
        {"info 语音识别(钉钉): 开会", row},
        {"[DingTalk] 无法回复：缺少 sessionWebhook 和 senderStaffId", stderr_only}}},
      {"voice not recognised",
       [](HandlerTest& t) { return t.message("audio", "r-4").dump(); },
       {{"[DingTalk] 语音消息无 recognition，提示用户发送文字", both}, {"info 语音消息无 recognition，回复提示", row}}},
      {"picture without code",
       [](HandlerTest&) { return std::string(R"({"msgId":"r-5","msgtype":"picture","b\"k":1,"a":2})"); },
       {{"[DingTalk] 提取到 downloadCode: (空)", both},
        {R"([DingTalk] 图片消息缺少 downloadCode, 完整 data keys: ["a", "b\"k", "msgId", "msgtype"])", both}}},
      {"picture downloaded",
       [](HandlerTest& t) {
         json m = t.message("picture", "r-6");
         // The 120 bytes in the expected success line are the size given to pic-1 above, not the
         // 160 used in MessageKinds.
         m["content"] = {{"downloadCode", "pic-1"}};
         return m.dump();
       },
       {{"[DingTalk] 图片消息完整数据: {\n  \"content\": {\n    \"downloadCode\": \"pic-1\"\n  },\n", both},
        {"[DingTalk] 提取到 downloadCode: pic-1", both},
        {"[DingTalk] 下载图片成功: 120 bytes, type=image/png", both}}},
      {"picture download failed",
       [](HandlerTest& t) {
         json m = t.message("picture", "r-7");
         m["content"] = {{"downloadCode", "gone"}};
         return m.dump();
       },
       {{"[DingTalk] 图片下载失败: 未获取到 downloadUrl: {\"code\":\"resource.not.found\"", both}}},
      {"agent error",
       [](HandlerTest& t) {
         (void)t.db->set_config("ai_enabled", "false");
         json m = t.text("在吗", "r-8");
         // Even with no route for a reply, the agent's failure must reach standard error and the
         // logs.
         m.erase("sessionWebhook");
         m.erase("senderStaffId");
         return m.dump();
       },
       {{"[DingTalk] AI 回复失败: AI 未启用", stderr_only}, {"error AI 回复失败: AI 未启用", row}}},
      {"webhook failed, robot send delivered",
       [](HandlerTest& t) {
         (void)t.db->set_config("ai_enabled", "true");
         // The failed webhook is followed by a successful robot send, so the log row carries
         // "(API)" to mark the fallback.
         t.peer.fixture().enqueue(std::string(DingTalkPeer::kWebhookPath), json_answer(R"({"errcode":300001})"));
         return t.text("你好", "r-9").dump();
       },
       {{"[DingTalk] sessionWebhook 回复失败: " + webhook_error + ", 尝试 API 回复", stderr_only},
        {std::string("[DingTalk] 已通过 API 回复: ") + kPeerAnswer, stderr_only},
        {std::string("info 已回复钉钉消息(API): ") + kPeerAnswer, row}}},
      {"webhook and robot send failed",
       [](HandlerTest& t) {
         t.peer.fixture().enqueue(std::string(DingTalkPeer::kWebhookPath), json_answer(R"({"errcode":300001})"));
         // With both routes failing, a single error row has to hold both reasons.
         t.peer.fixture().enqueue(std::string(DingTalkPeer::kBatchSendPath), json_answer(R"({"code":"x"})"));
         return t.text("你好", "r-10").dump();
       },
       {{"[DingTalk] API 回复也失败: " + robot_error, stderr_only},
        {"error 回复失败: webhook=" + webhook_error + ", api=" + robot_error, row}}},
      {"no webhook, robot send delivered",
       [](HandlerTest& t) {
         json m = t.text("你好", "r-11");
         // Here the robot send is the first choice and not a fallback, so the row has no "(API)",
         // although the line on standard error is the same.
         m.erase("sessionWebhook");
         return m.dump();
       },
       {{std::string("[DingTalk] 已通过 API 回复: ") + kPeerAnswer, stderr_only},
        {std::string("info 已回复钉钉消息: ") + kPeerAnswer, row}}},
      {"no webhook, robot send failed",
       [](HandlerTest& t) {
         t.peer.fixture().enqueue(std::string(DingTalkPeer::kBatchSendPath), json_answer(R"({"code":"x"})"));
         json m = t.text("你好", "r-12");
         // Only one route was tried, so the error row gives its reason without the webhook= and
         // api= parts.
         m.erase("sessionWebhook");
         return m.dump();
       },
       {{"[DingTalk] 回复失败: " + robot_error, stderr_only}, {"error 回复失败: " + robot_error, row}}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // The debug file, err and the rows outlive a scenario. Emptying the first two and remembering
    // the row count keeps a text of an earlier scenario from passing for a new one.
    debug_log.remove("dingtalk_debug.log");
    err.clear();
    const auto rows_before = rows().size();
    handle(s.run(*this));
    const std::string debug = debug_log.text("dingtalk_debug.log");
    const auto all_rows = rows();
    const std::vector<std::string> new_rows(all_rows.begin() + static_cast<long>(rows_before), all_rows.end());
    for (const auto& l : s.lines) {
      SCOPED_TRACE(l.text);
      // A debug line has a prefix that ends in "] ". Requiring it ties the text to the start of
      // the message.
      const bool in_debug = debug.find("] " + l.text) != std::string::npos;
      const bool in_stderr = err.find(l.text) != std::string::npos;
      const bool in_rows = std::any_of(new_rows.begin(), new_rows.end(),
                                       [&](const std::string& r) { return r.starts_with(l.text); });
      // Each comparison works in both directions: a text missing from its place fails, and so does
      // one that turns up in another.
      EXPECT_EQ(in_debug, l.where == both) << debug;
      EXPECT_EQ(in_stderr, l.where != row) << err;
      EXPECT_EQ(in_rows, l.where == row);
    }
    // The peer's access tokens begin with this text, so finding it would mean that a log had
    // leaked one.
    EXPECT_EQ(err.find("peer-token-"), std::string::npos) << "no token in any log";
    EXPECT_EQ(debug.find("peer-token-"), std::string::npos);
  }
}

TEST(ReadBotMessage, FieldsAndDefaults) {
  // Fields of the wrong type read as absent instead of failing the message: the number 7 gives an
  // empty id, and a missing conversationType falls back to "1".
  auto m = dingtalk::read_bot_message(R"({"msgId":7,"senderNick":null,"msgtype":"text","text":"hi"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->msg_id, "");
  EXPECT_EQ(m->conversation_type, "1");
  EXPECT_EQ(m->kind, dingtalk::MessageKind::text);
  EXPECT_EQ(m->text, "") << "text that is not an object reads as empty";
  EXPECT_EQ(m->route(), dingtalk::ReplyRoute::none);

  auto group = dingtalk::read_bot_message(
      R"({"conversationType":"2","msgtype":"richText","senderStaffId":"s","content":{"richText":[{"text":" a "},{"text":5},{"downloadCode":"c","text":"b"},7]}})");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->conversation_type, "2");
  // A staff id without a webhook is enough to choose the robot send.
  EXPECT_EQ(group->route(), dingtalk::ReplyRoute::robot_send);
  // Malformed parts keep their place in the list: {"text":5} and the bare 7 become empty entries,
  // so the indexes still match the message.
  ASSERT_EQ(group->rich.size(), 4u);
  // " a " and "b" are joined without trimming, and the part that holds a code gives its text as
  // well.
  EXPECT_EQ(dingtalk::rich_message_text(group->rich), " a b");
  EXPECT_EQ(group->rich[2].download_code, "c");
  EXPECT_FALSE(group->rich[3].text || group->rich[3].download_code);

  EXPECT_EQ(dingtalk::debug_key_list({}), "[]");
  // Line breaks and backslashes are escaped so that the list stays on one log line, while
  // non-ASCII keys stay readable.
  EXPECT_EQ(dingtalk::debug_key_list({"a\nb", "键", "t\\"}), R"(["a\nb", "键", "t\\"])");
}

}  // namespace
