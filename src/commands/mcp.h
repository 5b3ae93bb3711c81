#pragma once
// The MCP page's commands: server definitions, the running servers' tools,
// resources and prompts, the test of a command line before it is saved, the
// installation with a connection check, the post-install step and package
// removal.
//
// Threads: the definition commands only touch the database and run on the
// main thread. Everything that takes MCP_MANAGER (and so may wait behind a
// running tool call) is served on the blocking pool, still answering as a
// synchronous command; start, test, install, post-install and uninstall are
// asynchronous and run on the blocking pool too, where their waits are plain
// sleeps.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace commands {
class CommandTable;
}

namespace commands::mcp {

// One tool, resource or prompt of a running server, as the page lists it.
struct McpToolInfo {
  std::string server;
  std::string name;
  std::optional<std::string> description;
};
struct McpResourceInfo {
  std::string server;
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};
struct McpPromptInfo {
  std::string server;
  std::string name;
  std::optional<std::string> description;
};
void to_json(core::OrderedJson& j, const McpToolInfo& v);
void to_json(core::OrderedJson& j, const McpResourceInfo& v);
void to_json(core::OrderedJson& j, const McpPromptInfo& v);

// The waits and bounds of the test and install commands. The defaults are
// the program's; tests set shorter ones.
struct McpCommandLimits {
  std::chrono::milliseconds test_settle{std::chrono::seconds(3)};      // before standard error is read
  std::chrono::milliseconds test_read{500};                            // for its first bytes
  std::chrono::milliseconds test_bound{std::chrono::seconds(8)};
  std::chrono::milliseconds install_wait{std::chrono::seconds(2)};     // before and after the line
  std::chrono::milliseconds install_bound{std::chrono::seconds(15)};
  std::chrono::milliseconds http_request{std::chrono::seconds(8)};
  std::chrono::milliseconds http_bound{std::chrono::seconds(10)};
  std::chrono::milliseconds post_install{std::chrono::seconds(300)};
  std::chrono::milliseconds uninstall{std::chrono::seconds(60)};
};
void set_command_limits(const McpCommandLimits& limits);
McpCommandLimits command_limits();

// The package that an npx, uvx or "uv tool run" command line runs from.
std::optional<std::string> extract_package_name(std::string_view command, std::string_view args);

// The rows of test_mcp_server, install_mcp_server, run_mcp_post_install and
// uninstall_mcp_package (mcp_install.cpp).
void register_install_commands(CommandTable& table);

}  // namespace commands::mcp
