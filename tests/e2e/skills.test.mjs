// The Skills page in the real window against the real back end: the
// market's installs, the import dialog against the loopback fixture, the
// configuration dialog and the template download.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, test } from "node:test";
import { By, until } from "selenium-webdriver";
import { makeHome, sqlite, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { startWebFixture } from "./lib/web_fixture.mjs";

const run = promisify(execFile);
const KEY = "sk-e2e-skills-0123456789abcdef";

let desktop, peer, web, app, home, skip;
const npxLog = () => path.join(home.root, "npx.log");

before(async () => {
  [desktop, peer, web] = await Promise.all([startDesktop(), startModelPeer({ key: KEY }), startWebFixture()]);
  home = makeHome();
  mkdirSync(home.configDir, { recursive: true });
  writeFileSync(path.join(home.configDir, "config.json"),
    JSON.stringify({ apiKey: KEY, baseUrl: peer.baseUrl, model: "peer-model" }, null, 2));
  app = await startApp(desktop, { home, env: { HTTPS_PROXY: "", HTTP_PROXY: "", SORVANE_NPX_LOG: npxLog() } });
  for (const name of ["get_skills", "add_skill", "update_skill_config", "fetch_text_from_url"]) {
    const r = await app.invoke(name, {});
    if (!r.ok && r.error === `Command ${name} not found`) skip = `${name} is not in the command table yet`;
  }
});
after(async () => {
  await app?.stop();
  await web?.stop();
  await peer?.stop();
  await desktop?.stop();
});

// XPath 1.0 has no escapes: a text holding both quote kinds goes through concat().
const literal = (text) => {
  if (!text.includes('"')) return `"${text}"`;
  if (!text.includes("'")) return `'${text}'`;
  return `concat(${text.split('"').map((part) => `"${part}"`).join(`, '"', `)})`;
};
const byText = (tag, text) => By.xpath(`//${tag}[normalize-space(.)=${literal(text)}]`);
const byLabel = (label) => By.css(`[aria-label=${JSON.stringify(label)}]`);
const dialog = (label) => By.css(`[role="dialog"][aria-label=${JSON.stringify(label)}]`);
const notice = (text) => By.xpath(`//div[@role='status'][contains(., ${literal(text)})]`);
const db = () => path.join(home.configDir, "vantrel.db");
// The configuration is sealed at rest, so skills are read through the page's own command.
const skill = (name) => app.ok("get_skill_by_name", { name });

async function shows(locator, what) {
  return app.driver.wait(until.elementLocated(locator), 20000, `the page never showed ${what}`);
}
// The window is small: a target below the fold would be scrolled only to the
// bottom edge, where the notice bar covers it.
async function click(locator, what) {
  const element = await shows(locator, what);
  await app.driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", element);
  await element.click();
}
async function screenshot(t, name) {
  await app.driver.executeAsyncScript(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));");
  t.diagnostic(`screenshot of ${name}: ${await app.screenshot(name)}`);
}
const tab = (prefix) => By.xpath(`//button[@role='tab'][starts-with(normalize-space(.), ${literal(prefix)})]`);

test("the page joins the sidebar; the built-in skill is locked", async (t) => {
  if (skip) return t.skip(skip);
  await click(By.xpath("//nav//button[normalize-space(.)='技能']"), "the skills page in the sidebar");
  await shows(byText("h2", "⚡ 技能管理"), "the page title");
  const item = await shows(By.css('[data-skill="web-search"]'), "the built-in web-search skill");
  assert.ok((await item.getText()).includes("🔒"));
  assert.equal((await app.driver.findElements(byLabel("删除 web-search"))).length, 0);
  await screenshot(t, "installed-tab");
});

test("a platform template with a missing dependency installs it first, then stays disabled for authorisation", async (t) => {
  if (skip) return t.skip(skip);
  await click(tab("🛒 技能市场"), "the market tab");
  await shows(byLabel("搜索技能"), "the market");
  await screenshot(t, "market-tab");
  await click(byLabel("安装 京东助手"), "the install button of 京东助手");
  const deps = await shows(dialog("需要安装 MCP 服务"), "the dependency dialog");
  assert.ok((await deps.getText()).includes("npx @playwright/mcp@latest"));
  await click(byText("button", "安装并继续"), "the continue button");
  await shows(notice("已安装，请前往「🔐 账号托管」页面完成授权后启用"), "the authorisation notice");

  const jd = await skill("京东助手");
  assert.equal(jd.enabled, false);
  assert.equal(JSON.parse(jd.config).mcpDependencies[0].name, "playwright");
  const [server] = await sqlite(db(), "SELECT * FROM mcp_servers WHERE name = 'playwright'");
  assert.equal(server.args, "@playwright/mcp@latest");
  assert.equal(server.is_builtin, 0);
  const account = await app.ok("get_platform_account", { platform: "skill_京东助手" });
  assert.equal(account?.website_url, "https://www.jd.com");
  // add_mcp_server, then the post-install step, then the start that tries the new row.
  const log = readFileSync(npxLog(), "utf8").split("\n").filter((l) => l.includes("playwright"));
  assert.deepEqual(log.slice(0, 2).map((l) => l.trim()), ["playwright install chromium", "@playwright/mcp@latest"]);
  const [postInstall] = await sqlite(db(), "SELECT created_at FROM logs WHERE message LIKE '[PostInstall] Running%'");
  assert.ok(server.created_at <= postInstall.created_at && postInstall.created_at <= jd.created_at);

  await click(tab("✅ 已安装"), "the installed tab");
  const item = await shows(By.css('[data-skill="京东助手"]'), "the installed skill");
  assert.ok((await item.getText()).includes("⚠️ 需要授权"));
});

