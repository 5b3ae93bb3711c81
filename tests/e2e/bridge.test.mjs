// The page bridge itself: what the page can send, what comes back, events.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import { startApp, startDesktop } from "./lib/harness.mjs";
import { startWebFixture } from "./lib/web_fixture.mjs";

let desktop, app;
before(async () => {
  desktop = await startDesktop();
  app = await startApp(desktop);
});
after(async () => {
  await app?.stop();
  await desktop?.stop();
});

test("malformed invocations are rejected with a reason and the bridge keeps working", async () => {
  const cases = [
    // through window.sorvane.invoke
    { body: `return window.sorvane.invoke(42);`, error: /command name must be a string/ },
    { body: `const a = {}; a.self = a; return window.sorvane.invoke("check_config", a);`, error: /cannot be written as JSON/ },
    { body: `return window.sorvane.invoke("check_config", 10n);`, error: /cannot be written as JSON/ },
    { body: `return window.sorvane.invoke("check_config", "text");`, error: /must be a JSON object, found string/ },
    { body: `return window.sorvane.invoke("check_config", [1, 2]);`, error: /must be a JSON object, found sequence/ },
    { body: `return window.sorvane.invoke("check_config", null);`, error: /must be a JSON object, found null/ },
    // straight to the message channel, as a broken page might
    { body: `return window.webkit.messageHandlers.sorvane.postMessage(5);`, reply: /^0invalid invocation/ },
    { body: `return window.webkit.messageHandlers.sorvane.postMessage({ name: "check_config" });`, reply: /^0invalid invocation/ },
    { body: `return window.webkit.messageHandlers.sorvane.postMessage({ name: "check_config", args: "{nope" });`, reply: /^0invalid args for command `check_config`: the arguments are not valid JSON/ },
    { body: `return window.webkit.messageHandlers.sorvane.postMessage({ name: "check_config", args: "" });`, reply: /^1(true|false)$/ },
    // an answer that comes later reaches only a call the bridge can find again by its id
    { body: `return window.webkit.messageHandlers.sorvane.postMessage({ name: "cancel_chat_task", args: '{"taskId":"none"}' });`, reply: /^0invalid invocation: this command answers later/ },
  ];
  for (const { body, error, reply } of cases) {
    const r = await app.evaluate(body);
    if (error) {
      assert.equal(r.ok, false, body);
      assert.match(r.error, error, body);
    } else {
      assert.equal(r.ok, true, body);
      assert.match(r.value, reply, body);
    }
  }
  assert.deepEqual(await app.invoke("check_config"), { ok: true, value: false });
});

test("payloads of tens of megabytes pass both ways", async () => {
  // A data URI as large as a big image, built in the page so that only the
  // bridge carries it.
  const r = await app.evaluate(`
    const big = "data:image/png;base64," + "QUJD".repeat(8 * 1024 * 1024);
    await window.sorvane.invoke("save_config", { config: { baseUrl: big } });
    const back = await window.sorvane.invoke("get_config");
    await window.sorvane.invoke("save_config", { config: { baseUrl: "https://api.example.test" } });
    return { sent: big.length, same: back.baseUrl === big };`);
  assert.equal(r.ok, true, r.error);
  assert.equal(r.value.sent, 22 + 32 * 1024 * 1024);
  assert.equal(r.value.same, true);
});

test("answers keep non-ASCII text and concurrent calls each get their own answer", async () => {
  const r = await app.evaluate(`
    await window.sorvane.invoke("save_config", { config: { model: "模型 🐱 \\u2028 \\"q\\"" } });
    const answers = await Promise.all(
      Array.from({ length: 50 }, (_, i) => i % 2 ? window.sorvane.invoke("get_config") : window.sorvane.invoke("nope" + i).catch((e) => e)));
    return answers;`);
  assert.equal(r.ok, true, r.error);
  r.value.forEach((answer, i) => {
    if (i % 2) assert.equal(answer.model, "模型 🐱 \u2028 \"q\"");
    else assert.equal(answer, `Command nope${i} not found`);
  });
});

test("asynchronous commands answer from their own threads, each its own answer as it finishes", async () => {
  // A model endpoint on loopback, one base URL per caller: "slow" answers
  // late, "fast" at once, "bad" is refused.
  const web = await startWebFixture();
  try {
    const json = { "Content-Type": "application/json" };
    await web.route("/slow/v1/models", { body: '{"data":[]}', headers: json, delay_ms: 800 });
    await web.route("/fast/v1/models", { body: '{"data":[]}', headers: json });
    await web.route("/bad/v1/models", { status: 401, body: '{"error":{"message":"no"}}', headers: json });
    const r = await app.evaluate(
      `const [origin] = args;
       const order = [];
       const call = (apiKey) => window.sorvane.invoke("test_api_connection", { apiKey, baseUrl: origin + "/" + apiKey + "/v1" }).then(
         (value) => { order.push(apiKey); return { ok: true, value }; },
         (error) => { order.push(apiKey); return { ok: false, error }; });
       const [slow, fast, bad] = await Promise.all([call("slow"), call("fast"), call("bad")]);
       return { slow, fast, bad, order };`,
      web.origin,
    );
    assert.equal(r.ok, true, r.error);
    assert.deepEqual(r.value.slow, { ok: true, value: true });
    assert.deepEqual(r.value.fast, { ok: true, value: true });
    assert.deepEqual(r.value.bad, { ok: false, error: "API Key 无效" });
    assert.equal(r.value.order.at(-1), "slow");
    const keys = (await web.requests()).map((q) => [q.path, q.headers.find(([n]) => n.toLowerCase() === "authorization")?.[1]]);
    assert.deepEqual(keys.sort(), [["/bad/v1/models", "Bearer bad"], ["/fast/v1/models", "Bearer fast"],
      ["/slow/v1/models", "Bearer slow"]]);
  } finally {
    await web.stop();
  }
});

