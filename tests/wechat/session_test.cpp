// WeChat web sessions through the registry against Debian's chromium and the
// fixture WeChat page: starts and their failures, the log-in check, the
// liveness probe, stops and status queries. Every browser gets its profile
// under a folder of the test's own, which must be empty of processes at the
// end.
#include "wechat/wechat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "support/browser_processes.h"
#include "support/endpoint_env.h"
#include "support/proc_file.h"
#include "support/temp_home.h"
#include "support/web_fixture.h"
#include "support/wechat_page.h"

namespace wechat {
// Failures show the status as its JSON.
void PrintTo(const WechatStatus& s, std::ostream* os) {
  // GoogleTest finds this function by argument-dependent lookup, so it has to stay in the
  // namespace of WechatStatus. Moved into the unnamed namespace below, it would no longer be
  // picked up.
  core::OrderedJson j = s;
  *os << core::dump_compact(j);
}
}  // namespace wechat

namespace {

using namespace std::chrono_literals;
using testing_support::FixtureReply;
using testing_support::WebFixture;
using testing_support::WechatPage;
using wechat::WechatManager;
using wechat::WechatStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Running: a process that ended but is not reaped yet counts as gone.
bool alive(int pid) {
  // Signal 0 sends nothing and only asks whether the process exists. Zero and negative numbers
  // address process groups, so they are ruled out first; pid_of returns 0 for an account without a
  // browser.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = testing_support::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The line reads like "42 (chrome) S 1". The name in brackets may itself hold spaces and
  // brackets, so the last closing one is searched; the state letter stands two places after it.
  const auto paren = stat.rfind(')');
  // Z marks a zombie. If the line could not be read, the process counts as running, and wait_gone
  // simply asks again.
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

bool wait_gone(int pid, std::chrono::milliseconds limit) {
  // Real time, not the fixture's manual clock: the process ends on its own schedule.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Fixture for the browser tests. Most tests use the one lazily built manager through the helpers,
// while the failing starts build managers of their own from options(). Waits run on the manual
// clock, so tests can count them instead of timing them.
class WechatSession : public testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::make_temp_dir("wechat-session");
    profiles_ = root_ / "tmp";
    fs::create_directories(profiles_);
    // Where no bundled Chrome lies, whatever the build folder holds.
    fs::create_directories(root_ / "app" / "bin");
    // Browsers take their profile folder from TMPDIR and the page's address from the endpoint,
    // both while starting, so a test can redirect later starts with a ScopedEnv of its own.
    env_.set("TMPDIR", profiles_.string()).endpoint(core::kWechatWeb, page_.origin()).no_proxy();
  }
  void TearDown() override {
    // Destroying the manager closes its browsers, so this has to come before the search for
    // leftover processes.
    manager_.reset();
    EXPECT_THAT(testing_support::wait_for_no_browser_processes(profiles_.string(), 5s), IsEmpty())
        << "a chromium outlived its session";
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Separate from manager() so that a test can change one option and build its own manager from
  // the rest.
  wechat::WechatOptions options() {
    wechat::WechatOptions o;
    o.sleeper = &clock_;
    o.executable = root_ / "app" / "bin" / "sorvanebot";
    o.request_timeout = 20s;
    o.close_wait = 2s;
    return o;
  }
  WechatManager& manager() {
    // A test that needs other options assigns manager_ before the first call of a helper;
    // otherwise this builds the usual one.
    if (!manager_) manager_ = std::make_unique<WechatManager>(options());
    return *manager_;
  }
  // The chromium of an account's session, 0 without one.
  int pid_of(const std::string& id) {
    auto pid = manager().locked([&](WechatManager::Registry& r, core::Sleeper&) -> Result<int> {
      auto it = r.sessions.find(id);
      // An entry can exist without a browser, after a stop or a lost connection, and that gives 0
      // just as a missing entry does.
      return it == r.sessions.end() || !it->second.browser ? 0 : it->second.browser->pid();
    });
    return pid.value_or(0);
  }
  WechatStatus start(const std::string& id = wechat::kDefaultAccount) {
    auto s = manager().start_wechat_login_for_account(id);
    EXPECT_TRUE(s) << s.error();
    // A failure is recorded above and a fresh status stands in, so the test continues with a
    // stopped account.
    return s.value_or(WechatStatus::fresh(id));
  }
  WechatStatus check(const std::string& id = wechat::kDefaultAccount) {
    auto s = manager().check_wechat_login_for_account(id);
    EXPECT_TRUE(s) << s.error();
    return s.value_or(WechatStatus::fresh(id));
  }
  void show(const Json& state) {
    page_.show(state);
    // Needs a browser that has the page open. Before the first start, tests call page_.show, which
    // does not wait.
    ASSERT_TRUE(page_.wait_shown()) << "the page never polled for " << state.dump();
  }
  // The probe's retries so far.
  std::size_t retries() const {
    std::size_t n = 0;
    // The clock lists the waits for the log-in code as well; comparing with the retry's length
    // picks out the probe's. Each match adds one.
    for (auto d : clock_.sleeps()) n += d == wechat::kProbeRetry;
    return n;
  }

  fs::path root_, profiles_;
  testing_support::ScopedEnv env_;
  WebFixture site_;
  WechatPage page_{site_};
  // The options point at this clock, so it stays declared before the manager that uses it.
  core::ManualClock clock_{core::ManualClock::Sleeps::pass};
  std::unique_ptr<WechatManager> manager_;
};

TEST_F(WechatSession, AStartReadsTheQrCodeOfEveryKindOfPage) {
  testing::internal::CaptureStderr();
  WechatStatus s = start();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.account_id, "wechat_default");
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.logged_in);
  EXPECT_FALSE(s.nickname);
  ASSERT_TRUE(s.qr_code);
  // A canvas has no address of its own, so its code arrives as a data URL. The image kinds further
  // down are reported by address.
  EXPECT_THAT(*s.qr_code, StartsWith("data:image/png;base64,"));
  EXPECT_GT(s.qr_code->size(), 100u) << "the canvas's drawing";
  EXPECT_FALSE(s.error);
  EXPECT_THAT(clock_.sleeps(), ElementsAre(wechat::kQrWait)) << "one wait before the read";
  EXPECT_THAT(said, HasSubstr("[WeChat] No bundled Chrome found, will use system Chrome\n"));
  EXPECT_THAT(said, HasSubstr("[WeChat] Using system Chrome\n"));
  // The page is loaded once for a start; reading the code does not load it again.
  EXPECT_EQ(site_.request_count("/"), 1u);

