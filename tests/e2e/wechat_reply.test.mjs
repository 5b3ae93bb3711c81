// The WeChat page and the chat page's auto-reply loop in the real window:
// the log-in by QR code on the fixture WeChat page (Debian's chromium,
// served as wechat.localhost), the hand-over to the chat page's "💬" tab, a
// message answered with AI off and then through the model peer, the
// answers recorded by the fixture page as typed with Enter, and disconnect
// and clear from the WeChat page.
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { sourceDir, startApp, startDesktop, waitFor, withModelConfig } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { byText, click, screenshot, shows } from "./lib/page.mjs";
import { startWebFixture } from "./lib/web_fixture.mjs";

const PAGE = readFileSync(path.join(sourceDir, "tests/fixtures/wechat/page.html"), "utf8");
const KEY = "sk-e2e-wechat-0123456789abcdef";
const AI_DISABLED = "AI 服务未启用或未配置。请在设置页面配置 AI 服务后再使用自动回复功能。";

let desktop, web, peer, app, home, tmp;

// The processes started with a profile under tmp.
function browsers() {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/cmdline`, "utf8").includes(`--user-data-dir=${tmp}/`)) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

const polls = async () => (await web.requests("/state")).length;

// The state the page shows; with wait, until it is on screen (the page
// polls one request at a time, so the third poll after the change follows
// it).
async function show(state, { wait = true } = {}) {
  const before = await polls();
  await web.route("/state", {
    headers: { "Content-Type": "application/json", "Cache-Control": "no-store" },
    body: JSON.stringify(state),
  });
  if (wait) await waitFor(async () => (await polls()) >= before + 3, { what: `the page to show ${JSON.stringify(state)}` });
}

// What the fixture page's box sent with Enter, in order.
const sent = async () => (await web.requests("/sent")).map((r) => JSON.parse(r.body));
const stored = (sessionId) => app.ok("get_chat_messages", { sessionId, limit: 100 });

async function openWechatPage() {
  await click(app, await shows(app, byText("button", "消息接入"), "the channels entry"));
  await shows(app, By.css('[data-channel="wechat"]'), "the WeChat card");
  // The card is drawn anew when the channel list comes in, and a click on
  // the button found just before lands on a node no longer shown: the button
  // is found and clicked in one step on the page, again until the page opens.
  await waitFor(async () => {
    await app.driver.executeScript(`
      const card = document.querySelector('[data-channel="wechat"]');
      const go = card && [...card.querySelectorAll("button")]
        .find((b) => ["🔐 扫码登录", "查看详情"].includes(b.textContent.trim()));
      if (go) go.click();`);
    return (await app.driver.findElements(byText("h2", "💬 微信"))).length > 0;
  }, { timeout: 20000, interval: 500, what: "the WeChat page" });
}

async function confirm(button) {
  await click(app, await shows(app, byText("button", button), button));
  const dialog = await shows(app, By.css('[role="dialog"]'), "the confirmation");
  await click(app, await dialog.findElement(byText("button", "确定")));
}

before(async () => {
  [desktop, web, peer] = await Promise.all([startDesktop(), startWebFixture(), startModelPeer({ key: KEY })]);
  tmp = mkdtempSync(path.join(os.tmpdir(), "sorvane-wechat-reply-"));
  await web.route("/", { headers: { "Content-Type": "text/html; charset=utf-8" }, body: PAGE });
  await show({ view: "login", qr: "canvas" }, { wait: false });
  home = withModelConfig();
  const origin = `http://wechat.localhost:${new URL(web.origin).port}`;
  app = await startApp(desktop, {
    home,
    env: { TMPDIR: tmp, SORVANEBOT_ENDPOINT_WECHAT_WEB: origin, HTTP_PROXY: "", http_proxy: "" },
  });
});
after(async () => {
  await app?.stop();
  await Promise.all([web?.stop(), peer?.stop(), desktop?.stop()]);
  if (tmp) {
    await waitFor(() => browsers().length === 0, { what: "every chromium to end" }).catch(() => {});
    rmSync(tmp, { recursive: true, force: true });
  }
});

