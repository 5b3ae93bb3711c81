// Webhook messages of the custom channel while the database cannot take
// their rows: another program holding its write lock, and a full disk.
// Each message is answered, its rows are kept and written once the
// database can take them, and nothing is lost without a word.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { closeSync, openSync, rmSync, writeSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, test } from "node:test";
import { freePort, makeHome, sleep, sqlite, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

const run = promisify(execFile);
const KEY = "sk-kept-rows-0123456789";

let desktop, peer;
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer({ key: KEY })]);
  await peer.script({ rules: { "/v1/chat/completions": [{ contains: "", reply: { text: "照常回复" } }] } });
});
after(async () => {
  await Promise.all([desktop?.stop(), peer?.stop()]);
});

// The app with the loopback model and a webhook on a free port; post(text)
// answers the reply's JSON and how long it took.
async function webhookApp(home) {
  const app = await startApp(desktop, { home });
  await app.ok("add_ai_model", {
    input: { name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 512 },
  });
  const port = await freePort();
  await app.ok("start_custom_channel", { config: { name: "hook", mode: "http_webhook", webhook_port: port } });
  const url = `http://127.0.0.1:${port}/webhook`;
  const post = async (message) => {
    const began = Date.now();
    const { stdout } = await run("curl", ["-sS", "--max-time", "120", "-X", "POST", "-d",
      JSON.stringify({ message, user_id: "u-1" }), url]);
    return { reply: JSON.parse(stdout), ms: Date.now() - began };
  };
  await waitFor(async () => (await app.ok("get_custom_channel_status")).webhook_address === url || null,
    { what: "the webhook listening" });
  return { app, post, url };
}

// The rows a message of `text` left: its arrival row and its task.
async function stored(file, text) {
  const arrived = await sqlite(file, `SELECT id FROM logs WHERE message = '收到消息(u-1): ${text}'`);
  const tasks = await sqlite(file, `SELECT status FROM tasks WHERE name = '自定义通道: ${text}'`);
  return { arrived: arrived.length, tasks: tasks.map((t) => t.status) };
}

// Another program's write transaction on the file until release().
async function holdWriteLock(file) {
  const shell = spawn("sqlite3", ["-cmd", ".timeout 10000", file], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  shell.stdout.on("data", (d) => (out += d));
  shell.stdin.write("BEGIN IMMEDIATE;\nSELECT 'held';\n");
  await waitFor(() => out.includes("held"), { what: "the write lock" });
  return {
    async release() {
      shell.stdin.end("COMMIT;\n");
      await new Promise((resolve) => shell.once("exit", resolve));
    },
  };
}

test("a held write lock: each message is answered, and its rows are written once the lock is let go", async (t) => {
  const home = makeHome();
  const { app, post } = await webhookApp(home);
  const file = path.join(home.configDir, "vantrel.db");
  const texts = ["锁住时一", "锁住时二", "锁住时三"];
  try {
    const logRows = async () => (await sqlite(file, "SELECT count(*) AS n FROM logs"))[0].n;
    const before = await logRows();
    // Another program holds the lock for 12 s, whatever the answers do.
    const lock = await holdWriteLock(file);
    const released = sleep(12000).then(() => lock.release());
    const answering = (async () => {
      const out = [];
      for (const text of texts) out.push(await post(text));
      return out;
    })();
    // The page's own call, while the first message is being handled.
    await sleep(500);
    const began = Date.now();
    await app.invoke("get_config");
    const configMs = Date.now() - began;
    const answers = await answering;
    const storedWhileHeld = (await Promise.all(texts.map((text) => stored(file, text)))).map((s) => s.arrived);
    await released;
    t.diagnostic(`answered after ${answers.map((a) => a.ms).join(", ")} ms while the lock was held; ` +
      `"get_config" ${configMs} ms; arrival rows stored while held: ${storedWhileHeld.join(", ")}`);
    for (const a of answers) assert.deepEqual(a.reply, { reply: "照常回复", status: "ok" });

    for (const text of texts) {
      const rows = await waitFor(async () => {
        const s = await stored(file, text);
        return s.arrived === 1 && s.tasks.length === 1 && s.tasks[0] === "completed" ? s : null;
      }, { timeout: 30000, what: async () => `the rows of ${text}: ${JSON.stringify(await stored(file, text))}` });
      assert.deepEqual(rows, { arrived: 1, tasks: ["completed"] });
    }
    // All the `logs` rows of the three, against three messages with no lock.
    await sleep(2000);
    const held = (await logRows()) - before;
    const unheld = await logRows();
    for (const text of ["对照一", "对照二", "对照三"]) await post(text);
    await sleep(2000);
    t.diagnostic(`logs rows of three messages: ${held} under the lock, ${(await logRows()) - unheld} without`);
    const status = await app.ok("get_custom_channel_status");
    assert.deepEqual({ replied: status.messages_replied, error: status.error }, { replied: 6, error: null });
    assert.doesNotMatch(app.output(), /消息记录未能保存/, "nothing was lost, so nothing is said");
  } finally {
    await app.stop();
  }
});

// One POST on a connection of its own; the answer's body.
function postOnce(url, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method: "POST", agent: false }, (response) => {
      let text = "";
      response.setEncoding("utf8");
      response.on("data", (d) => (text += d));
      response.on("end", () => resolve(text));
    });
    request.on("error", reject);
    request.end(body);
  });
}

