// The DevTools client against Debian's chromium, and against stand-in
// browsers that hang, so every wait is seen to end and nothing is left.
#include "platform/devtools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "support/browser_processes.h"
#include "support/temp_home.h"
#include "support/web_fixture.h"

namespace {

using namespace std::chrono_literals;
using platform::devtools::Browser;
using platform::devtools::KeyEvent;
using platform::devtools::LaunchOptions;
using testing_support::browser_profile_of;
using testing_support::wait_for_no_browser_processes;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Signal 0 delivers nothing and only asks whether the process exists. The pid > 0 test matters
// because kill treats 0 and negative numbers as process groups. A child that has exited but was
// not reaped still counts as alive, so a false result also shows it was waited for.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(DevTools, DrivesAPageAndLeavesNothingBehind) {
  testing_support::WebFixture site;
  site.route("/", testing_support::FixtureReply::html("<title>t</title><p id=x>hello</p>"));
  int pid = 0;
  // Declared outside the block because they are compared after the browser's handles are gone.
  std::string profile;
  {
    LaunchOptions options;
    options.request_timeout = 20s;
    auto browser = Browser::launch(options);
    ASSERT_TRUE(browser) << browser.error();
    pid = (*browser)->pid();
    // Taken while the browser runs, since its pid leads nowhere once it has exited.
    profile = browser_profile_of(pid);
    ASSERT_FALSE(profile.empty());
    EXPECT_TRUE(fs::exists(profile));
    auto tab = (*browser)->new_tab();
    ASSERT_TRUE(tab) << tab.error();
    ASSERT_TRUE((*tab)->navigate(site.url("/")));
    ASSERT_TRUE((*tab)->wait_for_navigation());
    EXPECT_EQ((*tab)->evaluate("document.getElementById('x').textContent").value(), "hello");
    // Two plain numbers in braces become the JSON array [1280, 2], so this covers the viewport
    // width and an array result together.
    EXPECT_EQ((*tab)->evaluate("[window.innerWidth, 1 + 1]").value(), nlohmann::json({1280, 2}));
    // JSON has no undefined, so the value arrives as null and not as an error.
    EXPECT_TRUE((*tab)->evaluate("undefined").value().is_null());
    auto thrown = (*tab)->evaluate("throw new Error('boom')");
    ASSERT_FALSE(thrown);
    EXPECT_THAT(thrown.error(), HasSubstr("boom"));
    ASSERT_TRUE((*tab)->reload(true));
    ASSERT_TRUE((*tab)->wait_for_navigation());
    // One request came from navigate and one from the reload; a reload answered from the cache
    // would leave the count at 1.
    EXPECT_EQ(site.request_count("/"), 2u);
    std::string closed_url;
    {
      // This server lives just long enough to hand out a port. Once it is destroyed nothing
      // listens there, so the navigation below is refused at once.
      testing_support::WebFixture gone;
      closed_url = gone.url("/");
    }
    auto refused = (*tab)->navigate(closed_url);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "net::ERR_CONNECTION_REFUSED");
  }
  // Leaving the block released the tab and the browser. There is no waiting here, so closing must
  // have finished by the time the last handle is dropped.
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(fs::exists(profile)) << "the profile is removed";
  // Searching by profile also finds helper processes, which the check of the main pid would miss.
  EXPECT_THAT(testing_support::browser_processes(profile), IsEmpty()) << "processes outlived their browser";
}

// Options for tests with a real browser: the generous limit keeps a slow machine from failing
// them, unlike the 400 ms used against the hanging script.
LaunchOptions quick_browser() {
  LaunchOptions options;
  options.request_timeout = 20s;
  return options;
}

TEST(DevTools, AwaitsPromisesWhenAsked) {
  auto browser = Browser::launch(quick_browser());
  ASSERT_TRUE(browser) << browser.error();
  auto tab = (*browser)->new_tab();
  ASSERT_TRUE(tab) << tab.error();
  // The first star opens the result, the second the shared pointer inside it; tab must outlive
  // this reference.
  auto& t = **tab;
  const std::string resolving = "new Promise(r => setTimeout(() => r({a: [1, 'x']}), 30))";
  EXPECT_EQ(t.evaluate(resolving, true).value(), nlohmann::json::parse(R"({"a": [1, "x"]})"));
  // A promise has no enumerable properties of its own, so returned by value it serialises to an
  // empty object.
  EXPECT_EQ(t.evaluate(resolving).value(), nlohmann::json::object()) << "not awaited: the promise itself";
  EXPECT_TRUE(t.evaluate("Promise.resolve(undefined)", true).value().is_null());
  EXPECT_EQ(t.evaluate("6 * 7", true).value(), 42) << "a plain value needs no promise";

  // An Error rejected at once, a bare string rejected later from a timer, and a throw inside an
  // async function: each has to come back as an error holding the reason's text.
  struct Case {
    const char* script;
    const char* error;
  } rejections[] = {
      {"Promise.reject(new Error('nope'))", "Error: nope"},
      {"new Promise((_, no) => setTimeout(() => no('plain'), 30))", "plain"},
      {"(async () => { throw new TypeError('late'); })()", "TypeError: late"},
  };
  for (const auto& c : rejections) {
    auto r = t.evaluate(c.script, true);
    ASSERT_FALSE(r) << c.script;
    EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.script;
  }
  // A rejected script is an answer like any other, so the tab must stay usable after three of
  // them.
  EXPECT_EQ(t.evaluate("'still answering'").value(), "still answering");
}

