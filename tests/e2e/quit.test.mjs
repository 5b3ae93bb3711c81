// Quitting: the tray's quit over D-Bus, the window's close and SIGTERM each
// end the program, and within 5 s nothing it started is left running.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchApp, makeHome, sleep, sourceDir, sqlite, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startTrayHost } from "./lib/tray_host.mjs";

let desktop, host;
before(async () => {
  desktop = await startDesktop();
  host = await startTrayHost(desktop);
});
after(async () => {
  await host?.stop();
  await desktop?.stop();
});

// pid -> [parent pid, state] of every process we may see.
function processTable() {
  const table = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      // The command name may hold spaces and parentheses: read after the last ")".
      const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      table.set(Number(name), [Number(ppid), state]);
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

// Every running process whose chain of parents leads to pid.
function descendants(pid) {
  const table = processTable();
  const found = [];
  let frontier = [pid];
  while (frontier.length > 0) {
    const next = [];
    for (const [p, [ppid, state]] of table) {
      if (frontier.includes(ppid) && state !== "Z") next.push(p);
    }
    found.push(...next);
    frontier = next;
  }
  return found;
}

const running = (pids) => {
  const table = processTable();
  return pids.filter((p) => table.has(p) && table.get(p)[1] !== "Z");
};

// The pid of the application that owns a tray item.
const ownerOf = (item) => Number(item.service.split("-")[1]);

// Waits until the application has started its helper processes, then
// answers them.
async function startedBy(pid) {
  let seen = [];
  await waitFor(() => (seen = descendants(pid)).length > 0, { what: "the processes the application starts" });
  return seen;
}

// Quits through the tray's menu (item) or by SIGTERM, and checks the way
// the program ended: status 0 for the menu, the signal itself for SIGTERM.
async function quitBy(proc, item) {
  if (item) await item.clickMenuItem("退出");
  else process.kill(proc.pid, "SIGTERM");
  const { code, signal } = await Promise.race([proc.exited, sleep(10000).then(() => ({ code: "timeout" }))]);
  assert.deepEqual({ code, signal }, item ? { code: 0, signal: null } : { code: null, signal: "SIGTERM" }, proc.output());
}

async function expectNothingLeft(pids) {
  await waitFor(() => running(pids).length === 0, {
    timeout: 5000,
    what: `the processes the application started to end (${pids.join(" ")})`,
  });
}

test("the tray's quit ends the application with status 0 and leaves nothing running", async () => {
  const proc = launchApp(desktop);
  try {
    const item = await host.waitForItem((s) => s.startsWith(`org.kde.StatusNotifierItem-${proc.pid}-`));
    const started = await startedBy(proc.pid);
    await quitBy(proc, item);
    await expectNothingLeft([proc.pid, ...started]);
  } finally {
    await proc.stop();
  }
});

test("SIGTERM ends the application by that signal after its stop steps and leaves nothing running", async () => {
  const proc = launchApp(desktop);
  try {
    await host.waitForItem((s) => s.startsWith(`org.kde.StatusNotifierItem-${proc.pid}-`));
    const started = await startedBy(proc.pid);
    await quitBy(proc);
    await expectNothingLeft(started);
    // The stop steps fold the write-ahead log into the file, as a close would.
    const wal = statSync(path.join(proc.home.configDir, "vantrel.db-wal"), { throwIfNoEntry: false });
    assert.equal(wal?.size ?? 0, 0, "the -wal file is empty after the quit");
  } finally {
    await proc.stop();
  }
});

test("closing the window ends the application and leaves nothing running", async () => {
  const earlier = host.items();
  const app = await startApp(desktop);
  try {
    const item = await host.waitForItem((s) => !earlier.includes(s));
    const pid = ownerOf(item);
    const started = await startedBy(pid);
    await app.driver.close();
    await expectNothingLeft([pid, ...started]);
  } finally {
    await app.stop();
  }
});

// A HOME whose enabled MCP rows are the reference server and a server that
// ignores both end of input and SIGTERM. The first start writes the
// database; the rows are changed while the program is not running.
async function homeWithStubbornServers() {
  const home = makeHome();
  // Each run's stop would remove the HOME: it is removed once, at the end.
  const kept = { ...home, remove() {} };
  const first = launchApp(desktop, { home: kept });
  try {
    await waitFor(() => first.output().includes("Started 2 MCP servers"), { timeout: 60000, what: "the first start" });
    process.kill(first.pid, "SIGTERM");
    await first.exited;
  } finally {
    await first.stop();
  }
  const text = (v) => `'${v.replaceAll("'", "''")}'`;
  const stubborn = `'${path.join(sourceDir, "tests/support/mcp/scripted_server.mjs")}' stubborn`;
  await sqlite(
    path.join(home.configDir, "vantrel.db"),
    `UPDATE mcp_servers SET enabled = 0;
     INSERT INTO mcp_servers (name, command, args, enabled, created_at, updated_at) VALUES
       ('everything', 'npx', '-y @modelcontextprotocol/server-everything', 1, datetime('now'), datetime('now')),
       ('stubborn', 'node', ${text(stubborn)}, 1, datetime('now'), datetime('now'));`,
  );
  return { home, kept };
}

const commandLine = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").join(" ");
  } catch {
    return "";
  }
};

// Starts the program on that HOME and waits until both servers run.
async function launchWithServers(home) {
  const proc = launchApp(desktop, { home });
  const item = await host.waitForItem((s) => s.startsWith(`org.kde.StatusNotifierItem-${proc.pid}-`));
  await waitFor(() => proc.output().includes("Started 2 MCP servers"), { timeout: 60000, what: '"Started 2 MCP servers"' });
  const started = descendants(proc.pid);
  const lines = started.map(commandLine);
  assert.ok(lines.some((l) => l.includes("server-everything")), lines.join("\n"));
  assert.ok(lines.some((l) => l.includes("scripted_server.mjs stubborn")), lines.join("\n"));
  return { proc, item, started };
}

test("with real MCP servers running, one of them stubborn, the tray's quit and SIGTERM leave nothing behind", async (t) => {
  const { home, kept } = await homeWithStubbornServers();
  try {
    for (const [name, byTray] of [["the tray's quit", true], ["SIGTERM", false]]) {
      await t.test(name, async () => {
        const { proc, item, started } = await launchWithServers(kept);
        try {
          await quitBy(proc, byTray ? item : undefined);
          await expectNothingLeft([proc.pid, ...started]);
        } finally {
          await proc.stop();
        }
      });
    }
  } finally {
    home.remove();
  }
});
