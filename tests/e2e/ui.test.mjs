// The web interface in the real window: what a person sees and does.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key, until } from "selenium-webdriver";
import { makeHome, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

const KEY = "sk-e2e-0123456789abcdef";

let desktop, peer;
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer({ key: KEY })]);
});
after(async () => {
  await peer?.stop();
  await desktop?.stop();
});

const byText = (tag, text) => By.xpath(`//${tag}[normalize-space(.)=${JSON.stringify(text)}]`);
const byLabel = (label) => By.css(`[aria-label=${JSON.stringify(label)}]`);

async function shows(driver, locator, what) {
  return driver.wait(until.elementLocated(locator), 15000, `the page never showed ${what}`);
}

// Typed keys update the page's state from the field's value, so clearing
// the field first and then typing leaves exactly `text` in both.
async function retype(driver, label, text) {
  const el = await driver.findElement(byLabel(label));
  await el.clear();
  await el.sendKeys(text);
}

// A screenshot once the page has painted what the DOM now holds.
async function screenshot(app, name) {
  await app.driver.executeAsyncScript(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));");
  return app.screenshot(name);
}

// A home whose config.json already holds a key, so the frame opens directly.
function configuredHome() {
  const home = makeHome();
  mkdirSync(home.configDir, { recursive: true });
  writeFileSync(path.join(home.configDir, "config.json"),
    JSON.stringify({ apiKey: KEY, baseUrl: peer.baseUrl, model: "peer-model" }, null, 2));
  return home;
}

// Why the back end cannot serve these commands yet, or null when it can:
// a command not in the table, or no database registered by the setup step.
async function notServed(app, names) {
  for (const name of names) {
    const r = await app.invoke(name, {});
    if (!r.ok && r.error === `Command ${name} not found`) return `${name} is not in the command table yet`;
    if (!r.ok && r.error.startsWith("state not managed")) return `the setup step registers no database yet (${name})`;
  }
  return null;
}

test("a fresh home shows the first-run wizard, whose test reaches the typed endpoint", async (t) => {
  const app = await startApp(desktop);
  try {
    const d = app.driver;
    await shows(d, By.xpath("//h1[contains(., '欢迎使用')]"), "the wizard");
    await retype(d, "API Key", "sk-wrong-key");
    await retype(d, "Base URL", peer.baseUrl);
    await retype(d, "模型", "peer-model");
    await d.findElement(byText("button", "测试连接")).click();
    await shows(d, byText("div", "认证失败: Incorrect API key provided."), "the endpoint's refusal");

    await retype(d, "API Key", KEY);
    await d.findElement(byText("button", "测试连接")).click();
    await shows(d, byText("div", "连接成功"), "the successful test");
    const probes = (await peer.requests("/v1/chat/completions")).filter((r) =>
      r.headers.some(([n, v]) => n.toLowerCase() === "authorization" && v === `Bearer ${KEY}`));
    assert.equal(probes.length, 1);
    assert.equal(JSON.parse(probes[0].body).model, "peer-model");
    t.diagnostic(`screenshot of the wizard: ${await screenshot(app, "wizard")}`);
  } finally {
    await app.stop();
  }
});

