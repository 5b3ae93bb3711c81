// MCP servers that misbehave, through the real window: a stdio server that
// writes bytes that are not UTF-8 and one that writes a 10 MB line, an HTTP
// server that keeps each event stream open after its answer, and a chat
// turn whose tool answers the 10 MB line. Every command answers, the logs
// page keeps listing, and what reaches the page or the model stays small.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { after, before, test } from "node:test";
import { sourceDir, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

const KEY = "sk-e2e-hostile-0123456789abcdef";
const scripted = path.join(sourceDir, "tests/support/mcp/scripted_server.mjs");
const R = "\uFFFD";

let desktop, peer, app, held;
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer({ key: KEY })]);
  app = await startApp(desktop);
  held = spawn("node", [path.join(sourceDir, "tests/peers/mcp_http_server.mjs"), "held", "60"], { stdio: ["ignore", "pipe", "inherit"] });
  held.port = await new Promise((resolve, reject) => {
    let text = "";
    held.stdout.on("data", (d) => {
      text += d;
      const m = text.match(/listening (\d+)\n/);
      if (m) resolve(Number(m[1]));
    });
    held.on("exit", (code) => reject(new Error(`the HTTP peer exited (${code})`)));
  });
});
after(async () => {
  held?.kill("SIGKILL");
  await app?.stop();
  await peer?.stop();
  await desktop?.stop();
});

async function addServer(input) {
  return app.ok("add_mcp_server", { input: { server_type: "stdio", command: "node", ...input } });
}

const logMessages = async () => (await app.ok("get_logs", { limit: 200 })).map((e) => e.message);

test("a server line that is not UTF-8 and a 10 MB line: start, call and the logs all answer", async () => {
  // Only the servers made here start.
  for (const row of await app.ok("get_mcp_servers")) await app.ok("update_mcp_server_enabled", { id: row.id, enabled: false });
  await app.ok("clear_logs");
  await addServer({ name: "bad-bytes", args: `'${scripted}' badbanner` });
  await addServer({ name: "huge-line", args: `'${scripted}' hugecall` });
  const started = await app.invoke("start_mcp_servers");
  assert.ok(started.ok, started.error);

  const failed = await waitFor(async () => (await logMessages()).find((m) => m.startsWith("Failed to start server 'bad-bytes'")),
    { what: "the failed start in the logs" });
  assert.ok(failed.startsWith("Failed to start server 'bad-bytes': Failed to parse response: "), failed);
  assert.ok(failed.endsWith(` - Raw: ${R}${R} not UTF-8 ${R}`), failed);

  const call = await app.invoke("call_mcp_tool", { server: "huge-line", toolName: "echo", arguments: {} });
  assert.equal(call.ok, false);
  assert.ok(call.error.startsWith("Failed to parse response: "), call.error.slice(0, 200));
  assert.ok(call.error.endsWith(" - Raw: " + "z".repeat(2000) + "…(10485760 bytes)"), call.error.slice(-200));
  assert.ok(call.error.length < 4500, `${call.error.length} characters`);

  // Every row of the logs page is short and lists, however often it is asked.
  for (let i = 0; i < 3; ++i) {
    const rows = await app.ok("get_logs", { limit: 200 });
    assert.ok(rows.length > 0);
    for (const row of rows) assert.ok(row.message.length < 5000, row.message.slice(0, 200));
  }
  await app.ok("stop_mcp_servers");
});

let heldId;
test("an HTTP server that keeps each event stream open 60 s answers every request at once", async () => {
  heldId = await addServer({ name: "held", server_type: "http", command: `http://127.0.0.1:${held.port}/mcp`, args: null });
  const started = await app.ok("start_mcp_servers");
  assert.ok(started >= 1);
  assert.ok((await app.ok("get_mcp_tools")).some((t) => t.server === "held" && t.name === "echo"));
  const at = Date.now();
  assert.equal(await app.ok("call_mcp_tool", { server: "held", toolName: "echo", arguments: { message: "hi" } }), "Echo: hi");
  const took = Date.now() - at;
  assert.ok(took < 1000, `the call took ${took} ms`);
  // The client closed every stream it read; the server sees them go.
  await waitFor(async () => (await (await fetch(`http://127.0.0.1:${held.port}/open`)).json()) === 0,
    { what: "the streams to close" });
  await app.ok("stop_mcp_servers");
});

test("a chat turn whose tool answers the 10 MB line sends the model a small request that holds the question", async () => {
  await app.ok("add_ai_model", {
    input: { name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 512 },
  });
  // Only the 10 MB line's server offers "echo" now.
  if (heldId !== undefined) await app.ok("update_mcp_server_enabled", { id: heldId, enabled: false });
  await app.listen("task:complete");
  await peer.reset();
  await peer.script({ routes: { "/v1/chat/completions": [
    { tool_calls: [{ name: "echo", arguments: { message: "x" } }] },
    { text: "工具没有给出结果。" },
  ] } });
  const question = "请在浏览器里查一下今天杭州的新闻";
  await app.ok("start_chat_task_streaming", { taskId: "task_e2e_huge", messages: [{ role: "user", content: question }] });
  const done = await app.waitForEvent("task:complete", (e) => e.payload.task_id === "task_e2e_huge", { timeout: 60000 });
  assert.equal(done.payload.result, "工具没有给出结果。");
  const sent = await peer.requests("/v1/chat/completions");
  assert.equal(sent.length, 2);
  const next = sent[1].body;
  assert.ok(Buffer.byteLength(next) < 64 * 1024, `${Buffer.byteLength(next)} bytes`);
  assert.ok(next.includes(question), "the user's question is in the request");
  assert.ok(next.includes("z".repeat(2000) + "…(10485760 bytes)"));
  await app.ok("stop_mcp_servers");
});
