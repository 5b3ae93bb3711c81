// Request building without a network: URLs, message JSON, body texts byte
// for byte, and the context budget.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "peer_client.h"

namespace {

using ai::ChatMessage;
using ai_test::msg;

// Only slashes at the very end of the base are collapsed. The base is handled as plain text and
// not parsed as a URL, so with "?x=1" at its end the operation lands behind the query.
TEST(EndpointUrl, TrailingSlashesCollapseToOne) {
  struct Case {
    const char* base;
    const char* operation;
    const char* url;
  } cases[] = {
      {"http://h/v1", "chat/completions", "http://h/v1/chat/completions"},
      {"http://h/v1/", "chat/completions", "http://h/v1/chat/completions"},
      {"http://h/v1///", "chat/completions", "http://h/v1/chat/completions"},
      {"http://h/v1//", "messages", "http://h/v1/messages"},
      {"http://h/v1/", "embeddings", "http://h/v1/embeddings"},
      {"http://h", "messages", "http://h/messages"},
      {"http://h/v1/?x=1", "embeddings", "http://h/v1/?x=1/embeddings"},
  };
  for (const auto& c : cases) EXPECT_EQ(ai::endpoint_url(c.base, c.operation), c.url) << c.base;
}

// Without images the content is a plain string, and an empty image list counts as none. With at
// least one image it turns into an array whose first entry is the text, kept even when it is
// empty, followed by the images in their order.
TEST(MessageJson, OpenAiStyle) {
  struct Case {
    ChatMessage message;
    const char* json;
  } cases[] = {
      {msg("user", "hi"), R"({"content":"hi","role":"user"})"},
      {msg("tool", "x", std::vector<std::string>{}), R"({"content":"x","role":"tool"})"},
      {msg("user", "", std::vector<std::string>{"data:image/png;base64,AAAA"}),
       R"({"content":[{"text":"","type":"text"},)"
       R"({"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"})"},
      {msg("assistant", "see", std::vector<std::string>{"a", "b"}),
       R"({"content":[{"text":"see","type":"text"},{"image_url":{"url":"a"},"type":"image_url"},)"
       R"({"image_url":{"url":"b"},"type":"image_url"}],"role":"assistant"})"},
  };
  // The comparison is on the dumped text, so key order matters: object keys come out sorted, which
  // puts "content" before "role".
  for (const auto& c : cases) EXPECT_EQ(ai::build_openai_message_json(c.message).dump(), c.json);
}

// Only the exact lower-case "assistant" keeps its role; "system", "tool" and even "Assistant" go
// out as "user". Images come before the text here, the reverse of the other style.
// "data:image/jpeg;base64,AAAA" is split into media type and data, while a string without the
// ";base64," part is passed on whole and labelled image/png.
TEST(MessageJson, AnthropicStyleRolesAndImages) {
  // Builds the expected block for one image, with its keys already in sorted order.
  auto image = [](const char* data, const char* media) {
    return std::string(R"({"source":{"data":")") + data + R"(","media_type":")" + media +
           R"(","type":"base64"},"type":"image"})";
  };
  // Wraps one image block and the fixed text "t" into a whole user message, so that the rows
  // differ only in data and media type.
  auto with_image = [&](const char* data, const char* media) {
    return R"({"content":[)" + image(data, media) + R"(,{"text":"t","type":"text"}],"role":"user"})";
  };
  struct Case {
    ChatMessage message;
    std::string json;
  } cases[] = {
      {msg("system", "s"), R"({"content":"s","role":"user"})"},
      {msg("tool", "r"), R"({"content":"r","role":"user"})"},
      {msg("Assistant", "r"), R"({"content":"r","role":"user"})"},
      {msg("assistant", "a"), R"({"content":"a","role":"assistant"})"},
      {msg("user", "t", std::vector<std::string>{"data:image/jpeg;base64,AAAA"}),
       with_image("AAAA", "image/jpeg")},
      {msg("user", "t", std::vector<std::string>{"data:;base64,AAAA"}), with_image("AAAA", "")},
      {msg("user", "t", std::vector<std::string>{"iVBORw0KGgo"}),
       with_image("iVBORw0KGgo", "image/png")},
      {msg("user", "t", std::vector<std::string>{"data:image/gif,AAAA"}),
       with_image("data:image/gif,AAAA", "image/png")},
      {msg("user", "t", std::vector<std::string>{"data:"}), with_image("data:", "image/png")},
      {msg("user", "", std::vector<std::string>{"A", "B"}),
       R"({"content":[)" + image("A", "image/png") + "," + image("B", "image/png") +
           R"(,{"text":"","type":"text"}],"role":"user"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai::build_claude_message_json(c.message).dump(), c.json) << c.message.content;
  }
}

