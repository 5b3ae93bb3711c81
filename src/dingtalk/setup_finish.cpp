/*
 * Walks the console pages through a fixed sequence of scripts, with pauses in between, and returns
 * the credentials it was given. The order matters: the images are drawn before the upload script
 * receives their paths, the robot is saved before permissions are requested, and the stream client
 * is started before the event script runs. One SetupLog takes the output of the whole run. What
 * the browser steps report only decides which lines are logged, so a returned config does not
 * prove that the console accepted each step.
 */
#include "dingtalk/setup_finish.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/diag.h"
#include "core/page_scripts.h"
#include "core/text.h"
#include "database/database.h"
#include "dingtalk/bot_images.h"
#include "dingtalk/setup_bridge.h"
#include "dingtalk/stream.h"
#include "mcp/browser.h"

namespace dingtalk {

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kBotName = "SorvaneBot";

// "ok" means only that the script ran and its value parsed: a value of {"success":false} is still
// logged as "ok {"success":false}".
std::string outcome(const Result<core::Json>& r) { return r ? "ok " + core::dump_compact(*r) : "error: " + r.error(); }

// The value's own error when the script said it failed: its "error" text,
// else the whole value.
std::optional<std::string> reported_failure(const core::Json& v) {
  // Only an explicit false counts as failure; a missing "success" or a value that is not an object
  // passes. {"success":false,"error":"x"} gives x, while a non-string "error" gives the whole
  // object.
  if (!v.is_object() || !v.contains("success") || v["success"] != false) return std::nullopt;
  if (v.contains("error") && v["error"].is_string()) return v["error"].get<std::string>();
  return core::dump_compact(v);
}

// The contains test must come before the lookup, because operator[] on a const json with an absent
// key is undefined behaviour.
bool is_true(const core::Json& v, const char* key) { return v.is_object() && v.contains(key) && v[key] == true; }

}  // namespace

// A text that cannot be loaded becomes an error here, which run_script passes on without calling
// the browser.
Result<std::string> completion_script(std::string_view file) {
  auto text = core::page_script("dingtalk/" + std::string(file));
  if (!text) return fail(text.error());
  return std::string(*text);
}

Result<std::string> image_upload_script(std::string_view icon_path, std::string_view preview_path) {
  auto text = completion_script("image_upload.js");
  if (!text) return text;
  // The file's text must be one function expression taking page, icon and preview, since it is put
  // in parentheses and called. The wrapper binds the two paths, leaving a function of page alone.
  return "async (page) => (" + *text + ")(page, " + core::script_literal(icon_path) + ", " +
         core::script_literal(preview_path) + ")";
}

