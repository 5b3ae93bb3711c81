// Model answers handed to the tool dispatcher, with executors that answer
// at once: any text gives a tool text or nothing. The same text as native
// call arguments comes back as received or as one line of JSON, and as a
// fetch address encodes to a form that a second encoding keeps.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai/client.h"
#include "ai/dispatcher.h"
#include "ai/tool_call.h"
#include "ai/tool_executors.h"
#include "core/http.h"
#include "core/json.h"

namespace {

const ai::AiClient& client() {
  static const ai::AiClient c = [] {
    ai::AiClient made{ai::AiConfig{}};
    made.mcp_tools = {ai::McpToolInfo{"fs", "read_file", std::nullopt, std::nullopt}};
    return made;
  }();
  return c;
}

std::shared_ptr<const ai::ToolDispatcher> dispatcher() {
  static const auto d = [] {
    auto x = std::make_shared<ai::ToolExecutors>();
    auto text = [](const auto&...) { return std::string("ok"); };
    x->shell = text;
    x->web_fetch = text;
    x->web_search = [](const ai::AiClient&, const std::string&, int64_t) { return std::string("ok"); };
    x->send_email = text;
    x->app = text;
    x->call_mcp_tool = [](const std::string&, const std::string&, const core::Json&) -> Result<std::string> {
      return std::string("ok");
    };
    return ai::make_tool_dispatcher(x);
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  (void)dispatcher()->dispatch(client(), answer, std::nullopt);
  const std::string compact = ai::tool_call::compact_arguments(answer);
  if (compact != answer && (compact.find('\n') != std::string::npos || !core::parse_json_value(compact))) std::abort();
  const std::string address = core::http::encode_address(answer);
  if (core::http::encode_address(address) != address) std::abort();
  return 0;
}
