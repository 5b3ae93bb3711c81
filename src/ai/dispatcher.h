#pragma once
// The tool dispatcher: the one place where a model reply becomes a tool run.
//
// Every agent loop hands each reply to AiClient::try_execute_tool_call_with_context
// (or AiClient::run_tool_call, which also gives back the reading), which asks
// the process-wide dispatcher. A dispatcher decides whether the reply calls
// a tool (the forms of ai/tool_call.h: the "__TOOL_CALL__:" marker line, a
// fenced shell block, a fenced tool_call block), runs that one tool to its
// end and answers its result text; nothing means the reply is the final
// answer. A tool failure is a result text for the model, never an error.
// A fenced shell block counts only for a client whose prompt level offers
// the shell (offers_shell); the other two forms count at every level.
//
// Names are matched in the order built-in tools, native skills, MCP tools.
// The built-in tools and MCP calls run through ToolExecutors
// (ai/tool_executors.h); a built-in whose executor this program lacks is an
// unknown name. Log lines go to standard error; tool results appear there
// only as a preview of at most 200 bytes.
//
// Thread rules: dispatch() blocks the calling thread for the whole tool run
// (call it on the blocking pool) and may be called by several threads at
// once. install_tool_dispatcher() may be called at any time; a run that
// already took the old dispatcher finishes with it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tool_call.h"

namespace ai {

class AiClient;
struct ToolExecutors;

// What one dispatch ran from: the tool's result text and the reading of the
// answer, so the loop that asked does not read the answer again.
struct ToolRun {
  std::string result;
  tool_call::Reading reading;
};

class ToolDispatcher {
 public:
  virtual ~ToolDispatcher() = default;
  virtual std::optional<std::string> dispatch(const AiClient& client, std::string_view reply,
                                              const std::optional<std::string>& user_message) const = 0;
  // dispatch() with the reading it ran from; nothing when the reply calls no
  // tool. The default reads the reply itself and asks dispatch(), so a
  // dispatcher that only overrides dispatch() serves the loops unchanged.
  virtual std::optional<ToolRun> run(const AiClient& client, std::string_view reply,
                                     const std::optional<std::string>& user_message) const;
};

// The dispatcher every client uses.
std::shared_ptr<const ToolDispatcher> tool_dispatcher();
// Replaces it and answers the one it replaced (tests put a recorder here and
// put the old one back).
std::shared_ptr<const ToolDispatcher> install_tool_dispatcher(std::shared_ptr<const ToolDispatcher> d);

// A dispatcher that runs its tools through these executors.
std::shared_ptr<const ToolDispatcher> make_tool_dispatcher(std::shared_ptr<const ToolExecutors> executors);
// The one with this program's executors.
std::shared_ptr<const ToolDispatcher> make_default_tool_dispatcher();

}  // namespace ai
