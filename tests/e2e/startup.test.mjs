// Start-up on a fresh HOME through the real window: the default data, the
// start lines, the statistics, the endpoint probe against the loopback
// model peer, and the reset with every combination of its groups.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { freePort, launchApp, makeHome, sleep, sqlite, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

let desktop, peer, app;
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer()]);
  app = await startApp(desktop);
});
after(async () => {
  await app?.stop();
  await peer?.stop();
  await desktop?.stop();
});

const ok = (name, args) => app.ok(name, ...(args === undefined ? [] : [args]));

// The rows of the database file, read by the sqlite3 shell.
const sql = (query, file = path.join(app.home.configDir, "vantrel.db")) => sqlite(file, query);
const vectorFile = () => path.join(app.home.appDataDir, "vector_memories.db");

async function logMessages(source) {
  const rows = await ok("get_logs", { limit: -1 });
  return rows.filter((r) => r.source === source).reverse().map((r) => r.message);
}

test("a fresh start writes the default channel and the two MCP servers", async () => {
  const channels = await ok("get_channels");
  assert.equal(channels.length, 1);
  assert.equal(channels[0].name, "我的微信");
  assert.equal(channels[0].channel_type, "wechat");
  assert.equal(channels[0].description, "微信消息通道，扫码登录后可接收和回复消息");

  const servers = await sql("SELECT id, name, command, args, enabled, status FROM mcp_servers ORDER BY id");
  assert.deepEqual(
    servers.map((s) => [s.name, s.command, s.args, s.enabled, s.status]),
    [
      ["文件系统", "npx", `-y @modelcontextprotocol/server-filesystem "${app.home.home}"`, 1, "disconnected"],
      ["内存存储", "npx", "-y @modelcontextprotocol/server-memory", 1, "disconnected"],
    ],
  );
});

test("the start lines are logged in their order, and the background jobs report", async () => {
  assert.deepEqual(await logMessages("runtime"), ["应用启动完成", "数据库初始化成功"]);
  await waitFor(async () => (await logMessages("system")).includes("Scheduler started"), { what: "the scheduler job" });
  // The two default rows start through the stand-in npx.
  await waitFor(async () => (await logMessages("mcp")).includes("Started 2 MCP servers"), {
    what: "the MCP job",
    timeout: 60000,
  });
  await waitFor(async () => (await logMessages("vectordb")).includes("VectorDB initialized"), { what: "the vector store job" });
  assert.deepEqual(await app.invoke("get_vector_memory_count"), { ok: true, value: 0 });
  assert.deepEqual((await logMessages("scheduler")).slice(0, 1), ["Started"]);
  assert.ok((await logMessages("system")).includes("System tray initialized with cute cat icon 🐱"));
  // Every stored line also went to standard error, in the same form.
  await waitFor(() => /^\[ INFO\]\[runtime\] 应用启动完成\n\[ INFO\]\[runtime\] 数据库初始化成功$/m.test(app.output()), {
    what: "the start lines on standard error",
  });
});

test("get_app_data_stats answers the six counts in key order", async () => {
  // Key order as the page sees it (the driver's transport does not keep it).
  const text = await app.evaluate(`return JSON.stringify(await window.sorvane.invoke("get_app_data_stats"));`);
  assert.equal(text.ok, true, text.error);
  const stats = JSON.parse(text.value);
  assert.deepEqual(Object.keys(stats), ["brain_memories", "chat_messages", "logs", "mcp_servers", "scheduled_tasks", "skills"]);
  assert.equal(stats.mcp_servers, 2);
  assert.equal(stats.skills, 1, "the seeded web-search skill");
  assert.equal(stats.chat_messages, 0);
  assert.equal(stats.scheduled_tasks, 0);
  assert.equal(stats.brain_memories, 0);
  assert.ok(stats.logs >= 2, `logs: ${stats.logs}`);
});

test("test_api_connection answers each status of the endpoint with its text", async () => {
  const long = "a".repeat(1000);
  const cjk = "x" + "模".repeat(150);
  const cases = [
    { model: "gpt-x", reply: { text: "hi" }, value: true },
    { model: "gpt-x", reply: { status: 204, body: "" }, value: true },
    { model: "gpt-x", reply: { status: 401, body: { error: { message: "Incorrect API key provided" } } }, error: "认证失败: Incorrect API key provided" },
    { model: "gpt-x", reply: { status: 401, body: "bad key" }, error: "认证失败: bad key" },
    { model: "gpt-x", reply: { status: 401, body: { error: { message: 5 } } }, error: '认证失败: {"error":{"message":5}}' },
    { model: "gpt-x", reply: { status: 403, body: "" }, error: "访问被拒绝 (403): 权限不足" },
    { model: "gpt-x", reply: { status: 403, body: "blocked" }, error: "访问被拒绝 (403): blocked" },
    { model: "gpt-x", reply: { status: 404, body: "x" }, error: "API 端点不存在，请检查 Base URL" },
    { model: "gpt-x", reply: { status: 400, body: "The model `gpt-x` does not exist" }, error: "模型不存在: gpt-x" },
    { model: "gpt-x", reply: { status: 400, body: "route does not exist" }, error: "请求失败 (HTTP 400): route does not exist" },
    { model: "gpt-x", reply: { status: 500, body: long }, error: `请求失败 (HTTP 500): ${"a".repeat(300)}` },
    { model: "gpt-x", reply: { status: 500, body: cjk }, error: `请求失败 (HTTP 500): x${"模".repeat(99)}` },
    { model: null, reply: { status: 200, body: { object: "list", data: [] } }, value: true },
    { model: "", reply: { status: 401, body: "x" }, error: "API Key 无效" },
    { reply: { status: 403, body: "" }, error: "API Key 无效" },
    { reply: { status: 404, body: "" }, error: "API 端点不存在，请检查 Base URL 是否正确" },
    { reply: { status: 502, body: long }, error: `连接失败 (HTTP 502): ${"a".repeat(200)}` },
  ];
  for (const c of cases) {
    const route = c.model ? "/v1/chat/completions" : "/v1/models";
    await peer.script({ routes: { [route]: [c.reply] } });
    const args = { apiKey: "sk-e2e-probe-key-0123456789", baseUrl: `${peer.baseUrl}/` };
    if ("model" in c) args.model = c.model;
    const r = await app.invoke("test_api_connection", args);
    const what = `${route} ${JSON.stringify(c.reply).slice(0, 60)}`;
    if ("value" in c) assert.deepEqual(r, { ok: true, value: c.value }, what);
    else assert.deepEqual(r, { ok: false, error: c.error }, what);
  }
  const sent = await peer.requests();
  assert.ok(sent.every((s) => s.path === "/v1/chat/completions" || s.path === "/v1/models"), "one trailing slash dropped");

  assert.deepEqual(await app.invoke("test_api_connection", { apiKey: "", baseUrl: "" }), { ok: false, error: "API Key 不能为空" });
  const closed = await app.invoke("test_api_connection", { apiKey: "k", baseUrl: `http://127.0.0.1:${await freePort()}/v1` });
  assert.equal(closed.ok, false);
  assert.match(closed.error, /^连接失败: .+/);
});

