#include "ai/tool_executors.h"

#include "ai/shell_tool.h"
#include "mcp/mcp.h"
#include "search/web_fetch.h"

namespace ai {

std::shared_ptr<const ToolExecutors> default_tool_executors() {
  static const auto executors = [] {
    auto e = std::make_shared<ToolExecutors>();
    e->shell = [](const std::string& command) { return execute_shell_command(command); };
    e->call_mcp_tool = [](const std::string& server, const std::string& tool, const core::Json& args) {
      return mcp::call_mcp_tool(server, tool, args);
    };
    e->web_fetch = [](const std::string& url) { return search::execute_web_fetch(url); };
    return e;
  }();
  return executors;
}

}  // namespace ai
