// The agent's application tools against real X clients on the test display:
// app_screenshot of an xclock reaches the X11 capture, app_click and
// app_type reach an xev window, also with ten times more distinct keyless
// characters than the display has spare key codes. The clients sit right of
// the application's own 800 x 600 window.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { firstDifference, keyMap, keylessText, typedText } from "./lib/xev.mjs";

const KEY = "sk-e2e-desktop-0123456789abcdef";

let desktop, peer, app;

before(async () => {
  [desktop, peer] = await Promise.all([startDesktop({ width: 1920, height: 1080 }), startModelPeer({ key: KEY })]);
  app = await startApp(desktop);
  await app.ok("add_ai_model", {
    input: {
      name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 512,
    },
  });
  await app.listen("task:complete");
});
after(async () => {
  await app?.stop();
  await peer?.stop();
  await desktop?.stop();
});

// One chat turn whose model first calls the tool, then answers "好了".
async function turn(id, tool, args) {
  await peer.script({
    routes: { "/v1/chat/completions": [{ text: `__TOOL_CALL__:${tool}:${JSON.stringify(args)}` }, { text: "好了" }] },
  });
  const before = (await peer.requests("/v1/chat/completions")).length;
  await app.ok("start_chat_task_streaming", { taskId: id, messages: [{ role: "user", content: "你好" }] });
  const done = await app.waitForEvent("task:complete", (e) => e.payload.task_id === id, { timeout: 60000 });
  assert.equal(done.payload.result, "好了");
  const sent = (await peer.requests("/v1/chat/completions")).slice(before);
  assert.equal(sent.length, 2);
  return JSON.stringify(JSON.parse(sent[1].body).messages);
}

test("app_screenshot of an xclock sends its size and a PNG to the model", async () => {
  desktop.client("xclock", ["-bg", "#336699", "-geometry", "200x150+1200+100"]);
  await waitFor(async () => (await desktop.x("xwininfo", ["-name", "xclock"])).includes("IsViewable"),
    { what: "the xclock window" });
  const last = await turn("task_e2e_shot", "app_screenshot", { app_name: "xclock" });
  assert.ok(last.includes("窗口尺寸: 200x150"), last.slice(0, 2000));
  // Base64 of the PNG signature.
  assert.ok(last.includes("iVBORw0KGgo"), last.slice(0, 2000));
});

test("app_click and app_type reach an xev window", async () => {
  const xev = desktop.client("xev", ["-geometry", "400x300+1200+500"], { LC_ALL: "C.UTF-8", LANG: "C.UTF-8" });
  await waitFor(() => xev.output().includes("Expose event"), { what: "the xev window" });

  const clicked = await turn("task_e2e_click", "app_click", { x: 1300, y: 600 });
  assert.ok(clicked.includes("✅ 已点击坐标 (1300, 600)"), clicked.slice(0, 2000));
  await waitFor(() => /ButtonPress event[^]*?root:\(1300,600\)/.test(xev.output()), { what: "xev's ButtonPress" });

  // The pointer stays over xev, so the keys go there.
  const typed = await turn("task_e2e_type", "app_type", { text: "你好" });
  assert.ok(typed.includes("✅ 已输入文本: 你好"), typed.slice(0, 2000));
  await waitFor(() => xev.output().includes("(keysym 0x1004f60,") && xev.output().includes("(keysym 0x100597d,"),
    { what: "both characters at xev" });
});

test("app_type of 200 distinct keyless characters and ASCII arrives whole and in order", async () => {
  const xev = desktop.client("xev", ["-geometry", "400x300+1500+600"], { LC_ALL: "C.UTF-8", LANG: "C.UTF-8" });
  await waitFor(() => xev.output().includes("Expose event"), { what: "the xev window" });
  await turn("task_e2e_click_many", "app_click", { x: 1700, y: 750 });
  await waitFor(() => /ButtonPress event[^]*?root:\(1700,750\)/.test(xev.output()), { what: "xev's ButtonPress" });

  const map = await keyMap(desktop);
  const text = keylessText(200);
  const start = xev.output().length;
  const typed = await turn("task_e2e_type_many", "app_type", { text });
  assert.ok(typed.includes("✅ 已输入文本: "), typed.slice(0, 2000));
  let got = "";
  await waitFor(() => (got = typedText(xev.output().slice(start))).length >= text.length,
    { what: "every character at xev", timeout: 30000 }).catch(() => {});
  assert.equal(firstDifference(got, text), null);
  assert.equal(await keyMap(desktop), map, "the key map is as before");
});
