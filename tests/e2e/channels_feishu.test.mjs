// The Feishu card of the channels page in the real window, against the
// Feishu and model peer programs on a fresh HOME: credentials typed into
// the form and the start, the badge, the chat page's tab and an event that
// shows up in it, the stop closing the tab, the connection check's two
// kinds of answer, and after a reload the masked secret that still starts.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { makeHome, sqlite, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { decoded, eventFrame, messageEvent, startFeishuPeer } from "./lib/feishu_peer.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { byLabel, byText, click, screenshot, shows } from "./lib/page.mjs";

const KEY = "sk-channels-feishu-0123456789";
const APP_ID = "cli_channels_feishu";
const APP_SECRET = "channels-feishu-secret-0123";
const BOT = "频道机器人";

let desktop, app, model, feishu;
before(async () => {
  [desktop, model, feishu] = await Promise.all([startDesktop(), startModelPeer({ key: KEY }),
    startFeishuPeer({ appId: APP_ID, appSecret: APP_SECRET })]);
  await feishu.script({ bot_name: BOT });
  // A configured model keeps the first-run wizard away.
  const home = makeHome();
  mkdirSync(home.configDir, { recursive: true });
  writeFileSync(path.join(home.configDir, "config.json"),
    JSON.stringify({ apiKey: KEY, baseUrl: model.baseUrl, model: "peer-model" }, null, 2));
  app = await startApp(desktop, {
    home,
    env: { SORVANEBOT_ENDPOINT_FEISHU_API: feishu.origin, NO_PROXY: "127.0.0.1", no_proxy: "127.0.0.1" },
  });
  await app.ok("add_ai_model", {
    input: { name: "loopback", api_format: "openai", api_base_url: model.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 512 },
  });
});
after(async () => {
  await app?.invoke("stop_feishu_channel").catch(() => {});
  await app?.stop();
  await Promise.all([desktop?.stop(), model?.stop(), feishu?.stop()]);
});

const card = () => shows(app, By.css('section[data-channel="feishu"]'), "the Feishu card");
const inCard = async (locator, what) => {
  const c = await card();
  return waitFor(async () => (await c.findElements(locator))[0], { what });
};
const cardButton = (text) => inCard(byText("button", text), `the card's "${text}"`);
const badge = async () => (await inCard(By.css(".card-head .badge"), "the badge")).getText();
const feishuTab = async () => (await app.driver.findElements(By.css('[data-session="feishu_channel"]')))[0];

async function openChannels() {
  await click(app, await shows(app, byText("button", "消息接入"), "the sidebar entry"));
  await shows(app, byText("h2", "📡 消息接入"), "the page title");
}
async function openChat() {
  await click(app, await shows(app, byText("button", "聊天"), "the sidebar entry"));
}
// The form, opened unless it is.
async function form() {
  const c = await card();
  if ((await c.findElements(byLabel("App ID"))).length === 0) await click(app, await cardButton("⚙️ 手动配置"));
  return { id: await inCard(byLabel("App ID"), "the App ID field"), secret: await inCard(byLabel("App Secret"), "the secret field") };
}
async function notice() {
  const el = await inCard(By.css(".outcome:not(.info)"), "the card's message");
  return { role: await el.getAttribute("role"), text: await el.getText() };
}