TEST(DevTools, KeyEventsReachThePageWithTheirFields) {
  testing_support::WebFixture site;
  // The listeners sit on the document and catch the events as they bubble up from the input. The
  // seen array keeps them in order of arrival for the comparison below.
  site.route("/", testing_support::FixtureReply::html(
                      "<input id=box><script>window.seen = [];"
                      "for (const t of ['keydown', 'keypress', 'keyup'])"
                      "  document.addEventListener(t, e => seen.push([e.type, e.key, e.code, e.keyCode,"
                      "    e.shiftKey]));</script>"));
  auto browser = Browser::launch(quick_browser());
  ASSERT_TRUE(browser) << browser.error();
  auto tab = (*browser)->new_tab();
  ASSERT_TRUE(tab) << tab.error();
  auto& t = **tab;
  ASSERT_TRUE(t.navigate(site.url("/")));
  ASSERT_TRUE(t.wait_for_navigation());
  // The script yields undefined, but the assertion asks only whether the call succeeded. Without
  // the focus the typed letter would not land in the box.
  ASSERT_TRUE(t.evaluate("document.getElementById('box').focus()"));

  // The last field is the DevTools modifier mask, where 8 is Shift, so the page sees shiftKey
  // true. The fourth field is the text: it makes the browser add a keypress and type the letter,
  // which is why the keyUp events leave it empty.
  ASSERT_TRUE(t.dispatch_key_event({"keyDown", "A", "KeyA", "A", 65, 65, 8}));
  ASSERT_TRUE(t.dispatch_key_event({"keyUp", "A", "KeyA", "", 65, 65, 8}));
  ASSERT_TRUE(t.dispatch_key_event({"keyDown", "Enter", "Enter", "\r", 13, 13, 0}));
  ASSERT_TRUE(t.dispatch_key_event({"keyUp", "Enter", "Enter", "", 13, 13, 0}));
  // Four dispatched events become six page events, because each keyDown with text gives a keydown
  // and a keypress.
  EXPECT_EQ(t.evaluate("seen").value(), nlohmann::json::parse(R"([
      ["keydown", "A", "KeyA", 65, true], ["keypress", "A", "KeyA", 65, true], ["keyup", "A", "KeyA", 65, true],
      ["keydown", "Enter", "Enter", 13, false], ["keypress", "Enter", "Enter", 13, false],
      ["keyup", "Enter", "Enter", 13, false]])"));
  // Enter adds nothing to a single-line input, so the value is still the one letter.
  EXPECT_EQ(t.evaluate("document.getElementById('box').value").value(), "A") << "the text was typed";

  // An unknown event type must come back as an error; its wording is left open and just has to be
  // non-empty.
  auto bad = t.dispatch_key_event({"sideways", "A", "KeyA", "", 0, 0, 0});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), ::testing::Not(IsEmpty()));
}

TEST(DevTools, ATabKeepsItsBrowserAndTheLastHandleClosesIt) {
  testing_support::WebFixture site;
  site.route("/", testing_support::FixtureReply::html("<p id=x>kept</p>"));
  std::shared_ptr<platform::devtools::Tab> tab;
  int pid = 0;
  std::string profile;
  {
    auto browser = Browser::launch(quick_browser());
    ASSERT_TRUE(browser) << browser.error();
    pid = (*browser)->pid();
    profile = browser_profile_of(pid);
    auto opened = (*browser)->new_tab();
    ASSERT_TRUE(opened) << opened.error();
    // Copies the shared pointer out of the block, so this tab is the one handle left when browser
    // and opened are destroyed.
    tab = *opened;
  }
  ASSERT_TRUE(alive(pid)) << "the tab holds the browser";
  ASSERT_TRUE(tab->navigate(site.url("/")));
  ASSERT_TRUE(tab->wait_for_navigation());
  EXPECT_EQ(tab->evaluate("document.getElementById('x').textContent").value(), "kept");
  // Drops the last handle. The next line checks the pid without waiting, so the close has to
  // happen inside this call.
  tab.reset();
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(fs::exists(profile));
  // Helper processes may need a moment longer than the main one to disappear, hence up to two
  // seconds.
  EXPECT_THAT(wait_for_no_browser_processes(profile, 2s), IsEmpty());
}

