/*
 * Pins the MCP message format and its parsers down to exact bytes and error texts by calling the
 * functions directly on literal text. Lines built for a server are compared as compact JSON. Text
 * that comes back goes through read_answer_line for a single line or through the event stream
 * reader for an HTTP body, and both lead to a Result of json. The other tests cover how argument
 * text is split into words and how tool, resource and prompt records are read and written again.
 * The tests share no state, so their order does not matter.
 */
#include "mcp/protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/client.h"
#include "mcp/records.h"

namespace {

using nlohmann::json;

// nlohmann::json keeps object keys sorted, so dump gives one fixed text and whole lines can be
// compared. Null params are written as an empty object, and the notification carries no id because
// JSON-RPC sends no answer to it.
TEST(McpRequest, FirstRequestIsExactlyTheHandshakeLine) {
  EXPECT_EQ(mcp::build_request(1, "initialize", mcp::initialize_params()).dump(),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"tools":{}},)"
            R"("clientInfo":{"name":"sorvanebot","version":"1.0.0"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(mcp::build_request(7, "tools/list", json()).dump(),
            R"({"id":7,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(mcp::initialized_notification().dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// An error key decides the outcome by being present: with a null value it still fails, and beside
// a result of 5 it still wins. A line with neither key, or one that is not an object, such as 42,
// counts as a null result and not as a failure.
TEST(McpAnswer, InterpretationTable) {
  struct Case {
    const char* line;
    const char* result;  // compact JSON of the result, or nullptr for an error
    // Each row sets either result or error and leaves the other null; the loop chooses its checks
    // by this field.
    const char* error;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"error":null})", nullptr, "MCP error: null"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"bad","code":-32601}})", nullptr,
       R"(MCP error: {"code":-32601,"message":"bad"})"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1},"result":5})", nullptr, R"(MCP error: {"code":1})"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"a":[1]}})", R"({"a":[1]})", nullptr},
      {R"({"jsonrpc":"2.0","id":1,"result":"text"})", R"("text")", nullptr},
      {R"({"jsonrpc":"2.0","id":1})", "null", nullptr},
      {R"([1,2])", "null", nullptr},
      {R"(42)", "null", nullptr},
      {"{\"id\":1,\"result\":3}\n", "3", nullptr},
  };
  for (const auto& c : cases) {
    auto outcome = mcp::read_answer_line(c.line, 1);
    // std::get throws on the wrong alternative, so a line taken for SkipLine has to stop the test
    // here.
    ASSERT_TRUE(std::holds_alternative<Result<json>>(outcome)) << c.line;
    const auto& r = std::get<Result<json>>(outcome);
    if (c.error) {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << c.line << ": " << r.error();
      EXPECT_EQ(r->dump(), c.result) << c.line;
    }
  }
}

TEST(McpAnswer, UnreadableLinesFailQuotingTheTrimmedLine) {
  auto banner = std::get<Result<json>>(mcp::read_answer_line("  Server ready on stdio  \n", 1));
  ASSERT_FALSE(banner);
  EXPECT_TRUE(banner.error().starts_with("Failed to parse response: ")) << banner.error();
  EXPECT_TRUE(banner.error().ends_with(" - Raw: Server ready on stdio")) << banner.error();

  auto closed = std::get<Result<json>>(mcp::read_answer_line("", 1));
  // Empty text is a parse failure, unlike a line that merely lacks a result, and leaves nothing to
  // quote after Raw.
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().find("unexpected end of input"), std::string::npos) << closed.error();
  EXPECT_TRUE(closed.error().ends_with(" - Raw: ")) << closed.error();

  // A server's answer nested without end is refused, not followed down.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The text is 400,000 brackets long. Descending one call per level could exhaust the stack, so
  // the depth limit has to be reported as an ordinary parse failure.
  auto nested = std::get<Result<json>>(mcp::read_answer_line(deep, 1));
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().starts_with("Failed to parse response: nested deeper than 512 levels - Raw: [[["));
}

// A line is passed over when it carries a method, even together with an id such as 9, or when its
// numeric id differs from the awaited 3. That outcome is kept apart from a failure, so a stray
// answer to request 2 does not end request 3.
TEST(McpAnswer, NotificationsRequestsAndOtherIdsArePassedOver) {
  const char* skipped[] = {
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})",
      R"({"jsonrpc":"2.0","id":9,"method":"roots/list"})",
      R"({"jsonrpc":"2.0","id":2,"result":{}})",
      R"({"jsonrpc":"2.0","id":-1,"result":{}})",
  };
  for (const char* line : skipped) {
    EXPECT_TRUE(std::holds_alternative<mcp::SkipLine>(mcp::read_answer_line(line, 3))) << line;
  }
  // An id that is not a number is no other request's answer.
  EXPECT_FALSE(std::holds_alternative<mcp::SkipLine>(mcp::read_answer_line(R"({"id":"3","result":1})", 3)));
}

