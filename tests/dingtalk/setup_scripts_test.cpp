// The eight completion scripts in a real browser: the pinned "playwright"
// server against the fixture console, with the robot form and events panel
// inside an iframe and on the page. The in-page waits are real, so each test
// serves several cases with one browser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dingtalk/bot_images.h"
#include "dingtalk/setup_bridge.h"
#include "dingtalk/setup_finish.h"
#include "mcp/fake_channel.h"
#include "mcp/mcp.h"
#include "support/file_text.h"
#include "support/dingtalk_console.h"
#include "support/node_check.h"
#include "support/playwright_peer.h"
#include "support/setup_pauses.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::DingTalkConsole;
using testing_support::PlaywrightPeer;

// The text robot_fields.js must leave in the console. The test hands the script no wording, so a
// change there has to be made here too.
const std::string kDescription = "SorvaneBot是一款强大的AI智能助手，基于Stream模式提供实时高效的问答服务。";

using testing_support::read_file;

// Each test opens the console with chosen options, runs scripts by file name and compares two
// things: the JSON a script returns and the state the console recorded. The steps alone would only
// show what a script claims.
class CompletionScripts : public testing::Test {
 protected:
  // The pauses are shortened before a script can run. If the browser server does not start, the
  // ASSERT makes gtest skip the test body, though TearDown still runs.
  void SetUp() override {
    testing_support::shorten_setup_pauses(services_, testing_support::kPageStepPauseScale);
    peer_ = std::make_unique<PlaywrightPeer>(PlaywrightPeer::Kind::real, home_.root() / "pw");
    ASSERT_TRUE(peer_->started()) << peer_->started().error();
  }
  void TearDown() override {
    peer_.reset();
    mcp::stop_all_mcp_servers();
    services_.stop();
  }
  // May be called again in one test: the console starts afresh under the new options in the same
  // browser. A failed ASSERT leaves only this helper, so the calling test still runs on.
  void open(const DingTalkConsole::Options& options) {
    console_.reset(options);
    auto opened = dingtalk::mcp_navigate(console_.url());
    ASSERT_TRUE(opened) << opened.error();
    // The console draws its menu once its state has come, after the load
    // the navigation waits for; a script run before would find no menu.
    auto drawn = dingtalk::mcp_run_code_json(
        {{"code", "async (page) => { await page.waitForSelector('.dtd-menu-item', { timeout: 30000 }); "
                  "return JSON.stringify(true); }"}});
    ASSERT_TRUE(drawn) << drawn.error();
  }
  // Takes the builder's Result so that a script that could not be built is reported here, like a
  // failed call. The caller then gets null, which equals no expected answer, so its comparison
  // fails too.
  json run_code(const Result<std::string>& script) {
    EXPECT_TRUE(script) << script.error();
    if (!script) return nullptr;
    auto value = dingtalk::mcp_run_code_json({{"code", *script}});
    EXPECT_TRUE(value) << value.error();
    return value ? *value : json(nullptr);
  }
  json run(const char* file) { return run_code(dingtalk::completion_script(file)); }

  // First, so that it outlives everything handed it.
  core::Services services_;
  core::CurrentServices current_{services_};
  testing_support::TempHome home_;
  mcptest::ShortLimits limits_{{.exchange = 110s, .call_first_wait = 5s, .call_more_wait = 105s, .stop_wait = 300ms}};
  // Atomic because the console's callback may read it on another thread while a test writes it.
  // Declared before console_, so it is still there when console_ is destroyed.
  std::atomic<bool> stream_up_{true};
  DingTalkConsole console_{[this] { return stream_up_.load(); }};
  std::unique_ptr<PlaywrightPeer> peer_;
};

