/*
 * Connects each slot of ToolExecutors to the function that does the work. The set is built once,
 * on first use, and shared as read-only by its callers; what differs from call to call, such as
 * the client, the database handle and the arguments, comes in as parameters.
 */
#include "ai/tool_executors.h"

#include <cstdlib>

#include "ai/app_tools.h"
#include "ai/client.h"
#include "ai/email_tool.h"
#include "ai/schedule_tools.h"
#include "ai/shell_tool.h"
#include "mcp/mcp.h"
#include "search/engines.h"
#include "search/web_fetch.h"

namespace ai {

std::shared_ptr<const ToolExecutors> default_tool_executors() {
  static const auto executors = [] {
    auto e = std::make_shared<ToolExecutors>();
    e->shell = [](const std::string& command) { return execute_shell_command(command); };
    e->call_mcp_tool = [](const std::string& server, const std::string& tool, const core::Json& args) {
      return mcp::call_mcp_tool(server, tool, args);
    };
    // The key and base URL come from the calling client, so one set serves clients with different
    // settings. A negative count becomes 0 first: cast directly, -1 would turn into the largest
    // uint64_t.
    e->web_search = [](const AiClient& client, const std::string& query, int64_t count) {
      return search::execute_web_search(client.search_api_key, client.search_base_url, query,
                                        static_cast<uint64_t>(count < 0 ? 0 : count));
    };
    e->web_fetch = [](const std::string& url) { return search::execute_web_fetch(url); };
    e->schedule_task = execute_schedule_task;
    e->list_scheduled_tasks = execute_list_scheduled_tasks;
    e->delete_scheduled_task = execute_delete_scheduled_task;
    e->toggle_scheduled_task = execute_toggle_scheduled_task;
    // The slot must answer a text, so a missing value becomes the empty string.
    e->app = [](const std::string& tool, const std::string& args) {
      return execute_app_tool(tool, args).value_or(std::string());
    };
    e->send_email = [](const DbHandle& db, const std::string& to, const std::string& subject,
                       const std::string& body) {
      // Made afresh for each mail, so the environment is read at every call; an unset or empty
      // variable keeps the default.
      core::smtp::Options options;
      // The usual way to name another trust store; the loopback peer of the
      // end-to-end tests is reached that way.
      if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) options.ca_file = ca;
      return execute_send_email(db, to, subject, body, options);
    };
    e->restore_cookies = [](const DbHandle& db, const std::string& url) {
      AiClient::try_restore_hosted_account_cookies(db, url);
    };
    return e;
  }();
  return executors;
}

}  // namespace ai
