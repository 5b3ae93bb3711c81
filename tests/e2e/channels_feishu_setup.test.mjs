// The Feishu one-click setup through the real window: the hosted account
// authorised by a log-in in the automated browser and its capture, then
// "🚀 一键配置" on the channels page's Feishu card, which calls
// "setup_feishu_app" through window.sorvane.invoke and shows the newest
// "feishu" log row while the pinned "playwright" server on Debian's
// chromium works through the fixture console and review page. Afterwards
// the fields hold the credentials, the channel runs against the loopback
// Feishu peer, the logs rows and the setup file are the flow's, and no
// secret shows anywhere.
//
// The pages' own waits and the flow's pauses are real here, each a tenth as
// long as the program's (SHORT_SETUP_PAUSES).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { SHORT_SETUP_PAUSES, addPlaywrightServer, sleep, sqlite, startApp, startDesktop, waitFor, withModelConfig } from "./lib/harness.mjs";
import { startFeishuConsole } from "./lib/feishu_console.mjs";
import { startFeishuPeer } from "./lib/feishu_peer.mjs";
import { byLabel, byText, click, screenshot, shows } from "./lib/page.mjs";

// What the fixture console gives the first app it creates.
const APP_ID = "cli_fixture1";
const APP_SECRET = "FixtureSecretForNewApp0001";
const TOKEN = "e2e'csrf\"token-0123456789";
const SESSION = "e2e-feishu-s3ssion";
const OTHER = { id: "cli_other9", name: "Inventory Sync", secret: "OtherAppSecretValue0000001" };

let desktop, app, home, feishu, site;
before(async () => {
  [desktop, feishu, site] = await Promise.all([
    startDesktop(),
    startFeishuPeer({ appId: APP_ID, appSecret: APP_SECRET }),
    startFeishuConsole({
      state: { apps: [OTHER], session: SESSION, csrf_token: TOKEN },
      audit: [{ app: "Expense Helper", organisation: "另一家公司" }, { app: "SorvaneBot", organisation: "本组织" }],
    }),
  ]);
  // Settings in place, so the window opens on its pages, not the welcome.
  home = withModelConfig();
  app = await startApp(desktop, {
    home,
    env: { SORVANEBOT_ENDPOINT_FEISHU_API: feishu.origin, SORVANEBOT_ENDPOINT_FEISHU_CONSOLE: site.origin, ...SHORT_SETUP_PAUSES,
      NO_PROXY: "127.0.0.1,localhost", no_proxy: "127.0.0.1,localhost" },
  });
  await addPlaywrightServer(app);
});
after(async () => {
  await app?.invoke("stop_feishu_channel").catch(() => {});
  await app?.stop();
  await Promise.all([desktop?.stop(), feishu?.stop(), site?.stop()]);
});

const inBrowser = (code) => app.ok("call_mcp_tool", { server: "playwright", toolName: "browser_run_code", arguments: { code } });
const card = () => shows(app, By.css('section[data-channel="feishu"]'), "the Feishu card");
const cardButton = async (text) => {
  const c = await card();
  return waitFor(async () => (await c.findElements(byText("button", text)))[0], { what: `the card's "${text}"` });
};
const dbFile = () => path.join(home.configDir, "vantrel.db");
// The setup's own rows open with an emoji or a sign (U+2000 to U+2FFF);
// the connection's rows do not.
const ownRow = (message) => {
  const cp = message.codePointAt(0) ?? 0;
  return (cp >= 0x2000 && cp <= 0x2fff) || cp >= 0x10000;
};