  // Each image the page may show, read on the same session; a new read
  // replaces the code.
  struct Case {
    // `qr` names the way the page marks its code, and `source` is the picture the session is
    // expected to pick for it.
    const char* qr;
    const char* source;
  } cases[] = {
      {"alt_cn", "/img/alt_cn.png"},         {"alt_qr", "/img/alt_qr.png"}, {"img_class", "/img/img_class.png"},
      {"parent_class", "/img/parent_class.png"}, {"square", "/img/square.png"},
  };
  for (const auto& c : cases) {
    show({{"view", "login"}, {"qr", c.qr}});
    auto read = manager().locked([](WechatManager::Registry& r, core::Sleeper& sleeper) -> Result<WechatStatus> {
      auto& session = r.sessions.at(wechat::kDefaultAccount);
      // Called on the session directly, because the account's check does not read again while a
      // code is held.
      if (auto ok = session.extract_qr_code(sleeper); !ok) return fail(ok.error());
      return session.status;
    });
    ASSERT_TRUE(read) << c.qr << ": " << read.error();
    // The status holds the full address with the page's origin, not the bare path from the table.
    EXPECT_EQ(read->qr_code, page_.url(c.source)) << c.qr;
  }
}

TEST_F(WechatSession, APageWithoutACodeStillStarts) {
  page_.show({{"view", "login"}, {"qr", "none"}});
  WechatStatus s = start();
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.qr_code);
  // A missing code does not fail the start: the browser runs and the reason is kept in the status.
  EXPECT_EQ(s.error, "QR code not found on page");

  // A start that reads a code clears the earlier reason.
  page_.show({{"view", "login"}, {"qr", "canvas"}});
  s = start();
  EXPECT_TRUE(s.qr_code);
  EXPECT_FALSE(s.error);
}

