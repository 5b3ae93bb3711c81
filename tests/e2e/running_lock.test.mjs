// The running lock with real copies of the program on one HOME: a lock path
// that is a link is never followed, and a copy started beside a running one
// holds the lock once that one has quit, so a copy started after it leaves
// its running turn alone.
import assert from "node:assert/strict";
import { lstatSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { freePort, makeHome, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

const KEY = "sk-running-lock-0123456789";
const BESIDE = "Another copy of the program is running; its running tasks are left as they are";

let desktop, peer;
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer({ key: KEY })]);
});
after(async () => {
  await Promise.all([desktop?.stop(), peer?.stop()]);
});

// The pids that hold an flock on `file`, from /proc/locks (which names the
// file by its inode), so looking never takes the lock itself.
function lockHolders(file) {
  let ino;
  try {
    ino = String(statSync(file).ino);
  } catch {
    return [];
  }
  return readFileSync("/proc/locks", "utf8").split("\n").map((line) => line.trim().split(/\s+/))
    .filter((f) => f[1] === "FLOCK" && f[5]?.split(":")[2] === ino).map((f) => Number(f[4]));
}

const count = (text, part) => text.split(part).length - 1;

test("a lock path that links outside the folder is not followed: nothing is made or held there, one line says so", async (t) => {
  for (const existing of [false, true]) {
    const home = makeHome();
    const outside = path.join(home.root, "outside");
    mkdirSync(outside);
    mkdirSync(home.configDir, { recursive: true });
    const target = path.join(outside, existing ? "notes.txt" : "running.lock");
    if (existing) writeFileSync(target, "the user's own file\n");
    const lock = path.join(home.configDir, "running.lock");
    symlinkSync(target, lock);
    const line = `Failed to end the tasks an earlier run left running: ${lock}: a symbolic link, not used`;
    const app = await startApp(desktop, { home });
    try {
      await waitFor(() => app.output().includes(line), { what: () => `the line\n${app.output().slice(-2000)}` });
      await app.ok("get_tasks", { limit: -1 });
      t.diagnostic(`link to ${existing ? "an existing" : "a missing"} file: outside holds ${JSON.stringify(readdirSync(outside))}`);
      assert.deepEqual(readdirSync(outside), existing ? ["notes.txt"] : []);
      assert.ok(lstatSync(lock).isSymbolicLink());
      if (existing) {
        assert.equal(readFileSync(target, "utf8"), "the user's own file\n");
        assert.deepEqual(lockHolders(target), []);
      }
      assert.equal(count(app.output(), line), 1);
    } finally {
      await app.stop();
    }
  }
});

test("A runs, B starts beside it, A quits, B runs a turn, C starts: B's turn stays running", async (t) => {
  // Every model request stalls, so B's turn keeps its task running.
  await peer.script({ rules: { "/v1/chat/completions": [{ contains: "", reply: { action: "stall" } }] } });
  const home = makeHome();
  const kept = { ...home, remove() {} };
  const lock = path.join(home.configDir, "running.lock");
  const posts = new AbortController();
  let a, b, c;
  try {
    a = await startApp(desktop, { home: kept });
    const [aPid] = a.processes();
    await waitFor(() => lockHolders(lock).includes(aPid), { what: "A holding the lock" });
    b = await startApp(desktop, { home: kept });
    await waitFor(() => b.output().includes(BESIDE), { what: "B's warning" });
    await a.stop();

    const [bPid] = b.processes();
    await waitFor(() => lockHolders(lock).includes(bPid), { what: "B holding the lock once A has gone" });
    await b.ok("add_ai_model", {
      input: { name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
        temperature: 0.7, max_tokens: 64 },
    });
    const port = await freePort();
    await b.ok("start_custom_channel", { config: { name: "lock", mode: "http_webhook", webhook_port: port } });
    const url = `http://127.0.0.1:${port}/webhook`;
    await waitFor(() => fetch(url).then(() => true, () => false), { what: "the webhook" });
    fetch(url, { method: "POST", body: JSON.stringify({ message: "一个很长的问题", user_id: "u-1" }), signal: posts.signal })
      .catch(() => {});
    const [turn] = await waitFor(async () => {
      const active = await b.ok("get_active_tasks");
      return active.length === 1 && active;
    }, { what: "B's turn running" });

    c = await startApp(desktop, { home: kept });
    await waitFor(() => c.output().includes(BESIDE), { what: () => `C's warning\n${c.output().slice(-2000)}` });
    const row = (await c.ok("get_tasks", { limit: -1 })).find((r) => r.id === turn.id);
    t.diagnostic(`B's turn as C reads it: ${JSON.stringify({ status: row.status, error: row.error })}`);
    assert.deepEqual({ status: row.status, error: row.error }, { status: "running", error: null });
    assert.doesNotMatch(c.output(), /Ended \d+ tasks an earlier run left running/);
    assert.deepEqual((await b.ok("get_active_tasks")).map((r) => r.id), [turn.id]);
  } finally {
    posts.abort();
    await Promise.all([a?.stop(), b?.stop(), c?.stop()]);
    home.remove();
  }
});
