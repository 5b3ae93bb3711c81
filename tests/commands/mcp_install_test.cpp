// Trying, installing and removing MCP servers through the router: shell
// scripts as test subjects, stand-in npm and uv on PATH, the loopback web
// fixture for the HTTP check, and the real npm for one removal.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/mcp.h"
#include "mcp/mcp.h"
#include "core/process.h"
#include "fixture.h"
#include "support/file_text.h"
#include "support/web_fixture.h"
#include "support/ports.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cmdtest::Fixture;
using Json = nlohmann::ordered_json;

// The exact bytes expected on the child's standard input, without the closing newline. The order
// of the keys is part of the expectation.
constexpr std::string_view kCheckLine =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"test","version":"1.0.0"}}})";

// Puts other time limits in force for a scope. The limits are global to the program, so they must
// be restored even when an ASSERT leaves a test early; the destructor does that. Nested objects
// undo themselves in reverse order.
class ShortLimits {
 public:
  // The old limits are read in the initialiser, before the body replaces them. The whole set is
  // replaced: a field the caller leaves out takes the struct's own default, not the value in force
  // before.
  explicit ShortLimits(commands::mcp::McpCommandLimits limits) : old_(commands::mcp::command_limits()) {
    commands::mcp::set_command_limits(limits);
  }
  ~ShortLimits() { commands::mcp::set_command_limits(old_); }

 private:
  commands::mcp::McpCommandLimits old_;
};

// A text answer as the page shows it, or the rejection behind "rejected: ".
std::string shown(const commands::Answer& a) {
  // Answers are JSON texts, so a string has to be parsed out of its quotes. The prefix lets one
  // expected string in a table stand for either outcome.
  return a ? Json::parse(*a).get<std::string>() : "rejected: " + a.error();
}

using testing_support::read_file;

// The number of unreaped children reaches `n` within a few seconds.
bool children_settle_at(std::size_t n) {
  // Up to 300 rounds of 10 ms, about three seconds. The count is read once more afterwards, so the
  // last sleep is not wasted.
  for (int i = 0; i < 300 && core::process::live_children() != n; ++i) std::this_thread::sleep_for(10ms);
  return core::process::live_children() == n;
}

// Each test gets its own bin folder at the front of PATH, short limits and a count of children to
// return to. Scripts written there stand in for programs of the same name, while sh, cat and the
// rest are still found on the old PATH.
struct McpInstall : testing::Test {
  void SetUp() override {
    bin = f.home.root() / "bin";
    fs::create_directories(bin);
    // Copied into a string before PATH is changed, because setenv may invalidate the pointer that
    // getenv gave.
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    // Children are compared with this count and not with zero, so one that was there before the
    // test does no harm.
    baseline = core::process::live_children();
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    // Waits instead of checking once, since some tests leave a child to finish by itself.
    EXPECT_TRUE(children_settle_at(baseline)) << "a child was left behind";
  }
  // An executable shell script in the test's bin folder; answers its path.
  std::string script(const std::string& name, const std::string& body) {
    fs::path p = bin / name;
    // The stream is a temporary and closes at the end of this statement. The script must be closed
    // before it is run: the system refuses to execute a file that is open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // A new file has no execute permission, and without it the script could not be started by
    // name.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  std::pair<commands::Answer, std::string> logged(const std::string& name, const Json& payload) {
    testing::internal::CaptureStderr();
    auto answer = f.call(name, payload.dump());
    return {answer, testing::internal::GetCapturedStderr()};
  }
  std::size_t rows() { return f.db->get_mcp_servers().value().size(); }

  Fixture f;
  fs::path bin;
  std::string old_path;
  std::size_t baseline = 0;
  // Long enough for a shell to start and end on a loaded machine.
  ShortLimits limits{{.test_settle = 1s,
                      .test_read = 500ms,
                      .test_bound = 5s,
                      .install_wait = 500ms,
                      .install_bound = 5s,
                      .http_request = 3s,
                      .http_bound = 4s,
                      .post_install = 5s,
                      .uninstall = 5s}};
};

// ---- test_mcp_server ----

