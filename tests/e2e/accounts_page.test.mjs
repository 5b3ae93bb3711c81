// The hosted-accounts tab (设置 → 🔐 账号托管) through the real window, driven
// by clicks and typing: the empty tab, the add form, authorisation first
// without a "playwright" server (a stand-in system browser records the
// address) and then with the pinned server on Debian's chromium, capture
// and check on loopback fixture pages, delete through the confirm dialog,
// the links of the skills page and of the Feishu card's error, and a Feishu
// console authorised here carrying the one-click setup on the fixture
// console. The cases run in order on one window: each builds on the last.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import {
  SHORT_SETUP_PAUSES, addPlaywrightServer, sqlite, standInOpener, startApp, startDesktop, waitFor, withModelConfig,
} from "./lib/harness.mjs";
import { startFeishuConsole } from "./lib/feishu_console.mjs";
import { startFeishuPeer } from "./lib/feishu_peer.mjs";
import { byLabel, byText, literal, screenshot, shows } from "./lib/page.mjs";
import { startWebFixture } from "./lib/web_fixture.mjs";

const html = (body, headers = {}) => ({ headers: { "Content-Type": "text/html; charset=utf-8", ...headers }, body });
// What the log-in page stores in the browser, and a document stored by hand:
// none of it may reach the page.
const secrets = ["sess-acct-page-http-only-9b1f", "pref-acct-page-cookie-4c2e", "tk-acct-page-local-77d0"];
const STORED = "stored-document-secret-e51a0c93";
const APP_ID = "cli_fixture1";
const APP_SECRET = "FixtureSecretForNewApp0001";

let desktop, app, home, web, site, feishu, opener, shopUrl;
// The window as started: light; the last case starts a dark one on the same HOME.
const env = () => ({
  ...opener.env, ...SHORT_SETUP_PAUSES,
  SORVANEBOT_ENDPOINT_FEISHU_API: feishu.origin, SORVANEBOT_ENDPOINT_FEISHU_CONSOLE: site.origin,
  NO_PROXY: "127.0.0.1,localhost", no_proxy: "127.0.0.1,localhost",
});
before(async () => {
  [desktop, web, site, feishu] = await Promise.all([
    startDesktop({ width: 1440, height: 900 }),
    startWebFixture(),
    startFeishuConsole({
      state: { apps: [], session: "e2e-accounts-s3ssion", csrf_token: "e2e-accounts-csrf-0123456789" },
      audit: [{ app: "SorvaneBot", organisation: "本组织" }],
    }),
    startFeishuPeer({ appId: APP_ID, appSecret: APP_SECRET }),
  ]);
  opener = standInOpener();
  home = withModelConfig();
  shopUrl = `http://login.shop.localhost:${new URL(web.origin).port}/login/`;
  app = await startApp(desktop, { home: { ...home, remove() {} }, env: env() });
});
after(async () => {
  await app?.invoke("stop_feishu_channel").catch(() => {});
  await app?.stop();
  await Promise.all([desktop?.stop(), web?.stop(), site?.stop(), feishu?.stop()]);
  home?.remove();
  opener?.remove();
});

// A real click on an element brought into view, as a user's.
async function press(element) {
  await app.driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", element);
  await element.click();
}
// A button by its text, inside `within` when given.
const button = async (text, within = app.driver) => waitFor(
  async () => (await within.findElements(By.xpath(`.//button[normalize-space(.)=${literal(text)}]`)))[0],
  { what: `the button "${text}"` });

async function openTab() {
  await press(await shows(app, byText("button", "设置"), "the sidebar entry"));
  await press(await shows(app, byText("button", "🔐 账号托管"), "the tab"));
  await shows(app, byText("h3", "🏢 内部平台"), "the tab's first section");
}

const item = (key) => shows(app, By.css(`[data-account="${key}"]`), `the item ${key}`);
const accountKey = async (name) => {
  const found = (await app.ok("get_hosted_accounts")).find((a) => a.name === name);
  assert.ok(found, `no account ${name}`);
  return `a:${found.id}`;
};
const statusOf = async (key) => (await (await item(key)).findElement(By.css(".acct-status"))).getText();
const linesOf = async (key) => (await (await item(key)).findElements(By.css(".muted.small")))
  .reduce(async (all, l) => [...(await all), await l.getText()], []);

