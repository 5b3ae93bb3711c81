// The scheduled-task page in the real window against the real back end, with
// the model peer behind "run now": an interval task added on the page lists
// with its next run, switches off, runs on demand and is deleted.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { byLabel, byText, click as clickOn, literal, screenshot as shot, shows as showsOn } from "./lib/page.mjs";
import { brainAutoRun, makeHome, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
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
    JSON.stringify({ apiKey: "sk-e2e-sched-0123456789", baseUrl: peer.baseUrl, model: "peer-model" }, null, 2));
  const first = await startApp(desktop, { home: { ...home, remove() {} } });
  await first.stop();
  await brainAutoRun(home);
  app = await startApp(desktop, { home });
});
after(async () => {
  await app?.stop();
  await peer?.stop();
  await desktop?.stop();
});


test("an interval task added on the page lists with its next run, switches off, runs now and is deleted", async (t) => {
  const probe = await app.invoke("get_scheduled_tasks", {});
  if (!probe.ok && probe.error === "Command get_scheduled_tasks not found") return t.skip("the scheduling commands are not on this back end");
  const answer = "<b>早安</b>，今天晴。";
  await peer.reset();
  await peer.script({ rules: { "/v1/chat/completions": [{ contains: "写一句早安", reply: { text: answer, delay_ms: 1500 } }] } });
  await app.ok("add_ai_model", {
    input: { name: "peer", api_format: "openai", api_base_url: peer.baseUrl, api_key: "sk-e2e-sched-0123456789",
      model: "peer-model", temperature: 0.7, max_tokens: 512 },
  });

  await app.driver.navigate().refresh();
  await click(await shows(byText("button", "定时任务"), "the sidebar entry"));
  await shows(byText("h2", "定时任务"), "the page title");
  await click(await shows(byText("button", "新建任务"), "the new-task button"));
  const form = await shows(By.css('[aria-label="新建任务"]'), "the task form");
  await form.findElement(byLabel("任务名称")).sendKeys("晨报");
  await form.findElement(By.css('select[aria-label="任务类型"] option[value="interval"]')).click();
  await form.findElement(byLabel("计划")).sendKeys("30m");
  await form.findElement(byLabel("任务内容")).sendKeys("写一句早安");
  assert.match(await form.getText(), /30 或 30m：30 分钟/);
  await click(await form.findElement(byText("button", "添加")));

  const row = await shows(By.xpath(`//tr[@data-testid="task-row"][.//td[starts-with(normalize-space(.), "晨报")]]`), "the new row");
  const [task] = await app.ok("get_scheduled_tasks");
  assert.equal(task.task_type, "interval");
  assert.ok(task.next_run, "the back end gave the task a next run");
  const nextRun = await row.findElement(By.css("[data-testid=next-run]")).getText();
  assert.match(nextRun, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  const local = new Date(task.next_run);
  const p = (n) => String(n).padStart(2, "0");
  assert.equal(nextRun.slice(0, 10), `${local.getFullYear()}-${p(local.getMonth() + 1)}-${p(local.getDate())}`);
  await screenshot(t, "scheduled-list");

  await click(await row.findElement(byLabel("启用 晨报")));
  await waitFor(async () => (await app.ok("get_scheduled_tasks"))[0].enabled === false, { what: "the task switched off" });

  await click(await row.findElement(byText("button", "立即运行")));
  await shows(By.xpath(`//*[@role="status"][contains(., "正在运行任务")]`), "the running state");
  const shown = await shows(By.css("[data-testid=run-answer]"), "the run's answer", 60000);
  assert.equal(await shown.getText(), `晨报：${answer}`);
  await screenshot(t, "scheduled-run");

  await click(await app.driver.findElement(By.xpath(`//tr[@data-testid="task-row"]//button[normalize-space(.)="删除"]`)));
  await click(await shows(byText("button", "确认删除"), "the confirmation"));
  await shows(byText("div", "还没有定时任务。"), "the empty list");
  assert.deepEqual(await app.ok("get_scheduled_tasks"), []);
});