std::string script_path(const fs::path& path) {
  std::string text = core::utf8_sanitize(path.string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

Result<DingTalkConfig> finish_setup(const database::DbHandle& db, const std::string& client_id,
                                    const std::string& client_secret, const FinishSetupOptions& options) {
  core::Clock& clock = *options.clock;
  // Every line of the run goes through here, so the secret is masked once
  // for the logs table, the setup file and standard error alike.
  mcp::browser::SetupLog out = setup_log(db);
  // Must precede the first logged line, as script replies and errors quoted further down could
  // contain the secret.
  out.hide(client_secret);
  const auto sleep = [&](int s) { mcp::browser::setup_pause(clock, seconds(s)); };

  // Step 1: the robot capability with its images and texts.
  out.info("[1/7] 🤖 正在配置机器人能力...");
  fs::path base = options.work_dir.value_or(fs::path());
  if (!options.work_dir) {
    std::error_code cwd_error;
    base = fs::current_path(cwd_error);
    // With no readable working directory the base stays empty, and tmp becomes the relative path
    // ".dingtalk_tmp".
    if (cwd_error) base.clear();
  }
  const fs::path tmp = base / ".dingtalk_tmp";
  std::error_code made;
  // A directory left from an earlier run is no error: create_directories then leaves the error
  // code clear.
  fs::create_directories(tmp, made);
  if (made) return fail("创建临时目录失败: " + made.message());
  out.file("图片临时目录: " + core::dump_compact(core::Json(tmp.string())));
  const fs::path icon = tmp / "bot_icon.png", preview = tmp / "bot_preview.png";
  if (auto drawn = generate_simple_icon(icon); !drawn) return fail(drawn.error());
  if (auto drawn = generate_simple_preview(preview); !drawn) return fail(drawn.error());
  const std::string icon_text = script_path(icon), preview_text = script_path(preview);
  out.err("图片已生成: icon=" + icon_text + ", preview=" + preview_text);

  out.info("📷 正在配置机器人信息（图片、简介、描述）...");
  // This result and the switch's go to the setup file alone; the scripts after them run whatever
  // they say.
  out.file("添加机器人能力: " + outcome(run_script(completion_script("robot_capability.js"))));
  sleep(2);
  out.file("开启机器人开关: " + outcome(run_script(completion_script("robot_switch.js"))));
  sleep(2);
  // Kept in a variable because two logs need the text, and a second run_script would upload the
  // images again.
  const std::string uploaded = outcome(run_script(image_upload_script(icon_text, preview_text)));
  out.file("图片上传结果: " + uploaded);
  out.err("Image upload result: " + uploaded);
  sleep(2);
  const std::string filled = outcome(run_script(completion_script("robot_fields.js")));
  out.file("填写机器人字段: " + filled);
  out.err("Fill fields result: " + filled);
  sleep(2);

  // Step 2: save and publish the robot.
  out.info("[2/7] 💾 正在保存机器人配置...");
  if (auto saved = run_script(completion_script("save.js")); !saved) {
    out.err("Robot save failed: " + saved.error());
    out.warn("⚠️ 保存机器人配置失败: " + saved.error());
  } else {
    out.err("Robot save result: " + core::dump_compact(*saved));
    // Three endings are told apart: the call failed (warning above), "saved" is true, or any other
    // value, which asks the user to check.
    out.info(is_true(*saved, "saved") ? "✅ 机器人配置已保存！" : "⚠️ 机器人配置保存状态需确认");
  }
  sleep(3);

  // Step 3: permissions.
  out.info("[3/7] 🔑 正在配置应用权限...");
  {
    auto perms = run_script(completion_script("permissions.js"));
    out.file("权限配置结果: " + outcome(perms));
    if (!perms) {
      out.err("Permission config failed: " + perms.error());
      out.warn("⚠️ 权限配置失败: " + perms.error());
    } else {
      out.err("Permission config result: " + core::dump_compact(*perms));
      // The call can succeed while the script reports its own failure in the value, so both levels
      // are checked before success is logged.
      if (auto failed = reported_failure(*perms)) {
        out.warn("⚠️ 权限配置失败: " + *failed);
      } else {
        out.info("✅ 权限配置完成");
      }
    }
  }
  sleep(2);

  // Step 4: the stream connection the console's check looks for.
  out.info("[4/7] 🔗 正在启动 Stream 客户端以完成验证...");
  if (client_secret.empty()) {
    out.file("警告: AppSecret 为空，跳过 Stream 启动");
    out.warn("⚠️ AppSecret 为空，无法启动 Stream 客户端");
  } else {
    // The manager must outlive this block, as its destructor shuts the connection down; the
    // options or the services slot keep it alive.
    const auto manager = options.manager ? options.manager : dingtalk_manager();
    // Replaces any connection this manager already runs. It returns once the task is spawned,
    // before the socket is open, hence the pause before the status is read.
    manager->start(DingTalkConfig{client_id, client_secret}, db);
    sleep(5);
    // A snapshot that is logged but not acted on: false can mean still connecting, or failed and
    // waiting to reconnect.
    const auto status = manager->get_status();
    const std::string connected = status.connected ? "true" : "false";
    const std::string ws = status.ws_connected ? "true" : "false";
    out.file("Stream 连接状态: connected=" + connected + ", ws_connected=" + ws);
    out.info("🔗 Stream 客户端状态: connected=" + connected + ", ws=" + ws);
  }

  // Step 5: the stream-mode event subscription.
  out.info("[5/7] 📡 正在配置事件订阅...");
  {
    auto events = run_script(completion_script("events.js"));
    out.file("事件订阅结果: " + outcome(events));
    if (!events) {
      out.err("Event config failed: " + events.error());
      out.warn("⚠️ 事件订阅配置失败: " + events.error());
    } else {
      out.err("Event config result: " + core::dump_compact(*events));
      if (auto failed = reported_failure(*events)) {
        out.warn("⚠️ 事件订阅配置失败: " + *failed);
      } else {
        out.info("✅ 事件订阅配置完成");
      }
    }
  }
  sleep(2);

  // Step 6: a version, published.
  out.file("[Step 6] 开始创建版本并发布...");
  out.info("[6/7] 📦 正在创建版本并发布...");
  out.file("[Step 6] 版本代码已准备，开始执行 mcp_run_code_json...");
  {
    auto version = run_script(completion_script("version.js"));
    out.file("[Step 6] 版本发布结果: " + outcome(version));
    if (!version) {
      out.err("Version publish failed: " + version.error());
      out.file("[Step 6] 版本发布失败: " + version.error());
      out.warn("⚠️ 版本发布失败: " + version.error());
    } else {
      out.err("Version publish result: " + core::dump_compact(*version));
      const core::Json& v = *version;
      // Only a string is accepted: "1.0.2" is logged as v1.0.2, while a number or a missing field
      // gives "unknown".
      const std::string ver =
          v.is_object() && v.contains("version") && v["version"].is_string() ? v["version"].get<std::string>() : "unknown";
      // Online wins if both flags are true; with neither, the version is reported as created and
      // its state left for the user to check.
      if (is_true(v, "isOnline")) {
        out.info("🎉 应用版本 v" + ver + " 已上线！");
      } else if (is_true(v, "isAuditing")) {
        out.info("⏳ 应用版本 v" + ver + " 已提交审核，等待管理员审批...");
      } else {
        out.info("📦 版本 v" + ver + " 已创建，请检查发布状态");
      }
    }
  }

  // Last: clean up, close the page, store.
  std::error_code removed;
  // The images can go only now that the upload script, their one reader here, has finished. The
  // error_code overload keeps a failed removal from throwing.
  fs::remove_all(tmp, removed);
  // Uses mcp_run_code because no value is needed from the closing script; its failure changes
  // nothing in the result.
  if (auto close = completion_script("close_page.js")) (void)mcp_run_code({{"code", *close}});
  // With a null handle nothing is stored, and the caller still receives the credentials in the
  // return value.
  if (db) {
    (void)db->set_config(kClientIdKey, client_id);
    (void)db->set_config(kClientSecretKey, client_secret);
    (void)db->set_config(kBotNameKey, kBotName);
  }
  out.info("🎉 钉钉应用配置完成！AppKey: " + client_id);
  out.err("成功获取凭证 ClientID=" + client_id + ", Secret=******...");
  return DingTalkConfig{client_id, client_secret};
}

}  // namespace dingtalk
