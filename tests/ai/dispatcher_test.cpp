// The default dispatcher with this program's executors (the shell tool,
// MCP calls, web fetch and web search so far) and no MCP server running: what each call form gets back.
#include <gtest/gtest.h>

#include "ai/client.h"
#include "ai/dispatcher.h"

namespace {

// Passes fixed model replies to a client that offers one MCP tool, read_file on the server
// filesystem, and compares what each reply yields. An empty result means the reply was not taken
// as a call; a call that was recognised but failed yields the error text instead. The second test
// then swaps the installed dispatcher and puts the first one back.
TEST(DefaultDispatcher, CallForms) {
  ai::AiClient client{ai::AiConfig{}};
  // Offered although no such server runs, so the marker form gets past the name match and ends in
  // the server lookup's error. "read_file " with a blank matches no offered tool and yields
  // nothing.
  client.mcp_tools = {ai::McpToolInfo{"filesystem", "read_file", std::nullopt, std::nullopt}};
  struct Case {
    const char* what;
    std::string reply;
    std::optional<std::string> result;
  } cases[] = {
      {"plain answer", "Hello.", std::nullopt},
      {"unknown tool by marker", "__TOOL_CALL__:no_such_tool:{\"query\":\"x\"}", std::nullopt},
      {"marker without arguments part", "__TOOL_CALL__:no_such_tool", std::nullopt},
      {"shell block", "```bash\necho hi\n```", "hi\n"},
      {"shell tool by marker", "__TOOL_CALL__:execute_shell:{\"command\":\"printf ok\"}", "ok"},
      {"offered MCP tool by marker", "__TOOL_CALL__:read_file:{\"path\":\"/tmp\"}",
       "MCP 工具调用失败: MCP server 'filesystem' not found or not running"},
      {"name with a trailing blank matches nothing", "__TOOL_CALL__:read_file :{}", std::nullopt},
      {"unknown marker falls through to a tool_call block",
       "__TOOL_CALL__:nope:{}\n```tool_call\n{\"server\":\"memory\",\"tool\":\"read_graph\"}\n```",
       "工具调用失败: MCP server 'memory' not found or not running"},
      {"tool_call block without server", "```tool_call\n{\"name\":\"x\"}\n```",
       "工具调用失败: MCP server '' not found or not running"},
      {"tool_call block that is not JSON", "```tool_call\nnot json\n```", std::nullopt},
      {"unclosed tool_call block", "```tool_call\n{}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client.try_execute_tool_call_with_context(c.reply, "user text"), c.result) << c.what;
  }
}

TEST(DefaultDispatcher, InstallReturnsThePrevious) {
  auto original = ai::tool_dispatcher();
  auto mine = ai::make_default_tool_dispatcher();
  EXPECT_EQ(ai::install_tool_dispatcher(mine), original);
  EXPECT_EQ(ai::tool_dispatcher(), mine);
  // Must run last: it puts back the dispatcher the test began with, and the returned handle shows
  // that mine was the one installed.
  EXPECT_EQ(ai::install_tool_dispatcher(original), mine);
}

}  // namespace
