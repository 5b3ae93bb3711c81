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

constexpr std::string_view kMarker = "__TOOL_CALL__:";
constexpr std::string_view kFence = "```";

std::string preview(std::string_view text) { return std::string(core::utf8_truncate_bytes(text, 200)); }

core::Json parse_or_empty_object(std::string_view text) {
  auto parsed = core::Json::parse(text, nullptr, false);
  return parsed.is_discarded() ? core::Json::object() : parsed;
}

class DefaultDispatcher final : public ToolDispatcher {
 public:
  std::optional<std::string> dispatch(const AiClient& client, std::string_view reply,
                                      const std::optional<std::string>&) const override {
    if (auto result = marker_form(client, reply)) return result;
    // The shell tool comes with the agent tools; a fenced shell block is
    // no tool call until then.
    return tool_call_form(reply);
  }

 private:
  static std::optional<std::string> marker_form(const AiClient& client, std::string_view reply) {
    std::size_t at = reply.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view line = reply.substr(at);
    if (std::size_t nl = line.find('\n'); nl != std::string_view::npos) {
      line = line.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    std::size_t first = line.find(':');
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string name(line.substr(first + 1, second - first - 1));
    std::string_view args = line.substr(second + 1);
    diag("Processing OpenAI tool call: " + name);

    for (const auto& tool : client.mcp_tools) {
      if (tool.name != name) continue;
      diag("[MCP_TOOL] Found MCP tool: " + name + " on server: " + tool.server);
      core::Json value = parse_or_empty_object(args);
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

  static std::optional<std::string> tool_call_form(std::string_view reply) {
    constexpr std::string_view kOpener = "```tool_call";
    std::size_t open = reply.find(kOpener);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t body = open + kOpener.size();
    std::size_t close = reply.find(kFence, body);
    if (close == std::string_view::npos) return std::nullopt;
    std::string content(core::trim_white_space(reply.substr(body, close - body)));
    diag("Found tool_call block: " + content);
    auto call = core::Json::parse(content, nullptr, false);
    if (call.is_discarded()) {
      diag("Failed to parse tool_call JSON");
      return std::nullopt;
    }
    auto text_member = [&](const char* key) {
      const core::Json* v = detail::member(call, key);
      return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    std::string server = text_member("server");
    std::string tool = text_member("tool");
    const core::Json* given = detail::member(call, "arguments");
    core::Json arguments = given ? *given : core::Json::object();
    diag("Executing MCP tool: " + tool + " on server " + server);
    auto result = call_mcp_tool(server, tool, arguments);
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

std::string mcp_server_not_running_text(std::string_view server) { return mcp::mcp_server_not_running_text(server); }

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

}  // namespace ai