// More messages than the kept rows' bound (10,000 rows) holds while the lock
// is held: those that fit are stored once it is let go, the rest are given
// up. One line says what the whole run gave up, messages and rows, and
// agrees with what is missing from the file; the channel's status says so
// until a later message's rows go in.
test("a held write lock past the kept rows' bound: what was given up is said once, and the status clears", async (t) => {
  const home = makeHome();
  const { app, post, url } = await webhookApp(home);
  const file = path.join(home.configDir, "vantrel.db");
  // A message leaves a dozen rows or more: 1,000 are past the bound.
  const count = 1000;
  try {
    const texts = Array.from({ length: count }, (_, i) => `洪水${i + 1}`);
    // Every row a message leaves, its task's end counted as one.
    const table = async (query) => (await sqlite(file, query))[0].n;
    const rowsNow = async () => (await table("SELECT count(*) AS n FROM logs")) +
      (await table("SELECT count(*) AS n FROM chat_messages")) + (await table("SELECT count(*) AS n FROM tasks")) +
      (await table("SELECT count(*) AS n FROM tasks WHERE status <> 'running'"));
    const quiet = async () => {
      let last = -1;
      await waitFor(async () => {
        const n = await rowsNow();
        if (n === last) return true;
        last = n;
        await sleep(1000);
        return false;
      }, { timeout: 120000, what: "the rows to settle" });
      return last;
    };
    const before = await quiet();

    // Held at least 12 s and until every message is answered, so all of
    // them come while it is held, however fast they are answered here.
    const lock = await holdWriteLock(file);
    const twelve = sleep(12000);
    const began = Date.now();
    let next = 0;
    let answered = 0;
    await Promise.all(Array.from({ length: 32 }, async () => {
      while (next < texts.length) {
        const text = texts[next++];
        const reply = await postOnce(url, JSON.stringify({ message: text, user_id: "u-1" }));
        if (JSON.parse(reply).reply === "照常回复") ++answered;
      }
    }));
    const sentMs = Date.now() - began;
    const whileHeld = await app.ok("get_custom_channel_status");
    await twelve;
    await lock.release();
    const heldMs = Date.now() - began;
    const line = await waitFor(() => app.output().match(/\[Database\] 消息记录未能保存: .*/)?.[0],
      { timeout: 60000, what: "the loss line" });
    const stored = (await quiet()) - before;
    const whole = await table("SELECT count(*) AS n FROM tasks WHERE name LIKE '自定义通道: 洪水%' AND status = 'completed'");
    const arrived = await table("SELECT count(*) AS n FROM logs WHERE message LIKE '收到消息(u-1): 洪水%'");
    t.diagnostic(`${answered} of ${count} answered in ${sentMs} ms under the lock (held ${heldMs} ms); ` +
      `afterwards ${whole} stored whole (${arrived} arrival rows, ${stored} rows in all); ` +
      `status while held: ${whileHeld.error}; ${line}`);
    assert.equal(answered, count);
    const said = app.output().match(/\[Database\] 消息记录未能保存: .*/g);
    assert.equal(said.length, 1, said.join("\n"));
    const [, messages, rows] = line.match(/ \((\d+) 条消息, 共 (\d+) 条记录\)$/).map(Number);
    assert.ok(whole < count, "more than the bound came");
    assert.equal(messages, count - whole);
    // Each message leaves as many rows: what was given up and what was
    // stored are all the rows of the messages.
    assert.equal((rows + stored) % count, 0, `${rows} given up, ${stored} stored`);
    assert.equal(whileHeld.error, "消息记录未能保存: database is locked");

    await post("又好了");
    await waitFor(async () => (await app.ok("get_custom_channel_status")).error === null,
      { what: "the status without the loss" });
  } finally {
    await app.stop();
  }
});

// A small file system of its own as HOME: the database fills it up.
function mountSmallHome(home) {
  return run("mount", ["-t", "tmpfs", "-o", "size=24m", "tmpfs", home.home]).then(() => true, () => false);
}

test("a full disk: every message is answered, and its rows are written once there is room again", async (t) => {
  const home = makeHome();
  if (!(await mountSmallHome(home))) {
    t.skip("mounting a tmpfs needs root");
    home.remove();
    return;
  }
  const filler = path.join(home.home, "filler");
  let app;
  try {
    let post;
    ({ app, post } = await webhookApp(home));
    const file = path.join(home.configDir, "vantrel.db");
    // Fills what is left of the disk.
    const fd = openSync(filler, "w");
    const chunk = Buffer.alloc(1 << 16);
    try {
      for (;;) writeSync(fd, chunk);
    } catch (e) {
      assert.equal(e.code, "ENOSPC");
    } finally {
      closeSync(fd);
    }

    const texts = Array.from({ length: 30 }, (_, i) => `满盘消息${i + 1}`);
    const answers = [];
    for (const text of texts) answers.push(await post(text));
    assert.equal(answers.filter((a) => a.reply.reply === "照常回复").length, 30);
    let storedWhileFull = 0;
    for (const text of texts) storedWhileFull += (await stored(file, text)).arrived;
    t.diagnostic(`30 answered, ${storedWhileFull} stored while the disk was full; ` +
      `the slowest answer took ${Math.max(...answers.map((a) => a.ms))} ms`);

    rmSync(filler);
    await waitFor(async () => {
      let n = 0;
      for (const text of texts) n += (await stored(file, text)).arrived;
      return n === 30 || null;
    }, { timeout: 30000, what: "the 30 messages' rows" });
    for (const text of texts) assert.deepEqual(await stored(file, text), { arrived: 1, tasks: ["completed"] });
    assert.deepEqual(await sqlite(file, "PRAGMA integrity_check"), [{ integrity_check: "ok" }]);
    assert.doesNotMatch(app.output(), /消息记录未能保存/, "nothing was lost, so nothing is said");
  } finally {
    await app?.stop().catch(() => {});
    rmSync(filler, { force: true });
    await run("umount", ["-l", home.home]).catch(() => {});
    home.remove();
  }
});
