// The vision decision: the action record, the object search, the request
// as the loopback model peer receives it, and every shape of answer.
#include <gtest/gtest.h>

#include <random>

#include "ai/client.h"
#include "core/text.h"
#include "support/direct_last_json.h"
#include "support/model_peer.h"
#include "vision_automation/vision_automation.h"

namespace {

namespace va = vision_automation;
using testing_support::ModelPeer;
using testing_support::PeerReply;

using testing_support::kChat;

// Redirects stderr from construction until lines() ends the capture and returns what was written.
// GoogleTest allows one stderr capture at a time, so lines() has to run once for a Quiet before
// the next one is built.
struct Quiet {
  Quiet() { testing::internal::CaptureStderr(); }
  std::string lines() { return testing::internal::GetCapturedStderr(); }
};

// Arguments go by position into the record, in the same order as the six-value array form and the
// written keys. Left-out arguments become 0 or no value, which is also what the reader gives for
// missing fields, so action("click") equals a parsed {"action_type":"click"}.
va::AiAction action(std::string type, int32_t x = 0, int32_t y = 0, std::optional<std::string> text = {},
                    std::optional<std::string> key = {}, std::optional<std::string> reasoning = {}) {
  return {std::move(type), x, y, std::move(text), std::move(key), std::move(reasoning)};
}

// The key and model set here come back in the Authorization header and request body that the
// request tests compare, so changing them means changing those texts. base_suffix is appended to
// the peer's address to try other spellings of the base URL.
ai::AiConfig peer_config(const ModelPeer& peer, std::string base_suffix = "") {
  ai::AiConfig c;
  c.enabled = true;
  c.api_base_url = peer.base_url() + base_suffix;
  c.api_key = "sk-vision";
  c.model = "vision-model";
  return c;
}

// ---- The record ---------------------------------------------------------

TEST(AiActionJson, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<va::AiAction> want;  // none: the read fails
  };
  // Key order is free, unknown keys are skipped, and only action_type is required. Null stands for
  // no value in text, key and reasoning but is refused for x. Coordinates must be written as
  // integers within int32: 200.0 fails although it is whole, and 2147483648 fails by one. An array
  // needs exactly six values, so both five and seven are refused, and a repeated key fails the
  // read rather than letting one of the two win.
  const Case cases[] = {
      {R"({"reasoning":"r","y":2,"action_type":"click","x":1,"extra":{"a":[1]}})", action("click", 1, 2, {}, {}, "r")},
      {R"({"action_type":"click"})", action("click")},
      {R"({"action_type":"type","text":null,"key":null,"reasoning":null})", action("type")},
      {R"({"action_type":"click","x":-2147483648,"y":2147483647})", action("click", INT32_MIN, INT32_MAX)},
      {R"(["key",0,0,null,"enter","go"])", action("key", 0, 0, {}, "enter", "go")},
      {R"({"action_type":"click","x":200.5})", {}},
      {R"({"action_type":"click","x":200.0})", {}},
      {R"({"action_type":"click","x":"5"})", {}},
      {R"({"action_type":"click","x":null})", {}},
      {R"({"action_type":"click","y":2147483648})", {}},
      {R"({"action_type":"click","action_type":"done"})", {}},
      {R"({"x":1,"y":2})", {}},
      {R"({"action_type":5})", {}},
      {R"({"action_type":"type","text":7})", {}},
      {R"(["key",0,0,null,"enter"])", {}},
      {R"(["key",0,0,null,"enter","go",1])", {}},
      {R"("click")", {}},
  };
  for (const auto& c : cases) {
    auto got = core::read_json_text<va::AiAction>(c.text);
    if (c.want) {
      // ASSERT leaves the test at once, which keeps the dereference below from touching a failed
      // result.
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(AiActionJson, WritesSixKeysInFieldOrder) {
  // The comparison is on text, so key order counts: action_type comes first, where a sorted writer
  // would put key first. Absent texts are written as null instead of being dropped, so the six
  // keys are there for a bare click too.
  EXPECT_EQ(core::OrderedJson(action("click", 3, -4)).dump(),
            R"({"action_type":"click","x":3,"y":-4,"text":null,"key":null,"reasoning":null})");
  const auto full = action("type", 0, 0, "hi", "tab", "why");
  EXPECT_EQ(core::OrderedJson(full).dump(),
            R"({"action_type":"type","x":0,"y":0,"text":"hi","key":"tab","reasoning":"why"})");
  // Writing and reading must be inverse to each other, including the optional texts.
  EXPECT_EQ(core::read_json_text<va::AiAction>(core::OrderedJson(full).dump()), full);
}

// ---- Finding the object -------------------------------------------------

TEST(ExtractLastJson, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // Of the balanced objects that mention action_type, the one starting last wins. That is why
  // {"note":1} is passed over and why an inner object beats the one around it. Braces inside
  // strings don't count, and in "\\" the second backslash is the escaped one, so the next quote
  // does close the string. Only braces and quotes are weighed, not JSON validity: the
  // single-quoted {'action_type': 1} is returned as found. An object that never closes gives no
  // value.
  const Case cases[] = {
      {R"(I will click. {"action_type":"click","x":1} then {"action_type":"done"} and {"note":1})",
       R"({"action_type":"done"})"},
      {R"({"action_type":"wrap","inner":{"action_type":"click"}})", R"({"action_type":"click"})"},
      {R"({"outer":{"action_type":"click"},"tail":1})", R"({"action_type":"click"})"},
      {R"({"action_type":"type","text":"a } and { and \" inside"})",
       R"({"action_type":"type","text":"a } and { and \" inside"})"},
      {R"({"action_type":"type","text":"\\"} tail)", R"({"action_type":"type","text":"\\"})"},
      {R"(it's {'action_type': 1})", R"({'action_type': 1})"},
      {R"({"action_type":"click")", {}},
      {R"({"a":1} {"b":2})", {}},
      {"", {}},
      {R"(\{"action_type":1})", R"({"action_type":1})"},
      {R"("{"action_type":1}")", R"({"action_type":1})"},  // each start scans outside a string
  };
  for (const auto& c : cases) {
    EXPECT_EQ(va::extract_last_json(c.text), c.want) << c.text;
    // The plain reference scan must pass the same table, because the random test below has nothing
    // but its agreement to go by.
    EXPECT_EQ(testing_support::direct_last_json(c.text), c.want) << "oracle: " << c.text;
  }
}

