// The scheduled-task, cron and scheduler-setting commands through the real
// window on a fresh HOME, with the loopback model peer behind the run on
// demand.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { sqlite, startApp, startDesktop } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

const CHAT = "/v1/chat/completions";

let desktop, peer;
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer()]);
});
after(async () => {
  await peer?.stop();
  await desktop?.stop();
});

const dbFile = (app) => path.join(app.home.configDir, "vantrel.db");

// The "scheduler" rows of the log, oldest first, without the loop's own.
async function announcements(app) {
  const rows = (await app.ok("get_logs", { limit: 500 })).reverse();
  return rows.filter((r) => r.source === "scheduler" && /^(📅|⏰ [启禁]|🗑️)/u.test(r.message)).map((r) => r.message);
}

// The keys of an answer (or of its first element) in the order the page got them.
async function keysOf(app, name, args) {
  const r = await app.evaluate(
    `const v = await window.sorvane.invoke(args[0], args[1]); return Object.keys(Array.isArray(v) ? v[0] : v);`,
    name, args);
  assert.ok(r.ok, r.error);
  return r.value;
}

const input = (name, schedule, prompt = "写一句早安", task_type = "once") => ({ name, task_type, schedule, prompt });

test("scheduled tasks: add, read, list, edit, switch, delete and the answers for missing ids", async () => {
  const app = await startApp(desktop);
  try {
    assert.deepEqual(await app.ok("get_scheduled_tasks"), []);
    const first = await app.ok("add_scheduled_task", { input: input("晨报", "2030-06-01T09:00:00Z") });
    const second = await app.ok("add_scheduled_task", { input: input("无时", "找个时间吧") });
    assert.ok(Number.isInteger(first) && second > first, `${first} ${second}`);

    const task = await app.ok("get_scheduled_task", { id: first });
    assert.deepEqual(await keysOf(app, "get_scheduled_task", { id: first }), ["id", "name", "task_type", "schedule", "prompt", "enabled", "last_run",
      "next_run", "last_result", "run_count", "created_at", "updated_at"]);
    assert.deepEqual({ ...task, created_at: undefined, updated_at: undefined }, {
      id: first, name: "晨报", task_type: "once", schedule: "2030-06-01T09:00:00Z", prompt: "写一句早安", enabled: true,
      last_run: null, next_run: "2030-06-01T09:00:00+00:00", last_result: null, run_count: 0,
      created_at: undefined, updated_at: undefined,
    });
    const listed = await app.ok("get_scheduled_tasks");
    assert.deepEqual(listed.map((t) => [t.id, t.next_run]), [[second, null], [first, "2030-06-01T09:00:00+00:00"]],
      "newest first; a schedule that gives no time lists without a next run");

    // An edit recomputes the next run and keeps the switch.
    assert.equal(await app.ok("update_scheduled_task_enabled", { id: first, enabled: false }), null);
    assert.equal(await app.ok("update_scheduled_task", { id: first, input: input("晚报", "2031-01-02T03:04:05Z", "写一句晚安") }), null);
    let edited = await app.ok("get_scheduled_task", { id: first });
    assert.deepEqual([edited.name, edited.prompt, edited.next_run, edited.enabled],
      ["晚报", "写一句晚安", "2031-01-02T03:04:05+00:00", false]);
    assert.equal(await app.ok("update_scheduled_task_enabled", { id: first, enabled: true }), null);
    edited = await app.ok("get_scheduled_task", { id: first });
    assert.deepEqual([edited.enabled, edited.next_run], [true, "2031-01-02T03:04:05+00:00"]);

    assert.equal(await app.ok("delete_scheduled_task", { id: second }), null);
    assert.deepEqual((await app.ok("get_scheduled_tasks")).map((t) => t.id), [first]);

    // Ids without a row: only switching on refuses.
    const missing = second + 100;
    assert.equal(await app.refused("update_scheduled_task_enabled", { id: missing, enabled: true }),
      "Failed to update scheduled task: Query returned no rows");
    assert.equal(await app.ok("update_scheduled_task_enabled", { id: missing, enabled: false }), null);
    assert.equal(await app.ok("update_scheduled_task", { id: missing, input: input("x", "y") }), null);
    assert.equal(await app.ok("delete_scheduled_task", { id: missing }), null);
    assert.equal(await app.ok("get_scheduled_task", { id: missing }), null);

    // A record the reader refuses writes nothing and is not announced.
    assert.match(await app.refused("add_scheduled_task", { input: { name: "缺", task_type: "once", schedule: "s" } }),
      /^invalid args `input` for command `add_scheduled_task`: missing field `prompt`$/);
    assert.equal((await app.ok("get_scheduled_tasks")).length, 1);

    assert.deepEqual(await announcements(app), [
      "📅 创建定时任务: 晨报",
      "📅 创建定时任务: 无时",
      `⏰ 禁用定时任务 #${first}`,
      `⏰ 启用定时任务 #${first}`,
      `🗑️ 删除定时任务 #${second}`,
      `⏰ 启用定时任务 #${missing}`,
      `⏰ 禁用定时任务 #${missing}`,
      `🗑️ 删除定时任务 #${missing}`,
    ], "each line is written before its operation, the failing one too");
  } finally {
    await app.stop();
  }
});

