// The dispatcher with recording executors: which tool each answer runs,
// with which arguments, and what comes back.
#include <gtest/gtest.h>

#include <mutex>

#include "ai/client.h"
#include "ai/dispatcher.h"
#include "ai/tool_executors.h"
#include "core/redact.h"
#include "core/text.h"
#include "mcp/mcp.h"

namespace {

using ai::AiClient;

// Every executor records "tool(arguments)" and answers "ran tool".
struct Recorder {
  // Holds only what the latest dispatch ran, because dispatch clears it first.
  std::vector<std::string> calls;
  // Shared with the dispatchers built below, so a test can clear or replace a single executor
  // before it dispatches.
  std::shared_ptr<ai::ToolExecutors> executors = std::make_shared<ai::ToolExecutors>();
  // Kept apart from the recording, so a test can swap the answer, even for a failure, while the
  // call is still noted.
  std::function<Result<std::string>(const std::string&, const std::string&, const core::Json&)> mcp_answer =
      [](const std::string&, const std::string& tool, const core::Json&) -> Result<std::string> {
    return "ran " + tool;
  };

  // The executors capture this, so the Recorder must outlive them and stay where it is. A copy
  // would share the same executors and still write into the first object's calls.
  Recorder() {
    auto& x = *executors;
    x.shell = [this](const std::string& c) { return note("shell", c); };
    x.web_fetch = [this](const std::string& url) { return note("web_fetch", url); };
    // Records the count after the dispatcher has filled in its default, so "a|5" can come from a
    // reply whose own count was unusable.
    x.web_search = [this](const AiClient&, const std::string& q, int64_t n) {
      return note("web_search", q + "|" + std::to_string(n));
    };
    x.send_email = [this](const ai::DbHandle&, const std::string& to, const std::string& s, const std::string& b) {
      return note("send_email", to + "|" + s + "|" + b);
    };
    // One executor serves the app tools and is told which one was named, so the entry carries that
    // tool's name rather than "app".
    x.app = [this](const std::string& tool, const std::string& args) { return note(tool, args); };
    // The flag comes from the client, not from the reply, and is recorded as a word so that a
    // table row can show which way it went.
    x.schedule_task = [this](const ai::DbHandle&, bool allow, const std::string& a) {
      return note("schedule_task", (allow ? "allowed|" : "refused|") + a);
    };
    x.list_scheduled_tasks = [this](const ai::DbHandle&) { return note("list_scheduled_tasks", ""); };
    x.delete_scheduled_task = [this](const ai::DbHandle&, const std::string& a) {
      return note("delete_scheduled_task", a);
    };
    x.toggle_scheduled_task = [this](const ai::DbHandle&, const std::string& a) {
      return note("toggle_scheduled_task", a);
    };
    // This executor returns nothing, so the text from note is dropped and cannot become the
    // reply's result.
    x.restore_cookies = [this](const ai::DbHandle&, const std::string& url) { note("restore_cookies", url); };
    x.call_mcp_tool = [this](const std::string& server, const std::string& tool, const core::Json& args) {
      // Noted before answering, so a call that then fails appears in the list too. The form is
      // server/tool and the compact JSON, as in "fs/t {}".
      note("mcp", server + "/" + tool + " " + args.dump());
      return mcp_answer(server, tool, args);
    };
  }
  std::string note(const std::string& tool, const std::string& args) {
    calls.push_back(tool + "(" + args + ")");
    return "ran " + tool;
  }
  // Builds a new dispatcher for each reply from the current executors, so a change made between
  // two calls takes effect at once.
  std::optional<std::string> dispatch(const AiClient& client, const std::string& reply,
                                      const std::optional<std::string>& user = std::nullopt) {
    calls.clear();
    return ai::make_tool_dispatcher(executors)->dispatch(client, reply, user);
  }
};

// The order of this list matters. The name read_file is there twice, so "fs" must win over
// "other", and McpAnswers removes the first entry to reach the second. The name execute_shell
// clashes with a built-in on purpose.
AiClient client_with_mcp_tools() {
  AiClient client{ai::AiConfig{}};
  client.mcp_tools = {ai::McpToolInfo{"fs", "read_file", std::nullopt, std::nullopt},
                      ai::McpToolInfo{"pw", "browser_navigate", std::nullopt, std::nullopt},
                      ai::McpToolInfo{"other", "read_file", std::nullopt, std::nullopt},
                      ai::McpToolInfo{"sdk", "execute_shell", std::nullopt, std::nullopt}};
  return client;
}

struct Case {
  const char* what;
  std::string reply;
  std::vector<std::string> calls;  // what ran, in order
  // No value means that the reply held no call that could be run. That differs from a call that
  // failed, whose error text is a result.
  std::optional<std::string> result;
};

// The user message goes with each case of the table. The result is checked before the calls
// because dispatch is what refills r.calls.
void run_table(Recorder& r, const AiClient& client, const std::vector<Case>& cases,
               const std::optional<std::string>& user = std::nullopt) {
  for (const auto& c : cases) {
    EXPECT_EQ(r.dispatch(client, c.reply, user), c.result) << c.what;
    EXPECT_EQ(r.calls, c.calls) << c.what;
  }
}

// A marker call is tried first, then a shell block, then a tool_call block, and a name that
// nothing knows falls through to the next form. So "nope" followed by a bash block runs the block.
// At most one call runs per reply, apart from the cookie step that follows browser_navigate.
TEST(ToolDispatch, AnswerFormsAndWhatTheyRun) {
  Recorder r;
  AiClient client = client_with_mcp_tools();
  // For MCP tools and skills, arguments that do not parse become {}: the read_file call cut at its
  // line break goes out as "fs/read_file {}". Rows with a result but no calls were answered by a
  // skill, which runs without any recorded executor. Cookies are restored after the navigation,
  // and only when url is a string. The schedule row reads "refused" because this client never had
  // its flag set.
  run_table(r, client, {
      {"plain answer", "Hello.", {}, std::nullopt},
      {"URL with colons", "__TOOL_CALL__:web_fetch:{\"url\":\"https://a.example:8443/x?t=1:2\"}",
       {"web_fetch(https://a.example:8443/x?t=1:2)"}, "ran web_fetch"},
      {"two marker lines: only the first runs",
       "__TOOL_CALL__:app_key:{\"key\":\"a\"}\n__TOOL_CALL__:app_type:{\"text\":\"b\"}",
       {"app_key({\"key\":\"a\"})"}, "ran app_key"},
      {"text before the marker and a carriage return", "ok so __TOOL_CALL__:app_list:{\"x\":1}\r\nmore",
       {"app_list()"}, "ran app_list"},
      {"no second colon, shell block later", "__TOOL_CALL__:web_fetch\n```bash\nls -l\n```",
       {"shell(ls -l)"}, "ran shell"},
      {"no second colon alone", "__TOOL_CALL__:web_fetch", {}, std::nullopt},
      {"trailing blank in the name", "__TOOL_CALL__:web_fetch :{\"url\":\"u\"}", {}, std::nullopt},
      {"JSON over several lines is cut at the line break",
       "__TOOL_CALL__:read_file:{\"path\":\n\"/tmp\"}", {"mcp(fs/read_file {})"}, "ran read_file"},
      {"unknown name then a bash block", "__TOOL_CALL__:nope:{}\n```bash\necho hi\n```",
       {"shell(echo hi)"}, "ran shell"},
      {"empty shell block then a bash block", "```shell\n```\n```bash\npwd\n```", {"shell(pwd)"}, "ran shell"},
      {"empty shell block alone", "```shell\n   \n```", {}, std::nullopt},
      {"unclosed shell block alone", "```shell\n", {}, std::nullopt},
      {"sh block", "```sh\nuname\n```", {"shell(uname)"}, "ran shell"},
      {"first MCP tool of that name", "__TOOL_CALL__:read_file:{\"path\":\"/a\"}",
       {"mcp(fs/read_file {\"path\":\"/a\"})"}, "ran read_file"},
      {"a built-in beats a same-named MCP tool", "__TOOL_CALL__:execute_shell:{\"command\":\"ls\"}",
       {"shell(ls)"}, "ran shell"},
      {"tool_call block naming \"name\"", "```tool_call\n{\"server\":\"fs\",\"name\":\"read_file\"}\n```",
       {"mcp(fs/ {})"}, "ran "},
      {"tool_call block without arguments", "```tool_call\n{\"server\":\"fs\",\"tool\":\"t\"}\n```",
       {"mcp(fs/t {})"}, "ran t"},
      {"tool_call block with null arguments",
       "```tool_call\n{\"server\":\"fs\",\"tool\":\"t\",\"arguments\":null}\n```", {"mcp(fs/t null)"}, "ran t"},
      {"tool_call block that is no JSON", "```tool_call\n{oops\n```", {}, std::nullopt},
      {"browser_navigate restores cookies", "__TOOL_CALL__:browser_navigate:{\"url\":\"https://x.example/\"}",
       {"mcp(pw/browser_navigate {\"url\":\"https://x.example/\"})", "restore_cookies(https://x.example/)"},
       "ran browser_navigate"},
      {"browser_navigate without a string url", "__TOOL_CALL__:browser_navigate:{\"url\":5}",
       {"mcp(pw/browser_navigate {\"url\":5})"}, "ran browser_navigate"},
      {"schedule tool gets the client's flag", "__TOOL_CALL__:schedule_task:{\"a\":1}",
       {"schedule_task(refused|{\"a\":1})"}, "ran schedule_task"},
      {"skill by name", "__TOOL_CALL__:计算器:{\"expression\":\"(100 + 50) * 2\"}", {}, "(100 + 50) * 2 = 300"},
      {"skill with unparsable arguments gets {}", "__TOOL_CALL__:计算器:oops", {},
       "技能执行失败: INVALID_ARGS: 无效的参数: missing field `expression`"},
      {"skill failure", "__TOOL_CALL__:计算器:{\"expression\":\"1/0\"}", {}, "技能执行失败: CALC_ERROR: 除数不能为零"},
  });
}

// A fenced shell block is a call only where the prompt offers the shell;
// elsewhere it is an example in an explanation. The other forms are calls
// at every level.
TEST(ToolDispatch, AShellBlockIsACallOnlyWhereThePromptOffersTheShell) {
  using L = ai::PromptLevel;
  // Holds two fenced examples, of which at most the bash one runs: a reply yields one command, and
  // bash is found before sh.
  const std::string example = "在 Linux 上这样列出目录里的文件：\n```bash\nls -la\n```\n也可以用 ```sh\nfind .\n```";
  const std::string marker = "__TOOL_CALL__:execute_shell:{\"command\":\"ls\"}";
  const std::string block = "```tool_call\n{\"server\":\"fs\",\"tool\":\"t\"}\n```";
  const std::string unknown_then_block = "__TOOL_CALL__:nope:{}\n```bash\necho hi\n```";
  Recorder r;
  // Each level gets a new client, and this one lists no MCP tools. The tool_call rows still run,
  // because such a block names its server itself.
  for (L level : {L::Minimal, L::Chat, L::Search, L::Tool, L::Browser, L::Full}) {
    AiClient client{ai::AiConfig{}};
    client.prompt_level = level;
    // The expected rule is written out here instead of being taken from offers_shell, so a change
    // to that function shows up. Browser is not among the shell levels, although it comes between
    // Tool and Full in this list.
    const bool shell = level == L::Tool || level == L::Full;
    const std::string name(ai::to_string(level));
    EXPECT_EQ(ai::offers_shell(level), shell) << name;
    // The prompt text and offers_shell must agree. Otherwise the model would be offered a shell
    // whose blocks are ignored, or have its examples run without having been offered one.
    EXPECT_EQ(client.build_system_prompt().find("### execute_shell") != std::string::npos, shell)
        << name << ": the prompt offers the shell where a block is a call";
    if (shell) {
      run_table(r, client, {{"example", example, {"shell(ls -la)"}, "ran shell"},
                            {"unknown name, then a block", unknown_then_block, {"shell(echo hi)"}, "ran shell"}});
    } else {
      run_table(r, client, {{"example", example, {}, std::nullopt},
                            {"unknown name, then a block", unknown_then_block, {}, std::nullopt}});
    }
    // The level limits fenced shell blocks only, so the marker reaches the shell executor at
    // Minimal as well. In the last row the shell example wins where it counts as a call. Elsewhere
    // it is passed over and the tool_call block behind it runs.
    run_table(r, client, {{"marker", marker, {"shell(ls)"}, "ran shell"},
                          {"tool_call block", block, {"mcp(fs/t {})"}, "ran t"},
                          {"an example before a tool_call block", example + "\n" + block,
                           shell ? std::vector<std::string>{"shell(ls -la)"} : std::vector<std::string>{"mcp(fs/t {})"},
                           shell ? "ran shell" : "ran t"}});
  }
}

// An empty executor makes its tool unknown instead of failing: the name falls through to the later
// forms, just as "nope" does.
TEST(ToolDispatch, ToolsWithoutAnExecutorAreUnknown) {
  Recorder r;
  r.executors->web_fetch = nullptr;
  r.executors->shell = nullptr;
  // With default settings a bash block does run, as the first table shows, so the missing shell
  // executor alone explains the empty result in the second row.
  AiClient client{ai::AiConfig{}};
  run_table(r, client, {
      {"web_fetch falls through to the tool_call block",
       "__TOOL_CALL__:web_fetch:{\"url\":\"u\"}\n```tool_call\n{\"server\":\"s\",\"tool\":\"t\"}\n```",
       {"mcp(s/t {})"}, "ran t"},
      {"no shell tool: a bash block is no call", "```bash\nls\n```", {}, std::nullopt},
  });
}

// Covers what comes back from an MCP call: a long answer arrives whole, and failures become text.
// The prefix depends on the route, "MCP 工具调用失败" for a marker call and "工具调用失败" for a tool_call
// block.
TEST(ToolDispatch, McpAnswers) {
  Recorder r;
  AiClient client = client_with_mcp_tools();
  std::string big;
  while (big.size() < 5000) big += "é";  // two bytes each: byte 200 falls inside no character
  // The loop stops at exactly 5000 bytes, so the answer is 5001 bytes long and must come back
  // uncut.
  big += "x";
  r.mcp_answer = [&](const std::string& server, const std::string&, const core::Json&) -> Result<std::string> {
    if (server == "fs") return big;
    if (server == "other") return fail(R"(MCP error: {"code":-1,"message":"boom"})");
    return fail(mcp::mcp_server_not_running_text(server));
  };
  EXPECT_EQ(r.dispatch(client, "__TOOL_CALL__:read_file:{}"), big);
  // The cut at 200 keeps 100 whole characters of two bytes each, so nothing has to be dropped to
  // stay on a character boundary.
  EXPECT_EQ(core::utf8_truncate_bytes(big, 200).size(), 200u);
  // Removing the "fs" entry makes "other" the first server with a read_file tool, so the same
  // reply now meets the failing answer.
  client.mcp_tools.erase(client.mcp_tools.begin());
  EXPECT_EQ(r.dispatch(client, "__TOOL_CALL__:read_file:{}"),
            R"(MCP 工具调用失败: MCP error: {"code":-1,"message":"boom"})");
  EXPECT_EQ(r.dispatch(client, "```tool_call\n{\"server\":\"nope\",\"tool\":\"x\"}\n```"),
            "工具调用失败: MCP server 'nope' not found or not running");
}

TEST(ToolDispatch, ArgumentHandlingOfTheBuiltIns) {
  Recorder r;
  AiClient client{ai::AiConfig{}};
  const std::string fetch_usage = R"(访问失败: 请提供有效的URL。例如: web_fetch({"url":"https://example.com"}))";
  const std::string search_usage = R"(搜索失败: 请提供搜索关键词。例如: web_search({"query": "东方电子 股价"}))";
  // A count is used only when it is a JSON integer that is not negative: "3", 3.0 and -1 all give
  // 5, while 12 passes without an upper bound. A missing url gives the usage text, but an empty
  // one is still handed on. The shell command alone is also looked for in broken JSON, first by a
  // pattern and then by a scanner that accepts an unclosed string, so "ls -la still runs.
  run_table(r, client, {
      {"web_fetch without url", "__TOOL_CALL__:web_fetch:{\"u\":1}", {}, fetch_usage},
      {"web_fetch not JSON", "__TOOL_CALL__:web_fetch:https://x", {}, fetch_usage},
      {"web_fetch empty url passes on", "__TOOL_CALL__:web_fetch:{\"url\":\"\"}", {"web_fetch()"}, "ran web_fetch"},
      {"count as a string", "__TOOL_CALL__:web_search:{\"query\":\"a\",\"count\":\"3\"}", {"web_search(a|5)"},
       "ran web_search"},
      {"count 3.0", "__TOOL_CALL__:web_search:{\"query\":\"a\",\"count\":3.0}", {"web_search(a|5)"}, "ran web_search"},
      {"count -1", "__TOOL_CALL__:brave_search:{\"query\":\"a\",\"count\":-1}", {"web_search(a|5)"}, "ran web_search"},
      {"count 12 unbounded", "__TOOL_CALL__:brave-search:{\"q\":\"b\",\"count\":12}", {"web_search(b|12)"},
       "ran web_search"},
      {"empty query, no user message", "__TOOL_CALL__:web_search:{\"query\":\"\"}", {}, search_usage},
      {"unparsable, no user message", "__TOOL_CALL__:web_search:{", {}, search_usage},
      {"send_email without body", "__TOOL_CALL__:send_email:{\"to\":\"a@b\",\"subject\":\"s\"}",
       {"send_email(a@b|s|)"}, "ran send_email"},
      {"send_email without subject", "__TOOL_CALL__:send_email:{\"to\":\"a@b\",\"body\":\"x\"}", {},
       "发送失败：收件人和主题不能为空"},
      {"send_email not JSON", "__TOOL_CALL__:send_email:to a@b", {}, "发送失败：参数解析错误"},
      {"execute_shell with cmd", "__TOOL_CALL__:execute_shell:{\"cmd\":\"ls\"}", {}, "命令执行失败：缺少 command 参数"},
      {"invalid JSON through the pattern", R"(__TOOL_CALL__:execute_shell:{"command": "ls -l", })",
       {"shell(ls -l)"}, "ran shell"},
      {"invalid JSON through the hand scanner", R"(__TOOL_CALL__:execute_shell:{"command": "ls -la)",
       {"shell(ls -la)"}, "ran shell"},
  });
  // The same empty query gave the usage text above. With a user message at hand, that message
  // becomes the query and the count stays at 5.
  run_table(r, client, {
      {"empty query takes the user message", "__TOOL_CALL__:web_search:{\"query\":\"\"}",
       {"web_search(the user asks|5)"}, "ran web_search"},
  }, "the user asks");
  // Here neither fallback can help, because the broken JSON has no command key. Only the prefix is
  // fixed, along with the rule that some detail follows it.
  auto unparsable = r.dispatch(client, "__TOOL_CALL__:execute_shell:{\"cmd\": ");
  ASSERT_TRUE(unparsable.has_value());
  EXPECT_TRUE(unparsable->starts_with("命令解析失败：")) << *unparsable;
  EXPECT_GT(unparsable->size(), std::string("命令解析失败：").size());
  EXPECT_TRUE(r.calls.empty());
}

