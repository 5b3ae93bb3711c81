#pragma once
// The executors the dispatcher runs for the built-in tools and for MCP
// tools, as one set of functions. The dispatcher treats the tool names of
// an empty function as unknown, so tests can leave out what they do not
// record.
//
// Every executor blocks until its tool is done and answers the text for the
// model; none of them fails except call_mcp_tool, whose error text the
// dispatcher wraps.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "database/handle.h"

namespace ai {

class AiClient;

using database::DbHandle;

struct ToolExecutors {
  std::function<std::string(const std::string& command)> shell;
  std::function<std::string(const DbHandle& db, bool allow_ai_schedule, const std::string& args)> schedule_task;
  std::function<std::string(const DbHandle& db)> list_scheduled_tasks;
  std::function<std::string(const DbHandle& db, const std::string& args)> delete_scheduled_task;
  std::function<std::string(const DbHandle& db, const std::string& args)> toggle_scheduled_task;
  std::function<std::string(const DbHandle& db, const std::string& to, const std::string& subject,
                            const std::string& body)>
      send_email;
  // The app_* tools by name; app_list gets empty arguments.
  std::function<std::string(const std::string& tool, const std::string& args)> app;
  std::function<std::string(const AiClient& client, const std::string& query, int64_t count)> web_search;
  std::function<std::string(const std::string& url)> web_fetch;
  // After a browser_navigate; what it does is not the dispatcher's business.
  std::function<void(const DbHandle& db, const std::string& url)> restore_cookies;
  std::function<Result<std::string>(const std::string& server, const std::string& tool, const core::Json& args)>
      call_mcp_tool;
};

// The executors of this program.
std::shared_ptr<const ToolExecutors> default_tool_executors();

}  // namespace ai
