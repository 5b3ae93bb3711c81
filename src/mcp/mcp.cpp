/*
 * Keeps the running MCP servers in one process-wide manager behind one mutex, and starts, asks and
 * stops them. A start opens a client of the row's type, does the initialize handshake and fetches
 * the tool, resource and prompt lists; the server joins the map only after that. Tool calls,
 * resource reads and prompts share one exchange step, which also stops a stdio server that ran out
 * of time. Listings are served from the lists kept at the start. Tool calls from outside run as
 * bounded work, so the caller's wait has a limit even when the lock is busy.
 */
#include "mcp/mcp.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "core/bounded.h"
#include "core/tunable.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "mcp/protocol.h"
#include "runtime_manager/runtime_manager.h"

namespace mcp {

using log_center::LogSource;

namespace {

constexpr std::string_view kPoisoned = "poisoned lock: another thread failed while holding it";

core::Tunable<McpLimits> limits_setting;

// A static inside a function is built at its first use, so the mutex is ready even for code that
// runs during static initialization.
std::mutex& spawner_mutex() {
  static std::mutex m;
  return m;
}
Spawner& spawner_slot();

void info(const std::string& m) { log_center::log_info(LogSource::mcp, m); }
void warn(const std::string& m) { log_center::log_warn(LogSource::mcp, m); }
void error(const std::string& m) { log_center::log_error(LogSource::mcp, m); }

}  // namespace

void set_mcp_limits(const McpLimits& value) { limits_setting.set(value); }

McpLimits mcp_limits() { return limits_setting.get(); }

Spawner install_spawner(Spawner spawner) {
  std::lock_guard lock(spawner_mutex());
  // The swap leaves the former spawner in the parameter, which is returned so that the caller can
  // put it back later.
  std::swap(spawner_slot(), spawner);
  return spawner;
}

namespace {

// Returns a copy, so the spawner runs without the lock and another thread may install a new one
// meanwhile. A slow program start therefore does not block install_spawner().
Spawner current_spawner() {
  std::lock_guard lock(spawner_mutex());
  return spawner_slot();
}

}  // namespace

Result<std::unique_ptr<StdioChannel>> spawn(const SpawnSpec& spec) {
  Spawner spawner = current_spawner();
  // An empty std::function would throw when called; this turns that case into an ordinary error.
  if (!spawner) return fail("no way to start programs");
  return spawner(spec);
}

std::string mcp_server_not_running_text(std::string_view server) {
  return "MCP server '" + std::string(server) + "' not found or not running";
}

// ---- the lock ----

struct McpManagerGuard::State {
  std::mutex mutex;
  bool poisoned = false;  // written and read with mutex held
  McpManager manager;
};

namespace {
// Never destroyed: children must not be stopped by static destructors.
McpManagerGuard::State* state_instance();
}  // namespace

// Expects the mutex to be locked already and takes over its release. The count of exceptions in
// flight is noted for the destructor to compare.
McpManagerGuard::McpManagerGuard(State* state) : state_(state), exceptions_(std::uncaught_exceptions()) {}
McpManagerGuard::McpManagerGuard(McpManagerGuard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), exceptions_(other.exceptions_) {}
McpManagerGuard::~McpManagerGuard() {
  if (!state_) return;
  // Compares counts instead of asking whether any exception is in flight. A count that went from 0
  // to 1 means the guarded work threw, so the manager may be half changed. A guard made during
  // another unwinding sees 1 and 1 and does not poison. The flag is written before the unlock
  // because the mutex protects it.
  if (std::uncaught_exceptions() > exceptions_) state_->poisoned = true;
  state_->mutex.unlock();
}
McpManager& McpManagerGuard::operator*() const { return state_->manager; }
McpManager* McpManagerGuard::operator->() const { return &state_->manager; }

namespace {
McpManagerGuard::State* state_instance() {
  static auto* state = new McpManagerGuard::State;
  return state;
}
}  // namespace

Result<McpManagerGuard> lock_mcp_manager() {
  auto* state = state_instance();
  state->mutex.lock();
  // Made before the poison check, so that the early return unlocks the mutex too.
  McpManagerGuard guard(state);
  if (state->poisoned) return fail(std::string(kPoisoned));
  return guard;
}

namespace detail {

// Does not look at the poison flag, so it also reaches a poisoned manager. An exception from f
// passes through the guard and sets the flag.
void run_locked(const std::function<void(McpManager&)>& f) {
  auto* state = state_instance();
  state->mutex.lock();
  McpManagerGuard guard(state);
  f(*guard);
}

void clear_poison() {
  auto* state = state_instance();
  std::lock_guard lock(state->mutex);
  state->poisoned = false;
}

}  // namespace detail

// ---- starting ----

namespace {

// Missing or empty arguments give no words. Text that the shell-style splitter rejects, such as
// one with an open quote, is split at white space after a warning, so a bad quote does not prevent
// a start. The use changes only the wording of that warning.
std::vector<std::string> split_args(const std::optional<std::string>& args, SpawnUse use) {
  if (!args || args->empty()) return {};
  auto words = split_shell_words(*args);
  if (words) return std::move(*words);
  warn("Failed to parse args '" + *args + "': " + words.error() +
       (use == SpawnUse::start ? ", falling back to whitespace split" : ", using whitespace split"));
  return split_white_space(*args);
}

// All or nothing: {"A":"1","B":2} is an error because B is not a string, and A is not passed on
// alone.
Result<std::vector<std::pair<std::string, std::string>>> read_env(const std::string& text) {
  auto read = core::parse_json_value(text);
  if (!read) return fail(read.error());
  core::Json value = std::move(*read);
  if (!value.is_object()) return fail("invalid type: " + core::describe_json_value(value) + ", expected a map");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& [key, v] : value.items()) {
    if (!v.is_string()) return fail("invalid type: " + core::describe_json_value(v) + ", expected a string");
    pairs.emplace_back(key, v.get<std::string>());
  }
  return pairs;
}

}  // namespace