TEST(ToolDispatch, AnyTextGivesATextOrNothing) {
  Recorder r;
  AiClient client = client_with_mcp_tools();
  std::string junk;
  // The factor 7919 is odd, so any 256 steps in a row give every byte value once. The text
  // therefore holds zero bytes, line feeds and invalid UTF-8, starting with 0, 239, 222.
  for (int i = 0; i < 3000; ++i) junk += static_cast<char>((i * 7919) % 256);
  // Nothing is expected of the results. The test passes when each dispatch returns instead of
  // throwing or crashing, also for openers without content and for a command string that ends
  // right after its opening quote.
  for (const std::string& reply :
       {junk, std::string("__TOOL_CALL__:") + junk, std::string("```tool_call") + junk + "```",
        std::string(10000, ':'), std::string("__TOOL_CALL__::::::"), std::string("```sh```shell```bash```"),
        std::string("__TOOL_CALL__:execute_shell:\"command\":\"")}) {
    (void)r.dispatch(client, reply);
  }
}

// Only a -p among the options of sshpass itself is replaced, so the port in "sshpass -f file ssh
// -p 22 h" stays. The value may be attached, separate, or quoted with blanks inside, also with the
// escaped quotes of a JSON text. A quoted value goes as a whole, even when it contains another
// sshpass command. A -p with nothing after it has nothing to hide and is left as it is.
TEST(SshpassRedaction, ThePasswordNeverReachesALogLine) {
  struct Case {
    std::string line, logged;
  } cases[] = {
      {"sshpass -p s3cret ssh u@h ls", "sshpass -p ... ssh u@h ls"},
      {"sshpass -ps3cret ssh u@h", "sshpass -p... ssh u@h"},
      {"sshpass -p 'my pass' ssh h", "sshpass -p ... ssh h"},
      {R"({"command":"sshpass -p \"x y\" scp a h:b"})", R"({"command":"sshpass -p ... scp a h:b"})"},
      {"sshpass -v -p pw ssh h && sshpass -p other ssh g", "sshpass -v -p ... ssh h && sshpass -p ... ssh g"},
      {"sshpass -f file ssh -p 22 h", "sshpass -f file ssh -p 22 h"},
      {"sshpass -P prompt -p pw ssh h", "sshpass -P prompt -p ... ssh h"},
      {"ssh -p 22 h", "ssh -p 22 h"},
      {"sshpass -p", "sshpass -p"},
      {"sshpass -p 'sshpass -p x'", "sshpass -p ..."},
  };
  for (const auto& c : cases) EXPECT_EQ(core::redact_sshpass_password(c.line), c.logged) << c.line;
}

}  // namespace