test("the preview road stores the edited texts without dependencies or an account", async (t) => {
  if (skip) return t.skip(skip);
  await click(tab("🛒 技能市场"), "the market tab");
  await click(By.css('[data-template="知乎助手"]'), "the 知乎助手 card");
  const preview = await shows(dialog("安装前预览与编辑"), "the preview");
  const area = await preview.findElement(byLabel("指令内容"));
  await area.clear();
  await area.sendKeys("只回答问题");
  await click(byText("button", "📥 确认安装"), "the confirm button");
  await shows(notice("技能 \"知乎助手\" 安装成功"), "the success notice");
  const zhihu = await skill("知乎助手");
  assert.equal(zhihu.enabled, true);
  assert.deepEqual(JSON.parse(zhihu.config), { instructions: "只回答问题" });
  assert.equal(await app.ok("get_platform_account", { platform: "skill_知乎助手" }), null);
});

test("import by link reads a skill file and a JSON document, and stops at a name that exists", async (t) => {
  if (skip) return t.skip(skip);
  await web.route("/skills/notes.md", {
    headers: { "Content-Type": "text/markdown; charset=utf-8" },
    body: "---\nname: 笔记整理\ndescription: 整理会议笔记\nemoji: 🗒️\n---\n# 步骤\n\n1. 提炼要点",
  });
  await web.route("/skills/review.json", {
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ name: "代码评审", description: "<b>不是 HTML</b>", config: { instructions: "先读 diff" } }),
  });
  const importOnce = async (url) => {
    await click(byText("button", "📥 导入技能"), "the import button");
    const field = await shows(byLabel("技能配置链接"), "the URL field");
    await field.sendKeys(web.url(url));
    await click(byText("button", "获取"), "the fetch button");
    await shows(byText("span", "✓ 解析成功"), "the candidate");
  };

  await importOnce("/skills/notes.md");
  await click(byText("button", "确认导入"), "the import confirm");
  await shows(notice("技能 \"笔记整理\" 导入成功"), "the import notice");
  assert.deepEqual(JSON.parse((await skill("笔记整理")).config), { instructions: "# 步骤\n\n1. 提炼要点" });

  await importOnce("/skills/review.json");
  // Outside text is shown as text, not markup.
  await shows(By.xpath("//div[@role='dialog']//div[normalize-space(.)='<b>不是 HTML</b>']"), "the description as text");
  await click(byText("button", "确认导入"), "the import confirm");
  await shows(notice("技能 \"代码评审\" 导入成功"), "the import notice");
  assert.equal((await skill("代码评审")).description, "<b>不是 HTML</b>");

  await importOnce("/skills/notes.md");
  const before = (await sqlite(db(), "SELECT COUNT(*) AS n FROM skills"))[0].n;
  await click(byText("button", "确认导入"), "the import confirm");
  await shows(By.xpath("//div[@role='alert'][normalize-space(.)='技能 \"笔记整理\" 已存在']"), "the exists error");
  assert.equal((await sqlite(db(), "SELECT COUNT(*) AS n FROM skills"))[0].n, before);

  // A missing document shows the fetch error and keeps the dialog.
  const field = await app.driver.findElement(byLabel("技能配置链接"));
  await field.clear();
  await field.sendKeys(web.url("/skills/missing.md"));
  await click(byText("button", "获取"), "the fetch button");
  await shows(By.xpath("//div[@role='alert'][starts-with(., '请求失败: HTTP 404')]"), "the 404 error");
  await click(By.xpath("//div[@role='dialog']//button[normalize-space(.)='取消']"), "the cancel button");
});

test("the configuration dialog keeps the dependencies and writes the variables", async (t) => {
  if (skip) return t.skip(skip);
  await click(tab("✅ 已安装"), "the installed tab");
  await click(byLabel("配置 京东助手"), "the configure button");
  const box = await shows(dialog("技能配置"), "the configuration dialog");
  await (await box.findElement(byLabel("变量名 1"))).sendKeys("JD_API_KEY");
  const value = await box.findElement(byLabel("值 1"));
  assert.equal(await value.getAttribute("type"), "password");
  await value.sendKeys("secret-value");
  await screenshot(t, "config-dialog");
  await click(byText("button", "💾 保存配置"), "the save button");
  await shows(notice("配置已保存"), "the saved notice");
  const config = JSON.parse((await skill("京东助手")).config);
  assert.equal(config.mcpDependencies[0].name, "playwright");
  assert.ok(config.instructions.length > 0);
  // A secret goes back to the page masked only.
  assert.equal(config.env.JD_API_KEY, "...");
});

test("the template archive is saved into Downloads under its name, never over an earlier copy", async (t) => {
  if (skip) return t.skip(skip);
  const downloads = path.join(home.home, "Downloads");
  await click(byText("button", "📥 导入技能"), "the import button");
  await click(byText("button", "📦 ZIP 导入"), "the ZIP tab");
  await click(byText("button", "💾 下载模板"), "the template button");
  const first = path.join(downloads, "skill-template.zip");
  await waitFor(() => existsSync(first) && readFileSync(first).length > 0, { what: "the first download" });
  await click(byText("button", "💾 下载模板"), "the template button");
  await waitFor(() => existsSync(path.join(downloads, "skill-template (1).zip")), { what: "the second download" });
  const { stdout } = await run("python3", ["-c",
    "import sys, zipfile; print('\\n'.join(zipfile.ZipFile(sys.argv[1]).namelist()))", first]);
  assert.deepEqual(stdout.trim().split("\n").sort(), ["README.txt", "写作助手.md", "示例技能.md"].sort());
  await click(By.xpath("//div[@role='dialog']//button[normalize-space(.)='取消']"), "the cancel button");
});
