// The chat page with both platform channels live at once, against the
// loopback DingTalk and Feishu peers: each has its own tab, named after its
// bot, beside the default conversation; stopping one closes only its tab.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { startApp, startDesktop, waitFor, withModelConfig } from "./lib/harness.mjs";
import { startDingTalkPeer } from "./lib/dingtalk_peer.mjs";
import { startFeishuPeer } from "./lib/feishu_peer.mjs";
import { byText, click, screenshot, shows } from "./lib/page.mjs";

const FEISHU = { appId: "cli_channels_tabs", appSecret: "channels-tabs-secret-0123" };
const FEISHU_BOT = "飞书<b>机器人</b>";

let desktop, app, ding, feishu;
before(async () => {
  [desktop, ding, feishu] = await Promise.all([startDesktop(), startDingTalkPeer(), startFeishuPeer(FEISHU)]);
  await feishu.script({ bot_name: FEISHU_BOT });
  const home = withModelConfig();
  app = await startApp(desktop, {
    home,
    env: {
      SORVANEBOT_ENDPOINT_DINGTALK_API: ding.origin, SORVANEBOT_ENDPOINT_DINGTALK_IP_PROBE: "udp://127.0.0.1:9",
      SORVANEBOT_ENDPOINT_FEISHU_API: feishu.origin, NO_PROXY: "127.0.0.1", no_proxy: "127.0.0.1",
    },
  });
});
after(async () => {
  await app?.invoke("stop_dingtalk_channel").catch(() => {});
  await app?.invoke("stop_feishu_channel").catch(() => {});
  await app?.stop();
  await Promise.all([desktop?.stop(), ding?.stop(), feishu?.stop()]);
});

const tab = async (session) => (await app.driver.findElements(By.css(`button[data-session="${session}"]`)))[0];
const live = (status) => status.connected && status.ws_connected;

test("both platform channels live: two tabs named after their bots, and a stop closes only its own", async (t) => {
  await app.ok("start_dingtalk_channel", { clientId: ding.clientId, clientSecret: ding.clientSecret });
  assert.equal(await app.ok("start_feishu_channel", FEISHU), "飞书通道已启动");
  await waitFor(async () => live(await app.ok("get_dingtalk_status")) || null, { timeout: 20000, what: "DingTalk connected" });
  await waitFor(async () => live(await app.ok("get_feishu_status")) || null, { timeout: 20000, what: "Feishu connected" });

  await click(app, await shows(app, byText("button", "聊天"), "the chat entry"));
  const ding_tab = await waitFor(() => tab("dingtalk_channel"), { timeout: 15000, what: "the DingTalk tab" });
  const feishu_tab = await waitFor(() => tab("feishu_channel"), { timeout: 15000, what: "the Feishu tab" });
  assert.equal(await ding_tab.getText(), "🔷 SorvaneBot");
  // The bot name is the platform's text, shown as text.
  assert.equal(await feishu_tab.getText(), `🔵 ${FEISHU_BOT}`);
  assert.equal((await feishu_tab.findElements(By.css("b"))).length, 0);
  await screenshot(app, t, "chat-both-platform-tabs");

  await app.ok("stop_dingtalk_channel");
  await waitFor(async () => !(await tab("dingtalk_channel")), { timeout: 15000, what: "the DingTalk tab closed" });
  assert.ok(await tab("feishu_channel"), "the Feishu tab stays");
});