TEST_F(WechatSession, IdentifiersCountUpAndARestartEndsTheEarlierBrowser) {
  // Without an identifier the registry makes one from its counter, beginning at wechat_1.
  auto first = manager().start_wechat_login_for_account(std::nullopt);
  ASSERT_TRUE(first) << first.error();
  auto second = manager().start_wechat_login_for_account(std::nullopt);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->account_id, "wechat_1");
  EXPECT_EQ(second->account_id, "wechat_2");
  const int earlier = pid_of("wechat_1");
  ASSERT_TRUE(alive(earlier));
  EXPECT_NE(earlier, pid_of("wechat_2")) << "a browser per account";

  // Logged in before the restart: the restart begins from a fresh status.
  // One page polls from here on, so the page shows what the test says.
  ASSERT_TRUE(manager().stop_wechat_for_account("wechat_2"));
  show({{"view", "chat"}, {"nickname", "小明"}});
  EXPECT_TRUE(check("wechat_1").logged_in);
  WechatStatus again = start("wechat_1");
  EXPECT_FALSE(alive(earlier)) << "the earlier chromium is gone before the new one starts";
  EXPECT_TRUE(again.running);
  // The page still shows the chat, yet the new status says logged out: a start does not ask the
  // page, and the next check would.
  EXPECT_FALSE(again.logged_in);
  EXPECT_FALSE(again.nickname);
  EXPECT_NE(pid_of("wechat_1"), earlier);

  auto third = manager().start_wechat_login_for_account(std::nullopt);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->account_id, "wechat_3") << "the counter is not taken back by restarts";
  auto all = manager().get_all_wechat_status();
  ASSERT_TRUE(all) << all.error();
  // The stopped wechat_2 is still listed, and the restart of wechat_1 added no second entry.
  ASSERT_EQ(all->size(), 3u);
}

