/*
 * Drives a browser through the DingTalk console to create an app and hands the resulting key and
 * secret to finish_setup. The flow runs strictly in order, as each script works on the page the
 * step before left open: log-in, organisation, rights, app pages, app creation, credentials.
 * Script texts come from setup_script, org_select_script and cookie_script, which fill in
 * addresses and values; the answers are read by the functions of setup_answers. Some steps end the
 * run on failure, while others are just logged and passed over.
 */
#include "dingtalk/setup_app.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <vector>

#include "core/debug_log.h"
#include "core/diag.h"
#include "core/endpoints.h"
#include "core/page_scripts.h"
#include "core/redact.h"
#include "core/tunable.h"
#include "database/database.h"
#include "dingtalk/setup_bridge.h"
#include "mcp/browser.h"

namespace dingtalk {

namespace {

using std::chrono::seconds;

// With a pause of 5 s before each check this makes 24 * 5 = 120 s, the figure in the time-out
// message; change them together.
constexpr int kLoginAttempts = 24;

// Host and port of an endpoint's address: what the scripts look for in the
// page address.
std::string host_of(const std::string& url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string console_url() { return core::endpoint_url(core::kDingtalkConsole); }
std::string help_url() { return core::endpoint_url(core::kDingtalkDocs) + "/document/orgapp/permission-application"; }

}  // namespace

Result<std::string> setup_script(std::string_view file) {
  auto script = core::page_script("dingtalk/" + std::string(file));
  if (!script) return fail(script.error());
  const std::string console = console_url();
  // These texts are named locals so that they last until fill_script has run, whatever the values
  // refer to.
  const std::string console_host = host_of(console), home = console + "/", help = help_url();
  const std::array<core::ScriptValue, 3> values = {
      core::ScriptValue{"__CONSOLE_HOST__", console_host}, {"__CONSOLE_HOME__", home}, {"__HELP_URL__", help}};
  // Each script names only the values it uses.
  std::vector<core::ScriptValue> used;
  for (const auto& v : values) {
    // The name is searched with its double quotes, so a placeholder written in a script without
    // them is not counted as used.
    if (script->find("\"" + std::string(v.first) + "\"") != std::string_view::npos) used.push_back(v);
  }
  return core::fill_script(*script, used);
}

// An empty organisation name is passed on like any other. All four values go to fill_script
// unfiltered, unlike in setup_script.
Result<std::string> org_select_script(std::string_view org_name) {
  auto script = core::page_script("dingtalk/org_select.js");
  if (!script) return fail(script.error());
  const std::string console = console_url();
  const std::string login_host = host_of(core::endpoint_url(core::kDingtalkLogin));
  const std::string console_host = host_of(console), app_page = console + "/fe/app?corpId=";
  const std::array<core::ScriptValue, 4> values = {core::ScriptValue{"__ORG_NAME__", org_name},
                                                   {"__LOGIN_HOST__", login_host},
                                                   {"__CONSOLE_HOST__", console_host},
                                                   {"__APP_PAGE__", app_page}};
  return core::fill_script(*script, values);
}

// Empty text stands for every failure: unreadable credentials, a missing script or a failed fill.
// The caller then skips the restoring and leaves the rest to the log-in check.
std::string cookie_script(std::string_view credentials) {
  auto parsed = core::parse_json_value(credentials);
  if (!parsed) return "";
  auto script = core::page_script("dingtalk/cookies.js");
  if (!script) return "";
  // What enters the script is the parsed value written anew, so stored text that is not JSON
  // cannot get into it.
  const std::string serialised = core::dump_compact(*parsed);
  const std::array<core::ScriptValue, 1> values = {core::ScriptValue{"__CREDENTIALS__", serialised}};
  auto filled = core::fill_script(*script, values);
  return filled ? *filled : "";
}

// Blocks through all pauses and scripts. The clock in options.finish must be set, as it is
// dereferenced at once and times every pause here.
Result<DingTalkConfig> setup_dingtalk_app_via_browser(const database::DbHandle& db, const SetupAppOptions& options) {
  core::Clock& clock = *options.finish.clock;
  const auto sleep = [&](int s) { mcp::browser::setup_pause(clock, seconds(s)); };
  // The secret becomes known only late; it is hidden from then on.
  mcp::browser::SetupLog out = setup_log(db);

  // Steps 1 to 3: a fresh setup file, the hosted account, the console.
  out.info("🚀 开始一键配置钉钉应用...");
  // Emptied before the first file line, so that the lines written from here on belong to this run.
  core::clear_debug_log(kSetupLog);
  out.file("=== 钉钉应用配置开始 ===");
  out.info("🔑 检查账号托管授权状态...");
  if (!db) return fail("database not available");
  auto account = db->get_account_by_platform("dingtalk");
  // Two levels: a failed query ends the run, while a query that finds no account goes on without a
  // stored log-in.
  if (!account) return fail(account.error());
  out.info("📱 正在打开钉钉开放平台...");
  // A page that could not be opened answers as text; mcp_navigate makes it the error.
  if (auto opened = mcp_navigate(console_url() + "/#/index"); !opened) {
    return fail("导航到钉钉开放平台失败: " + opened.error());
  }
  sleep(2);

  // Step 5: the stored log-in, when the account was authorised.
  if (*account && (*account)->status == "authorized") {
    out.info("🔑 正在恢复登录态...");
    if (const auto& stored = (*account)->credentials) {
      // A run_code failure is ignored on purpose of flow: the log-in check below finds out whether
      // the session holds, and the QR wait is there if it does not.
      if (const std::string script = cookie_script(*stored); !script.empty()) {
        (void)mcp_run_code({{"code", script}});
        out.file("cookies 注入完成");
      }
    }
  }
  sleep(3);

  // Steps 7 and 8: the log-in check, then the QR wait. The first check
  // counts anything but true as logged in, the loop anything but false as not.
  out.info("🔍 检测登录状态...");
  auto first = run_script(setup_script("login_check.js"));
  // A failure of this first check ends the run; inside the loop below a failed check just uses up
  // one attempt.
  if (!first) return fail(first.error());
  if (needs_qr_login(*first)) {
    out.info("⏳ 请在浏览器中使用钉钉扫码登录...");
    bool logged_in = false;
    for (int i = 0; i < kLoginAttempts && !logged_in; ++i) {
      sleep(5);
      auto check = run_script(setup_script("login_check.js"));
      if (check && qr_login_seen(*check)) {
        // The pause comes before the check, so attempt i = 0 reports 5 s and the last, i = 23,
        // reports 120 s.
        out.err("登录成功 (等待了 " + std::to_string(5 * i + 5) + "s)");
        logged_in = true;
      }
    }
    if (!logged_in) return fail("等待登录超时（120秒）");
  }
  sleep(3);

  // Step 10: the organisation; never ends the flow.
  out.info("🏢 检查是否需要选择组织...");
  std::string org_name;
  // A setting that cannot be read is treated like one that is not set: the name stays empty and
  // the script runs all the same.
  if (auto configured = db->get_config_value(kOrgNameKey); configured && *configured) org_name = **configured;
  if (auto org = run_script(org_select_script(org_name)); !org) {
    out.err("Org selection failed: " + org.error());
    out.file("组织选择失败: " + org.error());
  } else {
    const std::string v = core::dump_compact(*org);
    out.err("Org selection result: " + v);
    out.file("组织选择结果: " + v);
    const OrgChoice choice = read_org_choice(*org);
    if (choice.selected) {
      out.info("🏢 已进入组织 (方式: " + choice.method + ")");
      out.file("组织选择成功 (方式: " + choice.method + ")");
    } else {
      out.warn("⚠️ 组织选择可能未完成: " + choice.steps);
      out.file("组织选择未完成: " + choice.steps);
    }
  }
  sleep(2);

  // Step 12: development rights.
  out.info("🔑 检查开发权限...");
  out.file("开始检查开发权限...");
  // A check that fails to run is only a warning, since it says nothing about the rights. An
  // explicit denial is what ends the flow, before any app is created.
  if (auto perm = run_script(setup_script("permission_check.js")); !perm) {
    out.err("Permission check failed: " + perm.error());
    out.file("权限检测失败: " + perm.error());
    out.warn("⚠️ 权限检测失败: " + perm.error() + "，继续尝试...");
  } else {
    const std::string v = core::dump_compact(*perm);
    out.err("Permission check result: " + v);
    out.file("权限检查结果: " + v);
    const PermissionReading rights = read_permission(*perm);
    if (rights.kind == PermissionReading::Kind::denied) {
      const std::string& tried = rights.tried;
      const std::string help = help_url();
      out.error("❌ 所有组织均无开发权限，无法继续配置。\n\n已尝试的组织: " + tried +
                    "\n\n请联系组织管理员获取「应用开发」权限，或前往以下页面了解如何获取权限:\n" + help +
                    "\n\n操作步骤:\n1. 联系企业管理员，在钉钉管理后台 → 安全中心 → 权限管理 中授予您「应用管理」权限\n2. 或者在 " +
                    host_of(console_url()) + " 首页点击「获取权限」按照指引申请");
      out.file("所有组织均无开发权限: " + tried);
      return fail("所有组织均无开发权限。已尝试: " + tried + "。请联系管理员获取权限，详见: " + help);
    }
    if (rights.kind == PermissionReading::Kind::switched) {
      out.info("🏢 已切换到有权限的组织: " + rights.current_org);
      out.file("已切换到有权限的组织: " + rights.current_org);
    } else {
      out.info("✅ 当前组织已有开发权限");
      out.file("当前组织已有开发权限");
    }
  }

  // Step 13: into the app development pages; the outcome is only written down.
  {
    // Neither outcome stops the run; if the pages were not reached, create_app.js has to show it.
    auto nav = run_script(setup_script("navigate_app_dev.js"));
    out.file("导航到应用开发: " + (nav ? "Ok(" + core::dump_compact(*nav) + ")" : "Err(" + nav.error() + ")"));
  }
  sleep(1);

  // Steps 15 and 16: the app and its credentials.
  out.info("🔧 正在创建应用...");
  auto app = run_script(setup_script("create_app.js"));
  if (!app) return fail(app.error());
  // Three cases follow: no key, a key without a secret, or both. Only a missing key is fatal.
  AppCredentials got = read_app_credentials(*app);
  std::string key = std::move(got.key), secret = std::move(got.secret);
  // Registered before the next line is written, so that the log can already hide the secret there.
  out.hide(secret);
  out.file("Create app result: " + masked_result(*app, secret));
  const std::string no_key = "未能获取到 AppKey，请检查浏览器页面";
  if (key.empty()) {
    auto cred = run_script(setup_script("credentials.js"));
    if (!cred) return fail(no_key);
    // Both values are replaced together, so key and secret come from the same answer; a secret
    // found earlier without its key is dropped.
    got = read_app_credentials(*cred);
    key = std::move(got.key);
    secret = std::move(got.secret);
    out.hide(secret);
    out.file("Credential result: " + masked_result(*cred, secret));
    if (key.empty()) return fail(no_key);
  } else if (secret.empty()) {
    // Neither a failed script nor an empty answer ends the run here, so finish_setup can receive
    // an empty secret and must cope with it.
    if (auto found = run_script(setup_script("read_secret.js"))) {
      const std::string value = read_secret(*found);
      // The freshly read value is passed as the secret to mask, because the variable secret is
      // still empty at this point.
      out.file("Secret result: " + masked_result(*found, value));
      if (!value.empty()) secret = value;
    }
  }
  return finish_setup(db, key, secret, options.finish);
}

namespace {
// Shared by the getter and the setter below, which both name the Services they work on; options
// given directly to setup_dingtalk_app_via_browser do not pass through it.
const core::Tunable<SetupAppOptions> command_options;
}  // namespace

SetupAppOptions command_setup_options(const core::Services& services) { return command_options.get(services); }

void set_command_setup_options(core::Services& services, const SetupAppOptions& options) {
  command_options.set(services, options);
}

}  // namespace dingtalk