// What a server sent is quoted in an error at most 2,000 bytes long.
TEST(Answers, QuotedServerTextIsCut) {
  auto line = mcp::read_answer_line(std::string(5000, 'x'), 1);
  const auto& bad = std::get<Result<json>>(line);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().ends_with(" - Raw: " + std::string(2000, 'x') + "…(5000 bytes)")) << bad.error().substr(0, 200);
  auto error = mcp::interpret_answer(json{{"error", {{"message", std::string(5000, 'm')}}}});
  ASSERT_FALSE(error);
  // The cut applies to the compact JSON of the error, not to the message alone. The opening
  // {"message":" takes 12 bytes, which leaves 1988 of the 2000 for the text; the whole is 12 +
  // 5000 + 2 = 5014 bytes.
  EXPECT_EQ(error.error(), "MCP error: {\"message\":\"" + std::string(1988, 'm') + "…(5014 bytes)");
}

// Quotes, backslashes and comments work as in a shell, but nothing is expanded: $HOME, *.txt, ~
// and backticks come out as typed. A # opens a comment at the start of a word, so a#b stays whole,
// and the comment ends at the newline. Between double quotes a backslash disappears before $ or
// another backslash but stays before n. Empty quotes give an empty word, while bare blanks give
// none.
TEST(ShellWords, SplittingTable) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"-y @scope/pkg", {"-y", "@scope/pkg"}},
      {"-y \"/my dir\"", {"-y", "/my dir"}},
      {"--opt '#literal' \"a'b\"", {"--opt", "#literal", "a'b"}},
      {"--flag #comment rest\n--next", {"--flag", "--next"}},
      {"a#b", {"a#b"}},
      {"a\\ b \\\"q\\\"", {"a b", "\"q\""}},
      {"\"x\\$y\\\\z\\n\"", {"x$y\\z\\n"}},
      {"'' \"\"", {"", ""}},
      {"  \t\n ", {}},
      {"one\\\ntwo", {"onetwo"}},
      {"$HOME *.txt ~ `x`", {"$HOME", "*.txt", "~", "`x`"}},
  };
  for (const auto& c : cases) {
    auto words = mcp::split_shell_words(c.text);
    ASSERT_TRUE(words) << c.text << ": " << words.error();
    EXPECT_EQ(*words, c.words) << c.text;
  }
  // Text that ends inside a quote or right after a backslash is an error. In the last sample the
  // final quote mark is escaped, so the one opened before b is still open.
  for (const char* bad : {"\"open", "'open", "trailing\\", "a \"b\\\""}) {
    EXPECT_FALSE(mcp::split_shell_words(bad)) << bad;
  }
  // The plain splitter gives quote marks no meaning: the quoted name breaks at its blanks and each
  // half keeps its mark.
  EXPECT_EQ(mcp::split_white_space(" -y \"my  dir\"\tx "), (std::vector<std::string>{"-y", "\"my", "dir\"", "x"}));
  EXPECT_EQ(mcp::format_arg_list({"-y", "pkg \"q\""}), R"(["-y", "pkg \"q\""])");
  EXPECT_EQ(mcp::format_arg_list({}), "[]");
}

TEST(EventStream, TheAnswerWithThisIdIsTakenOthersArePassedOver) {
  std::string body =
      "event: message\nid: 1\ndata: \n\n"
      ": comment\n"
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\r\ndata: \"id\":5,\"result\":{\"ok\":true}}\r\n\r\n";
  // Four events come before the answer or are no answer to 5: empty data, a comment, a
  // notification and id 4. The answer itself spans two data lines, which are joined by a newline;
  // that falls between two JSON tokens and so does no harm.
  auto r = mcp::read_event_stream_answer(body, 5);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"ok":true})");

  auto missing = mcp::read_event_stream_answer("data: {\"id\":1,\"result\":1}\n\n", 2);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to parse HTTP response: ")) << missing.error();

  // Read as it arrives, a byte at a time: the answer comes as its event
  // ends, and an event of another type than "message" is no answer.
  const std::string held =
      "event: ping\ndata: {\"id\":7,\"result\":\"ping\"}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":7,\r\ndata: \"result\":\"first\"}\r\n\r\n"
      "event: message\ndata: {\"id\":7,\"result\":\"second\"}\n\n";
  // The ping event carries the awaited id 7 and so does the last event, so getting "first" shows
  // both that the event type is checked and that reading stops at the first match.
  mcp::EventStreamReader reader(7);
  std::optional<Result<json>> answer;
  std::size_t fed = 0;
  while (!answer && fed < held.size()) answer = reader.feed(held.substr(fed++, 1));
  // The first operand asks whether an answer came at all, the second whether it is a success.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, "first");
  // The loop raised fed past the last byte handed in, so these four bytes are the last ones the
  // reader saw.
  EXPECT_EQ(held.substr(fed - 4, 4), "\r\n\r\n") << "no byte after its blank line was needed";
  mcp::EventStreamReader unended(7);
  // The event is still open without its blank line, so feed has nothing to give yet and finish
  // must close it.
  EXPECT_FALSE(unended.feed("data: {\"id\":7,\"result\":3}"));
  EXPECT_EQ(unended.finish().value(), 3) << "a last event without its blank line still counts at the end";

  auto err = mcp::read_event_stream_answer("data: {\"id\":2,\"error\":{\"message\":\"m\",\"code\":1}}", 2);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), R"(MCP error: {"code":1,"message":"m"})");
}

