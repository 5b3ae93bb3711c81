// The stdio servers' children, started through the process layer.
#include <mutex>

#include "core/process.h"
#include "mcp/mcp.h"

namespace mcp {
namespace {

namespace proc = core::process;

// Holds one child process and the waits its calls use. The destructor also stops the child, so
// dropping the channel cannot leave it running.
class ProcessChannel final : public StdioChannel {
 public:
  ProcessChannel(proc::Child child, McpLimits limits, proc::StopWaits stop)
      : child_(std::move(child)), limits_(limits), stop_(stop) {}
  ~ProcessChannel() override { stop(); }

  Status write_line(std::string_view text) override {
    // The line break is joined to a copy first, so that text and ending go out in one write,
    // bounded by the exchange limit.
    std::string line(text);
    line += '\n';
    return child_.write(line, limits_.exchange);
  }

  Read read_line(std::chrono::milliseconds limit) override {
    proc::Line line = child_.read_line(limit);
    switch (line.status) {
      case proc::Line::Status::line:
        return {Read::Status::line, std::move(line.text)};
      case proc::Line::Status::end:
        return {Read::Status::end, {}};
      case proc::Line::Status::timed_out:
        return {Read::Status::timed_out, {}};
      // Leaves the switch for the return below, where line.text holds the error instead of a line.
      case proc::Line::Status::failed:
        break;
    }
    return {Read::Status::failed, std::move(line.text)};
  }

  void close_input() override { child_.close_stdin(); }
  std::optional<proc::ExitStatus> exited() override { return child_.try_wait(); }
  std::string error_output() override { return child_.stderr_text().bytes; }

  void stop() override {
    // An explicit stop and the destructor both come here. The flag lets the child be stopped once,
    // and a second caller waits until the first has finished.
    std::call_once(stopped_, [this] { child_.stop(stop_); });
  }

 private:
  proc::Child child_;
  McpLimits limits_;
  proc::StopWaits stop_;
  std::once_flag stopped_;
};

}  // namespace

namespace detail {

Result<std::unique_ptr<StdioChannel>> spawn_with_process_layer(const SpawnSpec& spec) {
  proc::Command command;
  command.argv.push_back(spec.program);
  command.argv.insert(command.argv.end(), spec.args.begin(), spec.args.end());
  // The order matters: this process's environment is the base, then PATH, then the server's own
  // variables, so a PATH among those is set last.
  command.env = proc::current_environment();
  if (spec.path) proc::set_variable(command.env, "PATH", *spec.path);
  for (const auto& [name, value] : spec.env) proc::set_variable(command.env, name, value);
  command.cwd = spec.working_dir;
  McpLimits limits = mcp_limits();
  proc::ChildOptions options;
  // With stop_at_once the options keep their default waits. Whichever waits result also go to the
  // channel for its own stop.
  if (!spec.stop_at_once) options.stop = {limits.stop_wait, limits.stop_wait};
  options.stderr_cap = spec.stderr_cap;
  auto child = proc::Child::start(command, options);
  if (!child) return fail(child.error());
  return std::unique_ptr<StdioChannel>(std::make_unique<ProcessChannel>(std::move(*child), limits, options.stop));
}

}  // namespace detail
}  // namespace mcp