TEST_F(McpInstall, TestReportsHowTheChildRunsOrEnded) {
  // Shows each argument in brackets on standard error, so the tables can tell how the line was
  // split. The exec turns the shell into cat, which waits on standard input and leaves one process
  // to end, not two.
  script("args", R"(for a; do echo "[$a]" >&2; done; exec cat)");
  struct Case {
    const char* what;
    Json payload;
    std::string answer;
  };
  // An answer is a line for the state, then what came on standard error. A child that still runs
  // or exits with 0 is a success; another exit code is a rejection, and a signal shows as -1. An
  // env that is not JSON, or that holds one value that is no text, is dropped whole: with A "x"
  // and B 1 the child sees neither, hence [].
  const std::vector<Case> cases = {
      {"banner, then a wait on standard input", {{"command", "sh"}, {"args", "-c 'echo banner >&2; exec cat'"}},
       "✅ 服务运行中\nbanner\n"},
      {"exit 0", {{"command", "sh"}, {"args", "-c 'exit 0'"}}, "✅ 服务正常退出\n"},
      {"exit 1", {{"command", "sh"}, {"args", "-c 'echo oops >&2; exit 1'"}}, "rejected: ❌ 服务异常退出 (1)\noops\n"},
      {"a signal", {{"command", "sh"}, {"args", "-c 'kill -9 $$'"}}, "rejected: ❌ 服务异常退出 (-1)\n"},
      {"env of texts", {{"command", "sh"}, {"args", R"(-c 'echo "$GREETING" >&2; exec cat')"}, {"env", R"({"GREETING":"hi"})"}},
       "✅ 服务运行中\nhi\n"},
      {"env not JSON", {{"command", "sh"}, {"args", R"(-c 'echo "[$GREETING]" >&2; exec cat')"}, {"env", "GREETING=hi"}},
       "✅ 服务运行中\n[]\n"},
      {"env with a number", {{"command", "sh"}, {"args", R"(-c 'echo "[$A$B]" >&2; exec cat')"}, {"env", R"({"A":"x","B":1})"}},
       "✅ 服务运行中\n[]\n"},
      {"working directory", {{"command", "sh"}, {"args", "-c 'pwd >&2; exec cat'"}, {"workingDir", "/tmp"}},
       "✅ 服务运行中\n/tmp\n"},
      {"quoted words", {{"command", "args"}, {"args", R"(one "two words")"}}, "✅ 服务运行中\n[one]\n[two words]\n"},
      {"no args", {{"command", "args"}, {"args", ""}}, "✅ 服务运行中\n"},
  };
  for (const auto& c : cases) {
    auto [answer, err] = logged("test_mcp_server", c.payload);
    EXPECT_EQ(shown(answer), c.answer) << c.what << "\n" << err;
    EXPECT_NE(err.find("[ INFO][mcp] Testing MCP server: " + c.payload["command"].get<std::string>()), std::string::npos);
    // Checked at once, without the patience of children_settle_at: the command itself must have
    // ended and reaped the child.
    EXPECT_EQ(core::process::live_children(), baseline) << c.what << ": the child is gone before the answer";
  }
}

