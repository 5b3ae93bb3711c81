// The stdio servers' children, started through the process layer.
#include <mutex>

#include "core/process.h"
#include "mcp/mcp.h"

namespace mcp {
namespace {

namespace proc = core::process;

class ProcessChannel final : public StdioChannel {
 public:
  ProcessChannel(proc::Child child, McpLimits limits) : child_(std::move(child)), limits_(limits) {}
  ~ProcessChannel() override { stop(); }

  Status write_line(std::string_view text) override {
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
      case proc::Line::Status::failed:
        break;
    }
    return {Read::Status::failed, std::move(line.text)};
  }

  void stop() override {
    std::call_once(stopped_, [this] { child_.stop({limits_.stop_wait, limits_.stop_wait}); });
  }

 private:
  proc::Child child_;
  McpLimits limits_;
  std::once_flag stopped_;
};

}  // namespace

namespace detail {

Result<std::unique_ptr<StdioChannel>> spawn_with_process_layer(const SpawnSpec& spec) {
  proc::Command command;
  command.argv.push_back(spec.program);
  command.argv.insert(command.argv.end(), spec.args.begin(), spec.args.end());
  command.env = proc::current_environment();
  if (spec.path) proc::set_variable(command.env, "PATH", *spec.path);
  for (const auto& [name, value] : spec.env) proc::set_variable(command.env, name, value);
  command.cwd = spec.working_dir;
  McpLimits limits = mcp_limits();
  proc::ChildOptions options;
  options.stop = {limits.stop_wait, limits.stop_wait};
  auto child = proc::Child::start(command, options);
  if (!child) return fail(child.error());
  return std::unique_ptr<StdioChannel>(std::make_unique<ProcessChannel>(std::move(*child), limits));
}

}  // namespace detail
}  // namespace mcp