TEST(ExtractLastJson, AgreesWithTheDirectScanOnRandomText) {
  // The pieces are mostly braces, quotes, backslashes and the key name, so short random texts
  // often hold nested, unclosed and oddly escaped objects. The fixed seed repeats the same texts
  // on each run with the same standard library, and a failure prints the text. Zero pieces gives
  // the empty text.
  const std::string_view pieces[] = {"{", "}", "\"", "\\", "a", " ", "action_type", "{\"action_type\":", "\"}"};
  std::mt19937 rng(31);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int i = 0; i < n; ++i) text += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(rng)];
    ASSERT_EQ(va::extract_last_json(text), testing_support::direct_last_json(text)) << text;
  }
}

TEST(StripFences, Table) {
  // White space, the ideographic space U+3000 included, is trimmed so that a fence behind it is
  // still found, and repeated fences go from both ends. The json tag is matched in lower case
  // only: "```JSON" loses its backticks and keeps JSON. A fence in the middle of the text stays,
  // as the last row shows.
  const std::pair<const char*, const char*> cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  ```json```json```{}``````  ", "{}"},
      {"```\n{}\n```\n", "{}"},
      {"```JSON\n{}\n```", "JSON\n{}"},
      {"\u3000{}\u3000", "{}"},
      {"text ```json {} ```", "text ```json {}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(va::strip_fences(in), want) << in;
}

// ---- The request ---------------------------------------------------------

std::string expected_prompt(const std::string& task, const std::string& w, const std::string& h) {
  // The prompt is spelled out in full, so any change to its wording has to be made here too. Width
  // and height are each used twice, in the resolution and in the coordinate range: 640 and 480
  // give "640x480" and "0~640, 0~480".
  return "你是一个计算机操作助手。你的任务是通过分析应用截图来完成用户指定的任务。\n\n## 当前任务\n" + task +
         "\n\n## 截图信息\n这是目标应用窗口的截图，分辨率 " + w + "x" + h +
         " 像素，坐标原点在左上角。\n\n## 返回格式\n严格返回 JSON，不要包含任何其他文字、markdown "
         "标记或思考过程。\n\n可用操作:\n- \"click\": 点击坐标 (提供 x, y)\n- \"type\": 输入文本 (提供 text)\n- "
         "\"key\": 按键 (提供 key: enter/tab/escape/backspace/delete/up/down/left/right/space)\n- \"wait\": "
         "等待加载\n- \"done\": 任务完成\n\n示例:\n{\"action_type\":\"click\",\"x\":200,\"y\":150,\"reasoning\":"
         "\"点击搜索框\"}\n{\"action_type\":\"type\",\"text\":\"Hello\",\"reasoning\":\"输入文字\"}\n{"
         "\"action_type\":\"done\",\"reasoning\":\"任务已完成\"}\n\n## 规则\n1. x,y 坐标相对于应用窗口截图（0~" +
         w + ", 0~" + h +
         "）\n2. 每次只返回一个操作的 JSON\n3. 不要重复已完成的操作\n4. 无法继续则返回 done\n5. 直接返回 "
         "JSON，不要任何额外文字";
}

