// The scheduler in the running application: a due one-time task runs at
// start-up through the agent loop against the model peer and reports into
// the chat; quitting through the tray ends the program with status 0 while
// the loops sleep and while a scheduled run waits for the model.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { brainAutoRun, launchApp, makeHome, sleep, sqlite, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { startTrayHost } from "./lib/tray_host.mjs";

const CHAT = "/v1/chat/completions";

let desktop, host, peer;
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer()]);
  host = await startTrayHost(desktop);
});
after(async () => {
  await host?.stop();
  await peer?.stop();
  await desktop?.stop();
});

const dbFile = (home) => path.join(home.configDir, "vantrel.db");

// A HOME whose database has the peer as its default model and a one-time
// task that was due long ago; `autoRun` as for brainAutoRun.
async function preparedHome({ autoRun = false } = {}) {
  const home = makeHome();
  const first = await startApp(desktop, { home: { ...home, remove() {} } });
  try {
    await first.ok("add_ai_model", {
      input: { name: "peer", api_format: "openai", api_base_url: peer.baseUrl, api_key: "sk-e2e-sched",
        model: "peer-model", temperature: 0.7, max_tokens: 512 },
    });
  } finally {
    await first.stop();
  }
  await brainAutoRun(home, { on: autoRun });
  // Only the next start's log rows count, and the first start's brain
  // cycle is forgotten.
  await sqlite(dbFile(home), "DELETE FROM logs");
  await sqlite(dbFile(home), "DELETE FROM brain_config WHERE key = 'last_auto_run_timestamp'");
  // A run waits for the MCP servers to start, which a loaded machine can
  // stretch past these tests' waits; they take no part here.
  await sqlite(dbFile(home), "UPDATE mcp_servers SET enabled = 0");
  await sqlite(dbFile(home),
    "INSERT INTO scheduled_tasks (name, task_type, schedule, prompt, next_run, created_at, updated_at) VALUES " +
      "('晨报', 'once', '2020-01-01T08:00:00Z', '写一句早安', '2020-01-01T08:00:00+00:00', 'c', 'u')");
  return home;
}

test("a due one-time task runs at start-up, reports into the chat and is switched off", async () => {
  await peer.reset();
  // By its words: the brain's cycle at start-up asks the model too.
  await peer.script({ rules: { [CHAT]: [{ contains: "写一句早安", reply: { text: "早安！今天也要加油。" } }] } });
  const home = await preparedHome({ autoRun: true });
  const app = await startApp(desktop, { home });
  try {
    const task = await waitFor(
      async () => (await app.ok("get_tasks", {})).find((t) => t.name === "定时执行: 晨报" && t.status === "completed"),
      { timeout: 30000, what: "the scheduled run to complete" },
    );
    assert.equal(task.result, "早安！今天也要加油。");
    const chat = await app.ok("get_chat_messages", { sessionId: "default" });
    assert.deepEqual(chat.map((m) => [m.role, m.content]),
      [["assistant", "⏰ **[定时任务: 晨报]**\n\n早安！今天也要加油。"]]);

    const [row] = await sqlite(dbFile(home), "SELECT run_count, enabled, next_run, last_result FROM scheduled_tasks");
    assert.deepEqual(row, { run_count: 1, enabled: 0, next_run: null, last_result: "早安！今天也要加油。" });

    const request = (await peer.requests(CHAT)).find((r) => r.body.includes("写一句早安"));
    assert.ok(request, "the run reached the model");
    assert.match(JSON.stringify(request.body ?? request), /你是一个定时任务执行助手/);

    let last = [];
    const logs = await waitFor(async () => {
      const rows = (await app.ok("get_logs", { limit: 500 })).reverse();
      const lines = rows.filter((r) => r.source === "scheduler" || r.source === "auto_run")
        .map((r) => `${r.source}: ${r.message}`);
      last = lines;
      return lines.some((l) => l.startsWith("auto_run: ✅")) && lines.includes("scheduler: ✅ 任务完成: 晨报") && lines;
    }, { what: "the scheduler's log rows" }).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(last)}`);
    });
    const scheduler = logs.filter((l) => l.startsWith("scheduler: "));
    assert.deepEqual(scheduler, [
      "scheduler: Started",
      "scheduler: Found 1 overdue tasks on startup, rescheduling...",
      "scheduler: Found 1 due tasks to execute",
      "scheduler: Running task: 晨报 (1)",
      "scheduler: Executing task: 晨报",
      "scheduler: ⏰ 执行定时任务: 晨报",
      "scheduler: ✅ 任务完成: 晨报",
    ]);
    const autoRun = logs.filter((l) => l.startsWith("auto_run: "));
    assert.deepEqual(autoRun, [
      "auto_run: Started, configured interval: 30 minutes",
      "auto_run: 🧠 自主思考触发 (间隔: 30 分钟)",
      "auto_run: ✅ 自主思考完成（反思→待办→学习→总结→记忆整理）",
    ]);
    const [stamp] = await sqlite(dbFile(home), "SELECT value FROM brain_config WHERE key = 'last_auto_run_timestamp'");
    assert.ok(Math.abs(Number(stamp.value) - Date.now() / 1000) < 120, stamp.value);
  } finally {
    await app.stop();
  }
});

// Quits through the tray and answers the exit and how long it took.
async function quitByTray(proc) {
  const item = await host.waitForItem((s) => s.startsWith(`org.kde.StatusNotifierItem-${proc.pid}-`));
  const started = Date.now();
  await item.clickMenuItem("退出");
  const end = await Promise.race([proc.exited, sleep(10000).then(() => ({ code: "timeout" }))]);
  return { ...end, ms: Date.now() - started };
}

test("the tray's quit ends the program while the loops sleep and while a scheduled run waits", async () => {
  await peer.reset();
  const home = await preparedHome();
  await sqlite(dbFile(home), "UPDATE scheduled_tasks SET next_run = NULL");
  let proc = launchApp(desktop, { home: { ...home, remove() {} } });
  try {
    await waitFor(() => proc.output().includes("[ INFO][auto_run] Started, configured interval: "),
      { timeout: 30000, what: "the loops to start" });
    const { code, signal, ms } = await quitByTray(proc);
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, proc.output());
    assert.ok(ms < 8000, `${ms} ms`);
    assert.match(proc.output(), /\[ INFO\]\[scheduler\] Stopped/);
  } finally {
    await proc.stop();
  }

  // The model holds the scheduled run's request without answering.
  await peer.script({ routes: { [CHAT]: [{ action: "stall" }] } });
  await sqlite(dbFile(home), "UPDATE scheduled_tasks SET enabled = 1, next_run = '2020-01-01T08:00:00+00:00'");
  proc = launchApp(desktop, { home });
  try {
    await waitFor(async () => (await peer.requests(CHAT)).length > 0,
      { timeout: 30000, what: () => `the held request (output: ${proc.output()})` });
    const { code, signal, ms } = await quitByTray(proc);
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, proc.output());
    assert.ok(ms < 8000, `${ms} ms`);
  } finally {
    await proc.stop();
  }
});
