// Installing a runtime through the package manager, with a stand-in brew on
// PATH that records its arguments and prints what the case asks for.
#include "runtime_manager/install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/invoke.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Holds the two payload fields that differ between events, so a case can list its expected events
// as plain pairs. The defaulted == lets whole vectors be compared in one expectation.
struct InstallEvent {
  std::string status, message;
  bool operator==(const InstallEvent&) const = default;
};
// GoogleTest finds this operator by argument-dependent lookup and prints a mismatch as
// status/message instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const InstallEvent& e) { return os << e.status << "/" << e.message; }

// Keeps the recorded order and checks the event name and runtime key on the way. These are
// EXPECTs, so a wrong event is reported and the remaining ones are still collected.
std::vector<InstallEvent> install_progress(const testing_support::TestApp& app, const std::string& key) {
  std::vector<InstallEvent> out;
  for (const auto& [name, payload] : app.events()) {
    EXPECT_EQ(name, "install-progress");
    auto j = nlohmann::ordered_json::parse(payload);
    // ordered_json keeps the order of the text, so begin() is the first field as written. The
    // plain json type sorts its keys and would put "message" first.
    EXPECT_EQ(j.begin().key(), "runtime");
    EXPECT_EQ(j["runtime"], key);
    out.push_back({j["status"], j["message"]});
  }
  return out;
}

// A refusal comes after the "starting" event and adds no further event. Keys are case-sensitive:
// "NodeJS" is refused on macos, while "nodejs" reaches brew there.
TEST(InstallRuntime, KeysWithoutAnInstaller) {
  struct Case {
    std::string key, os, error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"npx", "macos", "npx 随 Node.js 一起安装，请先安装 Node.js"},
           {"npx", "linux", "npx 随 Node.js 一起安装，请先安装 Node.js"},
           {"uv", "macos", "不支持的运行时或操作系统: uv on macos"},
           {"nodejs", "linux", "不支持的运行时或操作系统: nodejs on linux"},
           {"python", "linux", "不支持的运行时或操作系统: python on linux"},
           {"uvx", "windows", "不支持的运行时或操作系统: uvx on windows"},
           {"NodeJS", "macos", "不支持的运行时或操作系统: NodeJS on macos"},
       }) {
    SCOPED_TRACE(c.key + " on " + c.os);
    testing_support::TestApp app;
    auto r = runtime_manager::install_runtime(&app, c.key, {c.os});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(install_progress(app, c.key), (std::vector<InstallEvent>{{"starting", "开始安装 " + c.key + "..."}}));
  }
  // Without a third argument the operating system comes from the build, so these two expectations
  // hold on a Linux build only.
  EXPECT_EQ(runtime_manager::build_os_name(), "linux");
  testing_support::TestApp app;
  EXPECT_EQ(runtime_manager::install_runtime(&app, "nodejs").error(), "不支持的运行时或操作系统: nodejs on linux");
}

TEST(InstallRuntime, TheBrewRoadWithAStandInBrew) {
  struct Case {
    const char* what;
    std::string key;
    const char* brew;  // the stand-in's body; nullptr: no brew on PATH
    // The "running" text shows the formula, which can differ from the key: uvx installs uv.
    std::vector<InstallEvent> head;     // events in order, before the output lines
    // Standard output and standard error are separate streams, so the order of lines between them
    // is not fixed.
    std::vector<std::string> output;  // "output" messages, in any order
    InstallEvent last;
    std::string answer_or_error;
    bool ok;
    std::string args;
  };
  // The signal case has no exit code, hence "None". In the last case \377 is byte 0xFF, which
  // UTF-8 never contains: "first" arrives without its \r, the bad line and "after" are dropped,
  // while standard error and the final success are unaffected.
  const std::vector<Case> cases = {
      {"no brew", "nodejs", nullptr,
       {{"starting", "开始安装 nodejs..."}, {"running", R"(正在运行: brew ["install", "node"])"}},
       {},
       {"error", "无法启动命令: No such file or directory"},
       "无法启动安装命令: No such file or directory。请确保已安装 winget (Windows) 或 brew (macOS)", false, ""},
      {"exit 1 with three lines", "nodejs", "echo one\necho 'two too'\necho oops >&2\nexit 1",
       {{"starting", "开始安装 nodejs..."}, {"running", R"(正在运行: brew ["install", "node"])"}},
       {"one", "two too", "oops"},
       {"error", "安装失败 (exit code: 1)"},
       "安装失败 (exit code: 1)", false, "install node"},
      {"ended by a signal", "python", "echo started\nkill -TERM $$",
       {{"starting", "开始安装 python..."}, {"running", R"(正在运行: brew ["install", "python"])"}},
       {"started"},
       {"error", "安装失败 (exit code: None)"},
       "安装失败 (exit code: None)", false, "install python"},
      {"silent success", "python", "exit 0",
       {{"starting", "开始安装 python..."}, {"running", R"(正在运行: brew ["install", "python"])"}},
       {},
       {"success", "✅ python 安装成功！"},
       "✅ python 安装成功！", true, "install python"},
      {"a line that is not UTF-8 ends its stream's forwarding", "uvx",
       "printf 'first\\r\\n\\377bad\\nafter\\n'\necho err-line >&2\nexit 0",
       {{"starting", "开始安装 uvx..."}, {"running", R"(正在运行: brew ["install", "uv"])"}},
       {"first", "err-line"},
       {"success", "✅ uvx 安装成功！"},
       "✅ uvx 安装成功！", true, "install uv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path bin = testing_support::make_temp_dir("sorvane-brew-");
    if (c.brew) {
      // Arguments are saved before the body runs, because a body may exit or kill the shell. The
      // temporary stream closes at the end of this statement; Linux refuses to execute a file that
      // is still open for writing.
      std::ofstream(bin / "brew") << "#!/bin/sh\necho \"$*\" > \"" << (bin / "args").string() << "\"\n" << c.brew << "\n";
      fs::permissions(bin / "brew", fs::perms::owner_all);
    }
    testing_support::EnvGuard env;
    env.set("PATH", bin.string() + ":/bin:/usr/bin");
    testing_support::TestApp app;
    auto r = runtime_manager::install_runtime(&app, c.key, {"macos"});
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(r ? *r : r.error(), c.answer_or_error);

    auto events = install_progress(app, c.key);
    // Fatal, because the iterator arithmetic below would run past the end of a shorter list. The
    // three-line case expects 2 + 3 + 1 = 6 events.
    ASSERT_EQ(events.size(), c.head.size() + c.output.size() + 1);
    EXPECT_EQ(std::vector<InstallEvent>(events.begin(), events.begin() + c.head.size()), c.head);
    std::vector<std::string> lines;
    // Stops before the last event, which is compared separately; with six events and a head of two
    // it visits indexes 2, 3 and 4.
    for (std::size_t i = c.head.size(); i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].status, "output");
      lines.push_back(events[i].message);
    }
    std::vector<std::string> want = c.output;
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want) << "every line comes before the final event";
    EXPECT_EQ(events.back(), c.last);
    if (c.brew) {
      std::ifstream in(bin / "args");
      std::string args;
      std::getline(in, args);
      EXPECT_EQ(args, c.args);
    }
    fs::remove_all(bin);
  }
}

}  // namespace