// The whole body is compared byte for byte, so a change in key order, number format or an omitted
// field shows up. The system prompt "S" becomes the first message, and tool_choice and tools are
// present even when the tool list is empty.
TEST(RequestBody, OpenAiStyleBytes) {
  ai::AiConfig gpt;
  gpt.model = "gpt-4o";
  ai::AiConfig o1 = gpt;
  o1.model = "o1-mini";
  // Zero must be sent as it is, not taken for "unset" and left out.
  o1.max_tokens = 0;
  ai::AiConfig nan_temperature = gpt;
  // JSON has no notation for NaN, so the field is expected to stay in the body with the value
  // null.
  nan_temperature.temperature = std::nanf("");
  ai::AiConfig whole = gpt;
  // 1.0 is exact in 32 bits and prints as "1.0", whereas 0.7 is not and shows its widened digits,
  // 0.699999988079071.
  whole.temperature = 1.0f;
  core::Json one_tool = core::Json::parse(
      R"([{"type":"function","function":{"name":"web_search","parameters":{"type":"object"},"description":"d"}}])");

  struct Case {
    const char* what;
    // A reference is enough because the configs are locals declared before the table and live as
    // long as it does.
    const ai::AiConfig& config;
    core::Json tools;
    const char* body;
  } cases[] = {
      {"temperature as the 32-bit value widened", gpt, core::Json::array(),
       R"({"max_tokens":2000,"messages":[{"content":"S","role":"system"},{"content":"hi","role":"user"}],)"
       R"("model":"gpt-4o","temperature":0.699999988079071,"tool_choice":"auto","tools":[]})"},
      {"no temperature for fixed models, max_tokens kept", o1, core::Json::array(),
       R"({"max_tokens":0,"messages":[{"content":"S","role":"system"},{"content":"hi","role":"user"}],)"
       R"("model":"o1-mini","tool_choice":"auto","tools":[]})"},
      {"a temperature that is not finite", nan_temperature, core::Json::array(),
       R"({"max_tokens":2000,"messages":[{"content":"S","role":"system"},{"content":"hi","role":"user"}],)"
       R"("model":"gpt-4o","temperature":null,"tool_choice":"auto","tools":[]})"},
      {"tools sent unchanged with sorted keys", whole, one_tool,
       R"({"max_tokens":2000,"messages":[{"content":"S","role":"system"},{"content":"hi","role":"user"}],)"
       R"("model":"gpt-4o","temperature":1.0,"tool_choice":"auto","tools":[{"function":{"description":"d",)"
       R"("name":"web_search","parameters":{"type":"object"}},"type":"function"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai::build_openai_request_body(c.config, "S", {msg("user", "hi")}, c.tools), c.body)
        << c.what;
  }
}

// The catalogue's list, with its MCP entries written once and shared, gives
// the very bytes of the same list as one JSON value.
TEST(RequestBody, SharedToolEntriesGoOutAsTheListValueWould) {
  ai::AiConfig config;
  config.model = "gpt-4o";
  // The nested schema makes sure that a shared entry is spliced in correctly when it holds objects
  // of its own.
  const core::Json schema = core::Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
  ai::ToolDefinitions none;
  ai::ToolDefinitions mcp_only;
  // An entry without description and schema: the optional parts are absent, not empty.
  mcp_only.mcp = {ai::mcp_tool_info("s", "bare", std::nullopt, std::nullopt).definition};
  ai::ToolDefinitions both;
  both.builtin = ai::builtin_tools(
      core::Json::parse(R"([{"type":"function","function":{"name":"web_fetch","description":"取"}}])"));
  // The awkward inputs are gathered here: a description with the invalid byte 0xFF, an empty
  // description, and a schema that is a string instead of an object. Both ways of writing the body
  // have to treat them alike.
  both.mcp = {ai::mcp_tool_info("s1", "read", "读 \xff 文件", std::optional<core::Json>(schema)).definition,
              ai::mcp_tool_info("s2", "echo", std::string(), std::optional<core::Json>(core::Json("odd"))).definition};
  // The three lists cover no entries, shared entries only, and built-in entries followed by shared
  // ones, so separators are checked at an empty list, a single entry and the joint between both
  // groups.
  for (const ai::ToolDefinitions* tools : {&none, &mcp_only, &both}) {
    const std::string body = ai::build_openai_request_body(config, "S", {msg("user", "hi")}, *tools);
    EXPECT_EQ(body, ai::build_openai_request_body(config, "S", {msg("user", "hi")}, tools->to_json()));
    // Equal bytes alone would also hold if both bodies lacked entries, so the number of tools is
    // read back from the parsed text.
    EXPECT_EQ(core::Json::parse(body)["tools"].size(), tools->size());
  }
}

// The system prompt goes into its own field, while a "system" message inside the conversation is
// sent as a user message. The last argument only decides whether the temperature is written.
TEST(RequestBody, AnthropicStyleBytes) {
  ai::AiConfig c;
  c.model = "o1-mini";  // the fixed-temperature rule does not apply here
  c.max_tokens = 1024;
  // Two assistant messages must vanish: one holds nothing but white space, the other has empty
  // text and is dropped although it carries an image.
  std::vector<ChatMessage> conversation = {msg("system", "rules"), msg("assistant", " \n"),
                                           msg("assistant", "", std::vector<std::string>{"img"}),
                                           msg("user", "q")};
  EXPECT_EQ(ai::build_claude_request_body(c, "S", conversation, false),
            R"({"max_tokens":1024,"messages":[{"content":"rules","role":"user"},)"
            R"({"content":"q","role":"user"}],"model":"o1-mini","system":"S"})");
  EXPECT_EQ(ai::build_claude_request_body(c, "S", conversation, true),
            R"({"max_tokens":1024,"messages":[{"content":"rules","role":"user"},)"
            R"({"content":"q","role":"user"}],"model":"o1-mini","system":"S","temperature":0.699999988079071})");
}

TEST(RequestBody, BrokenUtf8GoesOutReplacedInsteadOfFailing) {
  ai::AiConfig c;
  // The literal is split after \xff because a hex escape takes in as many hex digits as follow,
  // and "b" is one.
  std::string body = ai::build_openai_request_body(c, "S", {msg("user", "a\xff" "b")}, core::Json::array());
  // The bytes EF BF BD are U+FFFD, the replacement character, standing where the bad byte was; its
  // neighbours "a" and "b" are untouched.
  EXPECT_NE(body.find("a\xEF\xBF\xBD" "b"), std::string::npos);
}

// Reduces messages to their texts so that a whole conversation can be compared in one expectation.
std::vector<std::string> contents(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.content);
  return out;
}

