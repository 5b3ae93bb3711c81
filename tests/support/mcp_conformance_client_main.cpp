// A client of one HTTP MCP server, built on the manager's HTTP transport,
// for the protocol check runner: it appends the server's URL to our command
// line and names the case in MCP_CONFORMANCE_SCENARIO.
//
//   mcp_conformance_client URL
//
// Starts the server as an "http" row would (initialize, the notification,
// the three lists), calls every listed tool with arguments made from its
// schema, reads every listed resource and fetches every listed prompt.
// Exits 0 when all of that answered, 1 with the first failure otherwise.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "mcp/mcp.h"

namespace {

// Numbers count up from 1, strings are "x", booleans true: enough for the
// runner's tools, which check what they are given.
core::Json arguments_for(const std::optional<core::Json>& schema) {
  core::Json args = core::Json::object();
  if (!schema || !schema->is_object()) return args;
  auto props = schema->find("properties");
  if (props == schema->end() || !props->is_object()) return args;
  int next = 1;
  for (auto& [name, prop] : props->items()) {
    std::string type = prop.is_object() ? prop.value("type", "") : "";
    if (type == "number" || type == "integer") {
      args[name] = next++;
    } else if (type == "boolean") {
      args[name] = true;
    } else if (type == "string") {
      args[name] = "x";
    }
  }
  return args;
}

int failed(const std::string& what, const std::string& error) {
  std::fprintf(stderr, "mcp_conformance_client: %s: %s\n", what.c_str(), error.c_str());
  mcp::stop_all_mcp_servers();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mcp_conformance_client URL\n");
    return 2;
  }
  const std::string url = argv[argc - 1];
  const std::string server = "conformance";
  Status started = [&]() -> Status {
    auto guard = mcp::lock_mcp_manager();
    if (!guard) return fail(guard.error());
    return (*guard)->start_server({.name = server, .server_type = "http", .command = url}, std::nullopt);
  }();
  if (!started) return failed("start", started.error());
  for (const auto& [_, tool] : mcp::get_mcp_tools()) {
    auto answer = mcp::call_mcp_tool(server, tool.name, arguments_for(tool.input_schema));
    if (!answer) return failed("tools/call " + tool.name, answer.error());
    std::printf("%s: %s\n", tool.name.c_str(), answer->c_str());
  }
  for (const auto& [_, resource] : mcp::get_mcp_resources()) {
    auto contents = mcp::read_mcp_resource(server, resource.uri);
    if (!contents) return failed("resources/read " + resource.uri, contents.error());
  }
  for (const auto& [_, prompt] : mcp::get_mcp_prompts()) {
    auto messages = mcp::get_mcp_prompt(server, prompt.name, std::nullopt);
    if (!messages) return failed("prompts/get " + prompt.name, messages.error());
  }
  mcp::stop_all_mcp_servers();
  return 0;
}