// The two buttons judge one address alike: a Base URL without its scheme is
// refused by 测试连接 before any request, just as 保存并开始 refuses it, and
// a success for the address typed before does not stay beside the refusal.
test("the wizard's 测试连接 refuses a Base URL without a scheme as 保存并开始 does", async (t) => {
  const app = await startApp(desktop);
  try {
    const d = app.driver;
    const shown = async () => Promise.all((await d.findElements(By.css(".wizard .outcome"))).map((e) => e.getText()));
    const press = async (text) => {
      await d.findElement(byText("button", text)).click();
      return waitFor(async () => {
        const busy = await d.findElements(By.xpath("//button[contains(., '正在')]"));
        const now = await shown();
        return busy.length === 0 && now.length > 0 && now;
      }, { what: `the answer of ${text}` });
    };
    await shows(d, By.xpath("//h1[contains(., '欢迎使用')]"), "the wizard");
    await retype(d, "API Key", KEY);
    await retype(d, "Base URL", peer.baseUrl);
    await retype(d, "模型", "peer-model");
    assert.deepEqual(await press("测试连接"), ["连接成功"]);

    const bare = peer.baseUrl.replace(/^http:\/\//, "");
    await retype(d, "Base URL", bare);
    assert.deepEqual(await shown(), [], "the success was for the address typed before");
    const sent = (await peer.requests()).length;
    const refusal = "Base URL 必须以 http:// 或 https:// 开头";
    const tested = await press("测试连接");
    const saved = await press("保存并开始");
    t.diagnostic(`${bare}: 测试连接 ${JSON.stringify(tested)}, then 保存并开始 ${JSON.stringify(saved)}`);
    assert.deepEqual(tested, [refusal]);
    assert.deepEqual(saved, [refusal]);
    assert.equal((await peer.requests()).length, sent, "the refused address was never asked");
    await shows(d, By.xpath("//h1[contains(., '欢迎使用')]"), "the wizard, still");
  } finally {
    await app.stop();
  }
});

test("the log page lists entries as text and filters them by level", async (t) => {
  const app = await startApp(desktop, { home: configuredHome() });
  try {
    const why = await notServed(app, ["get_logs"]);
    if (why) return t.skip(why);
    const d = app.driver;
    for (const [level, message] of [["info", "e2e <b>信息</b>"], ["warn", "e2e 警告"], ["error", "e2e 错误"]]) {
      assert.equal((await app.invoke("add_log", { level, source: "system", message })).ok, true);
    }
    await (await shows(d, By.xpath("//nav//button[contains(., '日志')]"), "the log page in the sidebar")).click();
    await shows(d, byText("td", "e2e <b>信息</b>"), "a log message as typed");
    assert.equal((await d.findElements(By.css("td.message b"))).length, 0);

    await d.findElement(byLabel("级别")).sendKeys("警告");
    await waitFor(async () => (await d.findElements(byText("td", "e2e 错误"))).length === 0, { what: "the level filter" });
    await shows(d, byText("td", "e2e 警告"), "the warning");
    const levels = await Promise.all((await d.findElements(By.css("td .level"))).map((e) => e.getText()));
    assert.deepEqual([...new Set(levels)], ["warn"]);
    t.diagnostic(`screenshot of the log page: ${await screenshot(app, "logs")}`);
  } finally {
    await app.stop();
  }
});

test("the settings page saves the embedding settings through the back end", async (t) => {
  const app = await startApp(desktop, { home: configuredHome() });
  try {
    const why = await notServed(app, ["get_embedding_config"]);
    if (why) return t.skip(why);
    const d = app.driver;
    await app.invoke("save_embedding_config", {
      config: { use_main_config: false, api_base_url: peer.baseUrl, api_key: KEY, model: null },
    });
    // The frame may open on the settings page, whose form was read before
    // the save above: leave it and come back so that it reads again.
    await (await shows(d, By.xpath("//nav//button[contains(., '日志')]"), "the log page in the sidebar")).click();
    await (await shows(d, By.xpath("//nav//button[contains(., '设置')]"), "the settings page in the sidebar")).click();
    await (await shows(d, byText("button", "嵌入模型"), "the embedding tab")).click();
    const key = await shows(d, byLabel("API Key"), "the embedding key");
    assert.equal(await key.getAttribute("value"), "sk-e2e-...cdef");
    await retype(d, "嵌入模型", "text-embedding-3-small");
    await d.findElement(byText("button", "保存")).click();
    await shows(d, byText("div", "已保存"), "the saved notice");
    assert.deepEqual((await app.invoke("get_embedding_config")).value, {
      use_main_config: false, api_base_url: peer.baseUrl, api_key: "sk-e2e-...cdef", model: "text-embedding-3-small",
    });
    t.diagnostic(`screenshot of the settings page: ${await screenshot(app, "settings")}`);
  } finally {
    await app.stop();
  }
});

test("the settings page shows the data figures and resets the chosen groups", async (t) => {
  const app = await startApp(desktop, { home: configuredHome() });
  try {
    const why = await notServed(app, ["get_app_data_stats", "reset_app"]);
    if (why) return t.skip(why);
    const d = app.driver;
    await (await shows(d, By.xpath("//nav//button[contains(., '设置')]"), "the settings page in the sidebar")).click();
    await (await shows(d, byText("button", "数据与重置"), "the data tab")).click();
    // A first start seeds one skill and two MCP servers.
    const figure = (label) => d.findElement(By.xpath(
      `//div[@class='stat'][div[@class='stat-label' and .=${JSON.stringify(label)}]]/div[@class='stat-value']`)).getText();
    await waitFor(async () => (await figure("技能")) === "1", { what: "the skill count" });
    assert.equal(await figure("MCP 服务器"), "2");

    await d.findElement(By.xpath("//label[contains(., '删除本地运行时')]/input")).click();
    await d.findElement(By.xpath("//label[contains(., '重置非关键配置')]/input")).click();
    await d.findElement(byText("button", "重置")).click();
    await (await shows(d, byText("button", "确认重置"), "the confirmation")).click();
    await shows(d, byText("li", "✓ 已重置非关键配置"), "the reset's detail lines");
    const lines = await Promise.all((await d.findElements(By.css("ul.details li"))).map((e) => e.getText()));
    assert.deepEqual(lines, ["运行时目录不存在，跳过", "✓ 已重置非关键配置"]);
    await shows(d, byText("div", "应用重置完成"), "the reset's message");
    t.diagnostic(`screenshot of the reset: ${await screenshot(app, "reset")}`);
  } finally {
    await app.stop();
  }
});

test("a chat turn with AI switched off shows its start step and the error, and stores the question", async (t) => {
  const app = await startApp(desktop, { home: configuredHome() });
  try {
    const why = await notServed(app, ["start_chat_task_streaming", "get_chat_messages"]);
    if (why) return t.skip(why);
    const d = app.driver;
    // config.json holds a key, but no AI settings were saved: the task refuses.
    const input = await shows(d, byLabel("消息"), "the chat page");
    await input.sendKeys("你好", Key.ENTER);
    await shows(d, byText("div", "AI 未启用"), "the task's error");
    await d.findElement(By.xpath("//summary[contains(., '执行过程 · 1 步')]")).click();
    await shows(d, byText("span", "开始处理"), "the start step");
    await shows(d, byText("button", "发送"), "the send button back");
    const stored = (await app.invoke("get_chat_messages")).value.map((m) => [m.role, m.content]);
    assert.deepEqual(stored, [["user", "你好"]]);
    t.diagnostic(`screenshot of the refused turn: ${await screenshot(app, "chat-refused")}`);
  } finally {
    await app.stop();
  }
});

test("the model registry keeps a key that it only ever showed masked", async (t) => {
  const app = await startApp(desktop, { home: configuredHome() });
  try {
    const why = await notServed(app, ["get_ai_models", "add_ai_model", "update_ai_model", "get_model_routing"]);
    if (why) return t.skip(why);
    const d = app.driver;
    await (await shows(d, By.xpath("//nav//button[contains(., '设置')]"), "the settings page in the sidebar")).click();
    await (await shows(d, byText("button", "模型管理"), "the model tab")).click();
    await (await shows(d, byText("button", "添加模型"), "the add button")).click();
    await retype(d, "名称", "对等模型");
    await retype(d, "Base URL", peer.baseUrl);
    await retype(d, "API Key", KEY);
    await retype(d, "模型", "peer-model");
    await d.findElement(byText("button", "保存")).click();

    await (await shows(d, byText("button", "编辑"), "the new model")).click();
    assert.equal(await (await shows(d, byLabel("API Key"), "the edit form")).getAttribute("value"), "sk-e2e-...cdef");
    await retype(d, "名称", "对等模型二");
    await d.findElement(byText("button", "保存")).click();
    // The peer refuses any other key, so a working test shows the stored key survived the edit.
    await (await shows(d, By.xpath("//li[contains(., '对等模型二')]//button[.='测试']"), "the renamed model")).click();
    await shows(d, By.xpath("//div[@role='status' and starts-with(., '「对等模型二」回复: ')]"), "the model's answer");

    await d.findElement(byText("button", "场景路由")).click();
    await (await shows(d, byText("button", "手动指定"), "the manual routing switch")).click();
    const chat = await shows(d, byLabel("场景 chat"), "the routing table");
    await chat.sendKeys("对等模型二");
    await waitFor(async () => {
      const routes = (await app.invoke("get_model_routing")).value;
      return routes.find((r) => r.scenario === "chat")?.model_name === "对等模型二";
    }, { what: "the chat route" });
    assert.equal((await app.invoke("get_routing_mode")).value, "manual");

    await d.findElement(byText("button", "AI 设置")).click();
    await shows(d, byLabel("系统提示词"), "the AI settings");
    t.diagnostic(`screenshot of the settings page: ${await screenshot(app, "ai-settings")}`);
  } finally {
    await app.stop();
  }
});

test("after the wizard a chat turn shows its steps and the answer", async (t) => {
  const app = await startApp(desktop);
  try {
    const why = await notServed(app, ["save_ai_config", "start_chat_task_streaming", "get_chat_messages"]);
    if (why) return t.skip(why);
    const d = app.driver;
    await peer.script({ routes: { "/v1/chat/completions": [{ text: "你好！我是**测试模型**。\n\n- 第一点\n- 第二点" }] } });
    await shows(d, By.xpath("//h1[contains(., '欢迎使用')]"), "the wizard");
    await retype(d, "API Key", KEY);
    await retype(d, "Base URL", peer.baseUrl);
    await retype(d, "模型", "peer-model");
    await d.findElement(byText("button", "保存并开始")).click();
    const input = await shows(d, byLabel("消息"), "the chat page");
    await input.sendKeys("你好", Key.ENTER);
    await shows(d, byText("strong", "测试模型"), "the answer as Markdown");
    await shows(d, By.xpath("//summary[contains(., '执行过程')]"), "the steps");
    await d.findElement(By.xpath("//summary[contains(., '执行过程')]")).click();
    await shows(d, byText("span", "开始处理"), "the start step");
    await shows(d, By.xpath("//div[contains(@class,'run-stats') and contains(., '轮')]"), "the turn's figures");
    const stored = (await app.invoke("get_chat_messages")).value.map((m) => [m.role, m.content]);
    assert.deepEqual(stored.slice(-2), [["user", "你好"], ["assistant", "你好！我是**测试模型**。\n\n- 第一点\n- 第二点"]]);
    t.diagnostic(`screenshot of the chat page: ${await screenshot(app, "chat")}`);
  } finally {
    await app.stop();
  }
});