TEST_F(WechatSession, FailedStartsLeaveTheEntryStoppedAndNoBrowser) {
  std::string closed;
  {
    // The server gives its port and ends with the block, which leaves an address where connections
    // are refused.
    WebFixture gone;
    closed = "http://wechat.localhost:" + std::to_string(gone.port());
  }
  WebFixture stalling;
  FixtureReply half = FixtureReply::html("<html><body><p>never ends");
  // The beginning of the page is sent and the rest never comes, so the load cannot finish.
  half.action = FixtureReply::Action::stall_body;
  stalling.route("/", half);
  const fs::path empty_path = root_ / "empty-path";
  fs::create_directories(empty_path);
  // The bundled browser is looked up relative to the executable: from Contents/MacOS it lies under
  // Contents/Resources. The file exists, so it is chosen, but it cannot be run.
  const fs::path not_a_browser = root_ / "bundle" / "Contents" / "Resources" / "chrome" / "chrome-linux64" / "chrome";
  fs::create_directories(not_a_browser.parent_path());
  std::ofstream(not_a_browser) << "not a program\n";

  struct Case {
    const char* what;
    // Each case changes either the options or the environment. Both are fresh in every round of
    // the loop, so no change reaches the next case.
    std::function<void(wechat::WechatOptions&, testing_support::ScopedEnv&)> set;
    std::vector<std::string> errors;  // any of these prefixes
  } cases[] = {
      {"a page on a closed port",
       [&](auto&, auto& env) { env.endpoint(core::kWechatWeb, closed); },
       {"Failed to navigate: net::ERR_CONNECTION_REFUSED"}},
      {"a page that never finishes loading",
       [&](auto& o, auto& env) {
         env.endpoint(core::kWechatWeb, "http://wechat.localhost:" + std::to_string(stalling.port()));
         // One limit bounds the launch too: long enough for a loaded
         // machine's chromium to open its port, short enough to end the stall.
         o.request_timeout = 20s;
       },
       {"Failed to wait for navigation: ", "Failed to navigate: "}},
      {"no chromium on PATH", [&](auto&, auto& env) { env.set("PATH", empty_path.string()); },
       {"Failed to launch browser: no chromium executable found on PATH"}},
      {"a bundled browser that is no program",
       [&](auto& o, auto&) { o.executable = root_ / "bundle" / "Contents" / "MacOS" / "sorvanebot"; },
       {"Failed to launch browser: " + not_a_browser.string() + ": "}},
      {"a time-out that is not positive", [&](auto& o, auto&) { o.request_timeout = 0ms; },
       {"Failed to build launch options: the request time-out must be positive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wechat::WechatOptions o = options();
    // Declared before the manager, so the manager is destroyed first and the environment is
    // restored after it.
    testing_support::ScopedEnv env;
    c.set(o, env);
    // A new manager for each case, so the single entry expected below can only come from this
    // start.
    WechatManager m(o);
    auto s = m.start_wechat_login_for_account("wechat_default");
    ASSERT_FALSE(s);
    bool matched = false;
    // The limit can run out at either of two steps in the stalled case, so one matching prefix is
    // enough.
    for (const auto& e : c.errors) matched |= s.error().starts_with(e);
    EXPECT_TRUE(matched) << s.error();
    auto status = m.get_wechat_status_for_account("wechat_default");
    ASSERT_TRUE(status) << status.error();
    // The error goes to the caller and is not kept in the status, unlike a code that was not
    // found.
    EXPECT_EQ(*status, WechatStatus::fresh("wechat_default")) << "the entry stays stopped";
    auto all = m.get_all_wechat_status();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u) << "the entry was added";
    // Asked while `m` still exists, so it is the failed start that must have closed its browser
    // and not the manager's destructor.
    EXPECT_THAT(testing_support::wait_for_no_browser_processes(profiles_.string(), 5s), IsEmpty());
  }
  // The registry stays usable; a failed restart still ends the browser
  // the account had.
  WechatStatus s = start();
  EXPECT_TRUE(s.running);
  const int earlier = pid_of("wechat_default");
  {
    testing_support::ScopedEnv env;
    env.endpoint(core::kWechatWeb, closed);
    // The address is changed for this one start. The earlier browser is ended before the new one
    // is tried, so a failure leaves the account with none.
    auto failed = manager().start_wechat_login_for_account("wechat_default");
    ASSERT_FALSE(failed);
  }
  EXPECT_FALSE(alive(earlier));
  EXPECT_EQ(manager().get_wechat_status_for_account("wechat_default").value(), WechatStatus::fresh("wechat_default"));
}

TEST_F(WechatSession, ABundledChromeIsFoundAndUsed) {
  // An application folder whose resource directory holds a wrapper that
  // notes its use and runs Debian's chromium.
  const fs::path contents = root_ / "SorvaneBot.app" / "Contents";
  const fs::path chrome = contents / "Resources" / "chrome" / "chrome-linux64" / "chrome";
  const fs::path used = root_ / "used";
  fs::create_directories(chrome.parent_path());
  fs::create_directories(contents / "MacOS");
  // The arguments are noted before chromium runs. With exec it takes the shell's place and keeps
  // its process number, so the manager watches and ends chromium itself.
  std::ofstream(chrome) << "#!/bin/sh\necho \"$@\" >> '" << used.string() << "'\nexec chromium \"$@\"\n";
  // A new file has no execute permission, and without it the launch would fail.
  fs::permissions(chrome, fs::perms::owner_all);

  wechat::WechatOptions o = options();
  // The resource folder is derived from this path, so pointing it into the application folder is
  // what makes the wrapper be found.
  o.executable = contents / "MacOS" / "sorvanebot";
  // Set before start(), which would otherwise build the manager with the usual options.
  manager_ = std::make_unique<WechatManager>(o);
  testing::internal::CaptureStderr();
  WechatStatus s = start();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.qr_code);
  const std::string quoted = "\"" + chrome.string() + "\"";
  EXPECT_THAT(said, HasSubstr("[WeChat] Found bundled Chrome (x64): " + quoted + "\n"));
  EXPECT_THAT(said, HasSubstr("[WeChat] Using bundled Chrome at: " + quoted + "\n"));
  EXPECT_THAT(said, Not(HasSubstr("system Chrome")));
  std::ifstream in(used);
  std::string args;
  // One line was written per launch, so the first line holds the arguments of this start.
  std::getline(in, args);
  EXPECT_THAT(args, HasSubstr("--headless"));
  EXPECT_THAT(args, HasSubstr("--window-size=450,600"));
}

