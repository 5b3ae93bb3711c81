// The MCP page's commands through the real window on a fresh HOME: the
// definitions, server-everything's tools, resources and prompts, tool calls,
// and the test and install commands with shell command lines.
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { makeHome, sourceDir, startApp, startDesktop, standInBin } from "./lib/harness.mjs";

let desktop, app, home, bin;
before(async () => {
  desktop = await startDesktop();
  home = makeHome();
  bin = mkdtempSync(path.join(os.tmpdir(), "sorvane-mcp-bin-"));
  app = await startApp(desktop, { home, env: { PATH: `${standInBin}:${bin}:${process.env.PATH}` } });
});
after(async () => {
  await app?.stop();
  await desktop?.stop();
  home?.remove();
});

// The answer as the page got it, key order kept.
async function ordered(name, args) {
  const r = await app.evaluate(`return JSON.stringify(await window.sorvane.invoke(arguments[0], arguments[1]));`, name, args ?? {});
  assert.ok(r.ok, `${name}: ${r.error}`);
  return JSON.parse(r.value);
}

const everything = { name: "everything", command: "npx", args: "-y @modelcontextprotocol/server-everything" };

test("definitions, start, listings, calls and stop", async () => {
  const defaults = await app.ok("get_mcp_servers");
  assert.ok(defaults.length >= 2, JSON.stringify(defaults));
  for (const row of defaults) {
    assert.equal(row.enabled, true);
    assert.equal(row.status, "disconnected");
  }
  const id = await app.ok("add_mcp_server", { input: everything });
  const added = (await ordered("get_mcp_servers")).find((r) => r.id === id);
  assert.deepEqual(Object.keys(added), ["id", "name", "description", "server_type", "command", "args", "env",
    "working_dir", "enabled", "status", "config", "is_builtin", "created_at", "updated_at"]);
  assert.equal(added.status, "disconnected");
  assert.equal(added.enabled, true);

  // The defaults may still be starting; the count includes what already runs.
  const count = await app.ok("start_mcp_servers");
  assert.equal(count, defaults.length + 1);

  const tools = (await ordered("get_mcp_tools")).filter((t) => t.server === "everything");
  assert.ok(tools.some((t) => t.name === "echo"), JSON.stringify(tools));
  for (const t of tools) assert.deepEqual(Object.keys(t), ["server", "name", "description"]);
  const resources = (await ordered("get_mcp_resources")).filter((r) => r.server === "everything");
  assert.ok(resources.length > 0);
  for (const r of resources) {
    assert.deepEqual(Object.keys(r), ["server", "uri", "name", "description", "mime_type"]);
    assert.ok(r.mime_type === null || typeof r.mime_type === "string");
    assert.ok(r.description === null || typeof r.description === "string");
  }
  const prompts = (await ordered("get_mcp_prompts")).filter((p) => p.server === "everything");
  assert.ok(prompts.some((p) => p.name === "simple-prompt"), JSON.stringify(prompts));
  for (const p of prompts) assert.deepEqual(Object.keys(p), ["server", "name", "description"]);

  assert.equal(await app.ok("call_mcp_tool", { server: "everything", toolName: "echo", arguments: { message: "hi" } }), "Echo: hi");
  const missing = await app.invoke("call_mcp_tool", { server: "everything", toolName: "echo" });
  assert.equal(missing.ok, false);
  assert.match(missing.error, /missing required key arguments/);

  const contents = await ordered("read_mcp_resource", { server: "everything", uri: resources[0].uri });
  assert.equal(contents[0].uri, resources[0].uri);
  assert.deepEqual(Object.keys(contents[0]), ["uri", "mimeType", "text", "blob"]);

  const simple = await app.ok("get_mcp_prompt", { server: "everything", promptName: "simple-prompt" });
  assert.equal(simple[0].content.text, "This is a simple prompt without arguments.");
  const withArgs = await app.ok("get_mcp_prompt", { server: "everything", promptName: "args-prompt", arguments: { city: "Hangzhou" } });
  assert.equal(withArgs[0].content.text, "What's weather in Hangzhou?");

  assert.equal(await app.ok("stop_mcp_servers"), null);
  for (const name of ["get_mcp_tools", "get_mcp_resources", "get_mcp_prompts"]) assert.deepEqual(await app.ok(name), []);
});

// The server release that still has an image prompt names the image's type
// "mimeType"; the page gets it as "mime_type".
test("get_mcp_prompt of the complex prompt answers its three messages with the image", async () => {
  const entry = path.join(sourceDir, "tests/peers/node_modules/server-everything-2025/dist/index.js");
  await app.ok("add_mcp_server", { input: { name: "everything-2025", command: "node", args: `'${entry}'` } });
  await app.ok("start_mcp_servers");
  const messages = await ordered("get_mcp_prompt",
    { server: "everything-2025", promptName: "complex_prompt", arguments: { temperature: "0.5", style: "plain" } });
  assert.equal(messages.length, 3, JSON.stringify(messages).slice(0, 500));
  assert.deepEqual(messages.map((m) => [m.role, m.content.type]), [["user", "text"], ["assistant", "text"], ["user", "image"]]);
  assert.equal(messages[0].content.text, "This is a complex prompt with arguments: temperature=0.5, style=plain");
  const image = messages[2].content;
  assert.deepEqual(Object.keys(image), ["type", "data", "mime_type"]);
  assert.equal(image.mime_type, "image/png");
  assert.match(image.data, /^iVBORw0KGgo/);
  assert.equal(await app.ok("stop_mcp_servers"), null);
});