// Dumping a JSON string adds the quotes and escapes newlines and inner quotes but leaves Chinese
// text as UTF-8, the form in which the prompts stand in the request body.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

TEST(DecisionRequest, BodyAsThePeerReceivesIt) {
  ModelPeer peer;
  peer.enqueue(kChat, {PeerReply::with_text(R"({"action_type":"done"})"),
                       PeerReply::with_text(R"({"action_type":"done"})")});
  auto config = peer_config(peer);
  // None of these three settings may reach the wire: the expected body has max_tokens 4096 and no
  // temperature, and the request still goes to the chat path in the chat format.
  config.temperature = 0.2f;
  config.max_tokens = 17;
  config.api_format = ai::ApiFormat::claude;
  Quiet quiet;
  ASSERT_TRUE(va::analyze_and_decide(config, "AAAA", "打开设置", {}, 640, 480));
  // One step has no reasoning, to show that it is listed with empty brackets as "2. type ()".
  // Steps are numbered from 1 and show only the type and the reasoning, not coordinates, text or
  // key.
  const std::vector<va::AiAction> history = {action("click", 1, 2, {}, {}, "点击搜索框"), action("type", 0, 0, "x"),
                                             action("key", 0, 0, {}, "enter", "确认")};
  ASSERT_TRUE(va::analyze_and_decide(config, "QkJC", "task two", history, 1, 2));
  quiet.lines();

  const auto requests = peer.requests(kChat);
  ASSERT_EQ(requests.size(), 2u);
  const std::string first_user = "请观察应用截图，决定下一步操作。直接返回JSON。";
  const std::string second_user = first_user +
                                  "\n\n已执行历史:\n1. click (点击搜索框)\n2. type ()\n3. key (确认)\n"
                                  "\n根据当前状态决定下一步，避免重复。直接返回JSON。";
  // Builds the whole body as text, with keys in alphabetical order at each level, since the
  // comparison is byte for byte. The picture argument appears unchanged behind the data URL
  // prefix.
  auto body = [](const std::string& prompt, const std::string& user, const std::string& picture) {
    return R"({"max_tokens":4096,"messages":[{"content":)" + quoted(prompt) +
           R"(,"role":"system"},{"content":[{"text":)" + quoted(user) +
           R"(,"type":"text"},{"image_url":{"url":"data:image/jpeg;base64,)" + picture +
           R"("},"type":"image_url"}],"role":"user"}],"model":"vision-model"})";
  };
  EXPECT_EQ(requests[0].body, body(expected_prompt("打开设置", "640", "480"), first_user, "AAAA"));
  EXPECT_EQ(requests[1].body, body(expected_prompt("task two", "1", "2"), second_user, "QkJC"));
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-vision");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST(DecisionRequest, TrailingSlashesOfTheBaseUrlAreDropped) {
  for (const std::string suffix : {"/", "//"}) {
    ModelPeer peer;
    peer.enqueue(kChat, PeerReply::with_text(R"({"action_type":"done"})"));
    Quiet quiet;
    auto got = va::analyze_and_decide(peer_config(peer, suffix), "", "t", {}, 1, 1);
    quiet.lines();
    ASSERT_TRUE(got) << suffix << ": " << got.error();
    // The peer is new in each round, so its single request belongs to this suffix; the assertion
    // also guards the index below.
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].target, kChat) << suffix;
  }
}

TEST(DecisionRequest, AStoredKeyThatCannotBeReadSendsNothing) {
  ModelPeer peer;
  // A good answer is queued on purpose: if a request did go out, the call would succeed and the
  // test would fail.
  peer.enqueue(kChat, PeerReply::with_text(R"({"action_type":"done"})"));
  ai::AiConfig config = peer_config(peer);
  // An empty key together with a key_error means that a stored key exists but could not be read.
  // The call has to stop there with that reason, before any connection is made.
  config.api_key = "";
  config.key_error = "the key file is missing";
  auto got = va::analyze_and_decide(config, "", "t", {}, 1, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ai::stored_key_unreadable_text("the key file is missing"));
  EXPECT_EQ(got.error(), ai::check_api_key(config).error()) << "the chat's text for the same settings";
  EXPECT_TRUE(peer.requests().empty());
}

// ---- The answers ---------------------------------------------------------

