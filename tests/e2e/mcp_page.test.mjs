// The MCP page in the real window against the real back end: the default
// servers with their counts, the enable switch, deleting, installing a
// preset through the stand-in npx, a refused custom server, and a runtime
// download from the loopback fixture server filling the log box.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until } from "selenium-webdriver";
import { standInBin, startApp, startDesktop, waitFor, withModelConfig } from "./lib/harness.mjs";
import { startWebFixture } from "./lib/web_fixture.mjs";

// An XPath string literal: XPath has no escapes, so a text with double
// quotes goes between single ones.
const literal = (text) => (text.includes('"') ? `'${text}'` : `"${text}"`);
const byText = (tag, text) => By.xpath(`//${tag}[normalize-space(.)=${literal(text)}]`);
const byLabel = (label) => By.css(`[aria-label=${JSON.stringify(label)}]`);
// The page's notice whose text starts so (its close button follows the text).
const byNotice = (start) => By.xpath(`//div[@role="status"][starts-with(normalize-space(.), ${literal(start)})]`);

function script(file, body) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, `#!/bin/sh\n${body}\n`);
  chmodSync(file, 0o755);
}

// A uv archive as its publisher lays it out: one top-level directory.
function uvArchive() {
  const dir = mkdtempSync(path.join(os.tmpdir(), "sorvane-uv-"));
  script(path.join(dir, "uv-x86_64-unknown-linux-gnu/uv"), "echo uv 0.5.0");
  script(path.join(dir, "uv-x86_64-unknown-linux-gnu/uvx"), "echo uv 0.5.0");
  const file = path.join(dir, "uv.tar.gz");
  execFileSync("tar", ["-czf", file, "-C", dir, "uv-x86_64-unknown-linux-gnu"]);
  return readFileSync(file);
}

let desktop, app, home, bin, web;
before(async () => {
  [desktop, web] = await Promise.all([startDesktop(), startWebFixture()]);
  home = withModelConfig();
  bin = mkdtempSync(path.join(os.tmpdir(), "sorvane-mcp-page-bin-"));
  script(path.join(bin, "npm"), `echo "$*" >> "${bin}/npm-args"\necho "removed 1 package"`);
  const archive = uvArchive();
  // Slow pieces keep the download running long enough to see its log box.
  await web.route("/uv/uv.tar.gz", { body_base64: archive.toString("base64"), piece_size: Math.ceil(archive.length / 8),
    piece_delay_ms: 250, headers: { "Content-Type": "application/gzip" } });
  await web.route("/uv/uv.tar.gz.sha256", { body: createHash("sha256").update(archive).digest("hex") + "  uv.tar.gz\n" });
  app = await startApp(desktop, {
    home,
    env: { PATH: `${standInBin}:${bin}:${process.env.PATH}`, SORVANEBOT_ENDPOINT_UV_ARCHIVE: web.url("/uv/uv.tar.gz") },
  });
});
after(async () => {
  await app?.stop();
  await web?.stop();
  await desktop?.stop();
  home?.remove();
});

async function shows(locator, what, timeout = 20000) {
  return app.driver.wait(until.elementLocated(locator), timeout, `the page never showed ${what}`);
}

// A toast floats over the page and goes after a few seconds; closed first,
// it cannot cover a button between the moment a click is aimed and the
// moment it lands.
async function closeNotice(notice) {
  try {
    await notice.findElement(byLabel("关闭提示")).click();
  } catch (e) {
    if (e.name !== "StaleElementReferenceError") throw e;  // it went by itself
  }
  await app.driver.wait(until.stalenessOf(notice), 5000, "the notice stayed");
}

async function screenshot(t, name) {
  await app.driver.executeAsyncScript(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));");
  t.diagnostic(`screenshot of ${name}: ${await app.screenshot(name)}`);
}

const startedCount = async () =>
  (await app.ok("get_logs", { limit: 500 })).filter((r) => /^Started \d+ MCP servers$/.test(r.message)).length;

async function openPage() {
  await app.driver.navigate().refresh();
  await (await shows(byText("button", "MCP 服务"), "the sidebar entry")).click();
  await shows(byText("h2", "🔌 MCP 服务"), "the page title");
}

test("the installed tab lists the default servers with their counts once they run", async (t) => {
  await waitFor(async () => (await startedCount()) >= 1, { timeout: 60000, what: "the default servers to start" });
  await openPage();
  await shows(byText("div", "共 2 个服务，2 个已启用"), "the count line");
  for (const name of ["文件系统", "内存存储"]) {
    const card = await shows(By.css(`[data-server="${name}"]`), name);
    const counts = await card.findElement(By.css(".mcp-counts")).getText();
    assert.match(counts, /🛠️ [1-9]\d*/, `${name}: ${counts}`);
    assert.match(await card.getText(), /npx -y @modelcontextprotocol\/server-/);
  }
  await screenshot(t, "installed");
});

test("enabling a server starts it; disabling only updates the row", async () => {
  const id = await app.ok("add_mcp_server", {
    input: { name: "everything", command: "npx", args: "-y @modelcontextprotocol/server-everything" } });
  await app.ok("update_mcp_server_enabled", { id, enabled: false });
  await openPage();
  await shows(byText("div", "共 3 个服务，2 个已启用"), "the disabled row");
  const toggle = await app.driver.findElement(byLabel("启用 everything"));
  await app.driver.executeScript("arguments[0].click()", toggle);
  await shows(byText("div", "共 3 个服务，3 个已启用"), "the enabled count");
  await waitFor(async () => (await app.ok("get_mcp_tools")).some((t) => t.server === "everything"),
    { timeout: 60000, what: "the enabled server to run" });

  await app.driver.executeScript("arguments[0].click()", toggle);
  await shows(byText("div", "共 3 个服务，2 个已启用"), "the disabled count");
  assert.equal((await app.ok("get_mcp_servers")).find((r) => r.id === id).enabled, false);
  assert.ok((await app.ok("get_mcp_tools")).some((t) => t.server === "everything"), "disabling stops nothing");
  await app.ok("delete_mcp_server", { id });
  await openPage();
  await shows(byText("div", "共 2 个服务，2 个已启用"), "the two defaults again");
});

