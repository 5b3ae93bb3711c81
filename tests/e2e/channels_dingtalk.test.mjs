// The DingTalk card of the channels page in the real window against the
// loopback DingTalk and model peers: credentials typed into the form start
// the channel, the chat page grows its tab and shows a bot message, the stop
// closes the tab, and after a reload the masked secret starts it again.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { startApp, startDesktop, waitFor, withModelConfig } from "./lib/harness.mjs";
import { startDingTalkPeer } from "./lib/dingtalk_peer.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { byText, click, literal, screenshot, shows } from "./lib/page.mjs";

const KEY = "sk-channels-dingtalk-0123456789";
const TAB = By.css('button[data-session="dingtalk_channel"]');

let desktop, app, model, ding;
before(async () => {
  [desktop, model, ding] = await Promise.all([startDesktop(), startModelPeer({ key: KEY }), startDingTalkPeer()]);
  // Settings in place, so the window opens on its pages, not the welcome.
  const home = withModelConfig();
  app = await startApp(desktop, {
    home,
    env: { SORVANEBOT_ENDPOINT_DINGTALK_API: ding.origin, SORVANEBOT_ENDPOINT_DINGTALK_IP_PROBE: "udp://127.0.0.1:9" },
  });
  await app.ok("add_ai_model", {
    input: { name: "loopback", api_format: "openai", api_base_url: model.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 512 },
  });
});
after(async () => {
  await app?.ok("stop_dingtalk_channel").catch(() => {});
  await app?.stop();
  await Promise.all([desktop?.stop(), model?.stop(), ding?.stop()]);
});

const page = async (title) => click(app, await shows(app, byText("button", title), `the ${title} entry`));
const card = () => shows(app, By.css('section[data-channel="dingtalk"]'), "the DingTalk card");
const button = async (text) =>
  waitFor(async () => (await (await card()).findElements(By.xpath(`.//button[normalize-space(.)=${literal(text)}]`)))[0],
    { what: `the button ${text}` });
const badge = (text) =>
  waitFor(async () => {
    const [b] = await (await card()).findElements(By.css(".card-head .badge"));
    return b && (await b.getText()) === text;
  }, { timeout: 20000, what: `the badge ${text}` });
const connected = () =>
  waitFor(async () => (await app.ok("get_dingtalk_status")).ws_connected || null, { timeout: 20000, what: "the stream connected" });
const field = async (label) => (await card()).findElement(By.css(`input[aria-label=${JSON.stringify(label)}]`));

test("the DingTalk card starts the channel, its chat tab shows a message, and a reload starts it with the stored secret", async (t) => {
  await page("消息接入");
  await shows(app, byText("h2", "📡 消息接入"), "the page title");
  await click(app, await button("⚙️ 手动配置"));
  await (await field("ClientID (AppKey)")).sendKeys(ding.clientId);
  await (await field("ClientSecret (AppSecret)")).sendKeys(ding.clientSecret);
  await click(app, await button("▶ 启动通道"));
  const [registration] = await waitFor(async () => {
    const r = await ding.registrations();
    return r.length > 0 && r;
  }, { what: "the registration" });
  assert.equal(JSON.parse(registration.body).clientId, ding.clientId);
  assert.equal(JSON.parse(registration.body).clientSecret, ding.clientSecret);
  // The start answers before the socket is open, and the card rereads the
  // status every 30 s; the page shown anew reads it at once.
  await connected();
  await page("聊天");
  const tab = await shows(app, TAB, "the DingTalk tab");
  assert.equal(await tab.getText(), "🔷 SorvaneBot");
  await click(app, tab);
  await shows(app, byText("h2", "🔷 SorvaneBot"), "the tab's heading");

  await model.script({ rules: { "/v1/chat/completions": [{ contains: "从钉钉来的消息", reply: { text: "页面上的回答" } }] } });
  await ding.pushBot("c-page-1", { conversationId: "cid-page", msgId: "msg-page-1", msgtype: "text",
    text: { content: "从钉钉来的消息" }, senderNick: "小周", senderStaffId: "staff-page", sessionWebhook: await ding.webhook(),
    conversationType: "1" });
  await waitFor(async () => (await ding.webhooks()).length === 1 || null, { timeout: 30000, what: "the reply" });
  // The shown tab rereads its messages every 3 s.
  for (const text of ["从钉钉来的消息", "页面上的回答"]) {
    await shows(app, By.xpath(`//*[contains(normalize-space(.), ${literal(text)}) and not(*)]`), text, 5000);
  }
  await screenshot(app, t, "channels_dingtalk_chat_tab");

  await page("消息接入");
  await badge("运行中");
  await screenshot(app, t, "channels_dingtalk_running");
  await click(app, await button("⏹ 停止"));
  await badge("未启动");
  await waitFor(async () => (await ding.stream()).open === 0 || null, { what: "the stream closed" });
  await page("聊天");
  await shows(app, By.css('[aria-label="消息"]'), "the chat page");
  await waitFor(async () => (await app.driver.findElements(TAB)).length === 0 || null, { what: "the tab closed" });

  // After a reload the form holds the stored secret masked, and the start
  // uses the stored one.
  const stored = await app.ok("get_dingtalk_config");
  await app.driver.navigate().refresh();
  await waitFor(() => app.driver.executeScript("return document.readyState === 'complete' && !!window.sorvane"),
    { what: "the page reloaded" });
  await page("消息接入");
  await click(app, await button("⚙️ 手动配置"));
  const secret = await field("ClientSecret (AppSecret)");
  assert.equal(await secret.getAttribute("type"), "password");
  assert.equal(await secret.getAttribute("value"), stored.client_secret);
  assert.notEqual(stored.client_secret, ding.clientSecret);
  await ding.reset();
  await click(app, await button("🚀 启动"));
  const [again] = await waitFor(async () => {
    const r = await ding.registrations();
    return r.length > 0 && r;
  }, { what: "the second registration" });
  assert.equal(JSON.parse(again.body).clientSecret, ding.clientSecret);
  await connected();
  await page("聊天");
  await shows(app, TAB, "the DingTalk tab again");
  await page("消息接入");
  await badge("运行中");
  await click(app, await button("⏹ 停止"));
  await badge("未启动");
});
