// Trying a server before it is saved, installing one with a connection
// check, the post-install step and package removal. The bodies are plain
// blocking code on the blocking pool. The server children of the test and
// the check are described and started by the MCP module; the installers run
// through the process layer. Every child inherits the application's
// environment (no runtime PATH).
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/mcp.h"
#include "commands/registry.h"
#include "core/bounded.h"
#include "core/http.h"
#include "core/process.h"
#include "core/text.h"
#include "core/tunable.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "mcp/mcp.h"
#include "mcp/protocol.h"

namespace commands::mcp {

namespace {

namespace proc = core::process;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using log_center::LogSource;

// Each command takes its limits from here once, as a copy, so a change made while one runs takes
// effect with the next.
const core::Tunable<McpCommandLimits> limits_setting;

void info(const std::string& m) { log_center::log_info(LogSource::mcp, m); }
void warn(const std::string& m) { log_center::log_warn(LogSource::mcp, m); }
void error(const std::string& m) { log_center::log_error(LogSource::mcp, m); }
void debug(const std::string& m) { log_center::log_debug(LogSource::mcp, m); }

}  // namespace

void set_command_limits(const McpCommandLimits& value) { limits_setting.set(value); }

McpCommandLimits command_limits() { return limits_setting.get(); }

namespace {

// True for the bare name or a path that ends in it: "npx" and "/usr/local/bin/npx" match, "mynpx"
// does not. `lower` must already be in lower case.
bool is_runner(std::string_view lower, std::string_view name) {
  return lower == name || lower.ends_with("/" + std::string(name));
}

}  // namespace

// Takes the first word that does not start with "-", past the subcommand for uv. So npx with "-y
// @scope/pkg /data" gives "@scope/pkg", and uv with "tool run ruff" gives "ruff". Other commands,
// and lines with options alone, give nullopt.
std::optional<std::string> extract_package_name(std::string_view command, std::string_view args) {
  const std::string lower = core::to_lower_ascii(command);
  std::size_t first = 0;  // words before the package's place
  if (is_runner(lower, "uv")) {
    if (!core::to_lower_ascii(args).starts_with("tool run")) return std::nullopt;
    // Skips the words "tool" and "run", which would otherwise be taken for the package.
    first = 2;
  } else if (!is_runner(lower, "npx") && !is_runner(lower, "uvx")) {
    return std::nullopt;
  }
  const std::vector<std::string> words = ::mcp::split_white_space(args);
  for (std::size_t i = first; i < words.size(); ++i) {
    // The word is returned in its original case; lower case is used only to recognise the runner.
    if (!words[i].starts_with("-")) return words[i];
  }
  return std::nullopt;
}

namespace {

// ---- children of the test and the install check ----

// The check's child of a server row, with the first bytes of standard
// error kept.
Result<std::unique_ptr<::mcp::StdioChannel>> start_check_child(const database::McpServer& row,
                                                               std::size_t stderr_cap) {
  ::mcp::SpawnSpec spec = ::mcp::spawn_spec(row, ::mcp::SpawnUse::check);
  // The test keeps up to 1024 bytes to show the user; the install check passes 0, as it never
  // reads them.
  spec.stderr_cap = stderr_cap;
  return ::mcp::spawn(spec);
}

void sleep_until(Clock::time_point t) { std::this_thread::sleep_until(t); }

// ---- test_mcp_server ----

Result<std::string> test_mcp_server(const std::string& command, const std::optional<std::string>& args,
                                    const std::optional<std::string>& env,
                                    const std::optional<std::string>& working_dir) {
  // Starts the command, lets it settle, then judges it by whether it still runs. Still running or
  // ended with success is a good answer, ended otherwise is a rejection, and each of these carries
  // the captured standard error. No MCP message is sent.
  info("Testing MCP server: " + command);
  const McpCommandLimits limits = command_limits();
  // Counted from before the start, so a slow start uses up part of it. With the defaults, a start
  // that takes 6 s leaves no room for the 3 s settle within 8 s, and the timeout answer is given
  // at the 8 s mark.
  const auto bound = Clock::now() + limits.test_bound;
  // A row made up for the start alone; it has no name and is not saved.
  database::McpServer row;
  row.server_type = "stdio";
  row.command = command;
  row.args = args;
  row.env = env;
  row.working_dir = working_dir;
  auto child = start_check_child(row, 1024);
  if (!child) return fail("无法启动命令: " + child.error());

  // The answer for running out of time, replaced below when the settle time fits.
  Result<std::string> answer = std::string("✅ 服务运行中 (测试超时，服务仍在运行)");
  if (Clock::now() + limits.test_settle > bound) {
    sleep_until(bound);
  } else {
    sleep_until(Clock::now() + limits.test_settle);
    // The first bytes standard error brought, waiting a little for some.
    const auto read_until = std::min(Clock::now() + limits.test_read, bound);
    std::string captured = (*child)->error_output();
    // Looks again every 20 ms and stops at the first output, at the time limit or when the child
    // has ended, so a silent server costs at most the read time, about 500 ms by default.
    while (captured.empty() && Clock::now() < read_until && !(*child)->exited()) {
      std::this_thread::sleep_for(milliseconds(20));
      captured = (*child)->error_output();
    }
    auto ended = (*child)->exited();
    if (!ended) {
      answer = "✅ 服务运行中\n" + captured;
    } else if (ended->success()) {
      answer = "✅ 服务正常退出\n" + captured;
    } else {
      // The code is shown as -1 when the exit status carries none.
      answer = fail("❌ 服务异常退出 (" + std::to_string(ended->code().value_or(-1)) + ")\n" + captured);
    }
  }
  (*child)->stop();
  // The child has been told to stop by now, whatever the answer says: a server reported as running
  // was so during the test.
  return answer;
}

// ---- install_mcp_server ----

// The check's own handshake, written by hand so that its bytes are fixed.
constexpr std::string_view kInitializeLine =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"test","version":"1.0.0"}}})";

