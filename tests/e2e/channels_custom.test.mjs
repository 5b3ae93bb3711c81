// The channels page's custom channel tab and WeChat card in the real
// window: webhook mode started from the form and posted to with curl, the
// figures after a reload; starts refused for a held port and blank
// addresses; websocket mode against the `ws` peer with the
// tab's dot; clearing the form while the stored settings stay; a WeChat row
// left "active" without a log-in; and a guide's console link handed to the
// stand-in xdg-open.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { after, before, test } from "node:test";
import { createServer } from "node:net";
import { By } from "selenium-webdriver";
import { freePort, standInOpener, startApp, startDesktop, waitFor, withModelConfig } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { byLabel, byText, click, retype, screenshot, shows } from "./lib/page.mjs";
import { startWsPeer } from "./lib/ws_peer.mjs";

const run = promisify(execFile);
const KEY = "sk-channels-custom-0123456789";

let desktop, peer, ws, app, opener;

before(async () => {
  [desktop, peer, ws] = await Promise.all([startDesktop(), startModelPeer({ key: KEY }), startWsPeer()]);
  opener = standInOpener("sorvane-channels-custom");
  const home = withModelConfig();
  app = await startApp(desktop, { home, env: opener.env });
  await app.ok("add_ai_model", {
    input: { name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 512 },
  });
});
after(async () => {
  await app?.ok("stop_custom_channel").catch(() => {});
  await app?.stop();
  await Promise.all([desktop?.stop(), peer?.stop(), ws?.stop()]);
  opener?.remove();
});

// A React-controlled field set as a user's typing would: the value through
// the element's own setter, then the event React listens to.
async function fill(label, value) {
  const el = await shows(app, byLabel(label), `the field ${label}`);
  await app.driver.executeScript(`
    const [el, v] = arguments;
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value").set.call(el, v);
    el.dispatchEvent(new Event(el.tagName === "SELECT" ? "change" : "input", { bubbles: true }));`, el, value);
}

const value = async (label) => (await shows(app, byLabel(label), `the field ${label}`)).getAttribute("value");
const customCard = () => shows(app, By.css('[data-channel="custom"]'), "the custom channel card");

async function openChannels({ reload = false } = {}) {
  if (reload) await app.driver.navigate().refresh();
  await click(app, await shows(app, byText("button", "消息接入"), "the channels entry"));
  await shows(app, byText("h2", "📡 消息接入"), "the channels page");
}

async function openCustomTab(opts) {
  await openChannels(opts);
  await click(app, await shows(app, By.xpath("//button[@role='tab'][starts-with(normalize-space(.), '🔗 自定义通道')]"),
    "the custom channel tab"));
  return customCard();
}

// The figure shown under a name on the card.
async function figure(card, name) {
  const [dd] = await card.findElements(By.xpath(`.//div[@class='channel-figure'][dt=${JSON.stringify(name)}]/dd`));
  return dd ? dd.getText() : null;
}

test("webhook mode from the form: curl's message is answered and the figures show after a reload", async (t) => {
  await peer.reset();
  await peer.script({ routes: { "/v1/chat/completions": [{ text: "来自代理的回复" }] } });
  const port = await freePort();
  const card = await openCustomTab();
  await fill("通道名称", "hook");
  await fill("接入模式", "http_webhook");
  await fill("本地监听端口", String(port));
  await shows(app, byText("code", `POST http://127.0.0.1:${port}/webhook`), "the webhook address in the help box");
  await click(app, await card.findElement(byText("button", "🚀 启动通道")));
  await shows(app, byText("div", "自定义通道已启动: hook (HTTP Webhook)"), "the start message");

  const url = `http://127.0.0.1:${port}/webhook`;
  const { stdout } = await run("curl", ["-sS", "--max-time", "60", "-X", "POST", "-d", '{"message":"你好","user_id":"u-1"}', url]);
  assert.deepEqual(JSON.parse(stdout), { reply: "来自代理的回复", status: "ok" });

  const after = await openCustomTab({ reload: true });
  await shows(app, By.xpath("//section[@data-channel='custom']//span[normalize-space(.)='运行中']"), "the running badge");
  assert.equal(await figure(after, "收到消息"), "1");
  assert.equal(await figure(after, "已回复"), "1");
  assert.equal(await figure(after, "模式"), "HTTP Webhook");
  assert.match(await figure(after, "最后消息"), /^\d\d:\d\d:\d\d$/);
  await screenshot(app, t, "the custom channel tab in webhook mode");
  await click(app, await after.findElement(byText("button", "⏹ 停止")));
  await shows(app, byText("div", "自定义通道已停止"), "the stop message");
});

const typeInto = async (label, text) => retype(await shows(app, byLabel(label), `the field ${label}`), text);

async function chooseMode(mode) {
  const select = await shows(app, byLabel("接入模式"), "the mode field");
  await select.click();
  await (await select.findElement(By.css(`option[value="${mode}"]`))).click();
}

const startButton = async () => (await customCard()).findElement(byText("button", "🚀 启动通道"));
const byAlert = (start) => By.xpath(`//div[@role='alert'][starts-with(normalize-space(.), ${JSON.stringify(start)})]`);

