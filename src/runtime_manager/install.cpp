/*
 * Runs one package-manager command per call and turns its output into progress events.
 * install_runtime picks a table row by system and key, builds the command from it and blocks in
 * core::process::run while a line callback passes output to the log and the page. The outcome is
 * then read from the exit status. A request refused before the child starts has sent only the
 * "starting" event; its reason travels in the returned error.
 */
#include "runtime_manager/install.h"

#include <chrono>
#include <vector>

#include "core/diag.h"
#include "core/process.h"
#include "core/text.h"
#include "runtime_manager/runtime_manager.h"

namespace runtime_manager {

// Chosen at compile time. The text is compared with Installer::os, so the spelling here and in the
// table must agree.
std::string_view build_os_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

namespace {

// The string_view members point at the table's string literals, which live as long as the program;
// a row built from temporary strings would dangle.
struct Installer {
  std::string_view os;
  std::string_view key;
  std::string_view program;
  std::vector<std::string> args;
};

// Built on the first call and never changed, so a pointer to a row, such as install_runtime keeps,
// stays valid.
const std::vector<Installer>& installers() {
  static const std::vector<Installer> table = {
      {"macos", "nodejs", "brew", {"install", "node"}},
      {"macos", "python", "brew", {"install", "python"}},
      {"macos", "uvx", "brew", {"install", "uv"}},
  };
  return table;
}

// ["install", "node"]
std::string bracket_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + args[i] + "\"";
  }
  return out + "]";
}

}  // namespace

Result<std::string> install_runtime(platform::AppHandle* app, const std::string& key, const InstallOptions& options) {
  auto event = [&](std::string_view status, std::string_view message) {
    emit_progress(app, kInstallProgressEvent, key, status, message);
  };
  event("starting", "开始安装 " + key + "...");
  // Answered before the lookup, because the table has no npx row and the general "unsupported"
  // text would hide the remedy.
  if (key == "npx") return fail("npx 随 Node.js 一起安装，请先安装 Node.js");
  const Installer* chosen = nullptr;
  for (const auto& row : installers()) {
    if (row.os == options.os_name && row.key == key) chosen = &row;
  }
  if (!chosen) return fail("不支持的运行时或操作系统: " + key + " on " + options.os_name);

  const std::string shown = std::string(chosen->program) + " " + bracket_list(chosen->args);
  event("running", "正在运行: " + shown);
  core::diag("[INSTALL] Running: " + shown);

  core::process::Command command;
  command.argv.emplace_back(chosen->program);
  command.argv.insert(command.argv.end(), chosen->args.begin(), chosen->args.end());
  command.env = core::process::current_environment();
  core::process::RunOptions run;
  run.deadline = std::chrono::milliseconds::max();
  run.stdout_cap = 0;
  run.stderr_cap = 0;
  // A stream stops being forwarded at its first line that is not UTF-8.
  bool stopped[2] = {false, false};
  run.on_line = [&](core::process::Stream stream, std::string_view line) {
    // The comparison gives index 1 for the error stream and 0 otherwise, so bad bytes on one
    // stream do not silence the other.
    bool& stop = stopped[stream == core::process::Stream::err];
    if (stop) return;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Sanitizing leaves valid text as it is, so a difference means the line held invalid UTF-8.
    if (core::utf8_sanitize(line) != line) {
      stop = true;
      return;
    }
    core::diag((stream == core::process::Stream::err ? "[INSTALL ERR] " : "[INSTALL] ") + std::string(line));
    event("output", line);
  };
  auto ended = core::process::run(command, run);
  if (!ended) {
    event("error", "无法启动命令: " + ended.error());
    return fail("无法启动安装命令: " + ended.error() + "。请确保已安装 winget (Windows) 或 brew (macOS)");
  }
  if (ended->status.success()) {
    std::string done = "✅ " + key + " 安装成功！";
    event("success", done);
    return done;
  }
  // Exit status 1 gives "(exit code: 1)"; a child that ended without a code gives "None".
  auto code = ended->status.code();
  std::string failed = "安装失败 (exit code: " + (code ? std::to_string(*code) : std::string("None")) + ")";
  event("error", failed);
  return fail(failed);
}

}  // namespace runtime_manager
