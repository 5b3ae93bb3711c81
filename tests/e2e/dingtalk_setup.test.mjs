// The DingTalk one-click setup through the real window, with the pinned
// "playwright" server on Debian's chromium against the fixture console and
// the loopback DingTalk peer: "setup_dingtalk_app" called in the page, from
// the restore of the hosted account's captured log-in to the running
// channel. The run waits on the console's pages and the flow's pauses for
// real, each a tenth as long as the program's (SHORT_SETUP_PAUSES).
//
// The setup file is "dingtalk_setup.log" in the test's own directory for
// the program's debug files.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { waitFor } from "./lib/harness.mjs";
import { assertNoPieceOf, dingtalkRows, startSetupWorld } from "./lib/dingtalk_console.mjs";

// The console shows the AppKey only when it reads like one.
const CLIENT_ID = "dingsetupe2e0app1";
const CLIENT_SECRET = "E2eSetupSecret_Qz7Wk3Lp-Hv9Tn4Rb";

let world;
before(async () => {
  world = await startSetupWorld({
    clientId: CLIENT_ID,
    clientSecret: CLIENT_SECRET,
    console: { versions: [{ version: "1.2.3", status: "已发布" }] },
  });
});
after(async () => {
  await world?.stop();
});

const FLOW_START = [
  "🚀 开始一键配置钉钉应用...", "🔑 检查账号托管授权状态...", "📱 正在打开钉钉开放平台...", "🔑 正在恢复登录态...",
  "🔍 检测登录状态...", "🏢 检查是否需要选择组织...", "🏢 已进入组织 (方式: already_there)", "🔑 检查开发权限...",
  "✅ 当前组织已有开发权限", "🔧 正在创建应用...",
];
const NUMBERED = ["[1/7] 🤖 正在配置机器人能力...", "[2/7] 💾 正在保存机器人配置...", "[3/7] 🔑 正在配置应用权限...",
  "[4/7] 🔗 正在启动 Stream 客户端以完成验证...", "[5/7] 📡 正在配置事件订阅...", "[6/7] 📦 正在创建版本并发布..."];

test("setup_dingtalk_app in the page: the flow's rows in order, the setup file, the channel up", async (t) => {
  const { app, ding, console: dtConsole } = world;
  await app.ok("clear_logs");
  const startedAt = Date.now();
  // The run outlasts WebDriver's script limit: started in the page, read when done.
  const started = await app.evaluate(`window.__setup = null;
    window.sorvane.invoke("setup_dingtalk_app").then(
      (value) => { window.__setup = { ok: true, entries: Object.entries(value) }; },
      (error) => { window.__setup = { ok: false, error: String(error) }; });
    return true;`);
  assert.ok(started.ok, started.error);
  const done = await waitFor(async () => (await app.evaluate("return window.__setup;")).value, {
    timeout: 270000, interval: 1000, what: () => `the setup's answer\n${app.output().split("\n").slice(-30).join("\n")}`,
  });
  const file = readFileSync(path.join(app.home.debugLogDir, "dingtalk_setup.log"), "utf8");
  t.diagnostic(`the whole run through the window took ${Math.round((Date.now() - startedAt) / 1000)} s`);
  assert.ok(done.ok, done.error);

  // The answer's keys in order, the secret masked as the stored form is.
  const stored = await app.ok("get_dingtalk_config");
  assert.deepEqual(done.entries, [["client_id", CLIENT_ID], ["client_secret", stored.client_secret]]);
  assert.notEqual(stored.client_secret, CLIENT_SECRET);
  assert.equal(stored.bot_name, "SorvaneBot");

  // The flow's rows from the start, then the completion's numbered steps.
  const rows = await dingtalkRows(app);
  assert.deepEqual(rows.slice(0, FLOW_START.length + 1), [...FLOW_START, NUMBERED[0]], rows.join("\n"));
  assert.deepEqual(rows.filter((r) => /^\[\d\/7\] /.test(r)), NUMBERED);
  assert.equal(rows.at(-1), `🎉 钉钉应用配置完成！AppKey: ${CLIENT_ID}`);
  assert.match(file.split("\n")[0], /^\[\d\d:\d\d:\d\d\] === 钉钉应用配置开始 ===$/);

  const state = await dtConsole.state();
  assert.equal(state.app.robot_published, true);
  assert.equal(state.app.versions[0].status, "已上线");
  await waitFor(async () => (await app.ok("get_dingtalk_status")).ws_connected || null, { timeout: 20000, what: "the stream connected" });
  assert.equal(JSON.parse((await ding.registrations()).at(-1).body).clientSecret, CLIENT_SECRET);

  assertNoPieceOf(CLIENT_SECRET, { "the setup file": file, "the program's output": app.output(), "the logs": rows.join("\n") });
});
