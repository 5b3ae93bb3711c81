// The WeChat web session commands through the real command table: their
// rows, argument keys and answers, and the registry's stop step, with
// Debian's chromium on the fixture WeChat page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "fixture.h"
#include "lib/router.h"
#include "support/browser_processes.h"
#include "support/endpoint_env.h"
#include "support/web_fixture.h"
#include "support/wechat_page.h"
#include "wechat/wechat.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::IsEmpty;

// Expected answer for the default account while it has no session. Equality on ordered_json also
// compares key order, so reordering these fields would fail the tests.
const Json kFresh = Json::parse(
    R"({"account_id":"wechat_default","nickname":null,"running":false,"logged_in":false,"qr_code":null,"error":null})");

TEST(WechatWebCommands, TheNineAreBlockingRows) {
  const auto table = lib::build_command_table();
  for (const char* name : {"start_wechat_login", "start_wechat_account", "check_wechat_login", "check_wechat_account",
                           "stop_wechat", "stop_wechat_account", "get_wechat_status", "get_wechat_account_status",
                           "get_all_wechat_accounts"}) {
    const auto* row = table.find(name);
    // Fatal on purpose, since the next line dereferences the row.
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->kind, commands::Kind::blocking) << name;
  }
}

// Member order matters: page is built from site, and f comes last so it is destroyed first, while
// the clock, the fixture site and the environment still exist.
struct WebRig {
  std::filesystem::path profiles = testing_support::make_temp_dir("wechat-commands");
  testing_support::ScopedEnv env;
  testing_support::WebFixture site;
  testing_support::WechatPage page{site};
  core::ManualClock clock{core::ManualClock::Sleeps::pass};
  cmdtest::Fixture f;

  WebRig() {
    // Set before the manager is created, so temporary files land under profiles. The process
    // checks and the leftover scan both search that directory.
    env.set("TMPDIR", profiles.string()).endpoint(core::kWechatWeb, page.origin()).no_proxy();
    wechat::WechatOptions o;
    // Only a pointer is handed over, so the clock must outlive the services that use it.
    o.sleeper = &clock;
    o.executable = profiles / "bin" / "sorvanebot";
    o.request_timeout = 20s;
    o.close_wait = 2s;
    wechat::wechat_manager(f.services, o);
  }
  // Stops sessions before deleting their directory, as a live browser could still be writing
  // there. The error_code overload keeps a failed removal from throwing out of the destructor.
  ~WebRig() {
    f.services.stop();
    EXPECT_THAT(testing_support::wait_for_no_browser_processes(profiles.string(), 5s), IsEmpty());
    std::error_code ec;
    std::filesystem::remove_all(profiles, ec);
  }
};

TEST(WechatWebCommands, AnswersAndRejections) {
  WebRig rig;
  auto& f = rig.f;
  EXPECT_EQ(f.json("get_wechat_status"), kFresh);
  // An unknown id gets a status carrying that id, not an error. The empty list on the next line
  // shows that asking did not add an account.
  EXPECT_EQ(f.json("get_wechat_account_status", R"({"accountId":"x"})")["account_id"], "x");
  EXPECT_EQ(f.json("get_all_wechat_accounts"), Json::array());
  EXPECT_EQ(f.json("stop_wechat"), nullptr);
  EXPECT_EQ(f.json("stop_wechat_account", R"({"accountId":"x"})"), nullptr);
  EXPECT_EQ(f.error("check_wechat_login"), "Account not found");
  EXPECT_EQ(f.error("check_wechat_account", R"({"accountId":"x"})"), "Account not found");
  // These three require accountId: no arguments gives the missing-key text, and the number 7 gives
  // a type error.
  for (const char* name : {"check_wechat_account", "stop_wechat_account", "get_wechat_account_status"}) {
    EXPECT_EQ(f.error(name), commands::missing_key_text(name, "accountId")) << name;
    EXPECT_THAT(f.error(name, R"({"accountId":7})"), ::testing::HasSubstr("invalid type")) << name;
  }
  EXPECT_THAT(f.error("start_wechat_account", R"({"accountId":7})"), ::testing::HasSubstr("invalid type"));

  // A null id is accepted here and a numbered one is assigned, wechat_1 for the first.
  Json started = f.json("start_wechat_account", R"({"accountId":null})");
  EXPECT_EQ(started["account_id"], "wechat_1");
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(f.json("start_wechat_login")["account_id"], "wechat_default");
  EXPECT_EQ(f.json("get_all_wechat_accounts").size(), 2u);
  EXPECT_EQ(f.json("stop_wechat"), nullptr);
  EXPECT_EQ(f.json("get_wechat_status"), kFresh);
}

TEST(WechatWebCommands, TheStopStepClosesEverySession) {
  WebRig rig;
  ASSERT_EQ(rig.f.json("start_wechat_login")["running"], true);
  ASSERT_EQ(rig.f.json("start_wechat_account")["running"], true);
  // Without this check, the final one could pass simply because no browser had ever started.
  ASSERT_THAT(testing_support::browser_processes(rig.profiles.string()), ::testing::Not(IsEmpty()));
  auto outcomes = rig.f.services.stop();
  bool ran = false;
  // Stays false if the step is absent or did not finish.
  for (const auto& o : outcomes) ran |= o.name == "wechat sessions" && o.finished;
  EXPECT_TRUE(ran);
  EXPECT_THAT(testing_support::wait_for_no_browser_processes(rig.profiles.string(), 2s), IsEmpty());
  // Each profile went with its browser.
  std::size_t left = 0;
  // Each match adds true as 1, so left counts the remaining profile directories.
  for (const auto& e : std::filesystem::directory_iterator(rig.profiles)) left += e.path().filename().string().starts_with("sorvane-chromium-");
  EXPECT_EQ(left, 0u);
}

}  // namespace