// A stand-in browser: writes its pid, optionally a DevToolsActivePort, then
// ignores SIGTERM and never answers.
class HangingBrowser : public testing::Test {
 protected:
  void SetUp() override { dir_ = testing_support::make_temp_dir("hanging-browser"); }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes the shell script and returns its path for use as the executable. The argument goes
  // through the shell's printf, so callers pass a backslash and an n for each line break; an empty
  // string means no port file is written.
  std::string script(const std::string& port_file_lines) {
    auto path = dir_ / "chromium";
    std::ofstream out(path);
    out << "#!/bin/sh\necho $$ > '" << (dir_ / "pid").string() << "'\n";
    if (!port_file_lines.empty()) {
      // Finds the profile directory among the arguments by cutting off the prefix:
      // --user-data-dir=/tmp/p gives d=/tmp/p.
      out << "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) d=\"${a#--user-data-dir=}\";; esac; done\n"
          << "printf '" << port_file_lines << "' > \"$d/DevToolsActivePort\"\n";
    }
    // With TERM ignored the loop runs until the process is killed by a signal it cannot ignore.
    out << "trap '' TERM\nwhile :; do sleep 1; done\n";
    // Closing flushes the text and releases the file; Linux refuses to execute a file that is
    // still open for writing.
    out.close();
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  // Gives 0 when no pid was written, which alive() reports as not running.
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
  int closed_port = 0;
  {
    testing_support::WebFixture gone;
    // The port is free again after this block, so connecting to it is refused.
    closed_port = gone.port();
  }
  struct Case {
    const char* what;
    std::string port_lines;
    const char* error;
  } cases[] = {
      {"no port file", "", "the browser did not open its DevTools port within 400 ms"},
      {"a port whose handshake never answers", std::to_string(stalled.port()) + "\\n/devtools/browser/x\\n",
       "DevTools handshake failed"},
      {"a port that refuses", std::to_string(closed_port) + "\\n/devtools/browser/x\\n",
       "cannot connect to the browser: "},
  };
  for (const auto& c : cases) {
    LaunchOptions options;
    // Each case overwrites the same script, and the script then overwrites the pid file, so pid()
    // below refers to the current case.
    options.executable = script(c.port_lines);
    options.request_timeout = 400ms;
    options.close_wait = 100ms;
    const auto start = std::chrono::steady_clock::now();
    auto browser = Browser::launch(options);
    ASSERT_FALSE(browser) << c.what;
    EXPECT_THAT(browser.error(), HasSubstr(c.error)) << c.what;
    // Far above the 400 ms and 100 ms limits, so a busy machine passes but an endless wait does
    // not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    EXPECT_FALSE(alive(pid())) << c.what << ": the stand-in survived";
  }
}

// The connection opens, then the browser stops answering: each request
// fails at its deadline and the connection is given up.
TEST_F(HangingBrowser, ARequestFailsAtItsDeadline) {
  testing_support::WebFixture silent;
  // An empty script accepts the WebSocket and never replies, so launch succeeds and the first
  // request is what times out.
  silent.ws_route("/devtools/browser/x", testing_support::WsScript{});
  LaunchOptions options;
  options.executable = script(std::to_string(silent.port()) + "\\n/devtools/browser/x\\n");
  options.request_timeout = 400ms;
  options.close_wait = 100ms;
  {
    auto browser = Browser::launch(options);
    ASSERT_TRUE(browser) << browser.error();
    const auto start = std::chrono::steady_clock::now();
    auto tab = (*browser)->new_tab();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(tab);
    EXPECT_EQ(tab.error(), "DevTools request Target.createTarget timed out after 400 ms");
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);
    // After a timeout the connection counts as lost, and later requests name the first failure as
    // the cause.
    EXPECT_EQ((*browser)->new_tab().error(),
              "DevTools connection lost: DevTools request Target.createTarget timed out after 400 ms");
    // Shows the request really reached the server, so the timeout came from the missing answer and
    // not from a failed send.
    ASSERT_TRUE(silent.wait_for_ws_frames(1, 5s));
    EXPECT_THAT(silent.ws_frames()[0].frame.data, HasSubstr(R"("method":"Target.createTarget")"));
  }
  EXPECT_FALSE(alive(pid())) << "the stand-in survived";
  EXPECT_TRUE(silent.wait_for_ws_open(0, 5s)) << "the socket is closed";
}

TEST(DevToolsLaunch, AMissingBrowserIsAClearError) {
  LaunchOptions options;
  options.executable = "/nonexistent/chromium";
  auto browser = Browser::launch(options);
  ASSERT_FALSE(browser);
  // The system's own error text follows the path, so a wrong executable is not mistaken for a
  // browser that failed to open its port.
  EXPECT_EQ(browser.error(), "/nonexistent/chromium: No such file or directory");
}

}  // namespace
