// The todo check and the notification judgement through the real window,
// with the model peer answering by the words of each prompt: three todos put
// in with the sqlite3 shell before the start are worked through, their
// knowledge lands in memories, and the judgement answers the peer's text.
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

const answerFor = (title) => `${title}已处理。【记忆】处理「${title}」时学到的要点【/记忆】`;

test("a todo run works through the pending todos; the judgement answers the model's text", async () => {
  const home = await brainHome(desktop, peer.baseUrl, { embeddings: false });
  const dbFile = path.join(home.configDir, "vantrel.db");
  const titles = ["整理桌面", "学习绿茶知识", "回顾周报"];
  await sqlite(dbFile,
    "INSERT INTO brain_todos (title, priority, status, source, todo_type, description, created_at) VALUES " +
      `('${titles[0]}', 9, 'pending', 'user', 'improve', '桌面太乱', '2026-01-01T00:00:01+00:00'), ` +
      `('${titles[1]}', 5, 'pending', 'ai_learning', 'research', NULL, '2026-01-01T00:00:02+00:00'), ` +
      `('${titles[2]}', 5, 'pending', NULL, NULL, NULL, '2026-01-01T00:00:03+00:00')`);
  await peer.reset();
  await peer.script({
    rules: {
      "/v1/chat/completions": [
        ...titles.map((t) => ({ contains: `标题：${t}`, reply: { text: answerFor(t) } })),
        { contains: "请判断以下信息是否需要通知主人：\n\n无特定内容", reply: { text: "NO，没有需要通知的内容。" } },
      ],
    },
  });

  const app = await startApp(desktop, { home });
  try {
    assert.equal(await app.ok("trigger_brain_action", { action: "todo" }),
      titles.map((t) => `✅ ${t}：${answerFor(t)}`).join("\n\n"));

    const memories = await app.ok("get_memories_by_category", { category: "待办处理" });
    assert.deepEqual(memories.map((m) => [m.content, m.importance]).sort(),
      titles.map((t) => [`处理「${t}」时学到的要点`, 7]).sort());
    const status = await app.ok("get_brain_status");
    assert.deepEqual([status.status, status.current_task], ["Idle", ""]);

    const todos = await sqlite(dbFile, "SELECT title, status, completed_at IS NOT NULL AS stamped FROM brain_todos ORDER BY id");
    assert.deepEqual(todos, titles.map((title) => ({ title, status: "completed", stamped: 1 })));
    const thoughts = await sqlite(dbFile, "SELECT thought_type, content, source FROM brain_thoughts ORDER BY id");
    assert.deepEqual(thoughts, titles.map((t) => ({ thought_type: "todo_check", content: answerFor(t), source: "auto" })));
    const actions = await sqlite(dbFile, "SELECT title, content FROM brain_actions");
    assert.deepEqual(actions, [{ title: "📋 处理 3 项待办任务", content: `处理了 3 项待办任务：\n${titles.map((t) => `• ${t}`).join("\n")}` }]);

    const prompts = (await peer.requests("/v1/chat/completions")).map((r) => {
      const users = JSON.parse(r.body).messages.filter((m) => m.role === "user");
      return users[users.length - 1].content;
    });
    assert.ok(prompts[2].startsWith(`你有一个待办事项需要处理：\n\n标题：${titles[2]}\n描述：\n类型：general\n优先级：5\n\n`), prompts[2]);

    assert.equal(await app.ok("trigger_brain_action", { action: "notify_judge" }), "NO，没有需要通知的内容。");
    assert.equal((await sqlite(dbFile, "SELECT COUNT(*) AS n FROM brain_thoughts"))[0].n, 3, "the judgement stores nothing");
  } finally {
    await app.stop();
  }
});