// Posts the handshake once. Only a client that cannot be built rejects the installation; an
// unreachable server or a status outside 200 to 299, such as 404, is logged and the server is
// saved all the same.
Status http_check(const std::string& url, const McpCommandLimits& limits) {
  const auto started = Clock::now();
  // The smaller limit applies, 8 s with the defaults, and connecting gets the same allowance.
  core::http::ClientOptions options(std::min(limits.http_request, limits.http_bound));
  options.connect_timeout = options.timeout;
  auto client = core::http::Client::build(options);
  if (!client) return fail("创建 HTTP 客户端失败: " + client.error());
  // Keys of every object in ascending order.
  core::Json body = core::Json::parse(kInitializeLine);
  core::http::Request request;
  request.method = "POST";
  request.url = url;
  request.header("Content-Type", "application/json");
  request.body = body.dump();
  auto response = client->send(request);
  // Past the overall bound the outcome is dropped without a warning, even if an answer came.
  if (Clock::now() - started >= limits.http_bound) return {};
  if (!response) {
    warn("HTTP MCP server not reachable: " + response.error().text + ", saving anyway");
  } else if (response->status < 200 || response->status > 299) {
    warn("HTTP MCP server returned " + core::http::status_text(response->status) + ", saving anyway");
  }
  return {};
}

