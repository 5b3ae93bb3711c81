#include "feishu/setup_app.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/debug_log.h"
#include "core/diag.h"
#include "core/endpoints.h"
#include "core/tunable.h"
#include "database/database.h"
#include "feishu/feishu_ws.h"
#include "feishu/setup_answers.h"
#include "feishu/setup_bridge.h"
#include "feishu/setup_scripts.h"
#include "mcp/browser.h"

namespace feishu {

namespace {

using std::chrono::seconds;
namespace answers = setup;

constexpr int kConnectionChecks = 15;

const core::Tunable<SetupAppOptions> command_options;

Result<core::Json> run_json(const std::string& script) { return mcp_run_code_json({{"code", script}}); }

std::string shown(const core::Json& answer) { return core::dump_compact(answer); }

std::string outcome(const Result<core::Json>& r) { return r ? "ok " + shown(*r) : "error: " + r.error(); }

// One of the three console API calls: its own stderr and file prefix, the
// done row, and the warn rows of a failed call and of a refusing answer.
struct ConsoleStep {
  std::string (*script)(std::string_view, std::string_view);
  const char* tag_failed;    // "Permission API failed"
  bool file_failure;         // whether the failure goes to the file too
  const char* warn_failed;   // "⚠️ 权限 API 调用失败: "
  const char* tag_result;    // "Permission API result"
  const char* done;          // "✅ ..."
  const char* warn_refused;  // "⚠️ 权限 API 返回: "
  bool with_code;
};

const ConsoleStep kConsoleSteps[] = {
    {&permission_grant_script, "Permission API failed: ", true, "⚠️ 权限 API 调用失败: ", "Permission API result: ",
     "✅ 消息权限已通过 API 批量开通", "⚠️ 权限 API 返回: ", true},
    {&event_mode_script, "WebSocket switch failed: ", false, "⚠️ WebSocket 切换失败: ", "WebSocket switch result: ",
     "✅ 已切换为长连接（WebSocket）模式", "⚠️ WebSocket 切换返回: ", false},
    {&event_subscription_script, "Event API failed: ", true, "⚠️ 事件订阅失败: ", "Event API result: ",
     "✅ 已订阅消息接收事件 (im.message.receive_v1)", "⚠️ 事件订阅 API 返回: ", false},
};

// A best-effort script whose answer is judged by its "key" member.
void judged_step(const mcp::browser::SetupLog& out, const Result<core::Json>& answer, std::string_view failed_tag,
                 std::string_view failed_warn, std::string_view result_tag, std::string_view key, std::string_view done,
                 std::string_view not_done) {
  if (!answer) {
    out.both(std::string(failed_tag) + answer.error());
    out.warn(std::string(failed_warn) + answer.error());
    return;
  }
  out.both(std::string(result_tag) + shown(*answer));
  if (answers::is_true(*answer, key)) {
    out.info(done);
  } else {
    out.warn(not_done);
  }
}

}  // namespace

SetupAppOptions command_setup_options(const core::Services& services) { return command_options.get(services); }

void set_command_setup_options(core::Services& services, const SetupAppOptions& options) {
  command_options.set(services, options);
}

Result<FeishuConfig> setup_feishu_app_via_browser(const database::DbHandle& db, const SetupAppOptions& options) {
  core::Clock& clock = *options.clock;
  // Every line of the run goes through here, so the secret and the token
  // are masked once for the logs table, the setup file and standard error
  // alike; both become known only part way through the run.
  mcp::browser::SetupLog out = setup_log(db);
  const auto sleep = [&](int s) { mcp::browser::setup_pause(clock, seconds(s)); };
  const std::string console = core::endpoint_url(core::kFeishuConsole);

  // 1. A fresh setup file.
  core::clear_debug_log(kSetupLog);
  out.file("=== 开始飞书一键配置 ===");
  out.info("🚀 开始一键配置飞书应用...");

  // 2. The hosted account whose console session the run borrows.
  if (!db) return fail("数据库未初始化");
  auto account = db->get_account_by_platform("feishu");
  if (!account) return fail(account.error());
  if (!*account) return fail("请先在账号托管中授权飞书开放平台");
  if ((*account)->status != "authorized") return fail("飞书开放平台账号未授权或已过期，请重新授权");

  // 3. The console.
  out.info("📂 正在打开飞书开放平台...");
  if (auto opened = mcp_navigate(console + "/app"); !opened) return fail("打开飞书开放平台失败: " + opened.error());
  sleep(2);

  // 4. The stored session; credentials that do not parse give no script,
  // and the log-in check below decides.
  out.info("🔑 正在恢复登录态...");
  if (const auto& credentials = (*account)->credentials) {
    if (auto script = cookie_injection_script(*credentials)) {
      if (auto injected = mcp_run_code({{"code", *script}}); !injected) return fail("注入凭证失败: " + injected.error());
    }
  }
  sleep(2);

  // 5. Still logged in?
  {
    auto login = run_json(std::string(setup_script(kLoginCheckScript)));
    if (!login) return fail("检查登录状态失败: " + login.error());
    if (!answers::is_true(*login, "isLoggedIn")) return fail("飞书开放平台登录态已过期，请在账号托管中重新授权");
    out.err("Login check: " + shown(*login));
  }

  // 6. The app, reused or created.
  out.info("📝 正在创建企业自建应用...");
  std::string app_id;
  {
    auto created = run_json(std::string(setup_script(kCreateAppScript)));
    if (!created) return fail("创建应用失败: " + created.error());
    out.both("Create result: " + shown(*created));
    app_id = core::text_member(*created, "app_id").value_or("");
    if (app_id.empty()) {
      out.error("❌ 未能获取应用 ID");
      return fail("创建应用后未能获取 App ID，请手动配置");
    }
    out.info("✅ 应用已就绪: " + app_id);
  }
  const std::string app_page = app_page_url(app_id);

  // 7. Its credentials.
  out.info("🔐 正在获取 App ID 和 App Secret...");
  if (auto opened = mcp_navigate(app_page + "/info"); !opened) return fail("导航到凭证页面失败: " + opened.error());
  sleep(3);
  std::string app_secret;
  {
    auto credentials = run_json(std::string(setup_script(kCredentialsScript)));
    if (!credentials) return fail("获取凭证失败: " + credentials.error());
    app_secret = core::text_member(*credentials, "app_secret").value_or("");
    out.hide(app_secret);
    out.err("Credentials result: " + answers::credentials_for_log(*credentials));
    if (auto id = core::text_member(*credentials, "app_id")) app_id = std::move(*id);
    if (!app_secret.empty()) {
      out.info("✅ 已获取凭证 App ID: " + app_id);
    } else {
      out.warn("⚠️ 未能获取 App Secret，可能需要手动查看凭证页面");
    }
  }
  const std::string app_base = app_page_url(app_id);

  // 8. The bot capability; whatever the script answers only goes to stderr.
  out.info("🤖 正在启用机器人能力...");
  if (auto opened = mcp_navigate(app_base + "/capability"); !opened) {
    return fail("导航到能力页面失败: " + opened.error());
  }
  sleep(3);
  out.err("Add bot result: " + outcome(run_json(std::string(setup_script(kAddBotScript)))));

  // 9. A version waiting for review would block the new one.
  out.info("🔄 检查是否有审核中的版本...");
  (void)mcp_navigate(app_base + "/apprelease/version");
  sleep(3);
  if (auto revoked = run_json(std::string(setup_script(kRevokeVersionScript))); !revoked) {
    out.both("Version revoke check failed: " + revoked.error());
  } else {
    out.both("Version revoke result: " + shown(*revoked));
    if (core::text_member(*revoked, "msg").value_or("") == "version_revoked") out.info("✅ 已撤回审核中的版本");
  }

  // 10. The console's CSRF token, for its own web API.
  out.info("📋 正在通过 API 开通消息权限...");
  if (auto opened = mcp_navigate(app_base + "/auth"); !opened) return fail("导航到权限页面失败: " + opened.error());
  sleep(5);
  std::string token;
  if (auto found = run_json(std::string(setup_script(kCsrfTokenScript))); !found) {
    out.both("CSRF token extraction failed: " + found.error());
    out.warn("⚠️ CSRF Token 获取失败: " + found.error());
  } else {
    token = core::text_member(*found, "csrfToken").value_or("");
    out.hide(token);
    const bool has = !token.empty();
    out.both(std::string("CSRF token found: ") + (has ? "true" : "false") + ", len=" + std::to_string(token.size()));
    out.info(std::string("🔑 CSRF Token: ") + (has ? "已获取" : "未找到"));
  }

  // 11. Permissions, the long-connection mode and the message event through
  // that API. The console also refuses with HTTP 200 and a code of its own,
  // so only an answer without a code counts as done.
  if (token.empty()) {
    out.warn("⚠️ 无 CSRF Token，跳过 API 方式，将尝试 UI 方式");
  } else {
    for (const auto& step : kConsoleSteps) {
      auto answer = run_json(step.script(token, app_id));
      if (!answer) {
        if (step.file_failure) {
          out.both(step.tag_failed + answer.error());
        } else {
          out.err(step.tag_failed + answer.error());
        }
        out.warn(step.warn_failed + answer.error());
        continue;
      }
      out.both(step.tag_result + shown(*answer));
      if (answers::console_call_done(*answer)) {
        out.info(step.done);
      } else {
        out.warn(step.warn_refused + answers::console_call_details(*answer, step.with_code));
      }
    }
  }

  // 12. The local long connection, which the console's event page checks.
  out.info("🔌 正在启动本地 WebSocket 长连接...");
  out.file("Starting local WebSocket connection before event config");
  (void)db->set_config(kAppIdKey, app_id);
  (void)db->set_config(kAppSecretKey, app_secret);
  {
    const auto manager = options.manager ? options.manager : feishu_manager();
    manager->start(FeishuConfig{app_id, app_secret, std::nullopt, std::nullopt}, db);
    bool up = false;
    for (int n = 1; n <= kConnectionChecks && !up; ++n) {
      sleep(1);
      if (manager->get_status().ws_connected) {
        up = true;
        out.file("WebSocket connected after " + std::to_string(n) + "s");
        out.info("✅ WebSocket 长连接已建立 (" + std::to_string(n) + "s)");
      }
    }
    if (!up) {
      out.file("WebSocket connection timeout after 15s, proceeding anyway");
      out.warn("⚠️ WebSocket 连接超时，将继续尝试配置事件...");
    }
  }

  // 13. The event subscription through the page; a script that says it did
  // not finish is a warning, not a success.
  out.info("🔗 正在配置事件订阅...");
  if (auto opened = mcp_navigate(app_base + "/event"); !opened) return fail("导航到事件页面失败: " + opened.error());
  sleep(4);
  if (auto events = run_json(std::string(setup_script(kEventConfigScript))); !events) {
    out.err("Event config failed: " + events.error());
    out.file("Event config FAILED: " + events.error());
    out.warn("⚠️ 事件配置失败: " + events.error());
  } else {
    out.both("Event config result: " + shown(*events));
    const std::string named = core::text_member(*events, "msg").value_or("?");
    if (answers::is_true(*events, "success")) {
      out.info("✅ 事件订阅配置完成: " + named);
    } else {
      out.warn("⚠️ 事件订阅可能未完成: " + named);
    }
  }

  // 14 and 15. The direct-message and speech-recognition permissions.
  out.info("🔑 正在确认单聊消息权限...");
  (void)mcp_navigate(app_base + "/auth");
  sleep(4);
  judged_step(out, run_json(std::string(setup_script(kP2pPermissionScript))), "P2P permission failed: ",
              "⚠️ 单聊消息权限开通失败: ", "P2P permission result: ", "success", "✅ 单聊消息权限已开通",
              "⚠️ 单聊消息权限可能未开通，请手动检查");
  out.info("🎙️ 正在开通语音识别权限...");
  judged_step(out, run_json(std::string(setup_script(kSttPermissionScript))), "STT permission failed: ",
              "⚠️ 语音识别权限开通失败: ", "STT permission result: ", "success", "✅ 语音识别权限已开通",
              "⚠️ 语音识别权限可能未开通，请手动检查");

  // 16. Version 1.0.0; the script opens the version page itself.
  out.info("📦 正在创建版本并申请发布...");
  if (auto version = run_json(version_release_script(app_id)); !version) {
    out.err("Version creation failed: " + version.error());
    out.warn("⚠️ 版本创建失败: " + version.error() + "，可手动创建");
  } else {
    out.both("Version result: " + shown(*version));
    if (answers::is_true(*version, "published")) {
      out.info("✅ 版本 1.0.0 已发布上线");
    } else {
      out.warn("⚠️ 版本已创建但可能未发布，请手动检查");
    }
  }

  // 17. The organisation's review page, when the user named one.
  out.info("🔍 正在前往管理后台审核...");
  auto audit_page = db->get_config_value(kAuditPageUrlKey);
  if (!audit_page || !*audit_page || (*audit_page)->empty()) {
    out.file("Audit skipped: no audit page url");
    out.warn("⚠️ 未配置管理后台审核页面，请手动审核");
  } else {
    (void)mcp_navigate(**audit_page);
    sleep(4);
    if (auto audit = run_json(std::string(setup_script(kAdminReviewScript))); !audit) {
      out.err("Audit failed: " + audit.error());
      out.file("Audit FAILED: " + audit.error());
      out.warn("⚠️ 管理后台审核失败: " + audit.error() + "，请手动审核");
    } else {
      out.both("Audit result: " + shown(*audit));
      if (answers::is_true(*audit, "approved")) {
        out.info("✅ 管理后台审核通过，应用已上线！");
      } else {
        out.warn("⚠️ 管理后台审核可能未完成，请手动检查");
      }
    }
  }

  // 18. Close the page.
  if (auto closed = mcp_run_code({{"code", std::string(setup_script(kClosePageScript))}}); closed) {
    out.err("Close page result: " + *closed);
  } else {
    out.err("Close page failed (non-critical): " + closed.error());
  }

  // 19 and 20.
  out.info("🎉 飞书应用配置完成！App ID: " + app_id);
  out.err("成功获取凭证 App ID=" + app_id);
  return FeishuConfig{app_id, app_secret, std::nullopt, std::nullopt};
}

}  // namespace feishu
