// Stopping a chat turn whose model endpoint takes the connection and never
// answers: the turn ends within a second, the endpoint hears nothing more,
// and a turn against a healthy endpoint runs to its end beside it.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key, until } from "selenium-webdriver";
import { makeHome, sleep, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { startWebFixture } from "./lib/web_fixture.mjs";

const KEY = "sk-e2e-stop-0123456789abcdef";
// No rule settles this one, so the classifier's model call runs first.
const CLASSIFIED = "请解释一下量子力学里的不确定性原理是什么意思";
// A cancel must end the turn within this; a retry would come after 2 s.
const STOP_BOUND_MS = 1000;
const RETRY_WAIT_MS = 2000;

const CHAT = "/v1/chat/completions";
const EMBEDDINGS = "/v1/embeddings";

// A model endpoint that takes every request and never answers: the fixture
// web server holds each one until its client hangs up.
async function startSilentEndpoint() {
  const web = await startWebFixture();
  for (const route of [CHAT, EMBEDDINGS]) await web.route(route, { action: "stall" });
  return {
    baseUrl: web.url("/v1"),
    requests: () => web.requests(),
    hangups: () => web.hangups(),
    hangupTimes: () => web.hangupTimes(),
    stop: () => web.stop(),
  };
}

let desktop, peer, silent, app;
before(async () => {
  [desktop, peer, silent] = await Promise.all([startDesktop(), startModelPeer({ key: KEY }), startSilentEndpoint()]);
  // A key in config.json opens the chat page instead of the wizard.
  const home = makeHome();
  mkdirSync(home.configDir, { recursive: true });
  writeFileSync(path.join(home.configDir, "config.json"),
    JSON.stringify({ apiKey: KEY, baseUrl: silent.baseUrl, model: "silent-model" }, null, 2));
  app = await startApp(desktop, { home });
  // The brain's automatic run would send requests of its own.
  await app.ok("set_brain_config", { key: "auto_run_enabled", value: "false" });
  // The first model added is the default: classifier and rounds go silent.
  await app.ok("add_ai_model", {
    input: { name: "silent", api_format: "openai", api_base_url: silent.baseUrl, api_key: KEY, model: "silent-model",
             temperature: 0.7, max_tokens: 64 },
  });
  for (const name of ["task:step", "task:complete", "task:error"]) await app.listen(name);
  // When each task's last event reached the page, by the page's clock.
  const r = await app.evaluate(`
    window.__ended = {};
    for (const name of ["task:complete", "task:error"]) {
      window.sorvane.listen(name, (e) => { window.__ended[e.payload.task_id] = Date.now(); });
    }`);
  assert.ok(r.ok, r.error);
});
after(async () => {
  await app?.stop();
  await Promise.all([peer?.stop(), silent?.stop()]);
  await desktop?.stop();
});

const byText = (tag, text) => By.xpath(`//${tag}[normalize-space(.)=${JSON.stringify(text)}]`);
const byLabel = (label) => By.css(`[aria-label=${JSON.stringify(label)}]`);
const shows = (locator, what) => app.driver.wait(until.elementLocated(locator), 15000, `the page never showed ${what}`);

async function endedAt(taskId) {
  return waitFor(async () => (await app.evaluate(`return window.__ended[args[0]] ?? null;`, taskId)).value,
    { what: `the end of ${taskId}` });
}

// Waits for the silent endpoint's next request, which must go to `route`;
// answers how many held requests had been hung up on before it.
async function nextConnection(seen, route) {
  const requests = await waitFor(async () => {
    const all = await silent.requests();
    return all.length > seen ? all : null;
  }, { what: "the request to the silent endpoint" });
  assert.equal(requests.length, seen + 1, "one request at a time");
  const r = requests[seen];
  assert.equal(`${r.method} ${r.path}`, `POST ${route}`);
  return { hangupsBefore: await silent.hangups() };
}

// The turn ended within the bound after the stop, noted for the record.
function assertEndedSoon(t, ended, stoppedAt, what) {
  t.diagnostic(`${what}: ended ${ended - stoppedAt} ms after the stop`);
  assert.ok(ended - stoppedAt < STOP_BOUND_MS, `${what}: ended ${ended - stoppedAt} ms after the stop`);
}

// The cancel reached the request in flight: its client hung up. The time is
// the fixture's own note of the hang-up, not when this test came to look.
async function assertAborted(connection, cancelledAt, what) {
  const times = await waitFor(async () => {
    const all = await silent.hangupTimes();
    return all.length > connection.hangupsBefore ? all : null;
  }, { timeout: 5000, interval: 20, what: `the aborted connection (${what})` });
  const closed = times[connection.hangupsBefore];
  assert.ok(closed - cancelledAt < STOP_BOUND_MS, `${what}: closed ${closed - cancelledAt} ms after the stop`);
}

const TURNS = [
  { what: "a short message, hanging in its model call", text: "你好", route: CHAT },
  { what: "a short message, hanging in its memory recall", text: "你好", recall: true, route: EMBEDDINGS },
  { what: "a message for the classifier, hanging there", text: CLASSIFIED, route: CHAT },
];

// With `recall`, the embedding endpoint is the silent one too, so the turn
// hangs before its first round; otherwise no embedding key is set.
async function useRecall(on) {
  await app.ok("save_embedding_config", {
    config: on ? { use_main_config: false, api_base_url: silent.baseUrl, api_key: KEY, model: null }
      : { use_main_config: true, api_base_url: null, api_key: null, model: null },
  });
}

test("the stop button and cancel_chat_task end a hanging turn within a second, and nothing is sent after", async (t) => {
  const d = app.driver;
  const input = await shows(byLabel("消息"), "the chat page");
  let cancels = 0;
  let lastCancel = 0;

  for (const turn of TURNS) {
    // Through the page: Enter sends, the stop button cancels.
    await useRecall(!!turn.recall);
    const seen = (await silent.requests()).length;
    const errors = (await app.events("task:error")).length;
    const cancelledNotice = By.xpath("//div[@role='alert' and normalize-space(.)='任务已取消']");
    const notices = (await d.findElements(cancelledNotice)).length;
    await input.sendKeys(turn.text, Key.ENTER);
    const connection = await nextConnection(seen, turn.route);
    const stop = await shows(byText("button", "停止"), `the stop button (${turn.what})`);
    const clicked = Date.now();
    await stop.click();
    const error = await waitFor(async () => (await app.events("task:error"))[errors], { what: `the end of ${turn.what}` });
    assert.equal(error.payload.error, "任务已取消");
    await waitFor(async () => (await d.findElements(cancelledNotice)).length > notices,
      { what: `the cancelled turn on the page (${turn.what})` });
    const ended = await endedAt(error.payload.task_id);
    assertEndedSoon(t, ended, clicked, `${turn.what}, stop button`);
    await assertAborted(connection, clicked, `${turn.what}, stop button`);
    await shows(byText("button", "发送"), "the send button back");
    ++cancels;
    lastCancel = clicked;
  }

  for (const [k, turn] of TURNS.entries()) {
    const taskId = `task_e2e_stop_${k}`;
    await useRecall(!!turn.recall);
    const seen = (await silent.requests()).length;
    await app.ok("start_chat_task_streaming", { taskId, messages: [{ role: "user", content: turn.text }] });
    const connection = await nextConnection(seen, turn.route);
    const cancelled = Date.now();
    assert.equal(await app.ok("cancel_chat_task", { taskId }), true);
    const ended = await endedAt(taskId);
    assertEndedSoon(t, ended, cancelled, `${turn.what}, command`);
    const last = (await app.events("task:error")).filter((e) => e.payload.task_id === taskId);
    assert.deepEqual(last.map((e) => e.payload), [{ task_id: taskId, error: "任务已取消" }]);
    assert.equal((await app.events("task:complete")).filter((e) => e.payload.task_id === taskId).length, 0);
    await assertAborted(connection, cancelled, `${turn.what}, command`);
    ++cancels;
    lastCancel = cancelled;
  }

  // A retry, a later round or a model call after the classifier would have
  // come by now.
  await sleep(Math.max(0, lastCancel + RETRY_WAIT_MS + 500 - Date.now()));
  assert.equal((await silent.requests()).length, cancels, "one connection per turn, none after its cancel");
  await useRecall(false);
});

test("a turn against a healthy endpoint completes while another hangs, and the hanging one still stops", async (t) => {
  // The chat scenario goes to the healthy peer; the classifier keeps the
  // silent default model.
  const healthy = await app.ok("add_ai_model", {
    input: { name: "healthy", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
             temperature: 0.7, max_tokens: 64 },
  });
  await app.ok("set_model_routing", { scenario: "chat", modelId: healthy });
  await peer.reset();
  await peer.script({ routes: { "/v1/chat/completions": [{ text: "健康的回答" }] } });

  const seen = (await silent.requests()).length;
  await app.ok("start_chat_task_streaming", { taskId: "task_e2e_stuck", messages: [{ role: "user", content: CLASSIFIED }] });
  const connection = await nextConnection(seen, CHAT);
  await app.ok("start_chat_task_streaming", { taskId: "task_e2e_fine", messages: [{ role: "user", content: "你好" }] });
  const done = await app.waitForEvent("task:complete", (e) => e.payload.task_id === "task_e2e_fine");
  assert.equal(done.payload.result, "健康的回答");
  assert.equal((await peer.requests("/v1/chat/completions")).length, 1);
  assert.equal(await silent.hangups(), connection.hangupsBefore, "the hanging request is still open");

  const cancelled = Date.now();
  assert.equal(await app.ok("cancel_chat_task", { taskId: "task_e2e_stuck" }), true);
  const ended = await endedAt("task_e2e_stuck");
  assertEndedSoon(t, ended, cancelled, "beside a healthy turn");
  await assertAborted(connection, cancelled, "beside a healthy turn");
  await sleep(RETRY_WAIT_MS + 500);
  assert.equal((await silent.requests()).length, seen + 1, "nothing sent after the cancel");
  assert.equal((await peer.requests("/v1/chat/completions")).length, 1);
});
