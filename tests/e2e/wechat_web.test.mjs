// The WeChat web session commands in the real window, against Debian's
// chromium on the fixture WeChat page (tests/fixtures/wechat/page.html)
// served by the web_fixture program as wechat.localhost. The application's
// browsers keep their profiles under a TMPDIR of this file's own, which no
// chromium may outlive.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { sourceDir, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startWebFixture } from "./lib/web_fixture.mjs";

const PAGE = readFileSync(path.join(sourceDir, "tests/fixtures/wechat/page.html"), "utf8");

let desktop, web, app, tmp, origin;

// The processes started with a profile under tmp.
function browsers() {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let cmdline = "";
    try {
      cmdline = readFileSync(`/proc/${entry}/cmdline`, "utf8");
    } catch {
      continue;
    }
    // Helper processes rewrite their arguments into one line.
    if (cmdline.includes(`--user-data-dir=${tmp}/`)) found.push(Number(entry));
  }
  return found;
}

const polls = async () => (await web.requests("/state")).length;

// The state the page shows; waits until it is on screen (the page polls
// one request at a time, so the third poll after the change follows it).
async function show(state, { wait = true } = {}) {
  const before = await polls();
  await web.route("/state", {
    headers: { "Content-Type": "application/json", "Cache-Control": "no-store" },
    body: JSON.stringify(state),
  });
  if (wait) await waitFor(async () => (await polls()) >= before + 3, { what: `the page to show ${JSON.stringify(state)}` });
}

const fresh = (account_id) => ({ account_id, nickname: null, running: false, logged_in: false, qr_code: null, error: null });

