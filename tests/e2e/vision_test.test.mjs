// The vision test commands against the loopback model peer and an xev
// window on the test display: a run's step and completion events, its
// status while it runs and after, one run at a time, a stop while the peer
// holds the decision, and the refusals.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { makeDesktopTools } from "./lib/desktop_tools.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

const KEY = "sk-e2e-vision-0123456789abcdef";
const ROUTE = "/v1/chat/completions";
const START = { appName: "Event Tester", taskDescription: "点一下窗口", delayMs: 0 };

let desktop, peer, tools, app, xev;

before(async () => {
  [desktop, peer] = await Promise.all([startDesktop({ width: 1920, height: 1080 }), startModelPeer({ key: KEY })]);
  tools = makeDesktopTools();
  app = await startApp(desktop, { env: tools.env });
  xev = desktop.client("xev", ["-geometry", "400x300+1200+500"], { LC_ALL: "C.UTF-8", LANG: "C.UTF-8" });
  await waitFor(() => xev.output().includes("Expose event"), { what: "the xev window" });
  await app.listen("vision_test:step");
  await app.listen("vision_test:complete");
});
after(async () => {
  await app?.stop();
  await peer?.stop();
  await desktop?.stop();
  tools?.remove();
});

// The keys of each recorded payload, in the order the page got them.
async function payloadKeys(event) {
  const r = await app.evaluate(`return (window.__e2eEvents[args[0]] || []).map((e) => Object.keys(e.payload));`, event);
  assert.ok(r.ok, r.error);
  return r.value;
}

const completions = async () => (await app.events("vision_test:complete")).length;

test("with the model off a start is refused and nothing runs; a stop has nothing to stop", async () => {
  assert.equal(await app.refused("start_vision_test", START), "AI 未启用，请先在设置中启用 AI 并配置 API Key");
  assert.deepEqual(await app.ok("get_vision_test_status"), { running: false, result: null });
  assert.equal(await app.ok("stop_vision_test"), "没有正在运行的测试");
});

test("a run clicks in the xev window, sends its steps and its end, and keeps the result", async () => {
  await app.ok("save_ai_config", {
    config: {
      enabled: true, api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 512, system_prompt: "", memory_mode: "none",
    },
  });
  await peer.script({
    routes: {
      [ROUTE]: [
        { text: '{"action_type":"click","x":50,"y":60,"reasoning":"点这里"}', delay_ms: 1500 },
        { text: '{"action_type":"done","reasoning":"点好了"}' },
      ],
    },
  });
  assert.equal(await app.ok("start_vision_test", START), "✅ 视觉自动化测试已启动");
  assert.deepEqual(await app.ok("get_vision_test_status"), { running: true, result: null });

  const done = await app.waitForEvent("vision_test:complete", () => true, { timeout: 60000 });
  assert.deepEqual(done.payload, { success: true, total_iterations: 2, final_status: "点好了", error: null });
  // The model's point is in the window's own coordinates.
  await waitFor(() => /ButtonPress event[^]*?\(50,60\), root:/.test(xev.output()),
    { what: "the click at xev" });

  const steps = (await app.events("vision_test:step")).map((e) => e.payload);
  assert.deepEqual(steps.map((s) => [s.iteration, s.action_type, s.x, s.y, s.reasoning, s.success]),
    [[0, "click", 50, 60, "点这里", true], [1, "done", 0, 0, "点好了", true]]);
  assert.ok(steps[0].thumbnail.startsWith("/9j/"), "a JPEG picture of the window");
  const order = ["iteration", "action_type", "x", "y", "text", "reasoning", "success", "error", "thumbnail", "screen_thumbnail"];
  assert.deepEqual(await payloadKeys("vision_test:step"), [order, order]);
  assert.deepEqual(await payloadKeys("vision_test:complete"), [["success", "total_iterations", "final_status", "error"]]);

  const status = await waitFor(async () => {
    const s = await app.ok("get_vision_test_status");
    return !s.running && s;
  }, { what: "the stored result" });
  assert.equal(status.result.final_status, "点好了");
  assert.equal(status.result.steps.length, 2);
  assert.equal(status.result.steps[0].screenshot_base64, steps[0].thumbnail);
});

test("two starts at once give one run; a stop while the peer holds the decision ends it", async () => {
  await peer.reset();
  await peer.script({ required_key: KEY, routes: { [ROUTE]: [{ action: "stall" }] } });
  const before = await completions();
  const r = await app.evaluate(`
    const start = () => window.sorvane.invoke("start_vision_test", args[0]).then((v) => ({ v }), (e) => ({ e }));
    return await Promise.all([start(), start()]);`, START);
  assert.ok(r.ok, r.error);
  const answers = r.value.map((a) => a.v ?? a.e).sort();
  assert.deepEqual(answers, ["✅ 视觉自动化测试已启动", "已有视觉测试正在运行，请先停止"].sort());

  await waitFor(async () => (await peer.requests(ROUTE)).length === 1, { what: "the held decision" });
  assert.equal(await app.ok("stop_vision_test"), "⏹️ 正在停止视觉测试...");
  await waitFor(async () => (await completions()) > before, { what: "the stopped run's end" });
  const done = (await app.events("vision_test:complete")).at(-1).payload;
  assert.deepEqual(done, { success: false, total_iterations: 0, final_status: "用户取消（AI 分析中）", error: null });
  await waitFor(async () => !(await app.ok("get_vision_test_status")).running, { what: "the run to clear its flag" });
  assert.equal((await peer.requests(ROUTE)).length, 1, "one run only");
  assert.equal(await app.ok("stop_vision_test"), "没有正在运行的测试");
});