// Presses an item's step and answers the text it shows once the step ends.
async function step(key, label, timeout = 150000) {
  await press(await button(label, await item(key)));
  return waitFor(async () => {
    const it = await item(key);
    if ((await it.findElements(By.xpath(".//button[contains(., '中…')]"))).length) return null;
    const shown = await it.findElements(By.css(".outcome-text"));
    return shown.length ? shown[0].getText() : null;
  }, {
    timeout,
    // The program's last lines say where a step that never answered waits.
    what: () => `the answer of ${label} on ${key}\n${app.output().split("\n").slice(-40).join("\n")}`,
  });
}

async function type(label, text) {
  const field = await shows(app, byLabel(label), `the field ${label}`);
  await field.sendKeys(text);
}

const dialog = () => shows(app, By.css('[role="dialog"]'), "the dialog");
const dialogText = async () => (await dialog()).getText();
// Waits for the toast to say `text`: the one before may still be there.
const toastSays = (text) => waitFor(async () => {
  const t = await app.driver.findElements(By.css(".outcome.floating .outcome-text"));
  return t.length > 0 && (await t[0].getText()) === text;
}, { what: () => `the toast "${text}"` });

test("the empty tab: both consoles 未授权, no account yet, and the skill platforms by category", async (t) => {
  await openTab();
  for (const [key, name, address] of [["p:feishu", "飞书开放平台", `${site.origin}/app`], ["p:dingtalk", "钉钉开放平台", null]]) {
    const it = await item(key);
    assert.match(await it.getText(), new RegExp(name));
    assert.equal(await statusOf(key), "未授权");
    if (address) assert.ok((await linesOf(key)).includes(address), (await linesOf(key)).join("|"));
    // Until the console has an account, 授权 is its one step.
    const steps = await Promise.all((await it.findElements(By.css(".acct-steps button"))).map((b) => b.getText()));
    assert.deepEqual(steps, ["授权"]);
  }
  await shows(app, By.xpath("//*[contains(., '暂无托管账号')]"), "the empty list's line");
  const groups = await app.driver.executeScript(`
    return [...document.querySelectorAll('[aria-label="技能平台"] .acct-group')].map((g) => ({
      name: g.querySelector(".sk-group-head span:nth-child(2)").textContent,
      items: [...g.querySelectorAll("[data-account]")].map((i) => i.getAttribute("data-account")),
      statuses: [...g.querySelectorAll(".acct-status")].map((s) => s.textContent) }));`);
  assert.deepEqual(groups.map((g) => g.name), ["购物物流", "出行服务", "办公效率", "社交媒体", "金融理财", "开发者工具"]);
  const keys = groups.flatMap((g) => g.items);
  assert.ok(keys.includes("s:skill_知乎助手") && keys.includes("s:skill_阿里云管理"), keys.join(" "));
  assert.ok(!keys.includes("s:skill_火车票助手"), "a skill without a site is no platform");
  assert.ok(groups.every((g) => g.statuses.every((s) => s === "未授权")));
  await screenshot(app, t, "empty");
});

test("a skill's 「🔐 账号托管」 text opens the tab", async () => {
  // With no account yet, a skill's settings send the user to the tab.
  await press(await shows(app, byText("button", "技能"), "the skills entry"));
  const gear = await shows(app, By.css('[aria-label^="配置 "]'), "an installed skill's settings");
  await press(gear);
  const hint = await shows(app, By.xpath("//div[contains(@class, 'sk-help')][contains(., '暂无托管账号')]"), "the hint");
  assert.equal(await hint.getText(), "💡 暂无托管账号，请先在「🔐 账号托管」页面添加并授权账号");
  await press(await button("「🔐 账号托管」", hint));
  await shows(app, byText("h3", "🏢 内部平台"), "the tab");
  const tab = await app.driver.findElement(byText("button", "🔐 账号托管"));
  assert.equal(await tab.getAttribute("aria-selected"), "true");
  assert.equal((await app.driver.findElements(By.css('[role="dialog"]'))).length, 0, "the skill's dialog is gone");
});