before(async () => {
  [desktop, web] = await Promise.all([startDesktop(), startWebFixture()]);
  tmp = mkdtempSync(path.join(os.tmpdir(), "sorvane-wechat-web-"));
  origin = `http://wechat.localhost:${new URL(web.origin).port}`;
  await web.route("/", { headers: { "Content-Type": "text/html; charset=utf-8" }, body: PAGE });
  await show({ view: "login", qr: "canvas" }, { wait: false });
  app = await startApp(desktop, { env: { TMPDIR: tmp, SORVANEBOT_ENDPOINT_WECHAT_WEB: origin, HTTP_PROXY: "", http_proxy: "" } });
});
after(async () => {
  await app?.stop();
  await web?.stop();
  await desktop?.stop();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

test("the nine commands start, follow, query and stop sessions", async () => {
  // The page sees the status's fields in their order.
  const keys = await app.evaluate(`return Object.keys(await window.sorvane.invoke("get_wechat_status"));`);
  assert.deepEqual(keys.value, ["account_id", "nickname", "running", "logged_in", "qr_code", "error"]);
  // Nothing started yet.
  assert.deepEqual(await app.ok("get_wechat_status"), fresh("wechat_default"));
  assert.deepEqual(await app.ok("get_all_wechat_accounts"), []);
  assert.equal(await app.ok("stop_wechat"), null);
  assert.deepEqual(await app.invoke("check_wechat_login"), { ok: false, error: "Account not found" });
  assert.deepEqual(await app.ok("get_all_wechat_accounts"), [], "neither a status query nor a stop adds an entry");

  const started = await app.ok("start_wechat_login");
  assert.equal(started.account_id, "wechat_default");
  assert.equal(started.running, true);
  assert.equal(started.logged_in, false);
  assert.match(started.qr_code, /^data:image\/png;base64,/);
  assert.equal(started.error, null);
  assert.equal(browsers().length > 0, true);

  const waiting = await app.ok("check_wechat_login");
  assert.equal(waiting.logged_in, false);
  assert.equal(waiting.qr_code, started.qr_code);

  await show({ view: "chat", nickname: "小明" });
  const inside = await app.ok("check_wechat_login");
  assert.deepEqual(inside, { ...fresh("wechat_default"), nickname: "小明", running: true, logged_in: true });
  assert.deepEqual(await app.ok("get_wechat_status"), inside);

  // Further accounts: generated identifiers, or the one given.
  assert.equal((await app.ok("start_wechat_account", {})).account_id, "wechat_1");
  assert.equal((await app.ok("start_wechat_account", { accountId: null })).account_id, "wechat_2");
  const work = await app.ok("start_wechat_account", { accountId: "work" });
  assert.equal(work.account_id, "work");
  assert.equal(work.qr_code, null, "the chat page shows no code");
  assert.equal(work.error, "QR code not found on page");

  const one = await app.ok("check_wechat_account", { accountId: "wechat_1" });
  assert.equal(one.logged_in, true);
  assert.equal(one.nickname, "小明");
  assert.deepEqual(await app.ok("get_wechat_account_status", { accountId: "wechat_1" }), one);
  assert.equal(await app.refused("check_wechat_account", { accountId: "nobody" }), "Account not found");
  assert.match(await app.refused("check_wechat_account", {}), /missing required key accountId/);
  assert.deepEqual(await app.ok("get_wechat_account_status", { accountId: "nobody" }), fresh("nobody"));

  const all = await app.ok("get_all_wechat_accounts");
  assert.deepEqual(all.map((s) => s.account_id).sort(), ["wechat_1", "wechat_2", "wechat_default", "work"]);
  assert.ok(all.every((s) => s.running));

  assert.equal(await app.ok("stop_wechat_account", { accountId: "wechat_1" }), null);
  assert.deepEqual(await app.ok("get_wechat_account_status", { accountId: "wechat_1" }), fresh("wechat_1"));
  assert.equal(await app.ok("stop_wechat"), null);
  assert.deepEqual(await app.ok("get_wechat_status"), fresh("wechat_default"));
  assert.equal((await app.ok("get_all_wechat_accounts")).length, 4, "stopped accounts keep their entries");
  assert.equal(await app.ok("stop_wechat_account", { accountId: "wechat_2" }), null);
  assert.equal(await app.ok("stop_wechat_account", { accountId: "work" }), null);
  await waitFor(() => browsers().length === 0, { what: "every chromium to end" });
});

test("the window answers other commands while a start is under way", async () => {
  // A page that takes three seconds to come, then the fixed wait for the code.
  await web.route("/", { headers: { "Content-Type": "text/html; charset=utf-8" }, body: PAGE, delay_ms: 3000 });
  await show({ view: "login", qr: "canvas" }, { wait: false });
  const r = await app.evaluate(`
    const began = performance.now();
    const start = window.sorvane.invoke("start_wechat_login").then((s) => ({ s, at: performance.now() - began }));
    const logs = await window.sorvane.invoke("get_logs", { limit: 1 });
    const logsAt = performance.now() - began;
    const started = await start;
    return { logsAt, startAt: started.at, running: started.s.running, logs: Array.isArray(logs) };`);
  assert.ok(r.ok, r.error);
  assert.equal(r.value.running, true);
  assert.equal(r.value.logs, true);
  assert.ok(r.value.startAt >= 3000, `the start took ${r.value.startAt} ms`);
  assert.ok(r.value.logsAt < r.value.startAt, `get_logs answered at ${r.value.logsAt} ms, the start at ${r.value.startAt} ms`);
  await web.route("/", { headers: { "Content-Type": "text/html; charset=utf-8" }, body: PAGE });
});

test("quitting closes the sessions' browsers and removes their profiles", async () => {
  // The session of the last test still runs; add a second one.
  assert.equal((await app.ok("start_wechat_account", { accountId: "late" })).running, true);
  assert.ok(browsers().length > 0);
  await app.stop();
  app = null;
  await waitFor(() => browsers().length === 0, { what: "every chromium to end" });
  assert.deepEqual(readdirSync(tmp).filter((n) => n.startsWith("sorvane-chromium-")), [], "profiles left behind");
});
