// MCP servers and runtimes through the real window on a fresh HOME: the two
// default rows start through the stand-in npx, and the runtime commands.
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { makeHome, startApp, startDesktop, standInBin, waitFor } from "./lib/harness.mjs";

function script(file, body) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, `#!/bin/sh\n${body}\n`);
  chmodSync(file, 0o755);
}

let desktop, app, home, probes;
before(async () => {
  desktop = await startDesktop();
  home = makeHome();
  // A stand-in system python for the version probe.
  probes = mkdtempSync(path.join(os.tmpdir(), "sorvane-probes-"));
  script(path.join(probes, "python3"), "echo Python 3.11.4");
  app = await startApp(desktop, { home, env: { PATH: `${standInBin}:${probes}:${process.env.PATH}` } });
});
after(async () => {
  await app?.stop();
  await desktop?.stop();
  home?.remove();
});

test("the two default rows start through the stand-in npx", async (t) => {
  const logs = await waitFor(
    async () => {
      const rows = await app.ok("get_logs", { limit: 200 });
      return rows.some((r) => r.message === "Started 2 MCP servers") && rows;
    },
    { timeout: 60000, what: '"Started 2 MCP servers"' },
  ).catch((e) => {
    t.diagnostic(app.output().split("\n").filter((l) => l.includes("[mcp]")).join("\n"));
    throw e;
  });
  const started = logs.find((r) => r.message === "Started 2 MCP servers");
  assert.equal(started.source, "mcp");
  assert.equal(started.level, "info");
  assert.ok(!logs.some((r) => r.level === "error" && r.source === "mcp"), JSON.stringify(logs.filter((r) => r.source === "mcp")));
});

test("get_runtime_path lists the runtime directories before the program's PATH", async () => {
  const r = path.join(home.appDataDir, "runtimes");
  const value = await app.ok("get_runtime_path");
  assert.ok(value.startsWith(`${r}/nodejs/bin:${r}/python/bin:${r}/uv:${standInBin}:`), value);
});

test("check_bundled_runtimes reports what exists, keys in order", async () => {
  const r = path.join(home.appDataDir, "runtimes");
  // Private copies of node (which fails) and uv (which must never run),
  // placed once the servers run: the stand-in npx would start this node.
  script(path.join(r, "nodejs/bin/node"), "exit 1");
  script(path.join(r, "uv/uv"), `touch "${probes}/uv-ran"; echo 0.5.0`);
  // WebDriver hands objects back without their key order: the page writes them.
  const rows = JSON.parse((await app.evaluate(`return JSON.stringify(await window.sorvane.invoke("check_bundled_runtimes"));`)).value);
  assert.deepEqual(rows, [
    { name: "nodejs", version: "20.11.0", path: `${r}/nodejs/bin/node`, is_bundled: true, is_available: true },
    { name: "npx", version: null, path: null, is_bundled: true, is_available: false },
    { name: "python", version: null, path: null, is_bundled: true, is_available: false },
    { name: "uvx", version: "0.5.0", path: `${r}/uv/uv`, is_bundled: true, is_available: true },
  ]);
  for (const row of rows) assert.deepEqual(Object.keys(row), ["name", "version", "path", "is_bundled", "is_available"]);
});

test("check_runtime_environment prefers private copies and reads system versions", async () => {
  const status = JSON.parse((await app.evaluate(`return JSON.stringify(await window.sorvane.invoke("check_runtime_environment"));`)).value);
  assert.deepEqual(Object.keys(status), ["nodejs", "python", "npx", "uvx"]);
  assert.equal(status.nodejs, "v20.11.0 (bundled)");
  assert.equal(status.python, "3.11.4");
  assert.equal(status.uvx, "0.5.0 (bundled)");
  const { existsSync } = await import("node:fs");
  assert.ok(!existsSync(path.join(probes, "uv-ran")), "the private uv is never run");
});

test("with an empty runtimes directory every row is unavailable", async () => {
  const { rmSync } = await import("node:fs");
  rmSync(path.join(home.appDataDir, "runtimes"), { recursive: true, force: true });
  mkdirSync(path.join(home.appDataDir, "runtimes"), { recursive: true });
  const rows = await app.ok("check_bundled_runtimes");
  assert.deepEqual(
    rows.map((r) => [r.name, r.version, r.path, r.is_bundled, r.is_available]),
    [
      ["nodejs", null, null, true, false],
      ["npx", null, null, true, false],
      ["python", null, null, true, false],
      ["uvx", null, null, true, false],
    ],
  );
});