test("listen subscribes handlers that get {event, payload} until unsubscribed", async () => {
  const r = await app.evaluate(`
    const seen = [];
    const off1 = window.sorvane.listen("task:step", (e) => seen.push(["a", e]));
    const off2 = window.sorvane.listen("task:step", () => { throw new Error("a failing handler"); });
    const off3 = window.sorvane.listen("task:step", (e) => seen.push(["b", e]));
    window.sorvane.listen("other", (e) => seen.push(["other", e]));
    if (typeof off1 !== "function") return "listen did not return a function";
    window.__sorvaneDispatch("task:step", '{"name":"开始处理","n":1}');
    off1();
    off1();
    window.__sorvaneDispatch("task:step", '{"n":2}');
    off2(); off3();
    window.__sorvaneDispatch("task:step", '{"n":3}');
    window.__sorvaneDispatch("nobody", '{"n":4}');
    window.__sorvaneDispatch("task:step", 'not json');
    return seen;`);
  assert.equal(r.ok, true, r.error);
  assert.deepEqual(r.value, [
    ["a", { event: "task:step", payload: { name: "开始处理", n: 1 } }],
    ["b", { event: "task:step", payload: { name: "开始处理", n: 1 } }],
    ["b", { event: "task:step", payload: { n: 2 } }],
  ]);

  const bad = await app.evaluate(`window.sorvane.listen(5, () => {});`);
  assert.equal(bad.ok, false);
  assert.match(bad.error, /event name must be a string/);
});

test("the bridge cannot be replaced by page code", async () => {
  const r = await app.evaluate(`
    const before = window.sorvane;
    try { window.sorvane = { invoke: () => Promise.resolve("fake") }; } catch (e) {}
    try { window.sorvane.invoke = () => Promise.resolve("fake"); } catch (e) {}
    return window.sorvane === before && await window.sorvane.invoke("check_config") !== "fake";`);
  assert.deepEqual(r, { ok: true, value: true });
});

// The application's own process: the one whose HOME is this test's.
function appPid() {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0")[0];
      if (!cmd.endsWith("sorvanebot")) continue;
      const env = readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (env.includes(`HOME=${app.home.home}`)) return entry;
    } catch {
      // gone, or not ours to read
    }
  }
  return null;
}
const peakKiB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);

test("command names with a NUL or a lone surrogate run nothing and are shown escaped", async () => {
  await app.ok("save_config", { config: { model: "kept" } });
  const r = await app.evaluate(`
    const post = (name, args) => window.webkit.messageHandlers.sorvane.postMessage({ name, args });
    const config = JSON.stringify({ config: { model: "changed" } });
    return [
      await window.sorvane.invoke("save_config\\u0000evil", { config: { model: "changed" } }).catch((e) => e),
      await post("save_config\\u0000evil", config),
      await post("save_config\\ud800", config),
      await post("\\udc00save_config", config),
      await window.sorvane.invoke("get_config"),
    ];`);
  assert.equal(r.ok, true, r.error);
  const [viaInvoke, nul, high, low, config] = r.value;
  assert.equal(viaInvoke, "Command save_config\\u0000evil not found");
  assert.equal(nul, "0Command save_config\\u0000evil not found");
  assert.equal(high, "0Command save_config\\ud800 not found");
  assert.equal(low, "0Command \\udc00save_config not found");
  assert.equal(config.model, "kept");
});

test("arguments nested deeper than 512 levels are refused, without memory out of proportion", async () => {
  const pid = appPid();
  assert.ok(pid, "the application's process");
  const r = await app.evaluate(`
    const post = (args) => window.webkit.messageHandlers.sorvane.postMessage({ name: "check_config", args });
    const nested = (depth) => '{"v":' + "[".repeat(depth - 1) + "]".repeat(depth - 1) + "}";
    const out = {};
    for (const depth of [511, 512, 513]) out[depth] = await post(nested(depth));
    return out;`);
  assert.equal(r.ok, true, r.error);
  assert.match(r.value[511], /^1(true|false)$/);
  assert.match(r.value[512], /^1(true|false)$/);
  const refusal = "0invalid args for command `check_config`: the arguments are not valid JSON: nested deeper than 512 levels";
  assert.equal(r.value[513], refusal);

  const before = peakKiB(pid);
  const deep = await app.evaluate(`
    const text = "[".repeat(100000) + "]".repeat(100000);
    return [text.length, await window.webkit.messageHandlers.sorvane.postMessage({ name: "check_config", args: text })];`);
  assert.equal(deep.ok, true, deep.error);
  const [size, reply] = deep.value;
  assert.equal(reply, refusal);
  const grown = (peakKiB(pid) - before) * 1024;
  assert.ok(grown < 10 * size, `peak memory grew by ${grown} bytes for ${size} bytes of text`);
});