test("添加账号: the form asks for the name and the site, then lists the account 待授权, newest first", async () => {
  await openTab();
  await press(await button("➕ 添加账号"));
  await press(await button("➕ 添加", await dialog()));
  await waitFor(async () => (await dialogText()).includes("请填写账号名称"), { what: "the missing name's message" });
  await type("账号名称", "Fixture shop");
  await press(await button("➕ 添加", await dialog()));
  await waitFor(async () => (await dialogText()).includes("请填写网站地址"), { what: "the missing site's message" });
  await type("网站地址", shopUrl);
  await press(await button("➕ 添加", await dialog()));
  await toastSays('账号 "Fixture shop" 已添加');
  await waitFor(async () => (await app.driver.findElements(By.css('[role="dialog"]'))).length === 0, { what: "the form to close" });

  const shop = await accountKey("Fixture shop");
  assert.equal(await statusOf(shop), "待授权");
  assert.deepEqual(await linesOf(shop), [shopUrl, "自定义账号", "尚未检查"]);

  await press(await button("➕ 添加账号"));
  await type("账号名称", "Second shop");
  await type("网站地址", web.url("/second/"));
  await type("平台标识", "shop_two");
  await press(await button("➕ 添加", await dialog()));
  await toastSays('账号 "Second shop" 已添加');
  const second = await accountKey("Second shop");
  await item(second);
  const order = await app.driver.executeScript(
    `return [...document.querySelectorAll('[aria-label="托管账号"] [data-account]')].map((i) => i.getAttribute("data-account"));`);
  assert.deepEqual(order, [second, shop]);
  const stored = (await app.ok("get_hosted_accounts")).find((a) => a.name === "Second shop");
  assert.deepEqual([stored.website_url, stored.account_type, stored.platform, stored.status],
    [web.url("/second/"), "custom", "shop_two", "pending"]);
});

test("授权 without a \"playwright\" server opens the system browser on the account's address and shows 授权中", async () => {
  opener.clear();
  const shop = await accountKey("Fixture shop");
  assert.equal(await step(shop, "授权"), `浏览器已打开 ${shopUrl}，请在浏览器中完成登录（使用系统浏览器）`);
  assert.equal(await statusOf(shop), "授权中");
  assert.deepEqual(opener.runs(), [[shopUrl]]);
});

const REFUSAL = "网站地址必须以 http:// 或 https:// 开头并包含主机名，例如 https://example.com/login";
const GOOD = "https://example.com/login";
const OPENED = `浏览器已打开 ${GOOD}，请在浏览器中完成登录（使用系统浏览器）`;

