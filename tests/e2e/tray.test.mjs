// The tray icon as a panel sees it over D-Bus: the item, its menu, and what
// a click does to the window.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchApp, sleep, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startTrayHost } from "./lib/tray_host.mjs";

let desktop, host, app, item, windowId;
before(async () => {
  desktop = await startDesktop();
  host = await startTrayHost(desktop);
  app = await startApp(desktop);
  item = await host.waitForItem();
  windowId = (await desktop.x("xdotool", ["search", "--onlyvisible", "--name", "^SorvaneBot$"])).trim();
});
after(async () => {
  await app?.stop();
  await host?.stop();
  await desktop?.stop();
});

const pageState = async () =>
  (await app.evaluate(`return { visibility: document.visibilityState, focus: document.hasFocus() };`)).value;
const focusedWindow = () => desktop.x("xdotool", ["getwindowfocus"]).then((s) => s.trim(), () => "none");
const mapState = async () => /Map State: (\w+)/.exec(await desktop.x("xwininfo", ["-id", windowId]))[1];

async function hideWindow() {
  await desktop.x("xdotool", ["windowunmap", "--sync", windowId]);
  await waitFor(async () => (await pageState()).visibility === "hidden", { what: "the page to be hidden" });
}

async function expectShownAndFocused() {
  await waitFor(
    async () => {
      const s = await pageState();
      return s.visibility === "visible" && s.focus && (await focusedWindow()) === windowId;
    },
    { what: "the window to be shown with the focus" },
  );
  assert.equal(await mapState(), "IsViewable");
}

test("the item carries the tooltip, the icon and a two-entry menu", async () => {
  assert.equal(item.service, `org.kde.StatusNotifierItem-${item.service.split("-")[1]}-1`);
  assert.deepEqual(await item.property("ToolTip"), ["", [], "SorvaneBot 🐱", ""]);
  assert.equal(await item.property("Title"), "SorvaneBot");
  assert.equal(await item.property("Status"), "Active");
  // A left click is the application's, not the menu's.
  assert.equal(await item.property("ItemIsMenu"), false);

  const pixmaps = await item.property("IconPixmap");
  const sizes = pixmaps.map(([w, h]) => `${w}x${h}`);
  assert.ok(sizes.includes("22x22") && sizes.includes("32x32"), sizes.join(" "));
  for (const [w, h, argb] of pixmaps) {
    assert.equal(argb.length, w * h * 4);
    // Network byte order: alpha first. The corner is clear, the face is not.
    assert.equal(argb[0], 0, "top-left pixel is transparent");
    const centre = ((h >> 1) * w + (w >> 1)) * 4;
    assert.equal(argb[centre], 255, `${w}x${h} centre alpha`);
  }

  const menu = await item.menuLayout();
  assert.deepEqual(
    menu.children.map((c) => [c.props.label, c.props.enabled, c.props.visible]),
    [
      ["显示窗口", true, true],
      ["退出", true, true],
    ],
  );
});

test("a left click and the show item bring the hidden window back with the focus", async () => {
  for (const [what, act] of [
    ["left click", () => item.activate(30, 40)],
    ["show item", () => item.clickMenuItem("显示窗口")],
  ]) {
    await hideWindow();
    await act();
    await expectShownAndFocused().catch((e) => assert.fail(`${what}: ${e.message}`));
  }
});

test("a right or middle click leaves a hidden window hidden", async () => {
  await hideWindow();
  await item.contextMenu();
  await item.secondaryActivate();
  await item.menuLayout(); // a round trip after both clicks
  await sleep(300);
  assert.equal(await mapState(), "IsUnMapped");
  assert.equal((await pageState()).visibility, "hidden");
  await item.activate();
  await expectShownAndFocused();
});

test("an event for an unknown menu entry is refused and changes nothing", async () => {
  await assert.rejects(item.clickMenuItem(99), /no such menu item/);
  assert.deepEqual(await app.invoke("check_config"), { ok: true, value: false });
});

test("a panel that starts after the application still gets the item", async () => {
  await host.stop();
  host = await startTrayHost(desktop);
  const again = await host.waitForItem((s) => s === item.service);
  assert.equal(await again.property("Title"), "SorvaneBot");
});

test("quit from the menu ends the application with status 0", async () => {
  const proc = launchApp(desktop);
  try {
    const own = await host.waitForItem((s) => s.startsWith(`org.kde.StatusNotifierItem-${proc.pid}-`));
    await own.clickMenuItem("退出");
    const { code, signal } = await Promise.race([proc.exited, sleep(10000).then(() => ({ code: "timeout" }))]);
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, proc.output());
  } finally {
    await proc.stop();
  }
});