test("the QR code logs in and the chat page takes over with the WeChat tab", async (t) => {
  await openWechatPage();
  await click(app, await shows(app, byText("button", "扫码登录"), "the log-in button"));
  const qr = await shows(app, By.css('img[alt="微信登录二维码"]'), "the QR code", 40000);
  assert.match(await qr.getAttribute("src"), /^data:image\/png;base64,/);
  await shows(app, byText("span", "等待扫码"), "the waiting badge");
  await screenshot(app, t, "the WeChat page with its QR code");

  // The phone scans: the page shows the chat.
  await show({ view: "chat", nickname: "小明", messages: [] }, { wait: false });
  await shows(app, byText("button", "💬 小明"), "the WeChat tab on the chat page", 30000);
  const rows = (await app.ok("get_channels")).filter((r) => r.channel_type === "wechat");
  assert.equal(rows.length, 1);
  assert.equal(rows[0].status, "active");
  const logs = await app.ok("get_logs", { limit: 200 });
  assert.ok(logs.some((l) => l.source === "wechat" && l.message === `微信通道 "${rows[0].name}" 已登录成功`),
    "the log-in is logged");
  const status = await app.ok("get_wechat_status");
  assert.equal(status.logged_in, true);
  assert.equal(status.nickname, "小明");
});

test("with AI off the fixed answer is typed back", async () => {
  await show({ view: "chat", nickname: "小明", append: [{ text: "你好" }] }, { wait: false });
  const [reply] = await waitFor(async () => ((await sent()).length >= 1 ? sent() : null),
    { timeout: 30000, what: "the answer typed into the page" });
  assert.equal(reply.text, "【Bot】回复「你好」：\n" + AI_DISABLED);
  assert.deepEqual(reply.events.map((e) => [e.type, e.key, e.keyCode]),
    [["keydown", "Enter", 13], ["keypress", "Enter", 13], ["keyup", "Enter", 13]]);
  const rows = await waitFor(async () => ((await stored("wechat_channel")).length >= 2 ? stored("wechat_channel") : null),
    { what: "the stored exchange" });
  assert.deepEqual(rows.map((r) => [r.role, r.content]), [["user", "[小明] 你好"], ["assistant", AI_DISABLED]]);
});

test("the model's long answer goes out as a header and two pieces", async (t) => {
  await app.ok("add_ai_model", {
    input: { name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 4096 },
  });
  const first = "甲".repeat(1000), second = "乙".repeat(1000);
  await peer.script({ routes: { "/v1/chat/completions": [{ text: `${first}\n\n${second}` }] } });
  const before = (await sent()).length;
  await show({ view: "chat", nickname: "小明", append: [{ text: "讲个长故事" }] }, { wait: false });
  const pieces = await waitFor(async () => {
    const all = await sent();
    return all.length >= before + 2 ? all.slice(before) : null;
  }, { timeout: 30000, what: "both pieces typed into the page" });
  assert.equal(pieces[0].text, `【Bot】回复「讲个长故事」：\n${first}`);
  assert.equal(pieces[1].text, `【续2】${second}`);

  const asked = await peer.requests("/v1/chat/completions");
  const last = JSON.parse(asked.at(-1).body).messages.at(-1);
  assert.equal(last.role, "user");
  assert.equal(last.content, "讲个长故事");
  const rows = await waitFor(async () => ((await stored("wechat_channel")).length >= 4 ? stored("wechat_channel") : null),
    { what: "the second stored exchange" });
  assert.deepEqual(rows.slice(2).map((r) => [r.role, r.content]),
    [["user", "[小明] 讲个长故事"], ["assistant", `${first}\n\n${second}`]]);
  // The pieces the page now shows as the user's own are not answered.
  await new Promise((r) => setTimeout(r, 4500));
  assert.equal((await sent()).length, before + 2, "an own reply was answered");
  await screenshot(app, t, "the chat page with the WeChat tab");
});

test("disconnect and clear on the WeChat page", async () => {
  await openWechatPage();
  await shows(app, byText("p", "已登录：小明"), "the logged-in line").catch(async (e) => {
    // What the card shows instead, and where the program was.
    const card = await app.driver.executeScript(
      `return document.querySelector('[aria-label="微信登录"]')?.innerText ?? "no card"`);
    throw new Error(`${e.message}\ncard: ${card}\n${app.output().split("\n").slice(-40).join("\n")}`);
  });
  await confirm("断开连接");
  await shows(app, byText("button", "扫码登录"), "the log-in button again");
  assert.equal((await app.ok("get_wechat_status")).running, false);
  const [row] = (await app.ok("get_channels")).filter((r) => r.channel_type === "wechat");
  assert.equal(row.status, "inactive");
  await waitFor(() => browsers().length === 0, { what: "the session's chromium to end" });

  await confirm("🗑️ 清除配置");
  await waitFor(async () => (await app.ok("get_channels")).every((r) => r.channel_type !== "wechat"),
    { what: "the WeChat row removed" });
});
