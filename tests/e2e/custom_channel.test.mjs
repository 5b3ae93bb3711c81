// The custom channel through the real window: a webhook that curl posts to,
// a WebSocket server that the program connects to, the status and the stop.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { after, before, test } from "node:test";
import { freePort, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { startWebFixture } from "./lib/web_fixture.mjs";

const run = promisify(execFile);
const KEY = "sk-custom-channel-0123456789";

let desktop, app, peer, web;
before(async () => {
  [desktop, peer, web] = await Promise.all([startDesktop(), startModelPeer({ key: KEY }), startWebFixture()]);
  app = await startApp(desktop);
  await app.ok("add_ai_model", {
    input: { name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 512 },
  });
});
after(async () => {
  await app?.ok("stop_custom_channel").catch(() => {});
  await app?.stop();
  await Promise.all([desktop?.stop(), peer?.stop(), web?.stop()]);
});

test("webhook mode: curl posts a message and reads the reply; the status counts it; a stop closes the port", async () => {
  await peer.reset();
  await peer.script({ routes: { "/v1/chat/completions": [{ text: "来自代理的回复" }] } });
  const port = await freePort();
  const config = { name: "hook", mode: "http_webhook", webhook_port: port };
  assert.equal(await app.ok("start_custom_channel", { config }), "自定义通道已启动: hook (HTTP Webhook)");
  const url = `http://127.0.0.1:${port}/webhook`;
  const post = () => run("curl", ["-sS", "--max-time", "60", "-X", "POST", "-d", '{"message":"你好","user_id":"u-1"}', url]);
  const { stdout } = await waitFor(() => post().catch(() => null), { timeout: 15000, what: "the webhook answer" });
  assert.deepEqual(JSON.parse(stdout), { reply: "来自代理的回复", status: "ok" });

  const status = await app.ok("get_custom_channel_status");
  assert.deepEqual({ ...status }, { connected: true, mode: "HTTP Webhook", name: "hook", messages_received: 1,
    messages_replied: 1, last_message_at: status.last_message_at, error: null, extra_info: `监听端口: ${port}` });
  assert.match(status.last_message_at, /^\d\d:\d\d:\d\d$/);

  assert.equal(await app.ok("stop_custom_channel"), "自定义通道已停止");
  assert.equal((await app.ok("get_custom_channel_status")).connected, false);
  await waitFor(async () => (await post().then(() => false, () => true)) || null, { what: "the port closed" });
});

test("websocket mode: a frame from the server is answered on the same socket", async () => {
  await peer.reset();
  await peer.script({ routes: { "/v1/chat/completions": [{ text: "ws 回复" }] } });
  await web.wsRoute("/ws", { steps: [{ send: { kind: "text", data: '{"message":"在吗","user_id":"w-1"}' } }] });
  const config = { name: "ws", mode: "websocket", ws_url: web.wsUrl("/ws") };
  assert.equal(await app.ok("start_custom_channel", { config }), "自定义通道已启动: ws (WebSocket)");
  const frame = await waitFor(async () => (await web.events()).find((e) => e.kind === "ws_frame" && e.frame.kind === "text"),
    { timeout: 20000, what: "the reply frame" });
  assert.equal(frame.frame.data, '{"reply":"ws 回复"}');
  const status = await app.ok("get_custom_channel_status");
  assert.equal(status.connected, true);
  assert.equal(status.extra_info, web.wsUrl("/ws"));

  assert.equal(await app.ok("stop_custom_channel"), "自定义通道已停止");
  await waitFor(async () => (await web.events()).find((e) => e.kind === "ws_closed") ?? null, { what: "the socket closed" });
});