SpawnSpec spawn_spec(const database::McpServer& row, SpawnUse use, const std::optional<std::string>& path) {
  SpawnSpec spec;
  spec.program = row.command;
  spec.args = split_args(row.args, use);
  if (row.env) {
    auto pairs = read_env(*row.env);
    if (pairs) {
      spec.env = std::move(*pairs);
    } else if (use == SpawnUse::start) {
      // A bad environment text leaves spec.env empty and the spec is still returned. Only a real
      // start logs it.
      warn("Failed to parse env JSON for server '" + row.name + "': " + pairs.error());
    }
  }
  spec.working_dir = row.working_dir;
  spec.path = path;
  spec.stop_at_once = use == SpawnUse::check;
  return spec;
}

namespace {

// The three lists, one after the other; a failed one stays empty. Fails
// only when a stdio server stopped answering, which ends its start.
template <class Client>
Status fetch_lists(Client& client, const std::string& kind) {
  struct Step {
    const char* method;
    const char* key;
    const char* what;
  };
  for (const Step& step : {Step{"tools/list", "tools", "tools"}, Step{"resources/list", "resources", "resources"},
                           Step{"prompts/list", "prompts", "prompts"}}) {
    auto answer = client.send_request(step.method, core::Json::object());
    if (!answer) {
      warn("Failed to fetch " + kind + "MCP " + step.what + ": " + answer.error());
      if constexpr (std::is_same_v<Client, McpClient>) {
        // The check is compiled only for the stdio client, as the HTTP client has no gave_up().
        // Asking a server that stopped answering for the remaining lists would be pointless, so
        // the start ends here.
        if (client.gave_up()) return fail(answer.error());
      }
      // Other failures leave this list empty and go on, so a server that offers tools but no
      // prompts can still be used.
      continue;
    }
    std::string_view key = step.key;
    if (key == "tools") client.lists.tools = list_member<McpTool>(*answer, step.key);
    if (key == "resources") client.lists.resources = list_member<McpResource>(*answer, step.key);
    if (key == "prompts") client.lists.prompts = list_member<McpPrompt>(*answer, step.key);
  }
  info(kind + "MCP server initialized with " + std::to_string(client.lists.tools.size()) + " tools, " +
       std::to_string(client.lists.resources.size()) + " resources, " +
       std::to_string(client.lists.prompts.size()) + " prompts");
  return {};
}

const McpLists* lists_of(const McpClientKind& kind) {
  // The pointer leads into the client itself, so it is good only while the manager's lock is held
  // and the server stays in the map.
  return std::visit([](const auto& c) { return &c.lists; }, kind);
}

}  // namespace