// A system prompt whose estimate leaves exactly `budget` tokens.
std::string prompt_leaving(std::size_t budget) {
  // The estimate is bytes / 3 + 1, with 200,000 tokens in total. For a budget of 100 this gives
  // 199,899 * 3 = 599,697 bytes, estimated at 199,900 tokens, which leaves 100.
  return std::string((200000 - budget - 1) * 3, 'p');
}

// Messages are taken from the newest backwards until one does not fit, and everything older is
// dropped with it. That is why "1" and "2" go missing in the second row although they are tiny.
// The newest message is always sent: if it is too long it is cut, down to an empty text when
// nothing is left.
TEST(ContextBudget, DropsOldestAndCutsTheNewestOnACharacterBoundary) {
  // Estimated at 600,000 / 3 + 1 = 200,001 tokens, so it cannot fit even beside a one-byte prompt.
  std::string huge(600000, 'h');
  // 299 ASCII bytes, then a three-byte character across byte 300.
  std::string across = std::string(299, 'a') + "中" + std::string(98, 'b');
  // Guards the arithmetic of the last row: 299 + 3 + 98 bytes. With 100 tokens left the cut would
  // fall at byte 300, inside the character that starts at 299, so it moves back to 299.
  ASSERT_EQ(across.size(), 400u);

  struct Case {
    const char* what;
    std::string system_prompt;
    std::vector<ChatMessage> conversation;
    std::vector<std::string> sent;
    const char* line;  // a diagnostic line that must appear
  } cases[] = {
      {"everything fits", "S", {msg("user", "a"), msg("assistant", "b"), msg("user", "c")},
       {"a", "b", "c"}, "available for messages: 199999"},
      {"the third newest does not fit",
       "S",
       {msg("user", "1"), msg("user", "2"), msg("user", huge), msg("user", "4"), msg("user", "5")},
       {"4", "5"},
       "[AI] Dropped 3 messages due to context limit"},
      {"blank assistant messages are skipped and count as dropped",
       "S",
       {msg("user", huge), msg("assistant", " \t"), msg("user", "b")},
       {"b"},
       "[AI] Dropped 2 messages due to context limit"},
      {"prompt of 599,997 bytes leaves nothing", std::string(599997, 'p'),
       {msg("user", "older"), msg("user", "hello")}, {""},
       "[AI] Warning: Last message truncated from 5 to 0 chars"},
      {"prompt of 599,996 bytes leaves one token", std::string(599996, 'p'),
       {msg("user", "xy")}, {"xy"}, "available for messages: 1"},
      {"newest cut below a character that crosses the limit", prompt_leaving(100),
       {msg("user", "old"), msg("user", across)}, {std::string(299, 'a')},
       "[AI] Warning: Last message truncated from 400 to 299 chars"},
  };
  for (auto& c : cases) {
    // The diagnostics go to standard error. They are captured for each row separately, so that a
    // line from an earlier row cannot satisfy a later one.
    testing::internal::CaptureStderr();
    auto sent = ai::apply_context_budget(c.system_prompt, c.conversation);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(contents(sent), c.sent) << c.what;
    // Only the row's own line is looked for, as other diagnostic lines may be printed along with
    // it.
    EXPECT_NE(err.find(c.line), std::string::npos) << c.what << "\n" << err;
  }
}

