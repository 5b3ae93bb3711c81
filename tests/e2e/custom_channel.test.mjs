// The custom channel through the real window: a webhook that curl posts to,
// a WebSocket server that the program connects to, the status and the stop.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import http from "node:http";
import { promisify } from "node:util";
import { after, before, test } from "node:test";
import { freePort, sleep, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { startWebFixture } from "./lib/web_fixture.mjs";
import { startWsPeer } from "./lib/ws_peer.mjs";

const run = promisify(execFile);
const KEY = "sk-custom-channel-0123456789";

let desktop, app, peer, web, ws;
before(async () => {
  [desktop, peer, web, ws] = await Promise.all([startDesktop(), startModelPeer({ key: KEY }), startWebFixture(), startWsPeer()]);
  app = await startApp(desktop);
  await app.ok("add_ai_model", {
    input: { name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 512 },
  });
});
after(async () => {
  await app?.ok("stop_custom_channel").catch(() => {});
  await app?.stop();
  await Promise.all([desktop?.stop(), peer?.stop(), web?.stop(), ws?.stop()]);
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
    messages_replied: 1, last_message_at: status.last_message_at, error: null, extra_info: `监听端口: ${port}`,
    webhook_address: url });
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

// The user's server on the npm ws package: refused, then a table of frames,
// a second start over the first, a drop with its reconnect, and the stop.
test("websocket mode against the ws server: frames, pongs, restarts, drops and the stop", async () => {
  await peer.reset();
  await peer.script({ rules: { "/v1/chat/completions": [{ contains: "", reply: { text: "ws 答复" } }] } });
  const status = () => app.ok("get_custom_channel_status");
  const asked = async () => (await peer.requests("/v1/chat/completions")).map((r) => JSON.parse(r.body).messages.at(-1).content);
  const texts = (conn) => ws.frames(conn).filter((f) => f.kind === "text").map((f) => f.data);

  ws.refuse = true;
  const config = { name: "ws-peer", mode: "websocket", ws_url: ws.url };
  assert.equal(await app.ok("start_custom_channel", { config }), "自定义通道已启动: ws-peer (WebSocket)");
  const refused = await waitFor(async () => ((await status()).error ? status() : null), { what: "the refusal" });
  assert.equal(refused.connected, false);
  assert.match(refused.error, /^WebSocket 连接失败: /);
  assert.equal(await app.ok("stop_custom_channel"), "自定义通道已停止");
  ws.refuse = false;

  assert.ok(await app.ok("start_custom_channel", { config }));
  await waitFor(() => ws.open() === 1 || null, { what: "the connection" });
  const first = ws.connections() - 1;
  for (const frame of ['{"message":"你好","user_id":"w-1"}', "not json", '{"text":"x"}', '"a string"', "42", '{"message":""}']) {
    ws.send(frame);
  }
  ws.ping("p-1");
  ws.send('{"message":"最后"}');
  await waitFor(() => texts(first).length === 3 || null, { what: "three replies" });
  assert.deepEqual(texts(first), Array(3).fill('{"reply":"ws 答复"}'));
  assert.deepEqual(await asked(), ["你好", "not json", "最后"]);
  const pongs = ws.frames(first).filter((f) => f.kind === "pong");
  assert.ok(pongs.length >= 1 && pongs.every((f) => f.data === "p-1"), JSON.stringify(pongs));
  assert.deepEqual({ connected: (await status()).connected, error: (await status()).error }, { connected: true, error: null });

  // A second start closes the first connection and reads a nested field.
  await peer.reset();
  await peer.script({ rules: { "/v1/chat/completions": [{ contains: "", reply: { text: "嵌套" } }] } });
  const nested = { ...config, message_field: "data.text", reply_field: "answer" };
  assert.ok(await app.ok("start_custom_channel", { config: nested }));
  await waitFor(() => ws.frames(first).find((f) => f.kind === "close") ?? null, { what: "the first connection closed" });
  assert.equal(ws.frames(first).find((f) => f.kind === "close").code, 1005, "a Close frame without payload");
  await waitFor(() => (ws.connections() === first + 2 && ws.open() === 1) || null, { what: "the second connection" });
  const second = first + 1;
  ws.send('{"data":{"text":5}}');
  ws.send('{"data":{"text":"深"},"user_id":"w-2"}');
  await waitFor(() => texts(second).length === 1 || null, { what: "the nested reply" });
  assert.deepEqual(texts(second), ['{"answer":"嵌套"}']);
  assert.deepEqual(await asked(), ["深"]);

  // A drop: reconnecting, with the status saying so in between.
  ws.drop();
  const between = await waitFor(async () => ((await status()).error ? status() : null), { what: "the drop seen" });
  assert.deepEqual({ connected: between.connected, error: between.error }, { connected: true, error: "连接断开，重连中..." });
  await waitFor(() => (ws.connections() === second + 2 && ws.open() === 1) || null, { timeout: 20000, what: "the reconnect" });
  await waitFor(async () => ((await status()).error === null) || null, { what: "the error cleared" });

  assert.equal(await app.ok("stop_custom_channel"), "自定义通道已停止");
  const last = second + 1;
  await waitFor(() => ws.frames(last).find((f) => f.kind === "close") ?? null, { what: "the Close frame on stop" });
  assert.equal(ws.frames(last).find((f) => f.kind === "close").code, 1005);
  assert.equal((await status()).connected, false);
});

// A flood of webhook messages, then the stop from the window: the turns that
// wait are withdrawn (their connections close without an answer), the ones
// already running finish, and no turn reaches the model after the stop.
test("webhook mode: a stop withdraws the waiting turns of a flood", { timeout: 240000 }, async () => {
  await peer.reset();
  await peer.script({ rules: { "/v1/chat/completions": [{ contains: "", reply: { text: "慢", delay_ms: 1500 } }] } });
  const port = await freePort();
  const config = { name: "flood", mode: "http_webhook", webhook_port: port };
  assert.ok(await app.ok("start_custom_channel", { config }));
  await waitFor(async () => (await app.ok("get_custom_channel_status")).webhook_address || null, { what: "the listener" });
  const asked = async () => (await peer.requests("/v1/chat/completions")).length;

  const flood = 200;
  let sent = 0;
  const outcomes = Array.from({ length: flood }, (_, i) => new Promise((resolve) => {
    const body = JSON.stringify({ message: `m${i}`, user_id: `u${i}` });
    const req = http.request({ host: "127.0.0.1", port, path: "/webhook", method: "POST", agent: false,
      headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
      res.on("error", () => resolve("closed"));
    });
    req.on("error", () => resolve("closed"));
    req.on("finish", () => { sent += 1; });
    req.end(body);
  }));
  await waitFor(async () => (sent === flood && (await asked()) > 0) || null, { timeout: 30000, what: "the flood sent" });
  await sleep(500);  // the server reads every request meanwhile; the first turns run

  const began = Date.now();
  assert.equal(await app.ok("stop_custom_channel"), "自定义通道已停止");
  const stopMs = Date.now() - began;
  await sleep(200);
  const atStop = await asked();
  const settled = await Promise.all(outcomes);
  await sleep(2000);
  const after = (await asked()) - atStop;
  const answered = settled.filter((s) => s === 200).length;
  console.log(`flood of ${flood}: stop answered in ${stopMs} ms; ${atStop} turns had reached the model, ${after} more after the stop; ` +
    `${answered} answered, ${flood - answered} closed unanswered`);
  assert.equal(after, 0, "no waiting turn runs the agent after the stop");
  assert.equal(answered, atStop, "the running turns finish with their answers");
  assert.ok(atStop <= 8, `at most the turns at once ran: ${atStop}`);
});