// Only a command that cannot be started is rejected. What the child does afterwards affects the
// log lines, not the result.
Status stdio_check(const database::McpServerInput& input, const McpCommandLimits& limits) {
  database::McpServer row;
  row.name = input.name;
  row.server_type = "stdio";
  row.command = input.command;
  row.args = input.args;
  row.env = input.env;
  row.working_dir = input.working_dir;
  debug("Spawning MCP server process...");
  auto child = start_check_child(row, 0);
  if (!child) return fail("无法启动命令 '" + input.command + "': " + child.error());
  // Unlike in the test, the bound is counted from after the start.
  const auto bound = Clock::now() + limits.install_bound;
  // Sleeps for d, or only up to the bound and then returns false. With a bound of 3 s and waits of
  // 2 s, the first returns true at 2 s and the second false at 3 s. After a false the remaining
  // steps are skipped.
  auto wait = [&](milliseconds d) {
    auto until = Clock::now() + d;
    if (until > bound) {
      sleep_until(bound);
      return false;
    }
    sleep_until(until);
    return true;
  };
  bool in_time = wait(limits.install_wait);
  if (in_time) {
    (void)(*child)->write_line(kInitializeLine);
    // Time for the server to take in the handshake; its reply is not read.
    in_time = wait(limits.install_wait);
  }
  if (in_time) {
    (*child)->close_input();
    // Asked straight after the input is closed, so a server that ends on end of input may still
    // count as running. The result serves the debug line alone.
    if (auto ended = (*child)->exited()) {
      auto code = ended->code();
      debug("Process exited with status: " + (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")));
    } else {
      debug("Process is still running");
    }
  }
  (*child)->stop();
  info(in_time ? "Server started successfully, saving to database..." : "Server is running (timeout waiting for exit)");
  return {};
}

Result<int64_t> install_mcp_server(const DbHandle& db, const database::McpServerInput& input) {
  // An absent type counts as stdio, and so does any text other than "http" when the check is
  // chosen. For "http" the command field holds the URL.
  const std::string type = input.server_type.value_or("stdio");
  info("Installing MCP server: " + input.name + " (" + input.command + ", type: " + type + ")");
  const McpCommandLimits limits = command_limits();
  Status checked = type == "http" ? http_check(input.command, limits) : stdio_check(input, limits);
  if (!checked) return fail(checked.error());
  // Saved only after the check has passed, and as the page sent it: the default type above is not
  // filled in.
  auto id = db->add_mcp_server(input);
  if (!id) return fail("保存配置失败: " + id.error());
  (void)db->update_mcp_server_status(*id, "connected");
  // The id is returned even if the status write failed, because the server itself is stored.
  return *id;
}

// ---- post-install and uninstall ----

// How a program run to its end went, both outputs decoded.
struct Ended {
  // False for a program that ran but failed; that is still a value of run_program, not a
  // rejection.
  bool success = false;
  std::string out;
  std::string err;
};

// Runs argv with the application's environment and no input; the rejection
// is timeout_text past the limit, or start_prefix + the start error.
Result<Ended> run_program(std::vector<std::string> argv, milliseconds limit, std::string_view timeout_text,
                          std::string_view start_prefix) {
  proc::Command command;
  command.argv = std::move(argv);
  command.env = proc::current_environment();
  // A child still running at the limit is left to finish on its own; its
  // job reaps it when it ends.
  auto ran = core::run_bounded(
      [command = std::move(command)] {
        proc::RunOptions options;
        // No deadline inside the job, because the waiting is limited from outside by run_bounded.
        // A deadline here would end the child instead of leaving it to finish.
        options.deadline = milliseconds::max();
        return proc::run(command, options);
      },
      limit);
  // Checked first, since a timed-out run has no value to look at. Next come a job that failed to
  // finish and a program that could not be run, both under start_prefix.
  if (ran.end == core::BoundedEnd::timed_out) return fail(std::string(timeout_text));
  if (!ran.finished()) return fail(std::string(start_prefix) + ran.error);
  if (!*ran.value) return fail(std::string(start_prefix) + ran.value->error());
  const proc::RunResult& r = **ran.value;
  return Ended{r.status.success(), core::utf8_sanitize(r.out.bytes), core::utf8_sanitize(r.err.bytes)};
}

// Without a newline the whole text is returned: find gives npos, which substr takes as "to the
// end".
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The line is split at white space and not given to a shell here, so "a && b" becomes the three
// words a, && and b.
Result<std::string> run_mcp_post_install(const std::string& line) {
  info("[PostInstall] Running: " + line);
  std::vector<std::string> words = ::mcp::split_white_space(line);
  // argv needs at least the program's name, so a blank line is refused before anything is started.
  if (words.empty()) return fail("命令为空");
  // The text names the default limit of 300 s and does not follow a changed one; the same holds
  // for the 60 s of the uninstall.
  auto ended = run_program(std::move(words), command_limits().post_install, "安装超时（5分钟）", "执行失败: ");
  if (!ended) return fail(ended.error());
  if (!ended->success) {
    error("[PostInstall] Failed: " + ended->err);
    return fail("安装失败: " + ended->err);
  }
  info("[PostInstall] Success: " + ended->out);
  return "✅ 安装完成\n" + ended->out;
}

Result<std::string> uninstall_mcp_package(const std::string& command, const std::string& args) {
  auto package = extract_package_name(command, args);
  if (!package) return fail("无法从命令中提取包名: " + command + " " + args);
  info("Uninstalling MCP package: " + *package + " (from: " + command + " " + args + ")");
  // Only npx, uvx and uv get past the extraction, so whatever is not npx belongs to uv. For
  // example, npx with "-y pkg" runs npm uninstall -g pkg, and uvx with "pkg" runs uv tool
  // uninstall pkg.
  std::vector<std::string> argv = is_runner(core::to_lower_ascii(command), "npx")
                                      ? std::vector<std::string>{"npm", "uninstall", "-g", *package}
                                      : std::vector<std::string>{"uv", "tool", "uninstall", *package};
  auto ended = run_program(std::move(argv), command_limits().uninstall, "卸载超时（60秒）", "执行卸载命令失败: ");
  if (!ended) return fail(ended.error());
  // A failed uninstall is answered, not rejected, since npx and uvx can run a package that was
  // never installed permanently. The page gets the first line of the error output, the log gets
  // all of it.
  if (!ended->success) {
    warn("Uninstall result for '" + *package + "': stdout=" + ended->out + ", stderr=" + ended->err);
    return "⚠️ 卸载 " + *package + " 完成（可能未全局安装）: " + first_line(ended->err);
  }
  info("Package '" + *package + "' uninstalled: " + ended->out);
  return "✅ 已卸载 " + *package;
}

}  // namespace

// A missing arg is an error while a missing opt arrives as nullopt, so the test accepts a bare
// command, but the uninstall needs the args text to find the package.
void register_install_commands(CommandTable& table) {
  table.add("test_mcp_server", Kind::async,
            handler(&test_mcp_server, arg<std::string>("command"), opt<std::string>("args"), opt<std::string>("env"),
                    opt<std::string>("workingDir")));
  table.add("install_mcp_server", Kind::async,
            handler(&install_mcp_server, db, arg<database::McpServerInput>("input")));
  table.add("run_mcp_post_install", Kind::async, handler(&run_mcp_post_install, arg<std::string>("command")));
  table.add("uninstall_mcp_package", Kind::async,
            handler(&uninstall_mcp_package, arg<std::string>("command"), arg<std::string>("args")));
}

}  // namespace commands::mcp