test("🚀 一键配置 sets the app up on the fixture console, shows its progress, fills the fields and starts the channel", async (t) => {
  // The user logs in to the console in the automated browser; the capture
  // makes the hosted account authorised.
  const id = await app.ok("add_internal_platform_account", { platform: "feishu" });
  assert.equal((await app.ok("authorize_hosted_account", { id })).success, true);
  await inBrowser("async (page) => { await page.click('#login'); await page.waitForURL(/\\/app$/); return page.url(); }");
  assert.equal((await app.ok("capture_browser_credentials", { id })).success, true);
  assert.equal((await app.ok("get_hosted_account", { id })).status, "authorized");
  // Only the captured cookies bring the session back.
  await inBrowser("async (page) => { await page.context().clearCookies(); return 'cleared'; }");
  // The organisation's review page: a setting without a command of its own.
  const url = site.auditUrl.replaceAll("'", "''");
  await sqlite(dbFile(), "INSERT OR REPLACE INTO app_config (key, value, updated_at) " +
    `VALUES ('feishu_audit_page_url', '${url}', datetime('now'))`);

  await click(app, await shows(app, byText("button", "消息接入"), "the sidebar entry"));
  await shows(app, byText("h2", "📡 消息接入"), "the page title");
  await click(app, await cardButton("🚀 一键配置"));

  // What the card shows every half second until the run's closing alert.
  const seen = [];
  let alertText = null;
  const started = Date.now();
  while (Date.now() - started < 270000) {
    const now = await app.driver.executeScript(`
      const card = document.querySelector('section[data-channel="feishu"]');
      const progress = card && card.querySelector('[aria-label="一键配置进度"]');
      const label = (text) => card && [...card.querySelectorAll("button")].some((b) => b.textContent === text);
      const alert = document.querySelector(".channel-alert");
      return { progress: progress ? progress.textContent : null, running: label("配置中…"), idle: label("🚀 一键配置"),
               alert: alert ? alert.textContent : null };`);
    if (now.alert !== null) {
      alertText = now.alert;
      break;
    }
    if (now.progress !== null && seen.at(-1)?.progress !== now.progress) {
      seen.push(now);
      if (seen.length === 3) await screenshot(app, t, "feishu-setup-progress");
    }
    await sleep(500);
  }
  t.diagnostic(`the run took ${Math.round((Date.now() - started) / 1000)} s; the line showed ${JSON.stringify(seen.map((s) => s.progress))}`);
  assert.equal(alertText, "✅ 飞书应用配置成功，机器人已自动启动！", app.output().split("\n").slice(-40).join("\n"));

  // The progress line: "配置中…" first, then ever newer rows of the run.
  const rows = await sqlite(dbFile(), "SELECT level, message FROM logs WHERE source = 'feishu' ORDER BY id");
  const messages = rows.map((r) => r.message);
  assert.equal(seen[0].progress, "配置中…", JSON.stringify(seen));
  assert.ok(seen.length >= 4, `the line changed only ${seen.length - 1} times: ${JSON.stringify(seen)}`);
  let at = -1;
  for (const s of seen.slice(1)) {
    const found = messages.indexOf(s.progress, at + 1);
    assert.ok(found > at, `"${s.progress}" is no newer row of the run`);
    at = found;
  }
  // The button says so until the run's own start of the long connection
  // makes the card a running channel's, whose buttons are others; it is
  // never offered again meanwhile.
  assert.ok(seen[0].running, JSON.stringify(seen));
  assert.ok(seen.every((s) => !s.idle), `🚀 一键配置 came back during the run: ${JSON.stringify(seen)}`);

  // The fields hold the answer, the secret masked, and the channel runs
  // with the stored secret.
  await click(app, await shows(app, byText("button", "确定"), "the alert's button"));
  await waitFor(async () => (await (await card()).findElement(By.css(".card-head .badge")).getText()) === "运行中",
    { what: "the badge" });
  await click(app, await cardButton("⚙️ 重新配置"));
  const c = await card();
  assert.equal(await (await c.findElement(byLabel("App ID"))).getAttribute("value"), APP_ID);
  const shownSecret = await (await c.findElement(byLabel("App Secret"))).getAttribute("value");
  assert.equal(shownSecret, "Fixture...0001");
  const config = await app.ok("get_feishu_config");
  assert.deepEqual([config.app_id, config.app_secret], [APP_ID, shownSecret]);
  await waitFor(async () => (await app.ok("get_feishu_status")).ws_connected, { what: "the long connection" });
  const asked = await feishu.requests("/callback/ws/endpoint");
  assert.ok(asked.length >= 2, "the setup's start and the page's");
  for (const a of asked) assert.deepEqual(JSON.parse(a.body), { AppID: APP_ID, AppSecret: APP_SECRET });
  await screenshot(app, t, "feishu-setup-done");

  // The run's rows in the flow's order.
  const own = rows.filter((r) => ownRow(r.message)).map((r) => `${r.level} ${r.message}`);
  const first = own.indexOf("info 🚀 开始一键配置飞书应用...");
  const last = own.indexOf(`info 🎉 飞书应用配置完成！App ID: ${APP_ID}`);
  assert.ok(first >= 0 && last > first, own.join("\n"));
  const run = own.slice(first, last + 1).map((r) => r.replace(/^(info ✅ WebSocket 长连接已建立 \()\d+s\)$/, "$1Ns)"));
  assert.deepEqual(run, [
    "info 🚀 开始一键配置飞书应用...",
    "info 📂 正在打开飞书开放平台...",
    "info 🔑 正在恢复登录态...",
    "info 📝 正在创建企业自建应用...",
    `info ✅ 应用已就绪: ${APP_ID}`,
    "info 🔐 正在获取 App ID 和 App Secret...",
    `info ✅ 已获取凭证 App ID: ${APP_ID}`,
    "info 🤖 正在启用机器人能力...",
    "info 🔄 检查是否有审核中的版本...",
    "info 📋 正在通过 API 开通消息权限...",
    "info 🔑 CSRF Token: 已获取",
    "info ✅ 消息权限已通过 API 批量开通",
    "info ✅ 已切换为长连接（WebSocket）模式",
    "info ✅ 已订阅消息接收事件 (im.message.receive_v1)",
    "info 🔌 正在启动本地 WebSocket 长连接...",
    "info ✅ WebSocket 长连接已建立 (Ns)",
    "info 🔗 正在配置事件订阅...",
    "info ✅ 事件订阅配置完成: event_added_via_ui",
    "info 🔑 正在确认单聊消息权限...",
    "info ✅ 单聊消息权限已开通",
    "info 🎙️ 正在开通语音识别权限...",
    "info ✅ 语音识别权限已开通",
    "info 📦 正在创建版本并申请发布...",
    "info ✅ 版本 1.0.0 已发布上线",
    "info 🔍 正在前往管理后台审核...",
    "info ✅ 管理后台审核通过，应用已上线！",
    `info 🎉 飞书应用配置完成！App ID: ${APP_ID}`,
  ]);
  const file = readFileSync(path.join(home.debugLogDir, "feishu_setup.log"), "utf8");
  assert.match(file.split("\n")[0], /^\[\d\d:\d\d:\d\d\] === 开始飞书一键配置 ===$/);

  // The console and the review page: our app released and approved on its
  // row alone, the other app never opened, the console API called with
  // the page's token.
  const state = await site.state();
  assert.deepEqual(state.apps.map((a) => a.id), [OTHER.id, APP_ID]);
  assert.deepEqual(state.versions, [{ version: "1.0.0", status: "审核中" }]);
  assert.equal(state.long_connection, true);
  assert.deepEqual(state.events, ["im.message.receive_v1"]);
  assert.deepEqual(state.approved, ["SorvaneBot"]);
  const requests = await site.requests();
  assert.deepEqual(requests.filter((r) => r.target.includes(OTHER.id) || r.target.includes("Expense")), []);
  const api = requests.filter((r) => r.target.startsWith("/developers/v1/"));
  assert.equal(api.length, 3);
  for (const r of api) assert.equal(r.csrf, TOKEN, r.target);

  // Neither the secret nor the token, nor an 8-character piece of either,
  // in the setup file, the program's output or any logs row.
  const logs = (await sqlite(dbFile(), "SELECT message FROM logs")).map((r) => r.message).join("\n");
  const output = app.output();
  for (const value of [APP_SECRET, TOKEN]) {
    for (let i = 0; i + 8 <= value.length; ++i) {
      const piece = value.slice(i, i + 8);
      assert.ok(!file.includes(piece), `the setup file shows ${piece}`);
      assert.ok(!output.includes(piece), `the output shows ${piece}`);
      assert.ok(!logs.includes(piece), `a logs row shows ${piece}`);
    }
  }
});
