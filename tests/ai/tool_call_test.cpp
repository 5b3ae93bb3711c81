// The tool-call reader: what each form of an answer holds and where, and how
// the agent loop names a step from the same reading.
#include "ai/tool_call.h"

#include <gtest/gtest.h>

#include "ai/client.h"
#include "ai/dispatcher.h"

namespace {

namespace tc = ai::tool_call;
using nlohmann::json;

TEST(ToolCallReader, MarkerLine) {
  struct Case {
    const char* what;
    std::string answer;
    std::optional<std::pair<std::string, std::string>> call;  // name, arguments
  } cases[] = {
      {"plain", "__TOOL_CALL__:web_fetch:{\"url\":\"https://a.b:8080/x\"}",
       std::pair<std::string, std::string>{"web_fetch", "{\"url\":\"https://a.b:8080/x\"}"}},
      {"text before it on its line", "Let me look. __TOOL_CALL__:app_list:",
       std::pair<std::string, std::string>{"app_list", ""}},
      {"JSON over several lines is cut", "__TOOL_CALL__:send_email:{\"to\":\"a\",\r\n\"subject\":\"b\"}",
       std::pair<std::string, std::string>{"send_email", "{\"to\":\"a\","}},
      {"only the first of two", "__TOOL_CALL__:a:1\n__TOOL_CALL__:b:2",
       std::pair<std::string, std::string>{"a", "1"}},
      {"blanks kept", "__TOOL_CALL__: read_file :{}", std::pair<std::string, std::string>{" read_file ", "{}"}},
      {"a carriage return without line feed stays", "__TOOL_CALL__:x:y\r",
       std::pair<std::string, std::string>{"x", "y\r"}},
      {"no colon after the name", "__TOOL_CALL__:web_search\n:later", std::nullopt},
      {"lower case is no marker", "__tool_call__:a:b", std::nullopt},
      {"none", "Hello.", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = tc::read_marker(c.answer);
    // Comparing presence first makes it valid to dereference c.call below whenever got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.call.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->name, c.call->first) << c.what;
    EXPECT_EQ(got->arguments, c.call->second) << c.what;
    // The offset at points to the marker itself, not to the start of its line. With "Let me look.
    // " in front, it is 13.
    EXPECT_EQ(c.answer.substr(got->at, tc::kMarker.size()), tc::kMarker) << c.what;
    // The offsets arguments_at and end cut the arguments straight out of the answer. The end lies
    // before the line break, including the carriage return of a CRLF pair, as the send_email case
    // shows.
    EXPECT_EQ(c.answer.substr(got->arguments_at, got->end - got->arguments_at), c.call->second) << c.what;
  }
  // What the endpoints' native calls become reads back unchanged.
  auto back = tc::read_marker(tc::marker_line("web_fetch", R"({"url":"http://x:1"})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "web_fetch");
  EXPECT_EQ(back->arguments, R"({"url":"http://x:1"})");
}

// Endpoints send argument text pretty-printed; the marker line ends at the
// first line feed, so only a compact form reaches the tool whole.
TEST(ToolCallReader, NativeArgumentsAreWrittenCompactly) {
  struct Case {
    const char* what;
    std::string given;
    // The text after compaction. Where it equals the given text, the input either did not parse or
    // had nothing to shorten.
    std::string written;
  } cases[] = {
      {"pretty", "{\n  \"command\": \"echo hi\"\n}", R"({"command":"echo hi"})"},
      {"nested, keys in the order sent", "{\r\n  \"b\": [1,\n 2],\n  \"a\": {\"x\": null}\n}\n",
       R"({"b":[1,2],"a":{"x":null}})"},
      {"unicode and escapes kept", "{ \"text\": \"你好\\n\\u00e9\\\"\" }", "{\"text\":\"你好\\né\\\"\"}"},
      {"line breaks inside a string stay escaped", "{\"command\":\n\"printf 'a\\nb'\"}",
       R"({"command":"printf 'a\nb'"})"},
      {"not JSON stays as received", "{\"command\": \"ls\",\n", "{\"command\": \"ls\",\n"},
      {"empty text", "", ""},
      {"a bare word", "hello", "hello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tc::compact_arguments(c.given), c.written) << c.what;
    // marker_line receives the raw text here, not the compacted one, so reading back c.written
    // proves that it compacts by itself. Unparsable text keeps its line feed and may come back
    // cut, so for such cases only the presence of a call is checked.
    auto back = tc::read_marker(tc::marker_line("execute_shell", c.given));
    ASSERT_TRUE(back) << c.what;
    // A call that parsed reads back whole from its one line.
    if (c.written != c.given) EXPECT_EQ(back->arguments, c.written) << c.what;
  }
}

// Openers are tried by preference, not by position: with a bash block holding a before a shell
// block holding b, the command is b. A block that is unclosed or holds only white space is passed
// over, and the next opener gets its turn. The command comes back trimmed, so "  ls -la" reads as
// "ls -la".
TEST(ToolCallReader, ShellBlock) {
  struct Case {
    const char* what;
    std::string answer;
    std::optional<std::string> command;
    // Left empty where no command is expected, because the loop moves on before comparing it.
    std::string_view opener;
  } cases[] = {
      {"bash", "Run:\n```bash\n  ls -la\n```\ndone", "ls -la", "```bash"},
      {"empty shell block passes to bash", "```shell\n \n```\n```bash\necho hi\n```", "echo hi", "```bash"},
      {"unclosed shell block passes to sh", "```sh\nuname\n```\n```shell\nls", "uname", "```sh"},
      {"sh opener", "```sh\npwd\n```", "pwd", "```sh"},
      {"the shell opener is tried first", "```bash\na\n```\n```shell\nb\n```", "b", "```shell"},
      {"only white space", "```bash\n\t\n```", std::nullopt, ""},
      {"no opener", "```python\nprint(1)\n```", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = tc::read_shell_block(c.answer);
    ASSERT_EQ(got.has_value(), c.command.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->command, *c.command) << c.what;
    EXPECT_EQ(got->opener, c.opener) << c.what;
    // The offset at is that of the first backquote of the chosen opener, even when a passed-over
    // block stands earlier in the answer.
    EXPECT_EQ(c.answer.substr(got->at, c.opener.size()), c.opener) << c.what;
    // The offset end lies just past the closing fence, so the three bytes before it must be the
    // backquotes.
    EXPECT_EQ(c.answer.substr(got->end - 3, 3), "```") << c.what;
  }
}

TEST(ToolCallReader, ToolCallBlock) {
  auto block = tc::read_tool_call_block(
      "Calling:\n```tool_call\n{\"server\":\"memory\",\"tool\":\"read_graph\",\"arguments\":{\"a\":1}}\n```");
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->call);
  EXPECT_EQ(block->server, "memory");
  EXPECT_EQ(block->tool, "read_graph");
  EXPECT_EQ(block->arguments, json::parse(R"({"a":1})"));
  // "Calling:" is eight bytes and the line feed is the ninth, so the opener starts at offset 9.
  EXPECT_EQ(block->at, 9u);

  struct Case {
    const char* what;
    std::string answer;
    // False means that the fenced block was found but its content is no call. The reader still
    // returns the block then, which is why the loop asserts got for these cases too.
    bool call;
    std::string server, tool;
    // A missing arguments key gives {} while an explicit null stays null, and callers see the
    // difference. A server that is not a string, such as 5, and a missing tool both read as empty
    // text without making the block invalid.
    json arguments;
  } cases[] = {
      {"no arguments gives an empty object", "```tool_call\n{\"server\":\"s\",\"tool\":\"t\"}\n```", true, "s", "t",
       json::object()},
      {"null arguments stay null", "```tool_call\n{\"tool\":\"t\",\"arguments\":null}```", true, "", "t", nullptr},
      {"the tool under another key", "```tool_call\n{\"name\":\"x\",\"server\":5}\n```", true, "", "",
       json::object()},
      {"not JSON", "```tool_call\nnot json\n```", false, "", "", nullptr},
  };
  for (const auto& c : cases) {
    auto got = tc::read_tool_call_block(c.answer);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->call, c.call) << c.what;
    EXPECT_EQ(got->server, c.server) << c.what;
    EXPECT_EQ(got->tool, c.tool) << c.what;
    if (c.call) {
      // Arguments have a defined meaning only for a call, so the case that is not JSON leaves them
      // unchecked.
      EXPECT_EQ(got->arguments, c.arguments) << c.what;
    }
  }
}

// A missing closing fence gives no block, even around valid JSON such as {}. A closed block with
// bad content still gives one, with that content trimmed.
TEST(ToolCallReader, ToolCallBlockUnclosedIsNone) {
  EXPECT_FALSE(tc::read_tool_call_block("```tool_call\n{}"));
  EXPECT_EQ(tc::read_tool_call_block("```tool_call\n  not json \n```")->content, "not json");
  // A model's block nested without end reads as no call instead of being followed down.
  auto deep = tc::read_tool_call_block("```tool_call\n" + std::string(200000, '[') + std::string(200000, ']') + "\n```");
  ASSERT_TRUE(deep);
  EXPECT_FALSE(deep->call);
}

// One reading carries the three forms side by side and does not choose between them. Here the
// marker names an unknown tool, yet the shell and tool_call blocks are read as well, so a
// dispatcher can fall back to them.
TEST(ToolCallReader, ReadingHoldsEveryForm) {
  const std::string answer =
      "__TOOL_CALL__:nope:{}\n```bash\nls\n```\n```tool_call\n{\"server\":\"m\",\"tool\":\"t\"}\n```";
  tc::Reading r = tc::read(answer);
  EXPECT_EQ(r.marker_at, 0u);
  ASSERT_TRUE(r.marker);
  EXPECT_EQ(r.marker->name, "nope");
  ASSERT_TRUE(r.shell);
  EXPECT_EQ(r.shell->command, "ls");
  // Index 0 belongs to the shell opener and index 1 to the bash opener. A form that does not occur
  // has npos, since 0 is a real position, as marker_at shows above.
  EXPECT_EQ(r.shell_opener_at[0], tc::npos);
  EXPECT_EQ(r.shell_opener_at[1], answer.find("```bash"));
  ASSERT_TRUE(r.tool_call);
  EXPECT_EQ(r.tool_call->tool, "t");
  EXPECT_EQ(r.tool_call_at, answer.find("```tool_call"));

  tc::Reading none = tc::read("no call here");
  EXPECT_EQ(none.marker_at, tc::npos);
  EXPECT_FALSE(none.marker || none.shell || none.tool_call);
}

// The label follows looser rules than read_marker. Only a marker at the very start of the answer
// names the step, its name may cross a line break, and its input runs to the end of the answer. So
// "__TOOL_CALL__:x\ny:z" is labelled "x\ny" with input "z", although read_marker finds no call in
// such text.
TEST(ToolCallReader, StepLabel) {
  struct Case {
    const char* what;
    std::string answer;
    std::string name;
    // False goes with the fallback name "tool", given when neither a leading marker, a shell or
    // bash opener, nor a tool_call block names the step.
    bool counted;
    // No value means that there was no input to show, for example a marker without a second colon
    // or a shell block without a command.
    std::optional<std::string> input;
  } cases[] = {
      {"marker first", "__TOOL_CALL__:web_fetch:{\"url\":\"https://x\"}", "web_fetch", true,
       "{\"url\":\"https://x\"}"},
      {"the input runs over later lines", "__TOOL_CALL__:a:{\n}\nmore", "a", true, "{\n}\nmore"},
      {"no second colon: the name runs to the end", "__TOOL_CALL__:app_list", "app_list", true, std::nullopt},
      {"the name's colon may be on a later line", "__TOOL_CALL__:x\ny:z", "x\ny", true, "z"},
      {"marker after text names the later forms", "Now __TOOL_CALL__:a:{}\n```bash\nls\n```", "shell", true,
       "ls"},
      // "```sh" inside "```shell" is no opener: no "ell" command.
      {"shell opener with an empty block", "```shell\n```", "shell", true, std::nullopt},
      {"bash opener with an empty block", "```bash\n```", "shell", true, std::nullopt},
      {"sh alone names no shell step", "```sh\nls\n```", "tool", false, std::nullopt},
      {"tool_call block", "```tool_call\n{}\n```", "mcp", true, std::nullopt},
      {"marker after text and nothing else", "ok __TOOL_CALL__:a:{}", "tool", false, std::nullopt},
  };
  for (const auto& c : cases) {
    tc::StepLabel label = tc::step_label(c.answer, tc::read(c.answer));
    EXPECT_EQ(label.name, c.name) << c.what;
    EXPECT_EQ(label.counted, c.counted) << c.what;
    EXPECT_EQ(label.input, c.input) << c.what;
  }
}

// A dispatcher that only answers dispatch() still reports the reading.
class EchoDispatcher final : public ai::ToolDispatcher {
 public:
  std::optional<std::string> dispatch(const ai::AiClient&, std::string_view reply,
                                      const std::optional<std::string>&) const override {
    // Returning nullopt stands for "no call", which makes run_tool_call empty for the plain answer
    // further down.
    if (reply.find("```tool_call") == std::string_view::npos) return std::nullopt;
    return "ran";
  }
};

TEST(ToolCallReader, DispatchersReportTheReading) {
  ai::AiClient client{ai::AiConfig{}};
  const std::string answer = "```tool_call\n{\"server\":\"memory\",\"tool\":\"read_graph\"}\n```";

  // Installing returns the dispatcher it replaces. It is kept and put back at the end, so that
  // later tests run with the one that was there before.
  auto previous = ai::install_tool_dispatcher(std::make_shared<EchoDispatcher>());
  auto ran = client.run_tool_call(answer, std::nullopt);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->result, "ran");
  ASSERT_TRUE(ran->reading.tool_call);
  EXPECT_EQ(ran->reading.tool_call->tool, "read_graph");
  EXPECT_FALSE(client.run_tool_call("plain", std::nullopt));

  ai::install_tool_dispatcher(ai::make_default_tool_dispatcher());
  ran = client.run_tool_call(answer, std::nullopt);
  ASSERT_TRUE(ran);
  // A call that fails still counts as a call: the error text is the result, and nullopt stays
  // reserved for answers without one.
  EXPECT_EQ(ran->result, "工具调用失败: MCP server 'memory' not found or not running");
  EXPECT_EQ(ran->reading.tool_call_at, 0u);
  // This entry point gives the same text as run_tool_call, only without the reading.
  EXPECT_EQ(client.try_execute_tool_call_with_context(answer, std::nullopt), ran->result);
  ai::install_tool_dispatcher(previous);
}

}  // namespace
