/*
 * Plays the child process behind the stdio transport, inside the test's own process. FakeSpawner
 * replaces the installed spawner, so a started server gets a FakeChannel over a FakeServer. A line
 * the client writes is recorded and passed to the responder, and the lines that pushes are what
 * read_line hands back, in order. Test and channel share the FakeServer through a shared_ptr, so
 * it can still be examined after the client has dropped its channel.
 */
#pragma once
// An in-memory stdio server for the MCP client and manager tests: records
// every line written to it and answers through a scripted responder.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "mcp/client.h"
#include "mcp/mcp.h"

namespace mcptest {

struct FakeServer {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> written;
  std::deque<std::string> output;
  // Ends the output while writes still succeed; stopped fails writes as well. Setting it notifies
  // nobody, so a reader already waiting sees it only at its next wake-up or at its limit.
  bool output_closed = false;
  bool stopped = false;
  // Called for every line written, with the lock released; pushes output.
  std::function<void(FakeServer&, const nlohmann::json& message)> respond;

  // Takes mutex itself, so the caller must not hold it: std::mutex is not recursive.
  void push(const std::string& line) {
    {
      std::lock_guard lock(mutex);
      output.push_back(line);
    }
    changed.notify_all();
  }
  // The request must carry an id, since operator[] on a const object cannot add a missing key.
  void answer(const nlohmann::json& request, const nlohmann::json& result) {
    push(nlohmann::json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}}.dump());
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return written;
  }
};

// Answers initialize and the three lists with empty lists, tools/call with
// "echo" semantics.
inline void standard_answers(FakeServer& s, const nlohmann::json& m) {
  // Notifications such as notifications/initialized carry no id and get no answer. A request with
  // an unlisted method gets none either, so its reader runs into its limit.
  if (!m.contains("id")) return;
  std::string method = m.value("method", "");
  if (method == "initialize") {
    s.answer(m, {{"protocolVersion", "2024-11-05"}, {"capabilities", nlohmann::json::object()}});
  } else if (method == "tools/list") {
    s.answer(m, {{"tools", nlohmann::json::array()}});
  } else if (method == "resources/list") {
    s.answer(m, {{"resources", nlohmann::json::array()}});
  } else if (method == "prompts/list") {
    s.answer(m, {{"prompts", nlohmann::json::array()}});
  } else if (method == "tools/call") {
    std::string text = "Echo: " + m["params"]["arguments"].value("message", "");
    s.answer(m, {{"content", {{{"type", "text"}, {"text", text}}}}});
  }
}

class FakeChannel final : public mcp::StdioChannel {
 public:
  explicit FakeChannel(std::shared_ptr<FakeServer> s) : s_(std::move(s)) {}
  ~FakeChannel() override { stop(); }

  Status write_line(std::string_view text) override {
    // Copied under the lock and called after it is released, because the responder's push locks
    // the same mutex and would deadlock.
    std::function<void(FakeServer&, const nlohmann::json&)> respond;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->stopped) return fail("Broken pipe");
      s_->written.emplace_back(text);
      respond = s_->respond;
    }
    // Runs on the writing thread, so answers pushed directly are queued before write_line returns.
    // Text that is not JSON throws here, after it was recorded.
    if (respond) respond(*s_, nlohmann::json::parse(text));
    return {};
  }

  Read read_line(std::chrono::milliseconds limit) override {
    std::unique_lock lock(s_->mutex);
    bool ready = s_->changed.wait_for(lock, limit, [&] { return !s_->output.empty() || s_->output_closed || s_->stopped; });
    if (!ready) return {Read::Status::timed_out, {}};
    // Lines queued before the end are still delivered: with one line left and output_closed set,
    // the first read returns the line and the second returns end.
    if (s_->output.empty()) return {Read::Status::end, {}};
    std::string line = std::move(s_->output.front());
    s_->output.pop_front();
    return {Read::Status::line, std::move(line)};
  }

  void close_input() override {}
  // Closed output alone does not count as an exit; only stop() does.
  std::optional<core::process::ExitStatus> exited() override {
    std::lock_guard lock(s_->mutex);
    if (!s_->stopped) return std::nullopt;
    return core::process::ExitStatus{};
  }
  std::string error_output() override { return {}; }

  void stop() override {
    {
      std::lock_guard lock(s_->mutex);
      s_->stopped = true;
    }
    s_->changed.notify_all();
  }

 private:
  std::shared_ptr<FakeServer> s_;
};

// Installs a spawner that hands out fake servers made by `make` and records
// every spec; puts the old spawner back when it goes.
class FakeSpawner {
 public:
  explicit FakeSpawner(std::function<std::shared_ptr<FakeServer>(const mcp::SpawnSpec&)> make =
                           [](const mcp::SpawnSpec&) {
                             auto s = std::make_shared<FakeServer>();
                             s->respond = standard_answers;
                             return s;
                           })
      : make_(std::move(make)) {
    // The lambda captures this, so the old spawner has to be back before this object is gone.
    old_ = mcp::install_spawner([this](const mcp::SpawnSpec& spec) -> Result<std::unique_ptr<mcp::StdioChannel>> {
      std::lock_guard lock(mutex_);
      // Recorded before make_ runs, so a failed start has a spec but no server, and the indexes of
      // specs() and server() can differ. make_ runs under mutex_ and must not call either of them.
      specs_.push_back(spec);
      auto server = make_(spec);
      if (!server) return fail("No such file or directory");
      servers_.push_back(server);
      return std::unique_ptr<mcp::StdioChannel>(std::make_unique<FakeChannel>(server));
    });
  }
  ~FakeSpawner() {
    // Comes first because the manager outlives the test: a server left running would make a later
    // start under the same name find it already running.
    mcp::stop_all_mcp_servers();
    mcp::install_spawner(std::move(old_));
  }
  std::vector<mcp::SpawnSpec> specs() {
    std::lock_guard lock(mutex_);
    return specs_;
  }
  std::shared_ptr<FakeServer> server(std::size_t k) {
    std::lock_guard lock(mutex_);
    return k < servers_.size() ? servers_[k] : nullptr;
  }

 private:
  std::mutex mutex_;
  std::function<std::shared_ptr<FakeServer>(const mcp::SpawnSpec&)> make_;
  std::vector<mcp::SpawnSpec> specs_;
  std::vector<std::shared_ptr<FakeServer>> servers_;
  mcp::Spawner old_;
};

// Short limits for one test; the defaults come back afterwards.
class ShortLimits {
 public:
  explicit ShortLimits(mcp::McpLimits limits) : old_(mcp::mcp_limits()) { mcp::set_mcp_limits(limits); }
  ~ShortLimits() { mcp::set_mcp_limits(old_); }

 private:
  mcp::McpLimits old_;
};

// Starts one server under the lock.
inline Status start(const std::string& name, const std::string& args = "",
                    const std::optional<std::string>& env = std::nullopt,
                    const std::optional<std::string>& path = std::nullopt, const std::string& type = "stdio",
                    const std::string& command = "server") {
  // Held through the whole start, handshake included. A poisoned lock comes back as an error.
  auto guard = mcp::lock_mcp_manager();
  if (!guard) return fail(guard.error());
  return (*guard)->start_server({.name = name, .server_type = type, .command = command, .args = args, .env = env}, path);
}

}  // namespace mcptest
