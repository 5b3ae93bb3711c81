// The Feishu channel's commands through the real window, against the
// loopback Feishu peer (open API, endpoint and long connection) and the
// model peer: the status, a start with its bot name and connection, a text
// event answered through the agent and acknowledged after the reply, the
// stop, and the connection check.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { sqlite, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { decoded, eventFrame, header, messageEvent, startFeishuPeer } from "./lib/feishu_peer.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

const KEY = "sk-feishu-e2e-0123456789";
const APP_ID = "cli_e2e_feishu";
const APP_SECRET = "feishu-e2e-secret-0123";
const credentials = { appId: APP_ID, appSecret: APP_SECRET };

let desktop, app, model, feishu;
before(async () => {
  [desktop, model, feishu] = await Promise.all([startDesktop(), startModelPeer({ key: KEY }), startFeishuPeer(credentials)]);
  app = await startApp(desktop, {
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

const db = () => path.join(app.home.configDir, "vantrel.db");
const setting = async (key) => (await sqlite(db(), `SELECT value FROM app_config WHERE key = '${key}'`))[0]?.value;
const status = () => app.ok("get_feishu_status");

test("get_feishu_status before any start, without and with a stored bot name", async () => {
  const before = { connected: false, ws_connected: false, last_message_at: null, messages_received: 0,
    messages_replied: 0, error: null, bot_name: null };
  assert.deepEqual(await status(), before);
  // The page sees the record's own order; WebDriver's answers do not keep it.
  const keys = await app.evaluate(`return Object.keys(await window.sorvane.invoke("get_feishu_status"));`);
  assert.deepEqual(keys.value, Object.keys(before), "the record's order");
  await sqlite(db(), "INSERT INTO app_config (key, value, updated_at) VALUES ('feishu_bot_name', '旧机器人', '2026-01-01T00:00:00Z')");
  assert.deepEqual(await status(), { ...before, bot_name: "旧机器人" });
  await sqlite(db(), "UPDATE app_config SET value = '' WHERE key = 'feishu_bot_name'");
  assert.equal((await status()).bot_name, null, "an empty stored name is none");
});

test("start_feishu_channel: the bot name, the socket and its pings, an event answered and then acknowledged, the stop", async () => {
  await Promise.all([model.reset(), feishu.reset()]);
  await model.script({ routes: { "/v1/chat/completions": [{ text: "来自飞书代理的回复" }] } });
  await feishu.script({ bot_name: "E2E 飞书机器人", client_config: { PingInterval: 30 } });

  assert.equal(await app.ok("start_feishu_channel", credentials), "飞书通道已启动");
  assert.equal(await setting("feishu_bot_name"), "E2E 飞书机器人");
  assert.equal(await setting("feishu_app_id"), APP_ID);
  await waitFor(async () => (await status()).ws_connected, { what: "the long connection" });
  assert.equal((await feishu.state()).open, 1);
  const [ping] = await waitFor(async () => {
    const frames = decoded(await feishu.received());
    return frames.length ? frames : null;
  }, { what: "the first ping" });
  assert.deepEqual({ service: ping.service, method: ping.method, headers: ping.headers }, { service: 7, method: 0,
    headers: [["type", "ping"]] });

  const frame = eventFrame(messageEvent({ text: "你好，飞书" }), { seq: 3 });
  await feishu.push(frame);
  const ack = await waitFor(async () => decoded(await feishu.received()).find((f) => f.method === 1),
    { timeout: 30000, what: () => `the acknowledgement\n${app.output().slice(-3000)}` });
  assert.deepEqual({ seq_id: ack.seq_id, log_id: ack.log_id, service: ack.service, headers: ack.headers },
    { seq_id: 3, log_id: 1003, service: 7, headers: frame.headers });
  assert.equal(JSON.parse(ack.payload).code, 200);

  // The answer went out through the open API before the acknowledgement.
  const replies = await feishu.requests("/open-apis/im/v1/messages/om_e2e_1/reply");
  assert.equal(replies.length, 1);
  assert.deepEqual(JSON.parse(replies[0].body), { content: JSON.stringify({ text: "来自飞书代理的回复" }), msg_type: "text" });
  const order = (await feishu.events())
    .filter((e) => (e.kind === "request" && e.path.endsWith("/reply")) || (e.kind === "ws_frame" && e.frame.feishu?.method === 1))
    .map((e) => e.kind);
  assert.deepEqual(order, ["request", "ws_frame"]);
  const asked = (await model.requests("/v1/chat/completions")).map((r) => JSON.parse(r.body).messages.at(-1).content);
  assert.deepEqual(asked, ["你好，飞书"]);

  const after = await status();
  assert.deepEqual({ ...after, last_message_at: null }, { connected: true, ws_connected: true, last_message_at: null,
    messages_received: 1, messages_replied: 1, error: null, bot_name: "E2E 飞书机器人" });
  assert.ok(after.last_message_at, "the time of the message");
  const rows = await sqlite(db(), "SELECT role, content FROM chat_messages WHERE session_id = 'feishu_channel' ORDER BY id");
  assert.deepEqual(rows, [{ role: "user", content: "你好，飞书" }, { role: "assistant", content: "来自飞书代理的回复" }]);

  assert.equal(await app.ok("stop_feishu_channel"), "飞书通道已停止");
  const stopped = await status();
  assert.deepEqual({ connected: stopped.connected, ws_connected: stopped.ws_connected }, { connected: false, ws_connected: false });
  await waitFor(async () => (await feishu.state()).open === 0, { what: "the socket closed" });
});

test("start_feishu_channel with a failing bot request still starts and keeps the stored name", async () => {
  await feishu.reset();
  await feishu.script({ routes: { bot_info: [{ status: 500, headers: { "Content-Type": "application/json" },
    body: '{"code":500,"msg":"internal error"}' }] } });
  assert.equal(await app.ok("start_feishu_channel", credentials), "飞书通道已启动");
  await waitFor(async () => (await status()).ws_connected, { what: "the long connection" });
  assert.equal(await setting("feishu_bot_name"), "E2E 飞书机器人");
  assert.equal((await feishu.requests("/open-apis/bot/v3/info")).length, 1);
  assert.equal(await app.ok("stop_feishu_channel"), "飞书通道已停止");
  await waitFor(async () => (await feishu.state()).open === 0, { what: "the socket closed" });
});

test("test_feishu_connection: the three-line report, both warnings, and the rejection", async () => {
  await feishu.reset();
  await feishu.script({ bot_name: "周报机器人" });
  assert.equal(await app.ok("test_feishu_connection", credentials),
    "✅ App ID 和 App Secret 有效\n✅ 机器人能力已开启，名称: 周报机器人\n✅ WebSocket 长连接可用");

  await feishu.reset();
  const json = (body, status = 200) => ({ status, headers: { "Content-Type": "application/json" }, body });
  await feishu.script({ routes: {
    bot_info: [json('{"code":99991672,"msg":"bot not exist"}', 400)],
    endpoint: [json('{"code":1,"msg":"x"}')],
  } });
  assert.equal(await app.ok("test_feishu_connection", credentials),
    "✅ App ID 和 App Secret 有效\n\n⚠️ 机器人能力未开启 → 请到飞书开发者后台 → 应用能力 → 添加「机器人」\n" +
    "⚠️ WebSocket 长连接不可用 (code=1) → 请检查:\n  1. 应用能力中已添加「机器人」\n  2. 事件订阅中选择了「长连接」模式\n" +
    "  3. 已开通 im:message 相关权限\n  (x)");

  await feishu.reset();
  assert.equal(await app.refused("test_feishu_connection", { appId: APP_ID, appSecret: "wrong-secret" }),
    "飞书 API 错误 (code=10014): app secret invalid");
  assert.deepEqual((await feishu.requests()).map((r) => r.path), ["/open-apis/auth/v3/tenant_access_token/internal"],
    "nothing after the refused token");
});