// Two tokens are worth 2 * 3 = 6 bytes, so "abcdefghij", estimated at 4 tokens, is cut to
// "abcdef". The cut replaces the text alone; role and images have to survive it.
TEST(ContextBudget, TruncationKeepsRoleAndImages) {
  auto sent = ai::apply_context_budget(
      prompt_leaving(2), {msg("assistant", "abcdefghij", std::vector<std::string>{"img"})});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].content, "abcdef");
  EXPECT_EQ(sent[0].role, "assistant");
  EXPECT_EQ(sent[0].images, std::vector<std::string>{"img"});
}

// "images" may be absent or null, and unknown fields are ignored, but a present image list must
// hold strings. The error texts are compared in full, so their wording is part of what is fixed
// here.
TEST(ChatMessageJson, Reading) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"role":"user","content":"hi"})", nullptr},
      {R"({"role":"user","content":"hi","images":null,"x":1})", nullptr},
      {R"({"role":"user","content":"hi","images":["a","b"]})", nullptr},
      {R"({"content":"hi"})", "missing field `role`"},
      {R"({"role":"user","content":5})", "invalid type: integer `5`, expected a string"},
      {R"({"role":"user","content":"a","content":"b"})", "duplicate field `content`"},
      {R"({"role":"user","content":"hi","images":[1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto parsed = core::parse_json(c.text);
    ASSERT_TRUE(parsed);
    // The parse result is handed over beside its value, since a JSON object keeps one entry per
    // key and a repeated "content" can no longer be seen in the value alone.
    auto m = core::JsonReader::value<ChatMessage>(*parsed->value, "", &*parsed);
    if (c.error) {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error(), c.error);
    } else {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // message that was read successfully.
      EXPECT_TRUE(m) << c.text << ": " << m.error();
    }
  }
}

}  // namespace