// Needs no browser, so it stands outside the fixture. The two paths hold quotes, a backslash, a
// newline, a placeholder and a backtick, which could end or change an unescaped JavaScript string.
TEST(CompletionScriptText, TheUploadScriptCarriesAnyPathAsALiteral) {
  auto built = dingtalk::image_upload_script("/tmp/it's \"here\"/a\\b\n.png", "/tmp/预览 ${x}`.png");
  ASSERT_TRUE(built) << built.error();
  for (const auto& [name, error] : testing_support::node_check_functions({{"image_upload", *built}}))
    ADD_FAILURE() << name << ": " << error;
  // The raw string shows the bytes wanted in the script: double quotes gain a backslash, the
  // single backslash is doubled, the newline becomes the two characters \n, and the apostrophe
  // stays.
  EXPECT_NE(built->find(R"("/tmp/it's \"here\"/a\\b\n.png")"), std::string::npos) << *built;
  // Backslashes turn into forward slashes, and the byte FF, which is not valid UTF-8, becomes the
  // three bytes of the replacement character.
  EXPECT_EQ(dingtalk::script_path("C:\\dir\\x\xff.png"), "C:/dir/x\xEF\xBF\xBD.png");
  EXPECT_FALSE(dingtalk::completion_script("nothing.js"));
}

class RobotForm : public CompletionScripts, public testing::WithParamInterface<bool> {};

// Capability, switch, images, fields and save in one pass, then the switch
// and the capability again, now already there.
TEST_P(RobotForm, FromCapabilityToPublishedRobot) {
  const bool iframe = GetParam();
  const std::string has_iframe = std::string("has_iframe: ") + (iframe ? "true" : "false");
  const auto dir = home_.root() / "it's images";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(dingtalk::generate_simple_icon(dir / "bot_icon.png"));
  ASSERT_TRUE(dingtalk::generate_simple_preview(dir / "bot_preview.png"));
  open({.iframe = iframe});

  EXPECT_EQ(run("robot_capability.js"),
            json({{"success", true}, {"steps", {"clicked_add_capability", "added_bot_capability", "clicked_bot_menu"}}}));
  // This answer has steps but no success key, unlike the others here. Whole objects are compared,
  // so adding the key would fail the test.
  EXPECT_EQ(run("robot_switch.js"), json({{"steps", {has_iframe, "enabled_toggle"}}}));
  EXPECT_EQ(run_code(dingtalk::image_upload_script(dingtalk::script_path(dir / "bot_icon.png"),
                                                   dingtalk::script_path(dir / "bot_preview.png"))),
            json({{"success", true}, {"steps", {has_iframe, "icon_uploaded", "preview_uploaded"}}}));
  // Built step by step because the form on the page reports one entry more: five with
  // using_main_page, where the iframe gives four.
  json fields = {has_iframe};
  if (!iframe) fields.push_back("using_main_page");
  for (const char* f : {"name: ok", "brief: ok", "desc: ok"}) fields.push_back(f);
  EXPECT_EQ(run("robot_fields.js"), json({{"success", true}, {"steps", fields}}));
  EXPECT_EQ(run("save.js"), json({{"success", true},
                                  {"saved", true},
                                  {"steps", {"clicked_save_publish", "confirmed_modal", "save_result: success"}}}));

  const json app = console_.state();
  EXPECT_EQ(app["capability"], true);
  EXPECT_EQ(app["robot_switch"], true);
  EXPECT_EQ(app["robot_published"], true);
  EXPECT_EQ(app["robot"], json({{"name", "SorvaneBot"}, {"brief", "AI智能助手"}, {"description", kDescription}}));
  // One element in the list means one upload for each image, and the bytes show that the right
  // file went into each field.
  EXPECT_EQ(console_.uploads("icon"), std::vector<std::string>{read_file(dir / "bot_icon.png")});
  EXPECT_EQ(console_.uploads("preview"), std::vector<std::string>{read_file(dir / "bot_preview.png")});

  // A second run must find the switch on and leave it; a blind click would turn it off again.
  EXPECT_EQ(run("robot_switch.js"), json({{"steps", {has_iframe, "toggle_already_on"}}}));
  EXPECT_EQ(run("robot_capability.js"), json({{"success", true}, {"steps", {"clicked_existing_bot_menu"}}}));
  EXPECT_EQ(console_.state()["robot_switch"], true);
}

INSTANTIATE_TEST_SUITE_P(Console, RobotForm, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "InsideTheFrame" : "OnThePage"; });

TEST_F(CompletionScripts, PermissionsAndMissingMenus) {
  open({});
  EXPECT_EQ(run("permissions.js"),
            json({{"success", true},
                  {"steps",
                   {"navigated_to_permissions", "clicked_apply_permission", "searched_robot_perms",
                    "applied_robot_perms: 2", "applied_contact_perms: 2", "applied_speech_perms: 1",
                    "confirmed_perm_modal"}}}));
  // The five names match the counts in the steps: 2 robot, 2 contact and 1 speech permission, in
  // that order.
  EXPECT_EQ(console_.state()["perms"], json({"企业内机器人发送消息权限", "机器人消息读取权限", "通讯录个人信息读权限",
                                             "通讯录部门信息读权限", "语音识别"}));
  open({.perm_menu = false, .event_menu = false});
  EXPECT_EQ(run("permissions.js"), json({{"success", false}, {"error", "no_perm_menu"}, {"steps", json::array()}}));
  EXPECT_EQ(run("events.js"), json({{"success", false}, {"error", "no_event_menu"}, {"steps", json::array()}}));
}

class EventsPanel : public CompletionScripts, public testing::WithParamInterface<bool> {};

// The check passes only while a stream connection is up; without one the
// script retries once and leaves the subscription alone.
TEST_P(EventsPanel, TheCheckFollowsTheStreamConnection) {
  const bool iframe = GetParam();
  open({.iframe = iframe});
  EXPECT_EQ(run("events.js"), json({{"success", true},
                                    {"steps",
                                     {"navigated_to_events", "clicked_verify_connection", "saved_stream_mode",
                                      "found_switches: 3", "enabled_events: 3", "saved_event_subscriptions"}}}));
  json app = console_.state();
  EXPECT_EQ(app["verified"], true);
  EXPECT_EQ(app["stream_mode"], true);
  EXPECT_EQ(app["events"], json({true, true, true}));
  EXPECT_EQ(console_.checks(), std::vector<bool>{true});
  if (!iframe) return;

  stream_up_ = false;
  open({.iframe = iframe});
  // success stays true although the check failed; the steps are what shows that the save button
  // remained disabled and that no event switch was found.
  EXPECT_EQ(run("events.js"),
            json({{"success", true},
                  {"steps",
                   {"navigated_to_events", "clicked_verify_connection", "save_still_disabled_retry", "retry_verify",
                    "save_btn_disabled_verify_may_have_failed", "found_switches: 0", "no_switches_found"}}}));
  app = console_.state();
  EXPECT_EQ(app["verified"], false);
  EXPECT_EQ(app["stream_mode"], false);
  // The list of checks survives the console's reset, unlike the flags above: the first true is
  // from the earlier run, the two false ones are the check and its single retry.
  EXPECT_EQ(console_.checks(), (std::vector<bool>{true, false, false}));
}

INSTANTIATE_TEST_SUITE_P(Console, EventsPanel, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "InsideTheFrame" : "OnThePage"; });