test("the window answers while a tool call waits ten seconds", async () => {
  await app.ok("start_mcp_servers");
  const started = Date.now();
  const call = app.evaluate(
    `const r = await window.sorvane.invoke("call_mcp_tool", {server: "everything", toolName: "trigger-long-running-operation", arguments: {duration: 10, steps: 1}});
     return r;`,
  );
  // Give the call time to reach the server and hold the manager.
  await new Promise((r) => setTimeout(r, 1500));
  const logsAt = Date.now();
  await app.ok("get_logs", { limit: 5 });
  await app.ok("get_mcp_servers");
  const answeredAfter = Date.now() - logsAt;
  const result = await call;
  assert.ok(result.ok, result.error);
  assert.match(result.value, /Long running operation completed/);
  assert.ok(Date.now() - started >= 10000);
  assert.ok(answeredAfter < 3000, `get_logs waited ${answeredAfter} ms`);
  await app.ok("stop_mcp_servers");
});

test("arguments {} reach the server as an empty object", async () => {
  const record = path.join(bin, "calls.txt");
  const scripted = path.join(sourceDir, "tests/support/mcp/scripted_server.mjs");
  await app.ok("add_mcp_server", { input: { name: "rec", command: "node", args: `'${scripted}' slow:0 '${record}'` } });
  await app.ok("start_mcp_servers");
  assert.equal(await app.ok("call_mcp_tool", { server: "rec", toolName: "echo", arguments: {} }), "Echo: ");
  const call = readFileSync(record, "utf8").split("\n").find((l) => l.includes("tools/call"));
  assert.deepEqual(JSON.parse(call).params, { arguments: {}, name: "echo" });
  await app.ok("stop_mcp_servers");
});

test("delete stops a running server, logs, and keeps a built-in row", async () => {
  const scripted = path.join(sourceDir, "tests/support/mcp/scripted_server.mjs");
  const live = await app.ok("add_mcp_server", { input: { name: "live", command: "node", args: `'${scripted}' slow:0` } });
  const core = await app.ok("add_mcp_server", { input: { name: "core", command: "node", args: `'${scripted}' slow:0`, is_builtin: true } });
  await app.ok("start_mcp_servers");
  const running = async (name) => (await app.ok("get_mcp_tools")).some((t) => t.server === name);
  assert.ok(await running("live"));
  assert.equal(await app.ok("delete_mcp_server", { id: live }), null);
  assert.ok(!(await running("live")));
  assert.deepEqual(await app.invoke("delete_mcp_server", { id: core }), {
    ok: false,
    error: "Failed to delete MCP server: Query returned no rows",
  });
  assert.ok(!(await running("core")));
  assert.equal(await app.ok("delete_mcp_server", { id: 987654 }), null);
  const rows = await app.ok("get_mcp_servers");
  assert.ok(!rows.some((r) => r.id === live));
  assert.ok(rows.some((r) => r.id === core));
  const stopped = (await app.ok("get_logs", { limit: 200 })).filter((r) => r.message.startsWith("Stopped MCP server process: "));
  assert.deepEqual(stopped.map((r) => r.message).sort(), ["Stopped MCP server process: core", "Stopped MCP server process: live"]);
  await app.ok("stop_mcp_servers");
});

function script(name, body) {
  const file = path.join(bin, name);
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, `#!/bin/sh\n${body}\n`);
  chmodSync(file, 0o755);
  return file;
}

test("test_mcp_server watches a banner for about 3.5 s", async () => {
  const started = Date.now();
  assert.equal(await app.ok("test_mcp_server", { command: "sh", args: "-c 'echo banner >&2; exec cat'" }), "✅ 服务运行中\nbanner\n");
  const took = Date.now() - started;
  assert.ok(took >= 3000 && took < 8000, `${took} ms`);
  const failed = await app.invoke("test_mcp_server", { command: "sh", args: "-c 'echo oops >&2; exit 1'" });
  assert.deepEqual(failed, { ok: false, error: "❌ 服务异常退出 (1)\noops\n" });
});

test("install_mcp_server checks a stdio server in about 4 s and saves it", async () => {
  const seen = path.join(bin, "seen.txt");
  script("recorder", `cat > '${seen}'`);
  const started = Date.now();
  const id = await app.ok("install_mcp_server", { input: { name: "rec", command: "recorder" } });
  const took = Date.now() - started;
  assert.ok(took >= 4000 && took < 15000, `${took} ms`);
  assert.equal(readFileSync(seen, "utf8").length, 154);
  const row = (await app.ok("get_mcp_servers")).find((r) => r.id === id);
  assert.equal(row.status, "connected");
  const missing = await app.invoke("install_mcp_server", { input: { name: "gone", command: "/no/such/server" } });
  assert.deepEqual(missing, { ok: false, error: "无法启动命令 '/no/such/server': No such file or directory" });
  assert.ok(!(await app.ok("get_mcp_servers")).some((r) => r.name === "gone"));
});

test("post-install and uninstall through stand-ins", async () => {
  assert.deepEqual(await app.invoke("run_mcp_post_install", { command: "  " }), { ok: false, error: "命令为空" });
  script("npm", `echo "$*" > '${path.join(bin, "npm-args")}'; echo 'npm ERR! x' >&2; exit 1`);
  assert.equal(
    await app.ok("uninstall_mcp_package", { command: "NPX", args: "-y @modelcontextprotocol/server-git /repo" }),
    "⚠️ 卸载 @modelcontextprotocol/server-git 完成（可能未全局安装）: npm ERR! x",
  );
  assert.equal(readFileSync(path.join(bin, "npm-args"), "utf8"), "uninstall -g @modelcontextprotocol/server-git\n");
  assert.deepEqual(await app.invoke("uninstall_mcp_package", { command: "node", args: "x.js" }), {
    ok: false,
    error: "无法从命令中提取包名: node x.js",
  });
});
