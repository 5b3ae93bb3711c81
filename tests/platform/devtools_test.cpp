// The DevTools client against Debian's chromium, and against stand-in
// browsers that hang, so every wait is seen to end and nothing is left.
#include "platform/devtools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "support/temp_home.h"
#include "support/web_fixture.h"

namespace {

using namespace std::chrono_literals;
using platform::devtools::Browser;
using platform::devtools::LaunchOptions;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::string profile_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string cmd((std::istreambuf_iterator<char>(in)), {});
  auto at = cmd.find("--user-data-dir=");
  if (at == std::string::npos) return "";
  return cmd.substr(at + 16, cmd.find('\0', at) - at - 16);
}

TEST(DevTools, DrivesAPageAndLeavesNothingBehind) {
  testing_support::WebFixture site;
  site.route("/", testing_support::FixtureReply::html("<title>t</title><p id=x>hello</p>"));
  int pid = 0;
  std::string profile;
  {
    LaunchOptions options;
    options.request_timeout = 20s;
    auto browser = Browser::launch(options);
    ASSERT_TRUE(browser) << browser.error();
    pid = (*browser)->pid();
    profile = profile_of(pid);
    ASSERT_FALSE(profile.empty());
    EXPECT_TRUE(fs::exists(profile));
    auto tab = (*browser)->new_tab();
    ASSERT_TRUE(tab) << tab.error();
    ASSERT_TRUE((*tab)->navigate(site.url("/")));
    ASSERT_TRUE((*tab)->wait_for_navigation());
    EXPECT_EQ((*tab)->evaluate("document.getElementById('x').textContent").value(), "hello");
    EXPECT_EQ((*tab)->evaluate("[window.innerWidth, 1 + 1]").value(), nlohmann::json({1280, 2}));
    EXPECT_TRUE((*tab)->evaluate("undefined").value().is_null());
    auto thrown = (*tab)->evaluate("throw new Error('boom')");
    ASSERT_FALSE(thrown);
    EXPECT_THAT(thrown.error(), HasSubstr("boom"));
    ASSERT_TRUE((*tab)->reload(true));
    ASSERT_TRUE((*tab)->wait_for_navigation());
    EXPECT_EQ(site.request_count("/"), 2u);
    std::string closed_url;
    {
      testing_support::WebFixture gone;
      closed_url = gone.url("/");
    }
    auto refused = (*tab)->navigate(closed_url);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "net::ERR_CONNECTION_REFUSED");
  }
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(fs::exists(profile)) << "the profile is removed";
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    EXPECT_NE(profile_of(std::stoi(name)), profile) << "process " << name << " outlived its browser";
  }
}

// A stand-in browser: writes its pid, optionally a DevToolsActivePort, then
// ignores SIGTERM and never answers.
class HangingBrowser : public testing::Test {
 protected:
  void SetUp() override { dir_ = testing_support::make_temp_dir("hanging-browser"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string script(const std::string& port_file_lines) {
    auto path = dir_ / "chromium";
    std::ofstream out(path);
    out << "#!/bin/sh\necho $$ > '" << (dir_ / "pid").string() << "'\n";
    if (!port_file_lines.empty()) {
      out << "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) d=\"${a#--user-data-dir=}\";; esac; done\n"
          << "printf '" << port_file_lines << "' > \"$d/DevToolsActivePort\"\n";
    }
    out << "trap '' TERM\nwhile :; do sleep 1; done\n";
    out.close();
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  int pid() {
    std::ifstream in(dir_ / "pid");
    int p = 0;
    in >> p;
    return p;
  }
  fs::path dir_;
};

TEST_F(HangingBrowser, EveryWaitEndsAndTheBrowserIsKilled) {
  testing_support::WebFixture stalled;
  stalled.route("/devtools/browser/x", testing_support::FixtureReply::stalled());
  struct Case {
    const char* what;
    std::string port_lines;
    const char* error;
  } cases[] = {
      {"no port file", "", "the browser did not open its DevTools port within 400 ms"},
      {"a port whose handshake never answers", std::to_string(stalled.port()) + "\\n/devtools/browser/x\\n",
       "DevTools handshake failed"},
  };
  for (const auto& c : cases) {
    LaunchOptions options;
    options.executable = script(c.port_lines);
    options.request_timeout = 400ms;
    options.close_wait = 100ms;
    const auto start = std::chrono::steady_clock::now();
    auto browser = Browser::launch(options);
    ASSERT_FALSE(browser) << c.what;
    EXPECT_THAT(browser.error(), HasSubstr(c.error)) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    EXPECT_FALSE(alive(pid())) << c.what << ": the stand-in survived";
  }
}

TEST(DevToolsLaunch, AMissingBrowserIsAClearError) {
  LaunchOptions options;
  options.executable = "/nonexistent/chromium";
  auto browser = Browser::launch(options);
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error(), "/nonexistent/chromium: No such file or directory");
}

}  // namespace