// Whether a person sees the element: it is what lies on top at its centre.
const onTop = (element) => app.driver.executeScript(`
  const el = arguments[0];
  const r = el.getBoundingClientRect();
  return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));`, element);

// The custom dialog submitted with a name and no command: its refusal
// shows above it. Answers the dialog, still open.
async function refuseWithoutCommand() {
  await (await app.driver.findElement(byText("button", "➕ 自定义服务"))).click();
  const dialog = await shows(By.css('[role=dialog][aria-label="添加 MCP 服务"]'), "the custom dialog");
  await dialog.findElement(byLabel("名称")).sendKeys("mine");
  await dialog.findElement(byText("button", "添加")).click();
  const refused = await shows(byNotice("请填写名称和命令"), "the refusal");
  assert.equal(await onTop(refused), true, "the refusal is under the dialog's overlay");
  return dialog;
}

test("the custom dialog's refusal and failed install show their toasts above the dialog", async (t) => {
  const dialog = await refuseWithoutCommand();

  await dialog.findElement(byLabel("命令")).sendKeys("/nonexistent/mcp-server");
  await dialog.findElement(byText("button", "添加")).click();
  const failed = await shows(byNotice("安装失败: "), "the failed install", 30000);
  assert.equal(await onTop(failed), true, "the failure is under the dialog's overlay");
  assert.equal(await onTop(dialog.findElement(byLabel("名称"))), true, "the dialog stays open beneath");
  await screenshot(t, "toast-light");
  await closeNotice(failed);
  await dialog.findElement(byText("button", "取消")).click();
  assert.equal((await app.ok("get_mcp_servers")).some((s) => s.name === "mine"), false);
});

test("deleting uninstalls the package, and the preset then installs through the stand-in npx", async (t) => {
  await (await app.driver.findElement(byLabel("删除 文件系统"))).click();
  const dialog = await shows(By.css('[role=dialog][aria-label="确认删除"]'), "the delete dialog");
  assert.match(await dialog.getText(), /\(npx @modelcontextprotocol\/server-filesystem\)/);
  await dialog.findElement(byText("button", "删除")).click();
  const deleted = await shows(byNotice('MCP 服务 "文件系统" 已删除 (✅ 已卸载'), "the delete toast");
  assert.equal(readFileSync(path.join(bin, "npm-args"), "utf8"), "uninstall -g @modelcontextprotocol/server-filesystem\n");
  await closeNotice(deleted);

  await (await app.driver.findElement(byText("button", "服务市场 (18)"))).click();
  await shows(byText("h3", "本地工具 2"), "the market");
  await screenshot(t, "market");
  await (await app.driver.findElement(byLabel("安装 文件系统"))).click();
  const installed = await shows(byNotice('MCP 服务 "文件系统" 安装成功'), "the install toast", 60000);
  await closeNotice(installed);
  await (await app.driver.findElement(byText("button", "已安装 (2)"))).click();
  const card = await shows(By.css('[data-server="文件系统"]'), "the installed preset");
  assert.equal(await card.findElement(By.css(".mcp-command")).getText(), "npx -y @modelcontextprotocol/server-filesystem");
  const rows = await app.ok("get_mcp_servers");
  assert.equal(rows.find((r) => r.name === "文件系统").status, "connected");

  await (await app.driver.findElement(byLabel("配置 内存存储"))).click();
  await shows(By.css('[role=dialog][aria-label="服务配置"]'), "the configuration dialog");
  await screenshot(t, "configuration");
  await (await app.driver.findElement(byText("button", "取消"))).click();
});

test("a download from the fixture server fills the log box", async (t) => {
  const row = await shows(By.css('[data-runtime="uvx"]'), "the uvx row");
  await (await row.findElement(byText("button", "📥 下载"))).click();
  const log = await shows(By.css('[aria-label="安装日志"]'), "the log box");
  assert.match(await log.getText(), /^安装日志 - uv/);
  await waitFor(async () => (await log.getText()).includes("正在下载 uv..."), { what: "the first progress line" });
  await screenshot(t, "download");
  await shows(byText("div", "✅ uv 下载并解压成功！"), "the download toast", 30000);
  await waitFor(async () => (await row.getText()).includes("✅ 0.5.0 (bundled)"), { what: "the reloaded status" });
  const bundled = await app.ok("check_bundled_runtimes");
  assert.equal(bundled.find((r) => r.name === "uvx").is_available, true);
  assert.equal((await web.requests("/uv/uv.tar.gz.sha256")).length, 1);
});

test("in the dark theme the toast shows above the dialog too", async (t) => {
  const dark = await startApp(desktop, { home: withModelConfig(), env: { GTK_THEME: "Adwaita:dark" } });
  const main = app;
  app = dark;
  try {
    assert.equal((await dark.evaluate(`return matchMedia("(prefers-color-scheme: dark)").matches;`)).value, true);
    await openPage();
    await refuseWithoutCommand();
    await screenshot(t, "toast-dark");
  } finally {
    app = main;
    await dark.stop();
  }
});