test("the scheduler setting and the cron records", async () => {
  const app = await startApp(desktop);
  try {
    assert.deepEqual(await app.ok("get_scheduler_config"), { allow_ai_schedule: true });
    assert.equal(await app.ok("save_scheduler_config", { config: { allow_ai_schedule: false } }), null);
    assert.deepEqual(await app.ok("get_scheduler_config"), { allow_ai_schedule: false });
    assert.equal(await app.ok("save_scheduler_config", { config: { allow_ai_schedule: true } }), null);
    assert.deepEqual(await app.ok("get_scheduler_config"), { allow_ai_schedule: true });
    await sqlite(dbFile(app), "UPDATE app_config SET value = 'True' WHERE key = 'allow_ai_schedule'");
    assert.deepEqual(await app.ok("get_scheduler_config"), { allow_ai_schedule: false });
    assert.match(await app.refused("save_scheduler_config", { config: { allow_ai_schedule: "true" } }),
      /^invalid args `config` for command `save_scheduler_config`: invalid type: string "true", expected a boolean$/);

    assert.deepEqual(await app.ok("get_cron_jobs"), []);
    const a = await app.ok("add_cron_job", { input: { name: "备份", schedule: "0 3 * * *", command: "backup.sh" } });
    const b = await app.ok("add_cron_job", { input: { name: "清理", schedule: "任何文字", command: "rm -rf /tmp/x" } });
    let jobs = await app.ok("get_cron_jobs");
    assert.deepEqual(await keysOf(app, "get_cron_jobs", {}), ["id", "name", "schedule", "command", "enabled", "last_run", "next_run",
      "created_at", "updated_at"]);
    assert.deepEqual(jobs.map((j) => [j.id, j.name, j.schedule, j.enabled, j.last_run, j.next_run]),
      [[a, "备份", "0 3 * * *", true, null, null], [b, "清理", "任何文字", true, null, null]], "oldest first");
    assert.equal(await app.ok("update_cron_job_enabled", { id: a, enabled: false }), null);
    assert.equal(await app.ok("delete_cron_job", { id: b }), null);
    assert.equal(await app.ok("delete_cron_job", { id: b }), null, "a second delete finds nothing and answers null");
    jobs = await app.ok("get_cron_jobs");
    assert.deepEqual(jobs.map((j) => [j.id, j.enabled]), [[a, false]]);
  } finally {
    await app.stop();
  }
});

test("a run on demand answers the model's whole answer and books the run", async () => {
  await peer.reset();
  const answer = "早安！" + "今天也要加油。".repeat(200);
  await peer.script({ rules: { [CHAT]: [{ contains: "写一句早安", reply: { text: answer } }] } });
  const app = await startApp(desktop);
  try {
    // No brain cycle may reach the peer while this test runs.
    await app.ok("set_brain_config", { key: "auto_run_enabled", value: "false" });
    const id = await app.ok("add_scheduled_task", { input: input("晨报", "2030-06-01T09:00:00Z") });
    assert.equal(await app.refused("run_scheduled_task_now", { id }), "AI 未启用");

    await app.ok("add_ai_model", {
      input: { name: "peer", api_format: "openai", api_base_url: peer.baseUrl, api_key: "sk-e2e-sched-now",
        model: "peer-model", temperature: 0.7, max_tokens: 512 },
    });
    assert.equal(await app.ok("run_scheduled_task_now", { id }), answer, "the whole answer, not the stored cut");
    const task = await app.ok("get_scheduled_task", { id });
    assert.deepEqual([task.run_count, task.next_run, task.enabled], [1, "2030-06-01T09:00:00+00:00", true]);
    assert.ok(task.last_result.endsWith("..."), task.last_result);
    assert.match(JSON.stringify(JSON.parse((await peer.requests(CHAT))[0].body).messages), /写一句早安/);

    const before = (await app.ok("get_tasks", {})).length;
    assert.equal(await app.refused("run_scheduled_task_now", { id: id + 100 }), "Task not found");
    assert.equal((await app.ok("get_tasks", {})).length, before, "no task row for a missing id");
  } finally {
    await app.stop();
  }
});
