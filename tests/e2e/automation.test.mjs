// The automation commands against real X clients on the test display, with
// the stand-in desktop tools first on the application's PATH: application
// control, clicks and typing that arrive in an xev window, the screen and
// window pictures, and step sequences that wait off the main thread. The
// clients sit right of the application's own 800 x 600 window.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { appBinary, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { makeDesktopTools } from "./lib/desktop_tools.mjs";
import { startTrayHost } from "./lib/tray_host.mjs";

let desktop, host, tools, app, xev;


// Width and height from a base64 PNG's header.
function pngSize(base64) {
  const bytes = Buffer.from(base64, "base64");
  assert.equal(bytes.subarray(0, 8).toString("hex"), "89504e470d0a1a0a");
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

// The answer as the page sees it, keys in the order they came.
async function inOrder(name, args = {}) {
  const r = await app.evaluate(`return JSON.stringify(await window.sorvane.invoke(args[0], args[1]));`, name, args);
  assert.ok(r.ok, r.error);
  return JSON.parse(r.value);
}

before(async () => {
  desktop = await startDesktop({ width: 1920, height: 1080 });
  host = await startTrayHost(desktop);
  tools = makeDesktopTools();
  app = await startApp(desktop, { env: tools.env });
  xev = desktop.client("xev", ["-geometry", "400x300+1200+500"], { LC_ALL: "C.UTF-8", LANG: "C.UTF-8" });
  await waitFor(() => xev.output().includes("Expose event"), { what: "the xev window" });
});
after(async () => {
  await app?.stop();
  await host?.stop();
  await desktop?.stop();
  tools?.remove();
});

test("get_installed_apps answers the eight applications in order with what the stand-in says runs", async () => {
  tools.rule("osascript", 'contains "Finder"', 0, "true\\n");
  const apps = await inOrder("get_installed_apps");
  assert.deepEqual(
    apps.map((a) => [a.name, a.is_running]),
    [["WeChat", false], ["微信", false], ["QQ", false], ["Finder", true], ["Safari", false], ["Notes", false],
      ["抖音", false], ["同花顺", false]],
  );
  assert.deepEqual(Object.keys(apps[0]), ["name", "bundle_id", "is_running"]);
  assert.equal(await app.ok("is_app_running", { appName: "Finder" }), true);
});

test("a click at a point of the xev window arrives there, and the pointer stays on it; typed Chinese arrives too", async () => {
  const clicked = await app.ok("simulate_click", { x: 1300, y: 600 });
  assert.deepEqual(clicked, { success: true, x: 1300, y: 600, error: null });
  await waitFor(() => /ButtonPress event[^]*?root:\(1300,600\)/.test(xev.output()), { what: "xev's ButtonPress" });
  assert.deepEqual(await app.ok("get_mouse_position"), [1300, 600]);

  assert.deepEqual(await app.ok("simulate_type", { text: "中文" }), { success: true, text: "中文", error: null });
  await waitFor(() => xev.output().includes("(keysym 0x1004e2d,") && xev.output().includes("(keysym 0x1006587,"),
    { what: "both characters at xev" });
});

test("simulate_key of enter runs osascript with key code 36 and answers null", async () => {
  const before = tools.calls().length;
  assert.equal(await app.ok("simulate_key", { key: "enter" }), null);
  const sent = tools.calls().slice(before);
  assert.equal(sent.length, 1);
  assert.equal(sent[0][0], "osascript");
  assert.ok(sent[0].join(" ").includes("key code 36"), sent[0].join(" "));
  assert.equal(await app.refused("simulate_key", { key: "hyper" }), "不支持的按键: hyper");
});

test("capture_screen answers a PNG of the display; capture_app_screen a window's picture or the fallback's file", async () => {
  const screen = await inOrder("capture_screen");
  assert.deepEqual(Object.keys(screen), ["success", "image_base64", "width", "height", "error"]);
  assert.equal(screen.success, true);
  assert.deepEqual([screen.width, screen.height], [1920, 1080]);
  assert.deepEqual(pngSize(screen.image_base64), [1920, 1080]);

  desktop.client("xclock", ["-bg", "#336699", "-geometry", "200x150+1200+100"]);
  await waitFor(async () => (await desktop.x("xwininfo", ["-name", "xclock"])).includes("IsViewable"),
    { what: "the xclock window" });
  const win = await app.ok("capture_app_screen", { appName: "xclock" });
  assert.equal(win.success, true, win.error);
  assert.deepEqual([win.width, win.height], [200, 150]);
  assert.deepEqual(pngSize(win.image_base64), [200, 150]);

  // No window of that name: the front window's rectangle through screencapture.
  const fixture = Buffer.concat([
    Buffer.from("89504e470d0a1a0a0000000d49484452000000070000000b", "hex"),
    Buffer.from("rest of the fixture"),
  ]);
  tools.setShot(fixture);
  tools.rule("osascript", "front window", 0, "10,20,7,11\\n");
  const before = tools.calls().length;
  const shot = await app.ok("capture_app_screen", { appName: "NoSuchWindow" });
  assert.deepEqual(shot, { success: true, image_base64: fixture.toString("base64"), width: 7, height: 11, error: null });
  const capture = tools.calls().slice(before).find((c) => c[0] === "screencapture");
  assert.deepEqual(capture.slice(0, 4), ["screencapture", "-R", "10,20,7,11", "-x"]);
});

test("a sequence clicks, types and waits at the xev window", async () => {
  const r = await app.ok("run_automation_sequence", {
    steps: [
      { action: "click", params: { x: 1250, y: 550 } },
      { action: "type", params: { text: "ab" } },
      { action: "wait", params: { ms: 100 } },
    ],
  });
  assert.deepEqual(r, {
    success: true, steps_completed: 3, results: ["点击 (1250, 550)", "输入文本: ab", "等待 100ms"], error: null,
    screenshot: null,
  });
  await waitFor(() => /ButtonPress event[^]*?root:\(1250,550\)/.test(xev.output()), { what: "the sequence's click" });
  await waitFor(() => /keysym 0x61, a\)[^]*keysym 0x62, b\)/.test(xev.output()), { what: "the sequence's typing" });
});

