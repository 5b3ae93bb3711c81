// The stream texts: the registration body and answer, the ticket in the
// address and the logs, and the answer each kind of frame gets.
#include "dingtalk/stream_frame.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"

namespace {

using dingtalk::FrameAction;

// The body is compared as text, so the keys must come out sorted at each level; the quote in the
// secret also has to be escaped.
TEST(StreamRegistration, BodyKeysInByteOrder) {
  EXPECT_EQ(dingtalk::registration_body({"ding-id", "s\"ecret"}, "192.168.1.20", "SorvaneBot-DingTalk/0.1.0"),
            R"({"clientId":"ding-id","clientSecret":"s\"ecret","localIp":"192.168.1.20",)"
            R"("subscriptions":[{"topic":"*","type":"EVENT"},{"topic":"/v1.0/im/bot/messages/get","type":"CALLBACK"}],)"
            R"("ua":"SorvaneBot-DingTalk/0.1.0"})");
  // An empty local address stays as an empty value; the key is not dropped.
  EXPECT_NE(dingtalk::registration_body({"a", "b"}, "", "u").find(R"("localIp":"")"), std::string::npos);
}

TEST(StreamRegistration, AnswersWithTheTicketMasked) {
  // endpoint and ticket are empty when the key is absent or its value is not a string, and that is
  // not an error. The mask does not depend on the type: the array ticket is hidden although no
  // ticket is read from it.
  struct Case {
    const char* body;
    const char* masked;
    std::optional<std::string> endpoint, ticket;
  } cases[] = {
      {R"({"endpoint":"wss://wss-open-connection.dingtalk.com:443/connect","ticket":"t-1/2+3"})",
       R"({"endpoint":"wss://wss-open-connection.dingtalk.com:443/connect","ticket":"******"})",
       "wss://wss-open-connection.dingtalk.com:443/connect", "t-1/2+3"},
      {R"({"code":"invalidClientId","message":"x"})", R"({"code":"invalidClientId","message":"x"})", std::nullopt,
       std::nullopt},
      {R"({"endpoint":7,"ticket":["t"]})", R"({"endpoint":7,"ticket":"******"})", std::nullopt, std::nullopt},
      {R"({"ticket":"only"})", R"({"ticket":"******"})", std::nullopt, "only"},
      {"[1]", "[1]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = dingtalk::read_registration_answer(c.body);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->masked, c.masked);
    EXPECT_EQ(a->endpoint, c.endpoint);
    EXPECT_EQ(a->ticket, c.ticket);
  }
  // A long answer is cut for the logs; the expected text comes from the same quoting function, so
  // the test does not fix the length of the cut.
  const std::string large = R"({"message":")" + std::string(50000, 'm') + R"("})";
  EXPECT_EQ(dingtalk::read_registration_answer(large)->masked, core::quote_outside(large)) << "quoted, not whole";
  // Text that is not JSON is an error, unlike [1] above, which parses and merely holds neither
  // value.
  auto html = dingtalk::read_registration_answer("<html>");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error(), "解析注册响应失败: " + core::parse_json_value("<html>").error());
}

// Space, slash, plus and the three UTF-8 bytes of 票 are percent-encoded, while ~ stays.
// logged_stream_url takes the endpoint alone, so the real ticket cannot reach its result.
TEST(StreamRegistration, TicketEncodedInTheAddressAndMaskedInTheLog) {
  EXPECT_EQ(dingtalk::stream_url("ws://127.0.0.1:9/connect", "a b/c+d~e票"),
            "ws://127.0.0.1:9/connect?ticket=a%20b%2Fc%2Bd~e%E7%A5%A8");
  EXPECT_EQ(dingtalk::logged_stream_url("ws://127.0.0.1:9/connect"), "ws://127.0.0.1:9/connect?ticket=******");
  // Cut at 100 bytes, on a character boundary.
  std::string endpoint = "wss://" + std::string(92, 'h');
  // The prefix has 6 + 92 = 98 bytes and each 域 has 3, so the first one covers bytes 99 to 101 and
  // the limit of 100 falls inside it. The result steps back to 98 bytes, and the mask, which would
  // follow the endpoint, is cut off as well.
  for (int i = 0; i < 3; ++i) endpoint += "域";
  const std::string logged = dingtalk::logged_stream_url(endpoint);
  EXPECT_EQ(logged, "wss://" + std::string(92, 'h'));
  EXPECT_EQ(logged.find("******"), std::string::npos);
}