Status McpManager::start_server(const database::McpServer& row, const std::optional<std::string>& path_env) {
  const std::string& name = row.name;
  // A server that already runs counts as success and is left untouched, even when its row has
  // changed since.
  if (servers.contains(name)) {
    warn("Server '" + name + "' is already running");
    return {};
  }
  McpLimits limits = mcp_limits();
  if (row.server_type == "http") {
    info("Starting HTTP MCP server '" + name + "' at " + row.command);
    auto client = McpHttpClient::create(row.command, limits.http);
    if (!client) return fail(client.error());
    // The handshake order is fixed by the protocol: initialize, then the initialized notification,
    // then other requests. The initialize answer may also bring the session id that the later
    // requests carry.
    if (auto init = client->send_request("initialize", initialize_params()); !init) {
      error("Failed to initialize HTTP MCP server: " + init.error());
      return fail(init.error());
    }
    client->send_initialized();
    (void)fetch_lists(*client, "HTTP ");
    servers.emplace(name, std::move(*client));
    return {};
  }

  SpawnSpec spec = spawn_spec(row, SpawnUse::start, path_env);
  info("Starting MCP server: " + row.command + " " + format_arg_list(spec.args));
  auto channel = spawn(spec);
  if (!channel) return fail("Failed to start MCP server '" + row.command + "': " + channel.error());
  McpClient client(std::move(*channel), limits.exchange);
  auto init = client.send_request("initialize", initialize_params());
  // The notification goes out only after a successful initialize. Either failure ends up in ready,
  // so both share the clean-up below.
  Status ready = init ? client.send_initialized() : Status(fail(init.error()));
  if (!ready) {
    error("Failed to initialize MCP server: " + ready.error());
    client.shutdown();
    return fail(ready.error());
  }
  if (auto listed = fetch_lists(client, ""); !listed) {
    client.shutdown();
    return listed;
  }
  // Added last, so other operations never find a server whose handshake did not succeed.
  servers.emplace(name, std::move(client));
  return {};
}

void McpManager::stop_server(const std::string& name) {
  auto it = servers.find(name);
  // An unknown name is not an error, so a server may be stopped again without harm.
  if (it == servers.end()) return;
  // The client is moved out and its entry erased before the shutdown. From the erase on, name is
  // not read, as a caller may have passed a reference to the map's own key.
  McpClientKind kind = std::move(it->second);
  servers.erase(it);
  if (auto* http = std::get_if<McpHttpClient>(&kind)) {
    // An HTTP server has no child to end; the client is simply dropped when this function returns.
    info("Disconnecting from HTTP MCP server: " + http->url());
  } else {
    std::get<McpClient>(kind).shutdown();
  }
}

namespace {

// Sends one request to a running server. A stdio server that ran out of
// time is stopped so that it cannot hold every later operation.
Result<core::Json> exchange(McpManager& manager, const std::string& server, std::string_view method,
                            const core::Json& params) {
  auto it = manager.servers.find(server);
  if (it == manager.servers.end()) return fail(mcp_server_not_running_text(server));
  // The answer is a value of its own, so it can still be returned after the client that gave it
  // has been stopped below.
  auto answer = std::visit([&](auto& client) { return client.send_request(method, params); }, it->second);
  // For an HTTP client get_if gives null, so only stdio servers are stopped for a missed answer.
  // The iterator must not be used after the stop, which erases its entry.
  if (auto* stdio = std::get_if<McpClient>(&it->second); stdio && stdio->gave_up()) {
    warn("Stopping MCP server '" + server + "': it did not answer in time");
    manager.stop_server(server);
  }
  return answer;
}

}  // namespace