template <class T>
Result<std::vector<T>> read_list(const char* text) {
  // json::parse throws on malformed text, so callers pass valid JSON; a failed Result then means
  // that a record did not fit T.
  return core::JsonReader::value<std::vector<T>>(json::parse(text));
}

TEST(McpRecords, ReadingAndWriting) {
  auto tools = read_list<mcp::McpTool>(R"([{"name":"a"},{"name":"b","inputSchema":null},
                                           {"name":"c","description":"d","inputSchema":{"type":"object"}}])");
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_FALSE((*tools)[0].input_schema);
  EXPECT_FALSE((*tools)[1].input_schema);
  EXPECT_EQ((*tools)[2].input_schema->dump(), R"({"type":"object"})");
  // Strict reading: one record without a name fails the list, although the record before it is
  // good.
  EXPECT_FALSE(read_list<mcp::McpTool>(R"([{"name":"a"},{"description":"no name"}])"));
  // list_member is the lenient way in: a list that does not read comes back empty instead of as an
  // error.
  EXPECT_TRUE(mcp::list_member<mcp::McpTool>(json::parse(R"({"tools":[{"x":1}]})"), "tools").empty());

  auto contents = read_list<mcp::McpResourceContent>(R"([{"uri":"file:///a"}])");
  ASSERT_TRUE(contents);
  // OrderedJson keeps the order of insertion, so this pins the key order as well as the rule that
  // absent members are written as null.
  core::OrderedJson written = (*contents)[0];
  EXPECT_EQ(written.dump(), R"({"uri":"file:///a","mimeType":null,"text":null,"blob":null})");

  auto messages = read_list<mcp::McpPromptMessage>(
      R"([{"role":"user","content":{"type":"text","text":"hi"}},
          {"role":"user","content":{"type":"image","data":"AA==","mime_type":"image/png"}},
          {"role":"assistant","content":{"type":"resource","resource":{"uri":"u","text":"t"}}}])");
  ASSERT_TRUE(messages) << messages.error();
  core::OrderedJson all = *messages;
  EXPECT_EQ(all.dump(),
            R"([{"role":"user","content":{"type":"text","text":"hi"}},)"
            R"({"role":"user","content":{"type":"image","data":"AA==","mime_type":"image/png"}},)"
            R"({"role":"assistant","content":{"type":"resource","resource":{"uri":"u","mimeType":null,"text":"t","blob":null}}}])");
  for (const char* bad : {R"([{"role":"user","content":{"type":"audio"}}])",
                          R"([{"role":"user","content":{"text":"no type"}}])"}) {
    EXPECT_FALSE(read_list<mcp::McpPromptMessage>(bad)) << bad;
  }
}

// Servers name the image's type "mimeType"; the page reads "mime_type".
TEST(McpRecords, ImagePromptsReadEitherKeyAndWriteTheUnderscore) {
  struct Case {
    const char* what;
    const char* keys;  // the members after "type" and "data"
    // No value means that the whole list is expected to fail. A mimeType of the wrong kind is such
    // a case: the reader does not fall back to the valid mime_type beside it.
    std::optional<std::string> mime;
  } cases[] = {
      {"mimeType", R"("mimeType":"image/png")", "image/png"},
      {"mime_type", R"("mime_type":"image/gif")", "image/gif"},
      {"both: mimeType wins", R"("mime_type":"image/gif","mimeType":"image/png")", "image/png"},
      {"neither", R"("mime":"image/png")", std::nullopt},
      {"mimeType not a string", R"("mimeType":7,"mime_type":"image/png")", std::nullopt},
  };
  for (const auto& c : cases) {
    // The text message in front is readable by itself, so a failed list can only come from the
    // image message after it.
    std::string text = std::string(R"([{"role":"user","content":{"type":"text","text":"look"}},)") +
                       R"({"role":"user","content":{"type":"image","data":"AA==",)" + c.keys + "}}]";
    auto messages = read_list<mcp::McpPromptMessage>(text.c_str());
    // One message that does not read fails the whole list.
    ASSERT_EQ(messages.has_value(), c.mime.has_value()) << c.what;
    if (!messages) continue;
    core::OrderedJson written = messages->at(1);
    EXPECT_EQ(written.dump(),
              R"({"role":"user","content":{"type":"image","data":"AA==","mime_type":")" + *c.mime + R"("}})")
        << c.what;
  }
}

}  // namespace
