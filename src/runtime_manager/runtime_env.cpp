// The environment check: version probes of the private copies and of the
// system's programs.
#include <chrono>

#include "core/process.h"
#include "core/text.h"
#include "runtime_manager/runtime_manager.h"

namespace runtime_manager {

namespace {

namespace proc = core::process;

// Probes have no time limit of their own; the process layer needs one, so
// it is one no version probe comes near.
constexpr std::chrono::milliseconds kProbeDeadline = std::chrono::hours(24);

// The trimmed standard output of "<program> --version" when it started,
// succeeded and printed something.
std::optional<std::string> probe(const std::string& program) {
  proc::Command command;
  command.argv = {program, "--version"};
  command.env = proc::current_environment();
  proc::RunOptions options;
  options.deadline = kProbeDeadline;
  options.stderr_cap = 0;
  auto run = proc::run(command, options);
  if (!run || !run->status.success()) return std::nullopt;
  std::string text(core::trim_white_space(core::utf8_sanitize(run->out.bytes)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> get_version_from_path(const std::filesystem::path& path) { return probe(path.string()); }

std::optional<std::string> get_version(const std::string& command) {
  auto text = probe(command);
  if (!text || text->starts_with('v')) return text;
  if (text->find(' ') == std::string::npos) return text;
  // "Python 3.12.2" -> "3.12.2"; the text is trimmed, so the last word ends it.
  return text->substr(text->find_last_of(" \t\n\r\v\f") + 1);
}

}  // namespace

RuntimeStatus check_runtime_environment(const platform::AppHandle* app) {
  RuntimeStatus status;
  if (auto local = get_nodejs_path(app)) {
    status.nodejs = get_version_from_path(*local).value_or(std::string("v") + kNodeVersion + " (bundled)");
  } else {
    status.nodejs = get_version("node");
  }
  if (auto local = get_npx_path(app)) {
    status.npx = get_version_from_path(*local).value_or(std::string(kNodeVersion) + " (bundled)");
  } else {
    status.npx = get_version("npx");
  }
  if (auto local = get_python_path(app)) {
    status.python = get_version_from_path(*local).value_or(std::string("Python ") + kPythonVersion + " (bundled)");
  } else {
    status.python = get_version("python3");
    if (!status.python) status.python = get_version("python");
  }
  if (get_uvx_path(app)) {
    status.uvx = std::string(kUvVersion) + " (bundled)";
  } else {
    status.uvx = get_version("uvx");
  }
  return status;
}

}  // namespace runtime_manager