test("reset_app answers the detail lines of each combination of groups", async () => {
  const dbLines = [
    "✓ 已停止所有 MCP 服务器", "✓ 已清空 MCP 服务器", "✓ 已清空技能", "✓ 已清空聊天记录",
    "✓ 已清空定时任务", "✓ 已清空渠道", "✓ 已清空日志", "✓ 已清空认知中枢记忆",
  ];
  const runtimes = path.join(app.home.appDataDir, "runtimes");
  // A memory the agent could recall, in the vector store beside the database.
  await sql("INSERT INTO vector_memories VALUES (1, '用户喜欢猫', 'fact', 3, '2026-01-01T00:00:00+00:00', zeroblob(6144))", vectorFile());
  assert.deepEqual(await app.invoke("get_vector_memory_count"), { ok: true, value: 1 });
  for (let mask = 0; mask < 8; ++mask) {
    const [clearDatabase, clearRuntimes, clearConfig] = [!!(mask & 1), !!(mask & 2), !!(mask & 4)];
    // Every other runtimes case finds a directory to remove.
    const present = mask === 6;
    if (present) {
      mkdirSync(path.join(runtimes, "node", "bin"), { recursive: true });
      writeFileSync(path.join(runtimes, "node", "bin", "node"), "#!/bin/sh\n");
    }
    const expected = [
      ...(clearDatabase ? dbLines : []),
      ...(clearRuntimes ? [present ? "✓ 已删除本地运行时 (Node.js, Python, uv)" : "运行时目录不存在，跳过"] : []),
      ...(clearConfig ? ["✓ 已重置非关键配置"] : []),
    ];
    const r = await app.invoke("reset_app", { clearDatabase, clearRuntimes, clearConfig });
    assert.deepEqual(r, { ok: true, value: { success: true, message: "应用重置完成", details: expected } }, `mask ${mask}`);
  }
  const stats = await ok("get_app_data_stats");
  for (const table of ["brain_memories", "chat_messages", "mcp_servers", "scheduled_tasks", "skills"]) {
    assert.equal(stats[table], 0, table);
  }
  assert.deepEqual(await ok("get_channels"), []);
  assert.deepEqual(await app.invoke("get_vector_memory_count"), { ok: true, value: 0 }, "recall has nothing left");

  const missing = await app.invoke("reset_app", { clearRuntimes: true, clearConfig: true });
  assert.deepEqual(missing, {
    ok: false,
    error: "invalid args `clearDatabase` for command `reset_app`: command reset_app missing required key clearDatabase",
  });
});

test("the file-system server gets the user's Documents directory between double quotes", async () => {
  const home = makeHome();
  mkdirSync(home.configHome, { recursive: true });
  writeFileSync(path.join(home.configHome, "user-dirs.dirs"), 'XDG_DOCUMENTS_DIR="$HOME/My Documents"\n');
  const proc = launchApp(desktop, { home });
  try {
    const file = path.join(home.configDir, "vantrel.db");
    const rows = await waitFor(
      async () => {
        const r = await sql("SELECT name, args FROM mcp_servers ORDER BY id", file);
        return r.length === 2 && r;
      },
      { timeout: 60000, what: () => `the default MCP servers (output: ${proc.output()})` },
    );
    assert.deepEqual(rows, [
      { name: "文件系统", args: `-y @modelcontextprotocol/server-filesystem "${path.join(home.home, "My Documents")}"` },
      { name: "内存存储", args: "-y @modelcontextprotocol/server-memory" },
    ]);
  } finally {
    await proc.stop();
  }
});

test("a database that cannot be opened stops the start", async () => {
  const home = makeHome();
  // A directory where the database file belongs.
  mkdirSync(path.join(home.configDir, "vantrel.db"), { recursive: true });
  const proc = launchApp(desktop, { home });
  try {
    const { code } = await Promise.race([proc.exited, sleep(30000).then(() => ({ code: "timeout" }))]);
    assert.notEqual(code, 0, proc.output());
    assert.notEqual(code, "timeout", proc.output());
    assert.match(proc.output(), /Failed to initialize database: /);
  } finally {
    await proc.stop();
  }
});
