// The DingTalk channel through the real window against the loopback DingTalk
// peer and model peer: the status, the start with its registration and bot
// name, a bot message answered over the stream, the stop, the credential
// test and a masked secret standing for the stored one.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { sqlite, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startDingTalkPeer } from "./lib/dingtalk_peer.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

const KEY = "sk-dingtalk-e2e-0123456789";
const STATUS_KEYS = ["connected", "ws_connected", "last_message_at", "messages_received", "messages_replied", "error", "bot_name"];

let desktop, app, model, ding;
const db = (query) => sqlite(path.join(app.home.configDir, "vantrel.db"), query);
const botName = async () => (await db("SELECT value FROM app_config WHERE key = 'dingtalk_bot_name'"))[0]?.value ?? null;
const status = () => app.ok("get_dingtalk_status");
const start = (secret = ding.clientSecret) => app.ok("start_dingtalk_channel", { clientId: ding.clientId, clientSecret: secret });
const connected = () => waitFor(async () => (await status()).ws_connected || null, { timeout: 20000, what: "the stream connected" });

before(async () => {
  [desktop, model, ding] = await Promise.all([startDesktop(), startModelPeer({ key: KEY }), startDingTalkPeer()]);
  app = await startApp(desktop, {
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

test("start, a bot message answered over the stream, and the stop", async () => {
  // The keys as the page sees them: WebDriver does not keep an object's order.
  const inPage = await app.evaluate(`const s = await window.sorvane.invoke("get_dingtalk_status");
    return Object.entries(s);`);
  assert.ok(inPage.ok, inPage.error);
  assert.deepEqual(inPage.value, STATUS_KEYS.map((k, i) => [k, [false, false, null, 0, 0, null, null][i]]));

  // The bot name: absent, then empty, is put in place; a set one stays.
  for (const [stored, expected] of [[undefined, "SorvaneBot"], ["", "SorvaneBot"], ["钉钉小助手", "钉钉小助手"]]) {
    if (stored !== undefined) await db(`UPDATE app_config SET value = '${stored}' WHERE key = 'dingtalk_bot_name'`);
    await ding.reset();
    assert.equal(await start(), "钉钉通道已启动");
    assert.equal(await botName(), expected);
    await connected();
    assert.equal((await status()).bot_name, expected);
  }
  const [registration] = await ding.registrations();
  assert.equal(registration.body,
    `{"clientId":"${ding.clientId}","clientSecret":"${ding.clientSecret}","localIp":"127.0.0.1",` +
      `"subscriptions":[{"topic":"*","type":"EVENT"},{"topic":"/v1.0/im/bot/messages/get","type":"CALLBACK"}],` +
      `"ua":"SorvaneBot-DingTalk/0.1.0"}`);
  assert.deepEqual((await ding.stream()).open, 1);

  await model.reset();
  await model.script({ routes: { "/v1/chat/completions": [{ text: "**好的**，已收到" }] } });
  const webhook = await ding.webhook();
  const pushed = await ding.pushBot("c-e2e-1", { conversationId: "cid-e2e", msgId: "msg-e2e-1", msgtype: "text",
    text: { content: "你好，钉钉" }, senderNick: "小李", senderStaffId: "staff-e2e", sessionWebhook: webhook,
    conversationType: "1" });
  assert.equal(pushed.open, 1);
  const [reply] = await waitFor(async () => {
    const sent = await ding.webhooks();
    return sent.length > 0 && sent;
  }, { timeout: 30000, what: "the webhook reply" });
  assert.deepEqual(JSON.parse(reply.body), { msgtype: "text", text: { content: "好的，已收到" } });
  assert.deepEqual(await ding.frames(), [
    '{"code":200,"data":"{}","headers":{"contentType":"application/json","messageId":"c-e2e-1"},"message":"OK"}',
  ]);
  const asked = (await model.requests("/v1/chat/completions")).map((r) => JSON.parse(r.body).messages.at(-1).content);
  assert.ok(asked.at(-1).includes("你好，钉钉"), JSON.stringify(asked));

  const after = await waitFor(async () => ((await status()).messages_replied === 1 ? status() : null), { what: "the counters" });
  assert.equal(after.messages_received, 1);
  assert.match(after.last_message_at, /\d\d:\d\d:\d\d/);
  assert.equal(after.error, null);
  assert.deepEqual(await db("SELECT role, content FROM chat_messages WHERE session_id = 'dingtalk_channel' ORDER BY id"), [
    { role: "user", content: "你好，钉钉" },
    { role: "assistant", content: "好的，已收到" },
  ]);

  assert.equal(await app.ok("stop_dingtalk_channel"), "钉钉通道已停止");
  const stopped = await status();
  assert.deepEqual([stopped.connected, stopped.ws_connected, stopped.messages_replied], [false, false, 1]);
  await waitFor(async () => (await ding.stream()).open === 0 || null, { what: "the stream closed" });
  assert.ok((await ding.stream()).peak_open <= 1);
});

test("wrong credentials: started all the same, no bot name written, the registration error in the status", async () => {
  await db("DELETE FROM app_config WHERE key = 'dingtalk_bot_name'");
  await ding.reset();
  assert.equal(await start("wrong-secret"), "钉钉通道已启动");
  const failed = await waitFor(async () => ((await status()).error ? status() : null), { timeout: 20000, what: "the error" });
  assert.equal(failed.connected, false);
  assert.match(failed.error, /^未获取到 endpoint: \{"code":"invalidClientIdOrSecret",/);
  assert.equal(await botName(), null);
  const stored = await db("SELECT key, value FROM app_config WHERE key = 'dingtalk_client_id'");
  assert.deepEqual(stored, [{ key: "dingtalk_client_id", value: ding.clientId }]);
  assert.equal(await app.ok("stop_dingtalk_channel"), "钉钉通道已停止");
});

test("a masked secret from the saved settings starts the channel with the stored one", async () => {
  assert.ok(await app.ok("save_dingtalk_config", { clientId: ding.clientId, clientSecret: ding.clientSecret }));
  const config = await app.ok("get_dingtalk_config");
  assert.notEqual(config.client_secret, ding.clientSecret);
  await ding.reset();
  assert.equal(await start(config.client_secret), "钉钉通道已启动");
  await connected();
  const [registration] = await ding.registrations();
  assert.equal(JSON.parse(registration.body).clientSecret, ding.clientSecret);
  const tested = await app.ok("test_dingtalk_connection", { clientId: ding.clientId, clientSecret: config.client_secret });
  assert.match(tested, /^✅ 认证成功 \(token: peer-token\.\.\.\)\n✅ ClientID \/ ClientSecret 验证通过$/);
  assert.equal(await app.ok("stop_dingtalk_channel"), "钉钉通道已停止");
});

test("the credential test: the two lines, a rejection, a closed port", async () => {
  assert.equal(await app.ok("test_dingtalk_connection", { clientId: ding.clientId, clientSecret: ding.clientSecret }),
    "✅ 认证成功 (token: peer-token...)\n✅ ClientID / ClientSecret 验证通过");
  const refused = await app.refused("test_dingtalk_connection", { clientId: ding.clientId, clientSecret: "nope" });
  assert.match(refused, /^获取 access_token 失败: .*invalidClientIdOrSecret/);

  await ding.stop();
  const closed = await app.refused("test_dingtalk_connection", { clientId: ding.clientId, clientSecret: ding.clientSecret });
  assert.match(closed, /^请求 access_token 失败: /);
});
