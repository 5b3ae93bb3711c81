#include <nlohmann/json.hpp>

#include "ai/client.h"

// The system prompt and the tool catalogue of a client. Until the agent
// tools exist the prompt is the user's own and the catalogue is empty; an
// empty "tools" array is a valid request.
namespace ai {

std::string AiClient::build_system_prompt() const { return config.system_prompt; }

core::Json AiClient::get_tool_definitions() const { return core::Json::array(); }

}  // namespace ai