// Returns the text of the first content item alone: {"content":[{"type":"text","text":"ok"}]}
// gives "ok", and further items are ignored. An answer without such a text, for example one that
// starts with an image, is a success with an empty string, so callers cannot tell it from an empty
// text.
Result<std::string> McpManager::call_tool(const std::string& server, const std::string& tool,
                                          const core::Json& arguments) {
  auto answer = exchange(*this, server, "tools/call", core::Json{{"name", tool}, {"arguments", arguments}});
  if (!answer) return fail(answer.error());
  if (!answer->is_object()) return std::string();
  auto content = answer->find("content");
  if (content == answer->end() || !content->is_array() || content->empty()) return std::string();
  const core::Json& first = content->front();
  if (!first.is_object()) return std::string();
  auto text = first.find("text");
  if (text == first.end() || !text->is_string()) return std::string();
  return text->get<std::string>();
}

Result<int64_t> start_enabled_mcp_servers(const std::shared_ptr<database::Database>& db,
                                          platform::AppHandle* app) {
  if (!db) return fail("Failed to get MCP servers: the database is not open");
  auto rows = db->get_mcp_servers();
  if (!rows) return fail("Failed to get MCP servers: " + rows.error());
  // Held through the whole loop, so tool calls and listings from other threads wait until each
  // enabled server has been tried.
  auto guard = lock_mcp_manager();
  if (!guard) return fail("Failed to lock MCP manager: " + guard.error());
  // Worked out at the first stdio start: without one, nothing needs the
  // application-data directory.
  std::optional<std::string> path_env;
  // Without an application handle the path counts as known and stays empty, and the servers start
  // with the PATH of this process.
  bool path_known = !app;
  int64_t count = 0;
  for (const auto& row : *rows) {
    if (!row.enabled) continue;
    if (row.command.empty()) {
      warn("Skipping server '" + row.name + "': empty command");
      continue;
    }
    info("Starting server: " + row.name + " (command: " + row.command + " " + row.args.value_or("") + ")");
    if (!path_known && row.server_type != "http") {
      path_env = runtime_manager::get_runtime_path_env(app);
      path_known = true;
    }
    // A failure is logged and the loop goes on, so one broken server does not keep the others from
    // starting. The count also includes servers that were already running.
    auto started = (*guard)->start_server(row, path_env);
    if (started) {
      info("Server '" + row.name + "' started successfully");
      ++count;
    } else {
      error("Failed to start server '" + row.name + "': " + started.error());
    }
  }
  return count;
}

// ---- tool calls with a time limit ----

Result<std::string> call_mcp_tool(const std::string& server, const std::string& tool, const core::Json& arguments) {
  // The arguments are captured as copies, so the work does not depend on the caller's references
  // staying alive.
  auto run = core::start_bounded([server, tool, arguments]() -> Result<std::string> {
    // The lock is taken inside the bounded work, so waiting for another thread's long exchange
    // counts against the time limit too.
    auto guard = lock_mcp_manager();
    if (!guard) return fail("Failed to lock MCP manager: " + guard.error());
    return (*guard)->call_tool(server, tool, arguments);
  });
  McpLimits limits = mcp_limits();
  // The wait has two parts so that a slow call leaves a warning in the log before it fails. The
  // caller waits at most the sum of both.
  if (!run.wait_for(limits.call_first_wait)) {
    warn("Lock acquisition slow, waiting longer...");
    if (!run.wait_for(limits.call_more_wait)) {
      error("Tool call timed out after 120 seconds");
      return fail("MCP工具调用超时 (120秒)，请重试或检查浏览器状态");
    }
  }
  auto outcome = run.take();
  switch (outcome.end) {
    case core::BoundedEnd::finished:
      // The value is itself a Result, so an error from the tool or the lock passes through
      // unchanged.
      return std::move(*outcome.value);
    case core::BoundedEnd::not_started:
      return fail("Failed to start a thread for the MCP tool call: " + outcome.error);
    case core::BoundedEnd::threw:
    case core::BoundedEnd::timed_out:
      break;
  }
  // Reached when the work threw, or when take() still reports a time-out; the caller gets one
  // general text for both.
  return fail("MCP工具调用线程意外退出");
}