test("typed credentials start the channel: the badge, the chat tab with an answered event, and the stop closing it", async (t) => {
  await model.script({ routes: { "/v1/chat/completions": [{ text: "频道里的回复" }] } });
  await openChannels();
  const fields = await form();
  await fields.id.sendKeys(APP_ID);
  await fields.secret.sendKeys(APP_SECRET);
  await click(app, await cardButton("▶ 启动通道"));

  await waitFor(async () => (await feishu.state()).open === 1, { what: "the peer's connection" });
  const asked = await feishu.requests("/callback/ws/endpoint");
  assert.deepEqual(JSON.parse(asked.at(-1).body), { AppID: APP_ID, AppSecret: APP_SECRET });
  await waitFor(async () => (await badge()) === "运行中", { what: "the badge" });
  await waitFor(async () => (await (await card()).getText()).includes(BOT), { what: "the bot name on the card" });
  await screenshot(app, t, "feishu-card-running");

  await openChat();
  const tab = await waitFor(feishuTab, { timeout: 15000, what: "the Feishu tab" });
  assert.equal(await tab.getText(), `🔵 ${BOT}`);
  await click(app, tab);

  await feishu.push(eventFrame(messageEvent({ text: "频道里的问题" }), { seq: 5 }));
  await waitFor(async () => decoded(await feishu.received()).find((f) => f.method === 1 && f.seq_id === 5),
    { timeout: 30000, what: "the acknowledgement" });
  // Stored by now: the tab shows it at its next reload, 3 s at most.
  const shown = async () => {
    const texts = await Promise.all((await app.driver.findElements(By.css(".messages .msg"))).map((m) => m.getText()));
    return texts.join("\n");
  };
  await waitFor(async () => (await shown()).includes("频道里的回复"), { timeout: 5000, what: "the answer in the tab" });
  assert.match(await shown(), /频道里的问题[\s\S]*频道里的回复/);
  await screenshot(app, t, "feishu-chat-tab");

  await openChannels();
  await click(app, await cardButton("⏹ 停止"));
  await waitFor(async () => (await badge()) === "未启动", { what: "the badge after the stop" });
  await waitFor(async () => (await feishu.state()).open === 0, { what: "the socket closed" });
  await openChat();
  await waitFor(async () => !(await feishuTab()), { timeout: 15000, what: "the tab closed" });
});

test("🔍 测试连接 shows the report, and the warnings case as an error", async () => {
  await openChannels();
  await form();
  await click(app, await cardButton("🔍 测试连接"));
  const ok = await waitFor(async () => {
    const n = await notice();
    return n.text.startsWith("✅") ? n : null;
  }, { what: "the report" });
  assert.deepEqual(ok, { role: "status",
    text: `✅ App ID 和 App Secret 有效\n✅ 机器人能力已开启，名称: ${BOT}\n✅ WebSocket 长连接可用` });

  await feishu.script({ routes: { endpoint: [{ status: 200, headers: { "Content-Type": "application/json" },
    body: '{"code":1,"msg":"x"}' }] } });
  await click(app, await cardButton("🔍 测试连接"));
  const warned = await waitFor(async () => {
    const n = await notice();
    return n.text.includes("⚠️") ? n : null;
  }, { what: "the warnings" });
  assert.equal(warned.role, "alert");
  assert.match(warned.text, /^✅ App ID 和 App Secret 有效\n✅ 机器人能力已开启，名称: .+\n\n⚠️ WebSocket 长连接不可用 \(code=1\)/);
  assert.ok(warned.text.endsWith("(x)"), warned.text);
});

test("after a reload the secret field holds the masked secret, and 🚀 启动 starts with the stored one", async () => {
  await feishu.reset();
  await feishu.script({ bot_name: BOT });
  await app.driver.navigate().refresh();
  await openChannels();
  const { id, secret } = await form();
  const shownSecret = await secret.getAttribute("value");
  assert.equal(await id.getAttribute("value"), APP_ID);
  assert.notEqual(shownSecret, APP_SECRET);
  assert.ok(shownSecret.includes("..."), shownSecret);
  assert.ok(!shownSecret.includes(APP_SECRET.slice(6, 20)), "the page holds no plain secret");

  await click(app, await cardButton("🚀 启动"));
  await waitFor(async () => (await feishu.state()).open === 1, { what: "the peer's connection" });
  const asked = await feishu.requests("/callback/ws/endpoint");
  assert.deepEqual(JSON.parse(asked.at(-1).body), { AppID: APP_ID, AppSecret: APP_SECRET });
  const stored = await sqlite(path.join(app.home.configDir, "vantrel.db"),
    "SELECT value FROM app_config WHERE key = 'feishu_app_secret'");
  assert.ok(!JSON.stringify(stored).includes("..."), "the masked form was never stored");
  await waitFor(async () => (await badge()) === "运行中", { what: "the badge" });
  await click(app, await cardButton("⏹ 停止"));
  await waitFor(async () => (await feishu.state()).open === 0, { what: "the socket closed" });
});