// What the form answered for each typed address, what was stored, and what
// 授权 of the stored account showed and handed to the system's browser.
test("添加账号 takes only a web address, stored trimmed, and 授权 of an older row that is not one opens nothing", async (t) => {
  await openTab();
  const before = (await app.ok("get_hosted_accounts")).length;
  const cases = [
    ["--help", null], ["-v", null], ["file:///etc/passwd", null], ["/usr/bin/xterm", null],
    ["javascript:alert(1)", null], ["http://", null], ["example.com/login", null], [GOOD, GOOD], [`  ${GOOD}  `, GOOD],
  ];
  const rows = [];
  for (const [i, [typed]] of cases.entries()) {
    opener.clear();
    const name = `地址 ${i}`;
    await press(await button("➕ 添加账号"));
    await type("账号名称", name);
    await type("网站地址", typed);
    await press(await button("➕ 添加", await dialog()));
    const answer = await waitFor(async () => {
      const open = await app.driver.findElements(By.css('[role="dialog"]'));
      if (!open.length) return "added";
      const alert = await open[0].findElements(By.css('[role="alert"]'));
      return alert.length ? alert[0].getText() : null;
    }, { what: `the form's answer to ${JSON.stringify(typed)}` });
    if (answer !== "added") await press(await button("取消", await dialog()));
    const stored = (await app.ok("get_hosted_accounts")).find((a) => a.name === name);
    const authorized = stored ? await step(`a:${stored.id}`, "授权") : null;
    rows.push([typed, answer, stored?.website_url ?? null, authorized, opener.runs()]);
    if (stored) await app.ok("delete_hosted_account", { id: stored.id });
  }
  for (const r of rows) t.diagnostic(JSON.stringify(r));
  assert.deepEqual(rows, cases.map(([typed, stored]) =>
    stored ? [typed, "added", stored, OPENED, [[stored]]] : [typed, REFUSAL, null, null, []]));

  // Rows stored before addresses were checked: 授权 says why and opens nothing.
  const db = path.join(home.configDir, "vantrel.db");
  const old = ["--help", "file:///etc/passwd"];
  for (const url of old) {
    await sqlite(db, "INSERT INTO hosted_accounts (name, website_url, status, created_at, updated_at) " +
      `VALUES ('旧账号 ${url}', '${url}', 'pending', datetime('now'), datetime('now'))`);
  }
  await press(await button("AI 设置"));
  await press(await button("🔐 账号托管"));
  opener.clear();
  for (const url of old) {
    const key = await waitFor(() => accountKey(`旧账号 ${url}`).catch(() => null), { what: "the old row" });
    assert.equal(await step(key, "授权"), REFUSAL, url);
    assert.equal(await statusOf(key), "待授权", url);
    await app.ok("delete_hosted_account", { id: Number(key.slice(2)) });
  }
  assert.deepEqual(opener.runs(), []);
  assert.equal((await app.ok("get_hosted_accounts")).length, before);
});