std::string choice_body(const nlohmann::json& message, const nlohmann::json& finish = "stop") {
  nlohmann::json choice = {{"index", 0}, {"message", message}};
  // A null finish leaves the key out altogether instead of writing null, which is how the "no
  // finish reason" row gets its "?" in the error.
  if (!finish.is_null()) choice["finish_reason"] = finish;
  return nlohmann::json{{"choices", nlohmann::json::array({choice})}}.dump();
}

TEST(DecisionAnswer, Table) {
  const std::string fenced = "```json\n{\"action_type\":\"click\",\"x\":5,\"y\":6,\"reasoning\":\"r\"}\n```";
  const std::string prose =
      R"(先看看。{"action_type":"click","x":1,"y":1} 不对，应该 {"action_type":"type","text":"}{\"","reasoning":"x"} 附注 {"n":1})";
  const std::string reasoning_object = R"({"action_type":"key","key":"tab"})";
  const std::string unreadable = "I cannot decide what to do here.";
  // For a row with an action, raw_or_error is the exact raw text; for a row without one it is only
  // the start of the error, because a parser's own message may follow the prefix.
  struct Case {
    const char* what;
    PeerReply reply;
    std::optional<va::AiAction> action;  // none: the error
    std::string raw_or_error;
  };
  // Content is used when it holds more than white space, and raw then keeps it untouched, fences
  // and outer spaces included. Blank content falls back to reasoning_content, where raw is just
  // the object found: {"x":1} is passed over and the key action after it is taken. With no usable
  // text the error names the finish reason, or "?" if there is none. The array row has no braces
  // at all, so it can only succeed by reading the text as a whole.
  const Case cases[] = {
      {"fenced", PeerReply::with_text(fenced), action("click", 5, 6, {}, {}, "r"), fenced},
      {"prose with several objects", PeerReply::with_text(prose), action("type", 0, 0, "}{\"", {}, "x"), prose},
      {"nested object wins",
       PeerReply::with_text(R"({"action_type":"outer","sub":{"action_type":"click","x":9}} trailing)"),
       action("click", 9), R"({"action_type":"outer","sub":{"action_type":"click","x":9}} trailing)"},
      {"click without coordinates", PeerReply::with_text(R"({"action_type":"click"})"), action("click"),
       R"({"action_type":"click"})"},
      {"six-value array", PeerReply::with_text(R"(["type",0,0,"hi",null,"say hi"])"),
       action("type", 0, 0, "hi", {}, "say hi"), R"(["type",0,0,"hi",null,"say hi"])"},
      {"content untrimmed", PeerReply::with_text("\n {\"action_type\":\"wait\"} \n"), action("wait"),
       "\n {\"action_type\":\"wait\"} \n"},
      {"reasoning content ending in an object",
       PeerReply::with_body(choice_body({{"role", "assistant"},
                                         {"content", " \n"},
                                         {"reasoning_content", "思考中 {\"x\":1} 决定: " + reasoning_object}})),
       action("key", 0, 0, {}, "tab"), reasoning_object},
      {"white space only",
       PeerReply::with_body(choice_body({{"content", "  \t"}, {"reasoning_content", "no object"}}, "length")), {},
       "AI 未生成有效操作 (finish_reason=length)"},
      {"no finish reason", PeerReply::with_body(choice_body({{"content", ""}}, nullptr)), {},
       "AI 未生成有效操作 (finish_reason=?)"},
      {"no choices", PeerReply::with_body(R"({"id":"x"})"), {}, "AI 未生成有效操作 (finish_reason=?)"},
      {"content not a string", PeerReply::with_body(choice_body({{"content", 5}})), {},
       "AI 未生成有效操作 (finish_reason=stop)"},
      {"fraction", PeerReply::with_text(R"({"action_type":"click","x":200.5})"), {},
       R"(AI 未返回有效 JSON: {"action_type":"click","x":200.5})"},
      {"repeated key", PeerReply::with_text(R"({"action_type":"click","action_type":"done"})"), {},
       R"(AI 未返回有效 JSON: {"action_type":"click","action_type":"done"})"},
      {"prose only", PeerReply::with_text(unreadable), {}, "AI 未返回有效 JSON: " + unreadable},
      {"401", PeerReply::with_body(R"({"error":"bad key"})", 401), {},
       R"(API 错误 401 Unauthorized: {"error":"bad key"})"},
      {"not JSON", PeerReply::with_body("<html>"), {}, "解析响应失败: "},
      // An error body is quoted as it came, cut to 2,000 bytes; the writer of
      // steps, events and answers turns what is not UTF-8 into U+FFFD.
      {"error body not UTF-8", PeerReply::with_body("busy \xff\xfe", 500), {},
       "API 错误 500 Internal Server Error: busy \xff\xfe"},
      {"a huge error body", PeerReply::with_body(std::string(100000, 'e'), 500), {},
       "API 错误 500 Internal Server Error: " + std::string(2000, 'e') + "…(100000 bytes)"},
      {"answer not UTF-8", PeerReply::with_body("{\"choices\":\"\xff\"}"), {}, "解析响应失败: "},
  };
  for (const auto& c : cases) {
    ModelPeer peer;
    peer.enqueue(kChat, c.reply);
    Quiet quiet;
    auto got = va::analyze_and_decide(peer_config(peer), "", "t", {}, 10, 10);
    // The capture ends before the assertions, since a failed ASSERT would return with stderr still
    // redirected.
    quiet.lines();
    if (c.action) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(got->action, *c.action) << c.what;
      EXPECT_EQ(got->raw, c.raw_or_error) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().starts_with(c.raw_or_error)) << c.what << ": " << got.error().substr(0, 300);
    }
    // Holds for the error rows as well: a refused or unreadable answer must not lead to a second
    // request.
    EXPECT_EQ(peer.request_count(kChat), 1u) << c.what;
  }
}

