// The brain page's status, settings, statistics, runs and vector-store
// commands through the real window: first on a fresh HOME, then on a HOME
// whose embeddings go to the model peer and whose memories were put in with
// the sqlite3 shell before the start.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { brainHome, sqlite, startApp, startDesktop } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

let desktop, peer;
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer()]);
});
after(async () => {
  await peer?.stop();
  await desktop?.stop();
});

// The keys of an answer in the order the page received them.
async function keysOf(app, name) {
  const r = await app.evaluate(`return Object.keys(await window.sorvane.invoke(args[0]));`, name);
  assert.ok(r.ok, r.error);
  return r.value;
}

test("status, settings, statistics and run rejections on a fresh HOME", async () => {
  const app = await startApp(desktop);
  try {
    assert.deepEqual(await app.ok("get_brain_status"),
      { status: "Idle", current_task: null, last_action_time: null, auto_run_enabled: true });
    assert.deepEqual(await keysOf(app, "get_brain_status"), ["status", "current_task", "last_action_time", "auto_run_enabled"]);

    assert.equal(await app.ok("get_brain_config", { key: "auto_run_interval" }), null);
    assert.equal(await app.ok("set_brain_config", { key: "auto_run_interval", value: "45" }), null);
    assert.equal(await app.ok("get_brain_config", { key: "auto_run_interval" }), "45");
    assert.equal(await app.ok("get_owner_email"), null);
    assert.equal(await app.ok("set_owner_email", { email: "" }), null);
    assert.equal(await app.ok("get_owner_email"), "");

    assert.deepEqual(await app.ok("get_memory_stats"), { total: 0, avg_importance: 0, oldest: null, newest: null, categories: [] });
    assert.deepEqual(await keysOf(app, "get_memory_stats"), ["total", "avg_importance", "oldest", "newest", "categories"]);
    assert.deepEqual(await keysOf(app, "get_brain_activity_stats"), ["today_thoughts", "today_memories", "today_actions",
      "today_todos_done", "total_memories", "total_thoughts", "total_actions", "unread_notifications", "recent_logs"]);
    assert.equal((await app.ok("get_brain_activity_stats")).total_memories, 0);

    assert.equal(await app.ok("cleanup_expired_memories", { retentionDays: 90, minImportance: 3 }), 0);
    assert.match(await app.refused("cleanup_expired_memories", { retentionDays: 90.5, minImportance: 3 }),
      /^invalid args `retentionDays` for command `cleanup_expired_memories`: /);

    for (const action of ["Think", ""]) {
      assert.equal(await app.refused("trigger_brain_action", { action }),
        `Unknown action: ${action}. Supported: think, todo, learn, notify_judge, summarize, memory_review`);
    }
    assert.equal(await app.refused("trigger_brain_action", { action: "think" }), "AI 未启用");
    assert.equal((await app.ok("get_brain_status")).last_action_time, null, "a refused run writes no status");
  } finally {
    await app.stop();
  }
});

test("memories put in before the start reach the vector store on command; runs end Idle", async () => {
  const home = await brainHome(desktop, peer.baseUrl);
  await sqlite(path.join(home.configDir, "vantrel.db"),
    "INSERT INTO brain_memories (category, content, importance, created_at) VALUES " +
      "('fact', '猫喜欢鱼', 3, '2026-01-01T00:00:01+00:00'), ('fact', '狗喜欢骨头', 4, '2026-01-01T00:00:02+00:00'), " +
      "('偏好', '用户喜欢绿茶', 5, '2026-01-01T00:00:03+00:00')");
  await peer.reset();
  const app = await startApp(desktop, { home });
  try {
    assert.equal(await app.ok("sync_all_memories_to_vector"), "同步完成: 删除 0 条, 新增/更新成功 3 条, 失败 0 条, 总记忆 3 条");
    assert.equal((await peer.requests("/v1/embeddings")).length, 3);
    assert.equal(await app.ok("sync_all_memories_to_vector"), "记忆向量已是最新，共 3 条");
    assert.equal((await peer.requests("/v1/embeddings")).length, 3, "nothing embedded again");
    assert.equal(await app.ok("get_vector_memory_count"), 3);
    const rows = await sqlite(path.join(home.appDataDir, "vector_memories.db"), "SELECT id, created_at FROM vector_memories ORDER BY id");
    assert.deepEqual(rows.map((r) => r.created_at),
      ["2026-01-01T00:00:01+00:00", "2026-01-01T00:00:02+00:00", "2026-01-01T00:00:03+00:00"]);

    // Runs end Idle; every step of the cycle answers.
    assert.equal(await app.ok("trigger_brain_action", { action: "todo" }), "暂无待处理的待办事项");
    let status = await app.ok("get_brain_status");
    assert.deepEqual([status.status, status.current_task], ["Idle", ""]);
    assert.equal(await app.ok("trigger_brain_action", { action: "think" }),
      "🔍 深度反思: Hello from the model peer.\n\n📋 待办处理: 暂无待处理的待办事项\n\n" +
      "📚 自主学习: 暂无已知兴趣领域，无法进行自主学习\n\n💬 对话总结: 没有需要总结的对话\n\n" +
      "🧹 记忆整理: Hello from the model peer.\n\n📊 操作摘要：整理了 3 条记忆：合并 0 组, 更新 0 条, 删除 0 条, 调整重要度 0 条, 新增洞察 0 条");
    status = await app.ok("get_brain_status");
    assert.deepEqual([status.status, status.current_task], ["Idle", ""]);
    assert.equal((await peer.requests("/v1/chat/completions")).length, 2, "the reflection's and the memory review's calls");
  } finally {
    await app.stop();
  }
});