test("a skill platform's 授权 creates its platform account from the catalogue and authorises it", async () => {
  opener.clear();
  const key = "s:skill_知乎助手";
  const shown = await step(key, "授权");
  const account = await app.ok("get_platform_account", { platform: "skill_知乎助手" });
  assert.ok(account, "no platform account");
  assert.equal(shown, `浏览器已打开 ${account.website_url}，请在浏览器中完成登录（使用系统浏览器）`);
  assert.match(account.website_url, /^https:\/\//);
  assert.deepEqual([account.name, account.account_type, account.status], ["知乎助手", "internal", "authorizing"]);
  assert.deepEqual(opener.runs(), [[account.website_url]]);
  assert.equal(await statusOf(key), "授权中");
  // Its account is listed with the others, and the platform now offers every step.
  assert.deepEqual(await linesOf(`a:${account.id}`), [account.website_url, "内部账号 · skill_知乎助手", "尚未检查"]);
  const steps = await Promise.all((await (await item(key)).findElements(By.css(".acct-steps button"))).map((b) => b.getText()));
  assert.deepEqual(steps, ["授权", "保存登录状态", "检查"]);
});

test("授权, 保存登录状态 and 检查 through the automated browser on the fixture site", async (t) => {
  await addPlaywrightServer(app);
  // The log-in page sets an HTTP-only cookie, an ordinary one and two
  // local-storage items: the user's log-in.
  await web.route("/login/", html(
    `<title>Fixture shop</title><div class="user-avatar">me</div>
     <script>
       document.cookie = "pref=${secrets[1]}; path=/";
       localStorage.setItem("token", "${secrets[2]}");
       localStorage.setItem("theme", "dark");
     </script>`,
    { "Set-Cookie": `sid=${secrets[0]}; Path=/; HttpOnly` }));
  await openTab();
  const shop = await accountKey("Fixture shop");
  opener.clear();
  assert.equal(await step(shop, "授权"), `浏览器已打开 ${shopUrl}，请在浏览器中完成登录`);
  assert.equal(await statusOf(shop), "授权中");
  assert.deepEqual(opener.runs(), [], "the automated browser opened it, not the system's");

  assert.equal(await step(shop, "保存登录状态"), "凭证已保存\nCookies: 2 个, localStorage: 2 项");
  assert.equal(await statusOf(shop), "已授权");

  assert.equal(await step(shop, "检查"), "账号可用，登录状态有效");
  assert.equal(await statusOf(shop), "已授权");
  const [, , checked] = await linesOf(shop);
  assert.match(checked, /^上次检查：\d{4}-\d\d-\d\d \d\d:\d\d:\d\d · 账号可用，登录状态有效$/);
  await screenshot(app, t, "checked");
});

test("the tab never shows a stored document", async () => {
  const second = await accountKey("Second shop");
  await app.ok("save_account_credentials", {
    id: Number(second.slice(2)), credentials: JSON.stringify({ cookiesArray: [{ name: "s", value: STORED, domain: "127.0.0.1" }] }),
  });
  // Shown again, so the lists are read afresh.
  await press(await button("AI 设置"));
  await press(await button("🔐 账号托管"));
  await waitFor(async () => (await statusOf(second)) === "已授权", { what: "the stored document's status" });
  const page = await app.driver.executeScript("return [document.body.innerText, document.documentElement.outerHTML]");
  for (const s of [STORED, ...secrets]) {
    for (const text of page) assert.ok(!text.includes(s), `the page shows ${s}`);
  }
  for (const a of await app.ok("get_hosted_accounts")) assert.ok([null, "********"].includes(a.credentials), a.name);
});

test("删除 asks in the page's own dialog, and 取消 keeps the account", async () => {
  const second = await accountKey("Second shop");
  await press(await button("删除", await item(second)));
  assert.match(await dialogText(), /确定要删除托管账号 Second shop 吗？/);
  await press(await button("取消", await dialog()));
  await item(second);
  assert.ok((await app.ok("get_hosted_accounts")).some((a) => a.name === "Second shop"));

  await press(await button("删除", await item(second)));
  await press(await button("确认删除", await dialog()));
  await toastSays('账号 "Second shop" 已删除');
  await waitFor(async () => (await app.driver.findElements(By.css(`[data-account="${second}"]`))).length === 0,
    { what: "the row to go" });
  assert.ok(!(await app.ok("get_hosted_accounts")).some((a) => a.name === "Second shop"));
});

test("installing a platform skill sends the user to the tab, where its platform waits", async () => {
  await press(await shows(app, byText("button", "技能"), "the skills entry"));
  await press(await shows(app, By.xpath("//button[contains(., '技能市场')]"), "the market tab"));
  await press(await shows(app, byLabel("安装 知乎助手"), "the template's install button"));
  await toastSays('技能 "知乎助手" 已安装，请前往「🔐 账号托管」页面完成授权后启用');
  await press(await button("「🔐 账号托管」", await app.driver.findElement(By.css(".outcome.floating"))));
  await shows(app, byText("h3", "🏢 内部平台"), "the tab");
  // The platform account the install asked for is the one authorised before.
  assert.equal(await statusOf("s:skill_知乎助手"), "授权中");
});

test("the Feishu card's error leads to the tab, and a console authorised there carries 🚀 一键配置", async (t) => {
  const card = () => shows(app, By.css('section[data-channel="feishu"]'), "the Feishu card");
  await press(await shows(app, byText("button", "消息接入"), "the channels entry"));
  await press(await button("🚀 一键配置", await card()));
  const alert = await shows(app, By.css(".channel-alert"), "the setup's alert");
  await waitFor(async () => (await alert.getText()) === "❌ 配置失败: 请先在账号托管中授权飞书开放平台", { what: "the error" });
  await press(await button("账号托管", alert));
  await shows(app, byText("h3", "🏢 内部平台"), "the tab");

  assert.equal(await step("p:feishu", "授权"), `浏览器已打开 ${site.origin}/app，请在浏览器中完成登录`);
  assert.equal(await statusOf("p:feishu"), "授权中");
  // The user logs in to the console in the automated browser.
  await app.ok("call_mcp_tool", { server: "playwright", toolName: "browser_run_code",
    arguments: { code: "async (page) => { await page.click('#login'); await page.waitForURL(/\\/app$/); return page.url(); }" } });
  assert.match(await step("p:feishu", "保存登录状态"), /^凭证已保存\nCookies: \d+ 个, localStorage: \d+ 项$/);
  assert.equal(await statusOf("p:feishu"), "已授权");

  // The organisation's review page: a setting without a command of its own.
  const url = site.auditUrl.replaceAll("'", "''");
  await sqlite(path.join(home.configDir, "vantrel.db"), "INSERT OR REPLACE INTO app_config (key, value, updated_at) " +
    `VALUES ('feishu_audit_page_url', '${url}', datetime('now'))`);
  await press(await shows(app, byText("button", "消息接入"), "the channels entry"));
  await press(await button("🚀 一键配置", await card()));
  const done = await waitFor(async () => {
    const shown = await app.driver.findElements(By.css(".channel-alert"));
    return shown.length ? shown[0].getText() : null;
  }, { timeout: 270000, interval: 500, what: () => `the setup's end\n${app.output().split("\n").slice(-30).join("\n")}` });
  const rows = (await sqlite(path.join(home.configDir, "vantrel.db"),
    "SELECT message FROM logs WHERE source = 'feishu' ORDER BY id")).map((r) => r.message);
  t.diagnostic(`the setup ended with ${JSON.stringify(done)}`);
  // Past the account and the log-in check, on to the console's work.
  assert.ok(rows.includes("🔑 正在恢复登录态...") && rows.includes("📝 正在创建企业自建应用..."), rows.join("\n"));
  assert.equal(done, "✅ 飞书应用配置成功，机器人已自动启动！");
  await press(await button("确定"));
});

test("the tab at 800 × 600 and 1366 × 860, light and dark", async (t) => {
  // A second account, expired, so that every status colour shows.
  const id = await app.ok("add_hosted_account", { input: { name: "过期的店铺", website_url: web.url("/gone/") } });
  await web.route("/gone/", html("<title>登录</title>"));
  await app.ok("save_account_credentials", { id, credentials: "{}" });
  await app.ok("check_account_availability", { id });
  const shoot = async (theme) => {
    await openTab();
    for (const [w, h] of [[800, 600], [1366, 860]]) {
      await app.driver.manage().window().setRect({ width: w, height: h });
      await waitFor(() => app.driver.executeScript(`return innerWidth === ${w} && innerHeight === ${h}`), { what: `${w} × ${h}` });
      await app.driver.executeScript("document.querySelector('.page-body').scrollTop = 0");
      const name = `${theme}-${w}x${h}`;
      await screenshot(app, t, name);
      // What no one sees: a line wider than its box.
      const cut = await app.driver.executeScript(`
        return [...document.querySelectorAll(".acct-item, .acct-item *")]
          .filter((e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflow !== "visible")
          .map((e) => e.className + ": " + e.textContent.slice(0, 40));`);
      assert.deepEqual(cut, [], name);
      const wide = await app.driver.executeScript(
        "const b = document.querySelector('.page-body'); return b.scrollWidth > b.clientWidth + 1;");
      assert.equal(wide, false, `${name}: the tab scrolls sideways`);

      // The form's refusal, whole within the dialog.
      await press(await button("➕ 添加账号"));
      await type("账号名称", "示例");
      await type("网站地址", "example.com/login");
      await press(await button("➕ 添加", await dialog()));
      await waitFor(async () => (await dialogText()).includes(REFUSAL), { what: `${name}: the refusal` });
      await screenshot(app, t, `${name}-refused`);
      const outside = await app.driver.executeScript(`
        const box = document.querySelector('[role="dialog"]').getBoundingClientRect();
        const alert = document.querySelector('[role="dialog"] [role="alert"]');
        const r = alert.getBoundingClientRect();
        return alert.scrollWidth > alert.clientWidth + 1 || r.left < box.left || r.right > box.right || r.bottom > innerHeight;`);
      assert.equal(outside, false, `${name}: the refusal is cut`);
      await press(await button("取消", await dialog()));
    }
  };
  await shoot("light");
  await app.stop();
  app = await startApp(desktop, { home: { ...home, remove() {} }, env: { ...env(), GTK_THEME: "Adwaita:dark" } });
  assert.equal(await app.driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
  await shoot("dark");
});