test("while a sequence waits 5 s, a synchronous command answers before it", async () => {
  const r = await app.evaluate(`
    const order = [];
    const waiting = window.sorvane.invoke("run_automation_sequence", { steps: [{ action: "wait", params: { ms: 5000 } }] })
      .then((v) => { order.push("sequence"); return v; });
    await new Promise((resolve) => setTimeout(resolve, 100));
    await window.sorvane.invoke("get_logs", { limit: 1 });
    order.push("get_logs");
    const sequence = await waiting;
    return { order, sequence };`);
  assert.ok(r.ok, r.error);
  assert.deepEqual(r.value.order, ["get_logs", "sequence"]);
  assert.deepEqual(r.value.sequence.results, ["等待 5000ms"]);
});

test("the tray's quit while a sequence waits 600 s ends the application with status 0 within 5 s", async () => {
  // A wrapper that keeps the application's exit status.
  const dir = mkdtempSync(path.join(os.tmpdir(), "sorvane-quit-"));
  const status = path.join(dir, "status");
  const wrapper = path.join(dir, "app.sh");
  writeFileSync(wrapper, `#!/bin/sh\n'${appBinary}' "$@"\necho $? > '${status}'\n`);
  chmodSync(wrapper, 0o700);
  const earlier = host.items();
  const quitting = await startApp(desktop, { env: tools.env, binary: wrapper });
  try {
    const item = await host.waitForItem((s) => !earlier.includes(s));
    const before = tools.calls().length;
    // The key step shows that the sequence has started before it waits.
    const started = await quitting.evaluate(`
      window.sorvane.invoke("run_automation_sequence", { steps: [
        { action: "key", params: { key: "tab" } }, { action: "wait", params: { ms: 600000 } }] });
      return "started";`);
    assert.ok(started.ok, started.error);
    await waitFor(() => tools.calls().length > before, { what: "the sequence's first step" });
    await item.clickMenuItem("退出");
    await waitFor(() => existsSync(status) && readFileSync(status, "utf8").trim() !== "", {
      timeout: 5000,
      what: "the application to exit",
    });
    assert.equal(readFileSync(status, "utf8").trim(), "0", quitting.output());
  } finally {
    await quitting.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