test("a start whose port is held or whose address is blank fails on the page with its reason", async (t) => {
  const port = await freePort();
  const holder = createServer();
  await new Promise((resolve) => holder.listen(port, "127.0.0.1", resolve));
  try {
    await openCustomTab({ reload: true });
    await typeInto("通道名称", "hook");
    await chooseMode("http_webhook");
    await typeInto("本地监听端口", String(port));
    await (await startButton()).click();
    const refusal = await shows(app, byAlert(`❌ 启动失败: 无法监听端口 ${port}: `), "the held port's refusal");
    await app.driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", refusal);
    await screenshot(app, t, "a start on a held port");
    const status = await app.ok("get_custom_channel_status");
    assert.equal(status.connected, false);
    assert.match(status.error, new RegExp(`^无法监听端口 ${port}: `));
  } finally {
    await new Promise((resolve) => holder.close(resolve));
  }

  await chooseMode("websocket");
  await typeInto("WebSocket 地址", "   ");
  await (await startButton()).click();
  await shows(app, byAlert("❌ 启动失败: WebSocket URL 未配置"), "the blank WebSocket address's refusal");
  await chooseMode("http_polling");
  await typeInto("拉取消息 URL (GET)", " ");
  await (await startButton()).click();
  await shows(app, byAlert("❌ 启动失败: 轮询 URL 未配置"), "the blank polling address's refusal");

  // The port freed, the same form starts.
  await chooseMode("http_webhook");
  await (await startButton()).click();
  await shows(app, byText("div", "自定义通道已启动: hook (HTTP Webhook)"), "the start message");
  const { stdout } = await run("curl", ["-sS", "-o", "/dev/null", "-w", "%{http_code}", `http://127.0.0.1:${port}/status`]);
  assert.equal(stdout, "200");
  await click(app, await (await customCard()).findElement(byText("button", "⏹ 停止")));
  await shows(app, byText("div", "自定义通道已停止"), "the stop message");
});

test("websocket mode against the ws peer: the tab's dot, an answered frame, and clearing only the form", async () => {
  await peer.reset();
  await peer.script({ routes: { "/v1/chat/completions": [{ text: "ws 回复" }] } });
  const card = await openCustomTab({ reload: true });
  await fill("通道名称", "socket");
  await fill("接入模式", "websocket");
  await fill("WebSocket 地址", ws.url);
  const connections = ws.connections();
  await click(app, await card.findElement(byText("button", "🚀 启动通道")));
  await shows(app, byText("div", "自定义通道已启动: socket (WebSocket)"), "the start message");
  await waitFor(() => ws.open() > 0 && ws.connections() > connections, { what: "the program's connection" });

  // The status is read after the start and on a reload.
  await openCustomTab({ reload: true });
  await shows(app, By.css('[role="tab"] .channel-dot[aria-label="已连接"]'), "the connected dot on the tab");
  ws.send('{"message":"在吗","user_id":"w-1"}');
  const reply = await waitFor(() => ws.frames().find((f) => f.kind === "text"), { timeout: 20000, what: "the reply frame" });
  assert.deepEqual(JSON.parse(reply.data), { reply: "ws 回复" });

  // Clearing resets the form; what is stored comes back with the page.
  await click(app, await (await customCard()).findElement(byText("button", "🗑️ 清除配置")));
  await shows(app, byText("div", "配置已清除"), "the cleared message");
  assert.equal(await value("通道名称"), "自定义通道", "the form's default");
  await openCustomTab({ reload: true });
  await waitFor(async () => (await value("通道名称")) === "socket", { what: "the stored name in the form" });
  assert.equal(await value("WebSocket 地址"), ws.url);
  assert.equal(await app.ok("stop_custom_channel"), "自定义通道已停止");
});

test("a WeChat row left active is shown and stored as inactive, and the log-in opens the WeChat page", async () => {
  let [row] = (await app.ok("get_channels")).filter((r) => r.channel_type === "wechat");
  assert.ok(row, "the default WeChat row");
  await app.ok("update_channel_status", { id: row.id, status: "active" });
  await openChannels({ reload: true });
  const card = await shows(app, By.css('[data-channel="wechat"]'), "the WeChat card");
  await shows(app, By.xpath("//section[@data-channel='wechat']//span[normalize-space(.)='未登录']"), "the badge");
  await waitFor(async () => {
    [row] = (await app.ok("get_channels")).filter((r) => r.id === row.id);
    return row.status === "inactive";
  }, { what: "the row stored as inactive" });
  await click(app, await card.findElement(byText("button", "🔐 扫码登录")));
  await shows(app, byText("h2", "💬 微信"), "the WeChat page");
});

test("a guide's console link reaches xdg-open with the address as its one argument", async () => {
  opener.clear();
  await openChannels({ reload: true });
  const card = await shows(app, By.css('[data-channel="feishu"]'), "the Feishu card");
  await click(app, await card.findElement(byText("button", "⚙️ 手动配置")));
  const link = await card.findElement(byText("a", "飞书开放平台"));
  await app.driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", link);
  await link.click();
  const opened = await waitFor(() => opener.runs()[0], { what: "xdg-open to be run" });
  // The address as the link resolves it, as its one argument.
  assert.deepEqual(opened, ["https://open.feishu.cn/"]);
  assert.match(await app.driver.executeScript("return location.href"), /^app:\/\/localhost\//, "the window stays home");
});
