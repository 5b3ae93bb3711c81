// The brain page in the real window against the real back end, with the
// model peer answering the brain's calls and the embeddings: a todo check
// started from its button, and a memory added on the page that reaches the
// tree and, after a sync, the vector store.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until } from "selenium-webdriver";
import { byLabel, byText, click as clickOn, literal, screenshot as shot, shows as showsOn } from "./lib/page.mjs";
import { brainHome, makeHome, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";


let desktop, peer, app;
const shows = (...a) => showsOn(app, ...a);
const click = (element) => clickOn(app, element);
const screenshot = (t, name) => shot(app, t, name);
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer()]);
  const home = makeHome();
  mkdirSync(home.configDir, { recursive: true });
  writeFileSync(path.join(home.configDir, "config.json"),
    JSON.stringify({ apiKey: "sk-e2e-brain-0123456789", baseUrl: peer.baseUrl, model: "peer-model" }, null, 2));
  await brainHome(desktop, peer.baseUrl, { home });
  app = await startApp(desktop, { home });
});
after(async () => {
  await app?.stop();
  await peer?.stop();
  await desktop?.stop();
});


async function openPage(tab) {
  await app.driver.navigate().refresh();
  await (await shows(byText("button", "认知中枢"), "the sidebar entry")).click();
  await shows(byText("h2", "认知中枢"), "the page title");
  if (tab) await (await shows(byText("button", tab), `the ${tab} tab`)).click();
}


const missing = async (...names) => {
  for (const name of names) {
    const r = await app.invoke(name, {});
    if (!r.ok && r.error === `Command ${name} not found`) return name;
  }
  return null;
};

test("a todo check started from its button shows the run and then its answer", async (t) => {
  const title = "整理书架";
  const answer = `${title}已处理。`;
  const probe = await app.invoke("trigger_brain_action", { action: "todo" });
  if (!probe.ok && probe.error === "该思考步骤尚未构建") return t.skip("the todo check is not built on this back end");
  await peer.reset();
  // The delay keeps the run going past a few status polls.
  await peer.script({ rules: { "/v1/chat/completions": [{ contains: `标题：${title}`, reply: { text: answer, delay_ms: 4000 } }] } });

  await openPage("思考与待办");
  await (await shows(byLabel("新待办"), "the todo input")).sendKeys(title);
  await click(await app.driver.findElement(byText("button", "添加待办")));
  await shows(By.xpath(`//li[@data-testid="todo"][.//span[normalize-space(.)=${literal(title)}]]`), "the new todo");

  await (await shows(byText("button", "概览"), "the overview tab")).click();
  const button = await shows(byText("button", "检查待办"), "the todo-check button");
  await click(button);
  await shows(By.xpath(`//*[@role="status"][contains(., "正在运行：检查待办")]`), "the running state");
  assert.equal(await button.isEnabled(), false, "a second run cannot start meanwhile");
  await shows(By.xpath(`//*[@data-testid="brain-status"][normalize-space(.)="Thinking"]`), "the polled status", 10000);
  await screenshot(t, "brain-running");
  const shown = await shows(By.css("[data-testid=brain-answer]"), "the run's answer", 60000);
  assert.equal(await shown.getText(), `✅ ${title}：${answer}`);
  assert.equal(await button.isEnabled(), true);
  await shows(By.xpath(`//*[@data-testid="brain-status"][normalize-space(.)="Idle"]`), "the idle status");

  await (await app.driver.findElement(byText("button", "思考与待办"))).click();
  const row = await shows(By.xpath(`//li[@data-testid="todo"][.//span[normalize-space(.)=${literal(title)}]]`), "the todo row");
  await waitFor(async () => (await row.getText()).includes("已完成"), { what: "the todo listed as completed" });
  await screenshot(t, "brain-records");
});

test("a memory added on the page shows in the tree, and the vector count grows after a sync", async (t) => {
  const absent = await missing("add_brain_memory", "search_memories_hybrid");
  if (absent) return t.skip(`${absent} is not on this back end`);
  await openPage("概览");
  const count = async () => Number(await (await shows(By.css("[data-testid=vector-count]"), "the vector count")).getText());
  await waitFor(async () => !Number.isNaN(await count()), { what: "the vector count" });
  const before = await count();

  await openPage("记忆");
  await (await shows(byLabel("新记忆分类"), "the category input")).sendKeys("爱好-阅读");
  await (await app.driver.findElement(byLabel("新记忆内容"))).sendKeys("<img src=x onerror=alert(1)> 喜欢科幻小说");
  await click(await app.driver.findElement(byText("button", "添加")));
  await shows(By.xpath(`//div[contains(@class,"outcome")][starts-with(normalize-space(.), "已添加记忆 #")]`), "the added memory");
  const tree = await shows(By.css('[aria-label="分类树"]'), "the tree");
  // Subtrees open on demand.
  await click(await shows(By.css('[aria-label="展开 爱好"]'), "the parent category's toggle"));
  const node = await app.driver.wait(until.elementLocated(By.xpath(`//*[@aria-label="分类树"]//button[starts-with(normalize-space(.), "阅读")]`)),
    10000, "the memory's category never reached the tree");
  await click(node);
  await shows(By.xpath(`//div[@class="memory-content"][normalize-space(.)="<img src=x onerror=alert(1)> 喜欢科幻小说"]`), "the memory as text");
  assert.equal((await app.driver.findElements(By.css(".memory-content img"))).length, 0);
  assert.ok((await tree.getText()).includes("爱好"));
  await screenshot(t, "brain-memories");

  await openPage("概览");
  await click(await shows(byText("button", "同步全部记忆"), "the sync button"));
  await shows(By.xpath(`//div[contains(@class,"outcome")][contains(., "同步完成") or contains(., "已是最新")]`), "the sync answer", 30000);
  await waitFor(async () => (await count()) > before, { what: "the vector count to grow" });
  await screenshot(t, "brain-overview");
});
