#pragma once
// The MCP manager: the process-wide registry of running MCP servers, one
// connection per server name, behind one lock (MCP_MANAGER).
//
// Every operation holds that lock for its whole duration, child-process and
// network traffic included, so MCP traffic runs one operation at a time in
// the process. The lock comes before the database lock (log rows are written
// under it); nothing that holds the database lock may call in here. An
// exception that escapes while the lock is held poisons it: the listings are
// empty from then on and every other operation fails with
// "Failed to lock MCP manager: " + the lock's error text.
//
// Thread rules: every function may be called from any thread, and all of
// them but the listings block on child processes or the network: call them
// on the blocking pool, never on the main thread or a runtime thread.
// call_mcp_tool runs its request on a thread of its own and waits at most
// the call limit (120 s) for it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "mcp/client.h"
#include "mcp/records.h"

namespace database {
class Database;
struct McpServer;
}
namespace platform {
class AppHandle;
}

namespace mcp {

// The time limits. The defaults are the program's; tests and benchmarks set
// shorter ones. The texts that callers see keep saying 120 seconds.
struct McpLimits {
  std::chrono::milliseconds exchange{std::chrono::seconds(120)};  // one stdio answer
  std::chrono::milliseconds call_first_wait{std::chrono::seconds(5)};
  std::chrono::milliseconds call_more_wait{std::chrono::seconds(115)};
  std::chrono::milliseconds http{std::chrono::seconds(30)};  // one HTTP exchange
  std::chrono::milliseconds stop_wait{std::chrono::seconds(2)};  // each step of a stop
};
void set_mcp_limits(const McpLimits& limits);
McpLimits mcp_limits();

// How a stdio server's child is started.
struct SpawnSpec {
  std::string program;  // as configured; without a slash it is looked up in `path`
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added; PATH set first when given
  std::optional<std::string> working_dir;
  std::optional<std::string> path;  // the PATH the child gets, when it is not the application's
  std::size_t stderr_cap = 0;       // bytes of standard error kept for error_output()
  bool stop_at_once = false;        // stopped without the grace waits of mcp_limits()
};

// Who a child is for: a server the manager runs, or the short look of
// "test_mcp_server" and "install_mcp_server", which only watch their child,
// word the argument warning their own way and drop an env that does not
// read without a word.
enum class SpawnUse { start, check };

// The child of a server row (stored, or about to be): the row's command;
// its args split as a shell splits words (at runs of white space, with a
// warning, when the quoting is broken); the env object's texts (none, with
// a warning on start, when env is not an object of texts); its working
// directory; `path`, when given, as the child's PATH. A check's child is
// stopped at once.
SpawnSpec spawn_spec(const database::McpServer& row, SpawnUse use,
                     const std::optional<std::string>& path = std::nullopt);

// Starts a child with three pipes; the error is the system's text.
using Spawner = std::function<Result<std::unique_ptr<StdioChannel>>(const SpawnSpec& spec)>;
// The process layer's spawner is used unless another is installed (tests).
// Answers the one it replaced.
Spawner install_spawner(Spawner spawner);
// Starts the child through the spawner in use.
Result<std::unique_ptr<StdioChannel>> spawn(const SpawnSpec& spec);

class McpManager {
 public:
  // Called with the lock held (see lock_mcp_manager). Starts the row's
  // server under its name: an "http" one at the URL in its command, any
  // other as a child described by spawn_spec, with path_env as its PATH.
  Status start_server(const database::McpServer& row, const std::optional<std::string>& path_env);
  void stop_server(const std::string& name);
  Result<std::string> call_tool(const std::string& server, const std::string& tool, const core::Json& arguments);

  // Server name -> connection.
  std::map<std::string, McpClientKind> servers;
};

namespace detail {
// Runs f with the lock held; an exception from f poisons the lock (tests).
void run_locked(const std::function<void(McpManager&)>& f);
// Clears the poisoned state (tests only).
void clear_poison();
// The spawner in use unless another is installed.
Result<std::unique_ptr<StdioChannel>> spawn_with_process_layer(const SpawnSpec& spec);
}  // namespace detail

// Exclusive access to MCP_MANAGER while it lives.
class McpManagerGuard {
 public:
  McpManagerGuard(McpManagerGuard&&) noexcept;
  ~McpManagerGuard();
  McpManager& operator*() const;
  McpManager* operator->() const;

 struct State;

 private:
  friend Result<McpManagerGuard> lock_mcp_manager();
  friend void detail::run_locked(const std::function<void(McpManager&)>& f);
  explicit McpManagerGuard(State* state);
  State* state_;
  int exceptions_;
};
// Waits as long as it takes; fails only on a poisoned lock.
Result<McpManagerGuard> lock_mcp_manager();

// Starts every enabled stored server in id order. With an application handle
// the children get the runtime PATH; without one they inherit the
// application's. Answers how many run now (a server already running counts).
Result<int64_t> start_enabled_mcp_servers(const std::shared_ptr<database::Database>& db,
                                          platform::AppHandle* app);

// The tool's text, or an error text; never longer than the call limit.
Result<std::string> call_mcp_tool(const std::string& server, const std::string& tool, const core::Json& arguments);

// The lists fetched when each server started, as (server name, item) in
// server-name order; empty on a poisoned lock.
std::vector<std::pair<std::string, McpTool>> get_mcp_tools();
std::vector<std::pair<std::string, McpResource>> get_mcp_resources();
std::vector<std::pair<std::string, McpPrompt>> get_mcp_prompts();

Result<std::vector<McpResourceContent>> read_mcp_resource(const std::string& server, const std::string& uri);
Result<std::vector<McpPromptMessage>> get_mcp_prompt(const std::string& server, const std::string& name,
                                                    const std::optional<std::map<std::string, std::string>>& arguments);

// Stops every running server; nothing on a poisoned lock.
void stop_all_mcp_servers();

// The failure of a call to a server that is not running.
std::string mcp_server_not_running_text(std::string_view server);

}  // namespace mcp
