#include "ai/dispatcher.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "ai/client.h"
#include "ai/diag.h"
#include "core/text.h"
#include "mcp/mcp.h"

namespace ai {

using detail::diag;
using mcp::call_mcp_tool;

namespace {

std::string preview(std::string_view text) { return std::string(core::utf8_truncate_bytes(text, 200)); }

core::Json parse_or_empty_object(std::string_view text) {
  auto parsed = core::Json::parse(text, nullptr, false);
  return parsed.is_discarded() ? core::Json::object() : parsed;
}

class DefaultDispatcher final : public ToolDispatcher {
 public:
  std::optional<std::string> dispatch(const AiClient& client, std::string_view reply,
                                      const std::optional<std::string>& user_message) const override {
    auto ran = run(client, reply, user_message);
    if (!ran) return std::nullopt;
    return std::move(ran->result);
  }

  std::optional<ToolRun> run(const AiClient& client, std::string_view reply,
                             const std::optional<std::string>&) const override {
    tool_call::Reading reading = tool_call::read(reply);
    std::optional<std::string> result;
    if (reading.marker) result = marker_form(client, *reading.marker);
    // The shell tool comes with the agent tools; a fenced shell block is
    // no tool call until then.
    if (!result && reading.tool_call) result = tool_call_form(*reading.tool_call);
    if (!result) return std::nullopt;
    return ToolRun{std::move(*result), std::move(reading)};
  }

 private:
  static std::optional<std::string> marker_form(const AiClient& client, const tool_call::MarkerCall& call) {
    const std::string& name = call.name;
    diag("Processing OpenAI tool call: " + name);
    for (const auto& tool : client.mcp_tools) {
      if (tool.name != name) continue;
      diag("[MCP_TOOL] Found MCP tool: " + name + " on server: " + tool.server);
      core::Json value = parse_or_empty_object(call.arguments);
      diag("[MCP_TOOL] Arguments: " + value.dump(-1, ' ', false, core::Json::error_handler_t::replace));
      auto result = call_mcp_tool(tool.server, name, value);
      if (!result) {
        diag("[MCP_TOOL] Error: " + result.error());
        return "MCP 工具调用失败: " + result.error();
      }
      diag("[MCP_TOOL] Success: " + preview(*result));
      return std::move(*result);
    }
    diag("[TOOL_CALL] Unknown tool: " + name);
    return std::nullopt;
  }

  static std::optional<std::string> tool_call_form(const tool_call::ToolCallBlock& block) {
    diag("Found tool_call block: " + block.content);
    if (!block.call) {
      diag("Failed to parse tool_call JSON");
      return std::nullopt;
    }
    diag("Executing MCP tool: " + block.tool + " on server " + block.server);
    auto result = call_mcp_tool(block.server, block.tool, block.arguments);
    if (!result) {
      diag("Tool call failed: " + result.error());
      return "工具调用失败: " + result.error();
    }
    diag("Tool result: " + preview(*result));
    return std::move(*result);
  }
};

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const ToolDispatcher>& slot() {
  static std::shared_ptr<const ToolDispatcher> d = make_default_tool_dispatcher();
  return d;
}

}  // namespace

std::optional<ToolRun> ToolDispatcher::run(const AiClient& client, std::string_view reply,
                                           const std::optional<std::string>& user_message) const {
  auto result = dispatch(client, reply, user_message);
  if (!result) return std::nullopt;
  return ToolRun{std::move(*result), tool_call::read(reply)};
}

std::shared_ptr<const ToolDispatcher> make_default_tool_dispatcher() {
  return std::make_shared<DefaultDispatcher>();
}

std::shared_ptr<const ToolDispatcher> tool_dispatcher() {
  std::lock_guard lock(slot_mutex());
  return slot();
}

std::shared_ptr<const ToolDispatcher> install_tool_dispatcher(std::shared_ptr<const ToolDispatcher> d) {
  std::lock_guard lock(slot_mutex());
  std::swap(slot(), d);
  return d;
}

std::optional<std::string> AiClient::try_execute_tool_call_with_context(
    std::string_view reply, const std::optional<std::string>& user_message) const {
  auto dispatcher = tool_dispatcher();
  return dispatcher ? dispatcher->dispatch(*this, reply, user_message) : std::nullopt;
}

std::optional<ToolRun> AiClient::run_tool_call(std::string_view reply,
                                               const std::optional<std::string>& user_message) const {
  auto dispatcher = tool_dispatcher();
  return dispatcher ? dispatcher->run(*this, reply, user_message) : std::nullopt;
}

}  // namespace ai