TEST_F(WechatSession, TheLogInCheckFollowsThePage) {
  ASSERT_TRUE(start().qr_code);
  WechatStatus waiting = check();
  EXPECT_FALSE(waiting.logged_in);
  EXPECT_TRUE(waiting.qr_code) << "the code is kept";
  // The one wait is the start's own.
  EXPECT_EQ(clock_.sleeps().size(), 1u) << "no second read while a code is held";

  // The rows run in order on one session, so each starts from the status the row before left
  // behind. A log-in drops the held code, and a nickname is trimmed, with a blank one counting as
  // none. In the last row but one the log-in prompt outweighs the chat's texts.
  struct Case {
    const char* what;
    Json state;
    bool logged_in;
    std::optional<std::string> nickname;
    bool qr_code;
  } cases[] = {
      {"the chat with a nickname", {{"view", "chat"}, {"nickname", " 小明 "}}, true, "小明", false},
      {"an empty nickname element", {{"view", "chat"}, {"nickname", "  "}}, true, std::nullopt, false},
      {"no nickname element", {{"view", "chat"}, {"nickname", nullptr}}, true, std::nullopt, false},
      {"back on the log-in page", {{"view", "login"}, {"qr", "square"}}, false, std::nullopt, true},
      {"the chat's texts without a text box",
       {{"view", "chat"}, {"nickname", "小红"}, {"input", false}, {"texts", {"小红的文件传输助手", "发送"}}},
       true, "小红", false},
      {"those texts beside the log-in prompt",
       {{"view", "chat"}, {"input", false}, {"texts", {"小红的文件传输助手", "发送", "扫一扫"}}}, false, std::nullopt,
       false},
      {"a blank page", {{"view", "blank"}}, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    show(c.state);
    WechatStatus s = check();
    EXPECT_EQ(s.logged_in, c.logged_in) << c.what;
    EXPECT_EQ(s.nickname, c.nickname) << c.what;
    EXPECT_EQ(s.qr_code.has_value(), c.qr_code) << c.what;
    EXPECT_TRUE(s.running) << c.what;
  }
  // The last two found no code: each paid the wait again, and failing to
  // read is not the check's error.
  EXPECT_EQ(clock_.sleeps().size(), 4u);
  EXPECT_FALSE(check().error);

  // A check does not create an entry for an identifier it does not know; it fails.
  EXPECT_EQ(manager().check_wechat_login_for_account("wechat_9").error(), "Account not found");
}

TEST_F(WechatSession, AnUnreadableLogInAnswerChangesNothing) {
  start();
  show({{"view", "chat"}, {"nickname", "小明"}});
  // Kept as the reference: after each odd answer the stored status must still equal it.
  const WechatStatus in = check();
  ASSERT_TRUE(in.logged_in);
  // The page's JSON.stringify answers something else; the page itself
  // went back to the log-in code.
  for (const Json& odd : {Json("not json"), Json(5), Json(nullptr), Json::object()}) {
    show({{"view", "login"}, {"qr", "canvas"}, {"stringify", odd}});
    // The session is asked directly because the account function would go on to read the code and
    // so change the status.
    auto answer = manager().locked([](WechatManager::Registry& r, core::Sleeper& sleeper) -> Result<bool> {
      return r.sessions.at(wechat::kDefaultAccount).check_login_status(sleeper);
    });
    ASSERT_TRUE(answer) << odd.dump() << ": " << answer.error();
    // False here means that no log-in was confirmed; the status compared next still says logged
    // in.
    EXPECT_FALSE(*answer) << odd.dump();
    EXPECT_EQ(manager().get_wechat_status_for_account(wechat::kDefaultAccount).value(), in) << odd.dump();
  }
  // Through the account function the code is then read, as none is held.
  WechatStatus s = check();
  // The unreadable answer left the log-in and the nickname as they were, so the status holds them
  // together with the newly read code.
  EXPECT_TRUE(s.logged_in);
  EXPECT_EQ(s.nickname, "小明");
  EXPECT_TRUE(s.qr_code);
}

TEST_F(WechatSession, ABrowserKilledFromOutsideIsNoticed) {
  // Starting without a code leaves an error in the status, which the later checks do not clear.
  // The test needs it set.
  page_.show({{"view", "login"}, {"qr", "none"}});
  start();
  show({{"view", "chat"}, {"nickname", "小明"}});
  ASSERT_TRUE(check().logged_in);
  // Unreadable answer, log-in page: the code is read while the status
  // still says logged in, so every optional field is set.
  show({{"view", "login"}, {"qr", "canvas"}, {"stringify", "x"}});
  const WechatStatus before = check();
  // Without all three set, the comparison further down could not show that they outlive the lost
  // connection.
  ASSERT_TRUE(before.qr_code && before.nickname && before.error);

  const int pid = pid_of(wechat::kDefaultAccount);
  // The negative number kills the whole process group, chromium's child processes included.
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  // The probe must meet a browser that is really gone; otherwise it might still get an answer and
  // the number of tries would vary.
  ASSERT_TRUE(wait_gone(pid, 5s));
  testing::internal::CaptureStderr();
  auto s = manager().get_wechat_status_for_account(wechat::kDefaultAccount);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s) << s.error();
  // Losing the browser changes two fields. Nickname, code and error keep their last values,
  // whereas a stop returns the status to a fresh one.
  WechatStatus expected = before;
  expected.running = false;
  expected.logged_in = false;
  EXPECT_EQ(*s, expected);
  EXPECT_EQ(retries(), 1u) << "two tries, 100 ms apart";
  EXPECT_THAT(said, HasSubstr("[WeChat] Connection check failed (might be temporary): "));
  EXPECT_THAT(said, HasSubstr("[WeChat] Browser connection confirmed lost, cleaning up for account: wechat_default\n"));
  EXPECT_EQ(pid_of(wechat::kDefaultAccount), 0) << "the handles are released";

  EXPECT_EQ(manager().check_wechat_login_for_account(wechat::kDefaultAccount).error(),
            "Browser not started or connection lost");
  // The query for every account gives the same status; the entry was kept when its browser was
  // released.
  EXPECT_EQ(manager().get_all_wechat_status().value(), std::vector<WechatStatus>{expected});
  EXPECT_EQ(retries(), 1u) << "without a browser nothing is probed";
  // A start brings the account back.
  page_.show({{"view", "login"}, {"qr", "canvas"}});
  WechatStatus back = start();
  EXPECT_TRUE(back.running);
  EXPECT_FALSE(back.nickname);
}