TEST_F(McpInstall, TestWithAnUnclosedQuoteSplitsAtWhiteSpace) {
  script("args", R"(for a; do echo "[$a]" >&2; done; exec cat)");
  auto [answer, err] = logged("test_mcp_server", {{"command", "args"}, {"args", R"(a "b c)"}});
  // The quote opens and does not close, so the words are cut at the spaces and the quote stays as
  // a plain character: a, "b and c.
  EXPECT_EQ(shown(answer), "✅ 服务运行中\n[a]\n[\"b]\n[c]\n");
  // The start and the end of the line are checked apart, leaving the parser's own reason in
  // between open.
  EXPECT_NE(err.find(R"([ WARN][mcp] Failed to parse args 'a "b c': )"), std::string::npos) << err;
  EXPECT_NE(err.find(", using whitespace split\n"), std::string::npos) << err;
}

TEST_F(McpInstall, TestOfAMissingProgramLogsNothingMore) {
  auto [answer, err] = logged("test_mcp_server", {{"command", "no-such-program-here"}});
  EXPECT_EQ((answer ? std::string() : answer.error()), "无法启动命令: No such file or directory");
  // The line about the start must be the last one: the failure goes into the answer and not into
  // the log.
  EXPECT_TRUE(err.ends_with("[ INFO][mcp] Testing MCP server: no-such-program-here\n")) << err;
}

TEST_F(McpInstall, TestKeepsAtMostOneBufferOfStandardError) {
  // 1,023 ASCII bytes, then two-byte characters: the 1,024th byte halves one.
  script("noisy", R"(head -c 1023 /dev/zero | tr '\0' a >&2
i=0; while [ $i -lt 500 ]; do printf '\303\251' >&2; i=$((i+1)); done
exec cat)");
  auto answer = f.call("test_mcp_server", R"({"command":"noisy"})");
  ASSERT_TRUE(answer) << answer.error();
  const std::string text = Json::parse(*answer).get<std::string>();
  // The script writes 1,023 bytes of a and then 500 times the bytes C3 A9. The 1,024 bytes kept
  // end with a lone C3, which is no valid UTF-8 and becomes the replacement character EF BF BD.
  EXPECT_EQ(text, "✅ 服务运行中\n" + std::string(1023, 'a') + "\xEF\xBF\xBD");
}

TEST_F(McpInstall, TestBoundEndsAWatchThatWouldOutlastIt) {
  // The bound of 300 ms runs out long before the 2 s of settling, so the bound must end the watch.
  ShortLimits tight{{.test_settle = 2s, .test_bound = 300ms}};
  // The delimiter j is needed because the expected text itself holds a closing bracket followed by
  // a quote, which would end a plain raw string.
  EXPECT_EQ(f.call("test_mcp_server", R"({"command":"sh","args":"-c 'exec cat'"})").value_or(""),
            R"j("✅ 服务运行中 (测试超时，服务仍在运行)")j");
}

// ---- install_mcp_server ----

TEST_F(McpInstall, StdioCheckWritesTheFixedLineAndSaves) {
  // Guards the expected text itself against an accidental edit.
  ASSERT_EQ(kCheckLine.size(), 153u);
  const fs::path record = f.home.root() / "seen.txt";
  script("recorder", "cat > '" + record.string() + "'");
  const std::size_t before = rows();
  auto [answer, err] = logged("install_mcp_server", {{"input", {{"name", "rec"}, {"command", "recorder"}}}});
  ASSERT_TRUE(answer) << answer.error() << err;
  // The server gets the line and one newline, and nothing else before it is ended.
  EXPECT_EQ(read_file(record), std::string(kCheckLine) + "\n");
  EXPECT_NE(err.find("[ INFO][mcp] Installing MCP server: rec (recorder, type: stdio)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ INFO][mcp] Server started successfully, saving to database...\n"), std::string::npos) << err;
  ASSERT_EQ(rows(), before + 1);
  auto saved = f.db->get_mcp_servers().value().back();
  // Ties the last row to this call: its id is the command's answer.
  EXPECT_EQ(std::to_string(saved.id), *answer);
  // A row made by a plain add_mcp_server starts as "disconnected"; one that went through the check
  // is saved as connected.
  EXPECT_EQ(saved.status, "connected");
  EXPECT_TRUE(saved.enabled);
}

TEST_F(McpInstall, TestAndCheckStartTheirChildrenThroughTheMcpSpawner) {
  // The spawner below holds a reference to this list, so the old one is put back before the first
  // check that could leave the test.
  std::vector<::mcp::SpawnSpec> specs;
  ::mcp::Spawner old = ::mcp::install_spawner([&specs](const ::mcp::SpawnSpec& spec) {
    // Notes the request and then passes it on to the real process layer, so the children do run
    // and both commands give their usual answers.
    specs.push_back(spec);
    return ::mcp::detail::spawn_with_process_layer(spec);
  });
  auto [tested, test_err] =
      logged("test_mcp_server", {{"command", "sh"}, {"args", "-c 'exit 0'"}, {"env", R"({"A":"1"})"}, {"workingDir", "/tmp"}});
  auto [installed, install_err] =
      logged("install_mcp_server", {{"input", {{"name", "sp"}, {"command", "sh"}, {"args", "-c 'exit 0'"}}}});
  ::mcp::install_spawner(std::move(old));
  EXPECT_EQ(shown(tested), "✅ 服务正常退出\n") << test_err;
  EXPECT_TRUE(installed) << installed.error() << install_err;
  // Must stop the test on failure, since the lines below index into the list. Entry 0 comes from
  // test_mcp_server and entry 1 from install_mcp_server, in the order of the calls.
  ASSERT_EQ(specs.size(), 2u);
  for (const auto& spec : specs) {
    EXPECT_EQ(spec.program, "sh");
    EXPECT_EQ(spec.args, (std::vector<std::string>{"-c", "exit 0"}));
    EXPECT_EQ(spec.path, std::nullopt) << "the application's own PATH";
    EXPECT_TRUE(spec.stop_at_once);
  }
  EXPECT_EQ(specs[0].env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
  EXPECT_EQ(specs[0].working_dir, "/tmp");
  EXPECT_EQ(specs[0].stderr_cap, 1024u) << "the test shows what standard error brought";
  // The install check asks for no standard error at all.
  EXPECT_EQ(specs[1].stderr_cap, 0u);
}

TEST_F(McpInstall, StdioCheckOutcomes) {
  struct Case {
    const char* what;
    Json input;
    std::optional<std::string> rejection;
    const char* log_line;
  };
  // A start that works is enough to save the server, even if it then exits with 1 or dies by a
  // signal; a program that cannot be started is rejected. The broken env of "run" does not prevent
  // saving. The type is compared with its case: "HTTP" is not "http", so the URL is taken for the
  // path of a program.
  const std::vector<Case> cases = {
      {"exits 1 at once", {{"name", "one"}, {"command", "sh"}, {"args", "-c 'exit 1'"}}, std::nullopt,
       "[DEBUG][mcp] Process exited with status: Some(1)\n"},
      {"killed by a signal", {{"name", "sig"}, {"command", "sh"}, {"args", "-c 'kill -9 $$'"}}, std::nullopt,
       "[DEBUG][mcp] Process exited with status: None\n"},
      {"keeps running", {{"name", "run"}, {"command", "sh"}, {"args", "-c 'exec sleep 30'"}, {"env", "{junk"}},
       std::nullopt, "[DEBUG][mcp] Process is still running\n"},
      {"missing program", {{"name", "gone"}, {"command", "/no/such/server"}},
       "无法启动命令 '/no/such/server': No such file or directory", "[DEBUG][mcp] Spawning MCP server process...\n"},
      {"HTTP in capitals is a program", {{"name", "up"}, {"command", "http://127.0.0.1:9/mcp"}, {"server_type", "HTTP"}},
       "无法启动命令 'http://127.0.0.1:9/mcp': No such file or directory", "type: HTTP)\n"},
  };
  for (const auto& c : cases) {
    // Counted anew for each case, because the successful ones before it have added rows.
    const std::size_t before = rows();
    auto [answer, err] = logged("install_mcp_server", {{"input", c.input}});
    if (c.rejection) {
      EXPECT_EQ((answer ? std::string() : answer.error()), *c.rejection) << c.what;
      EXPECT_EQ(rows(), before) << c.what << ": nothing saved";
    } else {
      EXPECT_TRUE(answer) << c.what << ": " << answer.error();
      EXPECT_EQ(rows(), before + 1) << c.what;
    }
    EXPECT_NE(err.find(c.log_line), std::string::npos) << c.what << "\n" << err;
    EXPECT_EQ(core::process::live_children(), baseline) << c.what;
  }
}

TEST_F(McpInstall, StdioBoundSavesAServerThatOutlastsIt) {
  // The bound of 300 ms is shorter than the 2 s wait for an exit, and cat does not exit by itself.
  // Reaching the bound counts as running, so the server is saved.
  ShortLimits tight{{.install_wait = 2s, .install_bound = 300ms}};
  auto [answer, err] = logged("install_mcp_server", {{"input", {{"name", "slow"}, {"command", "sh"}, {"args", "-c 'exec cat'"}}}});
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_NE(err.find("[ INFO][mcp] Server is running (timeout waiting for exit)\n"), std::string::npos) << err;
}

TEST_F(McpInstall, HttpCheckSavesWhateverTheServerAnswers) {
  testing_support::WebFixture web;
  web.route("/ok", testing_support::FixtureReply::text(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  struct Case {
    std::string url;
    std::optional<std::string> warning;
  };
  // A port with no listener, so the connection is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/mcp";
  // A good answer, a 404 and a refused connection all end in a saved row marked connected; the
  // difference is the warning in the log.
  for (const Case& c : std::vector<Case>{{web.url("/ok"), std::nullopt},
                                         {web.url("/missing"), "[ WARN][mcp] HTTP MCP server returned 404 Not Found, saving anyway\n"},
                                         {refused, "[ WARN][mcp] HTTP MCP server not reachable: "}}) {
    const std::size_t before = rows();
    auto [answer, err] = logged("install_mcp_server",
                                {{"input", {{"name", "web"}, {"command", c.url}, {"server_type", "http"}}}});
    ASSERT_TRUE(answer) << c.url << ": " << answer.error();
    EXPECT_EQ(rows(), before + 1);
    EXPECT_EQ(f.db->get_mcp_servers().value().back().status, "connected");
    if (c.warning) {
      EXPECT_NE(err.find(*c.warning), std::string::npos) << c.url << "\n" << err;
    } else {
      EXPECT_EQ(err.find("[ WARN]"), std::string::npos) << err;
    }
  }
  auto seen = web.requests();
  ASSERT_FALSE(seen.empty());
  // The first request belongs to the first case, /ok, as the cases run in order.
  EXPECT_EQ(seen.front().method, "POST");
  EXPECT_EQ(seen.front().header("Content-Type"), "application/json");
  // The same message as kCheckLine, but with the keys of each object in alphabetical order, so the
  // two texts cannot be compared with each other.
  EXPECT_EQ(seen.front().body,
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"test","version":"1.0.0"},"protocolVersion":"2024-11-05"}})");
}

// ---- run_mcp_post_install ----

TEST_F(McpInstall, PostInstallRunsOneLineSplitAtWhiteSpace) {
  // Writes to standard output this time: a successful installation shows that stream, while a
  // failed one shows standard error.
  script("show", R"(for a; do echo "[$a]"; done)");
  script("fail2", "exit 2");
  script("failmsg", "echo 'disk full' >&2; exit 1");
  struct Case {
    const char* line;
    std::string answer;
  };
  // Quotes mean nothing here: "a b" falls into two words that keep their quote characters, and the
  // double space adds no empty word. A line of blanks has no program and is rejected before
  // anything starts. fail2 writes nothing, so its message ends after the colon.
  for (const Case& c : std::initializer_list<Case>{
           {"   ", "rejected: 命令为空"},
           {R"(show "a b"  c)", "✅ 安装完成\n[\"a]\n[b\"]\n[c]\n"},
           {"fail2", "rejected: 安装失败: "},
           {"failmsg", "rejected: 安装失败: disk full\n"},
           {"no-such-installer x", "rejected: 执行失败: No such file or directory"}}) {
    auto answer = f.call("run_mcp_post_install", Json{{"command", c.line}}.dump());
    EXPECT_EQ(shown(answer), c.answer) << c.line;
  }
}

TEST_F(McpInstall, PostInstallAndUninstallLeaveASlowChildToFinish) {
  // Both scripts sleep for 1 s, five times the limit. The minutes and seconds in the messages are
  // fixed wording and do not follow the limits set here.
  ShortLimits tight{{.post_install = 200ms, .uninstall = 200ms}};
  script("slow", "sleep 1");
  script("npm", "sleep 1");
  EXPECT_EQ(f.error("run_mcp_post_install", R"({"command":"slow"})"), "安装超时（5分钟）");
  EXPECT_EQ(f.error("uninstall_mcp_package", R"({"command":"npx","args":"pkg"})"), "卸载超时（60秒）");
  // The two waits take about 400 ms together, so even the first child should still be asleep.
  EXPECT_GT(core::process::live_children(), baseline) << "still running, not killed";
  // TearDown sees them reaped once they end.
}

// ---- uninstall_mcp_package ----

// The cases live in a file that the page's tests read too: the delete
// dialog must name the package this rule removes.
TEST(ExtractPackageName, RulesByCommand) {
  // Calls the rule directly and needs no fixture, processes or PATH.
  std::ifstream in(SORVANE_SOURCE_DIR "/tests/fixtures/mcp_package_names.json");
  ASSERT_TRUE(in) << "the shared table of cases is missing";
  auto cases = nlohmann::json::parse(in);
  // Keeps a table that was emptied by mistake from passing without a single check.
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    std::optional<std::string> package;
    // A null package in the table means that no name can be found, which the function answers with
    // nullopt.
    if (!c["package"].is_null()) package = c["package"].get<std::string>();
    const std::string command = c["command"], args = c["args"];
    EXPECT_EQ(commands::mcp::extract_package_name(command, args), package) << command << " " << args;
  }
}

TEST_F(McpInstall, UninstallCallsTheRemoverOfTheRunner) {
  const fs::path record = f.home.root() / "calls.txt";
  script("npm", "echo \"npm $*\" >> '" + record.string() + "'; echo 'removed 0'; printf 'npm ERR! x\\nnpm ERR! y\\n' >&2; exit 1");
  script("uv", "echo \"uv $*\" >> '" + record.string() + "'; echo 'Uninstalled 1 executable'");
  struct Case {
    const char* command;
    const char* args;
    std::string answer;
  };
  // The runner is recognised in capitals and behind a path, and options, "tool run" and later
  // arguments such as /repo are passed over on the way to the package name. A failing npm gives a
  // warning with its first error line, not a rejection. node has no package to name and is
  // rejected.
  for (const Case& c : std::initializer_list<Case>{
           {"NPX", "-y @modelcontextprotocol/server-git /repo",
            "⚠️ 卸载 @modelcontextprotocol/server-git 完成（可能未全局安装）: npm ERR! x"},
           {"uvx", "mcp-server-fetch", "✅ 已卸载 mcp-server-fetch"},
           {"/usr/bin/uv", "tool run mcp-server-time", "✅ 已卸载 mcp-server-time"},
           {"node", "x.js", "rejected: 无法从命令中提取包名: node x.js"}}) {
    auto answer = f.call("uninstall_mcp_package", Json{{"command", c.command}, {"args", c.args}}.dump());
    EXPECT_EQ(shown(answer), c.answer) << c.command;
  }
  EXPECT_EQ(read_file(record),
            "npm uninstall -g @modelcontextprotocol/server-git\n"
            "uv tool uninstall mcp-server-fetch\n"
            "uv tool uninstall mcp-server-time\n");
}

TEST_F(McpInstall, UninstallThroughTheRealNpm) {
  const fs::path prefix = f.home.root() / "npm-global";
  // Laid out as npm keeps global packages under its prefix, so the package counts as installed
  // without any download. No npm script is written in this test, so the real one is found on the
  // old PATH.
  const fs::path package = prefix / "lib/node_modules/mcp-fixture-server";
  fs::create_directories(package);
  std::ofstream(package / "package.json") << R"({"name":"mcp-fixture-server","version":"1.0.0"})";
  ::setenv("NPM_CONFIG_PREFIX", prefix.c_str(), 1);
  ::setenv("NPM_CONFIG_OFFLINE", "true", 1);
  ::setenv("NPM_CONFIG_CACHE", (f.home.root() / "npm-cache").c_str(), 1);
  // The real npm takes more than the short limit when the machine is busy.
  auto limits = commands::mcp::command_limits();
  // Starts from the limits in force and raises one of them, so the others stay short.
  limits.uninstall = 60s;
  ShortLimits real_npm{limits};
  auto answer = f.call("uninstall_mcp_package", R"({"command":"npx","args":"-y mcp-fixture-server"})");
  ::unsetenv("NPM_CONFIG_PREFIX");
  ::unsetenv("NPM_CONFIG_OFFLINE");
  ::unsetenv("NPM_CONFIG_CACHE");
  EXPECT_EQ(answer.value_or(answer.error()), R"("✅ 已卸载 mcp-fixture-server")");
  // The answer alone could be mistaken; the missing folder proves that npm removed the package.
  EXPECT_FALSE(fs::exists(package));
}

}  // namespace
