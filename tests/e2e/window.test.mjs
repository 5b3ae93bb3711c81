// The window as a person gets it from the README's run command, and the
// automation switch, and the page brought back when its renderer dies.
import assert from "node:assert/strict";
import { createServer } from "node:net";
import path from "node:path";
import { after, before, test } from "node:test";
import { buildDir, launchApp, sleep, sourceDir, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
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

test("the run command opens the window main, titled, sized and with the cat icon", async (t) => {
  const proc = launchApp(desktop, {
    command: path.join(sourceDir, "scripts/run.sh"),
    env: { SORVANE_BUILD_DIR: buildDir },
  });
  try {
    const windowId = await waitFor(
      () => desktop.x("xdotool", ["search", "--onlyvisible", "--name", "^SorvaneBot$"]).then((s) => s.trim()),
      { timeout: 60000, what: () => `the window (output: ${proc.output()})` },
    );
    const info = await desktop.x("xwininfo", ["-id", windowId]);
    assert.match(info, /"SorvaneBot"/);
    assert.match(info, /Width: 800\n/);
    assert.match(info, /Height: 600\n/);
    const props = await desktop.x("xprop", ["-id", windowId, "WM_WINDOW_ROLE", "_NET_WM_ICON"]);
    assert.match(props, /WM_WINDOW_ROLE\(STRING\) = "main"/);
    const icons = [...props.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`);
    assert.ok(icons.includes("16x16") && icons.includes("128x128"), `window icons: ${icons.join(" ")}`);

    // Let the page paint before the picture is taken.
    await sleep(1000);
    const file = await desktop.screenshot("run-command");
    t.diagnostic(`screenshot of the window: ${file}`);

    const item = await host.waitForItem((s) => s.startsWith(`org.kde.StatusNotifierItem-${proc.pid}-`));
    await item.clickMenuItem("退出");
    const { code } = await Promise.race([proc.exited, sleep(10000).then(() => ({ code: "timeout" }))]);
    assert.equal(code, 0, proc.output());
    assert.match(proc.output(), /^\[ INFO\]\[system\] System tray initialized with cute cat icon 🐱$/m);
  } finally {
    await proc.stop();
  }
});

test("closing the window ends the application", async () => {
  const earlier = host.items();
  const app = await startApp(desktop);
  try {
    const item = await host.waitForItem((s) => !earlier.includes(s));
    const pid = Number(item.service.split("-")[1]);
    await app.driver.close();
    await waitFor(
      () => {
        try {
          process.kill(pid, 0);
          return false;
        } catch {
          return true;
        }
      },
      { what: "the application to end" },
    );
  } finally {
    await app.stop();
  }
});

test("WebDriver gets the window only with --automation", async (t) => {
  const app = await startApp(desktop);
  try {
    const caps = await app.driver.getCapabilities();
    assert.equal(caps.get("browserName"), "SorvaneBot");
    assert.equal(await app.driver.getTitle(), "SorvaneBot");
    assert.equal(await app.driver.getCurrentUrl(), "app://localhost/index.html");
    const file = await app.screenshot("page");
    t.diagnostic(`screenshot of the page: ${file}`);
  } finally {
    await app.stop();
  }
  // A session comes up in about a second when automation is allowed.
  await assert.rejects(startApp(desktop, { args: [], sessionTimeout: 4000 }), /did not start under WebDriver/);
});

test("a killed page renderer is replaced: the page comes back and answers", async () => {
  // Attached: the driver ends its session when the renderer dies, and a
  // new one finds the same application.
  const app = await startApp(desktop, { attach: true });
  try {
    const [pid] = app.processes();
    const text = () => app.driver.executeScript("return document.body.innerText");
    const shown = await waitFor(text, { what: "the page's text" });
    await app.driver.executeScript("window.__e2eBefore = true");
    // A call still running when the renderer dies: a request to a server
    // that never answers, ended once the page is gone.
    const held = [];
    const silent = createServer((socket) => held.push(socket));
    await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
    app.evaluate(`return window.sorvane.invoke("fetch_text_from_url", { url: args[0] });`,
      `http://127.0.0.1:${silent.address().port}/`).catch(() => {});
    await waitFor(() => held.length > 0, { what: "the request under way" });
    const renderers = app.processes("WebKitWebProcess");
    assert.ok(renderers.length > 0, "a renderer below the application");
    for (const r of renderers) process.kill(r, "SIGKILL");

    await waitFor(() => /^\[shell\] the page's renderer ended \(it crashed\); loading the page again$/m.test(app.output()),
      { what: () => `the shell's line\n${app.output()}` });
    for (const socket of held) socket.destroy();
    silent.close();
    await app.reconnect();
    // A new document in a new renderer, drawn as before, with the bridge.
    assert.equal(await app.driver.executeScript("return window.__e2eBefore === undefined"), true, "a new document");
    await waitFor(async () => (await text()) === shown, { what: "the page's text again" });
    assert.ok(app.processes("WebKitWebProcess").some((r) => !renderers.includes(r)), "a new renderer");
    assert.deepEqual(app.processes(), [pid], "the same application");
    const answer = await app.invoke("get_config");
    assert.equal(answer.ok, true, answer.error);
  } finally {
    await app.stop();
  }
});