// One row of the table: the versions the console starts with, newest first, whether publishing
// leads to a review, and the outcome. name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct VersionCase {
  const char* name;
  json versions;
  bool review;
  json steps;
  std::string version;
  bool online;
};

// The steps taken when there is no draft. A braced list of plain strings becomes a JSON array;
// only a list of pairs would become an object.
json create_steps(const std::string& v) {
  return {"path_b_create_new", "clicked_create", "set_ver: " + v, "set_desc", "selected_partial", "saved",
          "closed_save_modal"};
}

// Takes head by value because it is extended and returned. With one published version there are 4
// head steps, 7 from create_steps and 4 added here, 15 in all; with a draft the middle is empty
// and the total is 5 + 0 + 4 = 9.
json version_steps(json head, const json& middle, const char* final) {
  for (const auto& s : middle) head.push_back(s);
  for (const char* s : {"entered_detail_via_evaluate", "clicked_publish", "confirmed_dangerous"}) head.push_back(s);
  head.push_back(std::string("final: ") + final);
  return head;
}

class VersionTable : public CompletionScripts, public testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTable, PublishesTheNextVersion) {
  const VersionCase& c = GetParam();
  open({.review = c.review, .versions = c.versions});
  const json answer = run("version.js");
  EXPECT_EQ(answer, json({{"success", true},
                          {"isOnline", c.online},
                          {"isAuditing", !c.online},
                          {"version", c.version},
                          {"steps", c.steps}}));
  const json versions = console_.state()["versions"];
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(versions[0]["version"], c.version);
  EXPECT_EQ(versions[0]["status"], c.online ? "已上线" : "审核中");
  // The seeded draft has only a version and a status, so there is nothing to compare for it; these
  // texts belong to a version the script created.
  if (versions[0].contains("description")) {
    EXPECT_EQ(versions[0]["description"], "SorvaneBot v" + c.version + " - AI智能助手机器人");
    EXPECT_EQ(versions[0]["visibility"], "部分员工");
  }
}

// A patch number above 0 makes the rule visible: from 1.2.3 the next version is 1.3.0, the minor
// number raised by one and the patch set back to 0.
const json kPublished = json::array({{{"version", "1.2.3"}, {"status", "已发布"}}});

// The cases differ in where the number comes from: raised from a published version, taken over
// from a draft, or 1.0.0 for an empty list, where no has_draft step is reported. The last one
// changes only the review, which leaves the version not yet online.
INSTANTIATE_TEST_SUITE_P(
    Console, VersionTable,
    testing::Values(
        VersionCase{"OnePublishedGivesANewMinor", kPublished, false,
                    version_steps({"navigated_to_version", "found_versions: 1", "has_draft: false",
                                   "next_version: 1.3.0"},
                                  create_steps("1.3.0"), "已上线"),
                    "1.3.0", true},
        VersionCase{"ADraftIsPublishedAsItIs",
                    json::array({{{"version", "1.3.0"}, {"status", "开发中"}}, {{"version", "1.2.3"}, {"status", "已发布"}}}),
                    false,
                    version_steps({"navigated_to_version", "found_versions: 2", "has_draft: true",
                                   "next_version: 1.3.0", "path_a_existing_draft"},
                                  json::array(), "已上线"),
                    "1.3.0", true},
        VersionCase{"NoVersionsGivesTheFirst", json::array(), false,
                    version_steps({"navigated_to_version", "found_versions: 0", "next_version: 1.0.0"},
                                  create_steps("1.0.0"), "已上线"),
                    "1.0.0", true},
        VersionCase{"AReviewLeavesItAuditing", kPublished, true,
                    version_steps({"navigated_to_version", "found_versions: 1", "has_draft: false",
                                   "next_version: 1.3.0"},
                                  create_steps("1.3.0"), "审核中"),
                    "1.3.0", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