// ---- listings, reads, prompts ----

namespace {

// Pairs each item with its server's name and copies it while the lock is held, so the result stays
// good after servers stop. No server is asked. A poisoned lock gives an empty list, which looks
// the same as having no servers.
template <class T, class Pick>
std::vector<std::pair<std::string, T>> collect(Pick pick) {
  std::vector<std::pair<std::string, T>> out;
  auto guard = lock_mcp_manager();
  if (!guard) return out;
  for (const auto& [name, kind] : (*guard)->servers) {
    for (const T& item : pick(*lists_of(kind))) out.emplace_back(name, item);
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, McpTool>> get_mcp_tools() {
  // The return type is spelled out as a reference; a plain lambda would return a copy of each
  // server's whole list.
  return collect<McpTool>([](const McpLists& l) -> const std::vector<McpTool>& { return l.tools; });
}

std::vector<std::pair<std::string, McpResource>> get_mcp_resources() {
  return collect<McpResource>([](const McpLists& l) -> const std::vector<McpResource>& { return l.resources; });
}

std::vector<std::pair<std::string, McpPrompt>> get_mcp_prompts() {
  return collect<McpPrompt>([](const McpLists& l) -> const std::vector<McpPrompt>& { return l.prompts; });
}

Result<std::vector<McpResourceContent>> read_mcp_resource(const std::string& server, const std::string& uri) {
  auto guard = lock_mcp_manager();
  if (!guard) return fail("Failed to lock MCP manager: " + guard.error());
  // The lock stays held until the answer or the time limit, so other operations on any server wait
  // that long.
  auto answer = exchange(**guard, server, "resources/read", core::Json{{"uri", uri}});
  if (!answer) return fail(answer.error());
  return list_member<McpResourceContent>(*answer, "contents");
}

Result<std::vector<McpPromptMessage>> get_mcp_prompt(const std::string& server, const std::string& name,
                                                    const std::optional<std::map<std::string, std::string>>& arguments) {
  auto guard = lock_mcp_manager();
  if (!guard) return fail("Failed to lock MCP manager: " + guard.error());
  // Starts as an empty object, so a prompt without arguments is sent {} and not null.
  core::Json args = core::Json::object();
  if (arguments) {
    for (const auto& [k, v] : *arguments) args[k] = v;
  }
  auto answer = exchange(**guard, server, "prompts/get", core::Json{{"arguments", args}, {"name", name}});
  if (!answer) return fail(answer.error());
  return list_member<McpPromptMessage>(*answer, "messages");
}

// ---- stopping ----

void stop_all_mcp_servers() {
  auto guard = lock_mcp_manager();
  if (!guard) return;
  std::vector<std::string> names;
  // The names are copied first because stop_server() erases from the map, which would break a loop
  // running over it.
  for (const auto& [name, kind] : (*guard)->servers) names.push_back(name);
  for (const auto& name : names) (*guard)->stop_server(name);
}

namespace {
// Holds the process layer's spawner until another is installed. Callers must hold spawner_mutex(),
// since the reference gives direct access to the shared slot.
Spawner& spawner_slot() {
  static Spawner spawner = detail::spawn_with_process_layer;
  return spawner;
}
}  // namespace

}  // namespace mcp