TEST_F(WechatSession, StopsAndStatusQueries) {
  // Before any start: a fresh status and no entry.
  EXPECT_EQ(manager().get_wechat_status_for_account("wechat_default").value(), WechatStatus::fresh("wechat_default"));
  EXPECT_THAT(manager().get_all_wechat_status().value(), IsEmpty());
  // Stopping an account that was never started succeeds, so a caller need not ask first.
  EXPECT_TRUE(manager().stop_wechat_for_account("wechat_default"));
  EXPECT_THAT(manager().get_all_wechat_status().value(), IsEmpty()) << "a stop adds no entry";

  start();
  show({{"view", "chat"}, {"nickname", "小明"}});
  check();
  const int pid = pid_of("wechat_default");
  const WechatStatus running = manager().get_wechat_status_for_account("wechat_default").value();
  EXPECT_TRUE(running.running && running.logged_in);
  // The status query probes the browser, and a retry would have left its wait on the clock.
  EXPECT_EQ(retries(), 0u) << "a live browser answers the first probe";

  ASSERT_TRUE(manager().stop_wechat_for_account("wechat_default"));
  EXPECT_FALSE(alive(pid));
  // After a stop nothing of the log-in is kept: the nickname is gone too.
  EXPECT_EQ(manager().get_wechat_status_for_account("wechat_default").value(), WechatStatus::fresh("wechat_default"));
  EXPECT_EQ(manager().get_all_wechat_status().value(), std::vector<WechatStatus>{WechatStatus::fresh("wechat_default")})
      << "the entry stays";
  EXPECT_TRUE(manager().stop_wechat_for_account("wechat_default")) << "stopping twice is fine";
  // The entry still exists, so the error speaks of the browser and not of an unknown account.
  EXPECT_EQ(manager().check_wechat_login_for_account("wechat_default").error(),
            "Browser not started or connection lost");
}

TEST_F(WechatSession, DestroyingTheManagerClosesEveryBrowser) {
  start("a");
  start("b");
  // Noted before the reset, because pid_of would build a new, empty manager afterwards and return
  // 0.
  const int a = pid_of("a"), b = pid_of("b");
  ASSERT_TRUE(alive(a) && alive(b));
  manager_.reset();
  EXPECT_FALSE(alive(a));
  EXPECT_FALSE(alive(b));
}