TEST(StreamFrames, AnswerOfEachKind) {
  // A messageId that is not a string, like the number 5 in one event case, is answered as an empty
  // one. A ping's headers go back whole, with sorted keys.
  struct Case {
    std::string name;
    std::string frame;
    FrameAction action;
    std::string answer;  // "": none
  } cases[] = {
      {"ping with extra headers",
       R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"m-1","n":12,"deep":{"b":[1,2.5],"a":null}},"data":"{\"opaque\":\"x\"}"})",
       FrameAction::ping_reply,
       R"({"code":200,"data":"{\"opaque\":\"x\"}","headers":{"deep":{"a":null,"b":[1,2.5]},"messageId":"m-1","n":12,"topic":"ping"},"message":"OK"})"},
      {"ping without data", R"({"type":"SYSTEM","headers":{"topic":"ping"}})", FrameAction::ping_reply,
       R"({"code":200,"data":null,"headers":{"topic":"ping"},"message":"OK"})"},
      {"another system topic", R"({"type":"SYSTEM","headers":{"topic":"disconnect"}})", FrameAction::ignore, ""},
      {"event", R"({"type":"EVENT","headers":{"topic":"chat_update","messageId":"e-1"},"data":"{}"})",
       FrameAction::event_ack,
       R"({"code":200,"data":"{\"status\":\"SUCCESS\"}","headers":{"contentType":"application/json","messageId":"e-1"},"message":"OK"})"},
      {"event without id", R"({"type":"EVENT","headers":{"topic":"x","messageId":5}})", FrameAction::event_ack,
       R"({"code":200,"data":"{\"status\":\"SUCCESS\"}","headers":{"contentType":"application/json","messageId":""},"message":"OK"})"},
      {"bot callback", R"({"type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get","messageId":"c-1"},"data":"{\"msgtype\":\"text\"}"})",
       FrameAction::bot_message,
       R"({"code":200,"data":"{}","headers":{"contentType":"application/json","messageId":"c-1"},"message":"OK"})"},
      {"other callback", R"({"type":"CALLBACK","headers":{"topic":"/v1.0/card/instances/callback","messageId":"c-2"}})",
       FrameAction::callback_ack,
       R"({"code":200,"data":"{}","headers":{"contentType":"application/json","messageId":"c-2"},"message":"OK"})"},
      {"unknown type", R"({"type":"PUSH","headers":{}})", FrameAction::unknown, ""},
      {"empty type", R"({"headers":{"topic":"ping"}})", FrameAction::unknown, ""},
      {"not an object", "[]", FrameAction::unknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = dingtalk::read_stream_frame(c.frame);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->action(), c.action);
    std::string answer;
    // A ping reply needs the whole frame because it echoes headers and data; the other answers use
    // the id alone. A bot message is acknowledged like another callback, and the kinds left to
    // default must have an empty answer.
    switch (f->action()) {
      case FrameAction::ping_reply: answer = dingtalk::ping_reply(*f); break;
      case FrameAction::event_ack: answer = dingtalk::event_ack(f->message_id); break;
      case FrameAction::callback_ack:
      case FrameAction::bot_message: answer = dingtalk::callback_ack(f->message_id); break;
      default: break;
    }
    EXPECT_EQ(answer, c.answer);
  }
  EXPECT_FALSE(dingtalk::read_stream_frame("not json"));
}

TEST(StreamFrames, BotDataText) {
  // Data counts only when it is a string, which is passed on undecoded; when it is absent or an
  // object the text is {}.
  EXPECT_EQ(dingtalk::read_stream_frame(R"({"type":"CALLBACK","data":"{\"a\":1}"})")->data_text, R"({"a":1})");
  EXPECT_EQ(dingtalk::read_stream_frame(R"({"type":"CALLBACK"})")->data_text, "{}");
  EXPECT_EQ(dingtalk::read_stream_frame(R"({"type":"CALLBACK","data":{"a":1}})")->data_text, "{}");
}

}  // namespace