TEST(DecisionAnswer, LongTextsAreCutOnCharacterBoundaries) {
  // Byte 300 is the first, or the middle, byte of the three-byte "中".
  for (const std::size_t before : {299, 298}) {
    const std::string raw = std::string(before, 'a') + "中";
    ModelPeer peer;
    // The second text aims at the 200-byte cut of the error message: after 199 b's, the three-byte
    // "文" would take bytes 200 to 202, so it is dropped whole and 199 bytes remain. The first text
    // has 200 a's or more and is cut at exactly 200.
    peer.enqueue(kChat, {PeerReply::with_text(raw), PeerReply::with_text(std::string(199, 'b') + "文字")});
    Quiet quiet;
    auto got = va::analyze_and_decide(peer_config(peer), "", "t", {}, 1, 1);
    auto second = va::analyze_and_decide(peer_config(peer), "", "t", {}, 1, 1);
    const std::string lines = quiet.lines();
    // The newline straight after the a's shows that the logged text is cut without any mark,
    // unlike a long HTTP error body, which gets its full size appended. The whole character is
    // dropped, leaving 299 or 298 bytes of the 300 allowed.
    EXPECT_NE(lines.find("[vision] API finish_reason: stop\n[vision] AI raw: " + std::string(before, 'a') + "\n"),
              std::string::npos)
        << lines;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "AI 未返回有效 JSON: " + std::string(200, 'a'));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "AI 未返回有效 JSON: " + std::string(199, 'b'));
  }
}

TEST(DecisionAnswer, EndpointsThatFailOrStall) {
  // The limit stays in force for later calls, not just the next one. A short one lets the stalled
  // cases end quickly, and the last line of the test sets a long one for whatever runs afterwards
  // in this process.
  va::set_decision_limit(std::chrono::milliseconds(600));
  {
    ModelPeer peer;
    PeerReply half = PeerReply::with_text(R"({"action_type":"done","reasoning":"long enough to cut"})");
    // The answer starts but its body never completes, so the failure is reported as an unreadable
    // response; the next block, where the peer stalls without answering, is reported as a failed
    // request.
    half.action = PeerReply::Action::stall_body;
    peer.enqueue(kChat, half);
    Quiet quiet;
    auto got = va::analyze_and_decide(peer_config(peer), "", "t", {}, 1, 1);
    quiet.lines();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("解析响应失败: ")) << got.error();
  }
  {
    ModelPeer peer;
    peer.enqueue(kChat, PeerReply::stalled());
    auto got = va::analyze_and_decide(peer_config(peer), "", "t", {}, 1, 1);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("API 请求失败: ")) << got.error();
  }
  {
    ModelPeer peer;
    peer.enqueue(kChat, PeerReply::with_status(503, "busy"));
    auto got = va::analyze_and_decide(peer_config(peer), "", "t", {}, 1, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "API 错误 503 Service Unavailable: busy");
    EXPECT_EQ(peer.request_count(kChat), 1u);  // never retried
  }
  {
    ModelPeer peer;
    // The address is taken while the peer is still running. After stop() nothing answers there, so
    // the call fails at the connection and not at the time limit's expense of a parsed reply.
    const auto config = peer_config(peer);
    peer.stop();
    auto got = va::analyze_and_decide(config, "", "t", {}, 1, 1);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("API 请求失败: ")) << got.error();
  }
  va::set_decision_limit(std::chrono::seconds(120));
}

}  // namespace