// No browser needed from here on.

TEST(WechatRegistry, AnOperationThatThrowsPoisonsTheRegistry) {
  WechatManager m;
  auto thrown = m.locked([](WechatManager::Registry& r, core::Sleeper&) -> Status {
    // The entry is in place before the throw, so the errors for "x" below come from the poisoned
    // registry and not from a missing account.
    r.sessions.try_emplace("x", "x");
    throw std::runtime_error("broken");
  });
  // The exception does not leave locked: its text becomes the error of this call, and later calls
  // get the fixed message instead.
  EXPECT_EQ(thrown.error(), "WeChat operation failed: broken");
  const std::string poisoned = "Failed to lock manager";
  EXPECT_EQ(m.start_wechat_login_for_account(std::nullopt).error(), poisoned);
  EXPECT_EQ(m.check_wechat_login_for_account("x").error(), poisoned);
  EXPECT_EQ(m.stop_wechat_for_account("x").error(), poisoned);
  EXPECT_EQ(m.get_wechat_status_for_account("x").error(), poisoned);
  EXPECT_EQ(m.get_all_wechat_status().error(), poisoned);
  // Has to work on a poisoned registry too, since browsers may still be open in it.
  m.stop_all();  // still closes what there is
}

TEST(WechatRegistry, StatusJsonKeepsItsFieldOrderAndNulls) {
  core::OrderedJson j = WechatStatus::fresh("wechat_default");
  // Compared as text, so a change in the order of the fields fails, and so does an unset field
  // that is left out instead of written as null.
  EXPECT_EQ(core::dump_compact(j),
            R"({"account_id":"wechat_default","nickname":null,"running":false,"logged_in":false,"qr_code":null,"error":null})");
  // Every field is set here, which also ties the order of the members to the order in the JSON.
  WechatStatus s{"wechat_1", "小明", true, true, "data:x", "QR code not found on page"};
  j = s;
  EXPECT_EQ(core::dump_compact(j),
            R"({"account_id":"wechat_1","nickname":"小明","running":true,"logged_in":true,"qr_code":"data:x","error":"QR code not found on page"})");
}

TEST(WechatRegistry, PageAnswersAreReadAsTheyMayCome) {
  // Only a string that is not empty counts as a code, whether a data URL or an address. A list
  // holding such a string does not.
  struct QrCase {
    Json value;
    std::optional<std::string> read;
  } qr[] = {
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"https://example.com/qr", "https://example.com/qr"},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {5, std::nullopt},
      {Json::array({"data:x"}), std::nullopt},
  };
  for (const auto& c : qr) EXPECT_EQ(wechat::read_qr_answer(c.value), c.read) << c.value.dump();

  // `reads` says whether the value was a string that parses as JSON. Text that parses but is no
  // object still reads, as logged out without a nickname; so do fields of the wrong type. Text
  // that is cut off or empty, and values that are not strings, do not read at all, and the session
  // then keeps its status.
  struct LoginCase {
    Json value;
    bool reads;
    bool logged_in;
    std::optional<std::string> nickname;
  } login[] = {
      {R"({"logged_in":true,"nickname":"小明"})", true, true, "小明"},
      {R"({"logged_in":false,"nickname":null})", true, false, std::nullopt},
      {R"({"logged_in":"yes","nickname":7})", true, false, std::nullopt},
      {R"({"nickname":"a"})", true, false, "a"},
      {"[true]", true, false, std::nullopt},
      {"\"text\"", true, false, std::nullopt},
      {"not json", false, false, std::nullopt},
      {R"({"logged_in":true)", false, false, std::nullopt},
      {"", false, false, std::nullopt},
      {Json::object({{"logged_in", true}}), false, false, std::nullopt},
      {true, false, false, std::nullopt},
      {nullptr, false, false, std::nullopt},
  };
  for (const auto& c : login) {
    auto a = wechat::read_login_answer(c.value);
    ASSERT_EQ(a.has_value(), c.reads) << c.value.dump();
    // For an answer that does not read, the last two columns have nothing to be compared with.
    if (!a) continue;
    EXPECT_EQ(a->logged_in, c.logged_in) << c.value.dump();
    EXPECT_EQ(a->nickname, c.nickname) << c.value.dump();
  }
}

}  // namespace
