// The memory review and the chat summarising runs through the real window,
// with the model peer answering by the words of each prompt: a review whose
// answer updates, deletes and re-weights memories by their real ids, and a
// summarising run over the demonstration conversations.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { brainHome, sqlite, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

let desktop, peer;
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer()]);
});
after(async () => {
  await peer?.stop();
  await desktop?.stop();
});

test("a memory review applies the answer's updates, deletions and importance changes to the real ids", async () => {
  const home = await brainHome(desktop, peer.baseUrl);
  await peer.reset();
  const app = await startApp(desktop, { home });
  try {
    const tea = await app.ok("add_brain_memory", { category: "偏好", content: "主人喜欢绿茶", importance: 4 });
    const teaAgain = await app.ok("add_brain_memory", { category: "偏好", content: "主人常喝龙井", importance: 3 });
    const weather = await app.ok("add_brain_memory", { category: "杂项", content: "昨天的天气预报说有雨", importance: 2 });
    const project = await app.ok("add_brain_memory", { category: "工作", content: "主人在做桌面助手", importance: 5 });
    // Each memory reaches the vector store in the background; its line must
    // be in before the review's own, which the newest-first read below expects.
    await waitFor(async () => (await app.ok("get_logs", { level: "info" }))
      .filter((l) => l.message.startsWith("记忆已自动同步到向量库")).length === 4,
    { what: "the four memories' sync lines" });
    const answer = `两条茶的记忆合并，天气预报已过时。\n` +
      `【更新记忆:${tea}】主人喜欢绿茶，尤其是龙井【/更新记忆】\n` +
      `【删除记忆:${teaAgain}】已并入 ${tea}【/删除记忆】\n` +
      `【删除记忆:${weather}】过时【/删除记忆】\n` +
      `【调整重要度:${project}:8】长期有价值【/调整重要度】\n` +
      `【调整重要度:${tea}:6】合并后更重要【/调整重要度】`;
    await peer.script({ rules: { "/v1/chat/completions": [{ contains: "正在对记忆库进行回顾和整理", reply: { text: answer } }] } });

    const summary = "整理了 4 条记忆：合并 1 组, 更新 1 条, 删除 2 条, 调整重要度 2 条, 新增洞察 0 条";
    assert.equal(await app.ok("trigger_brain_action", { action: "memory_review" }),
      `两条茶的记忆合并，天气预报已过时。\n\n📊 操作摘要：${summary}`);

    const prompt = JSON.parse((await peer.requests("/v1/chat/completions"))[0].body).messages.at(-1).content;
    assert.match(prompt, new RegExp(`\\n- \\[ID:${project}\\]\\[重要度:5\\]\\[创建:[^\\]]+\\] 主人在做桌面助手\\n`));

    const memories = await app.ok("get_brain_memories");
    assert.deepEqual(memories.map((m) => [m.id, m.category, m.content, m.importance]).sort((a, b) => a[0] - b[0]),
      [[tea, "偏好", "主人喜欢绿茶，尤其是龙井", 6], [project, "工作", "主人在做桌面助手", 8]]);
    const logs = await app.ok("get_logs", { level: "info" });
    // Newest first; the rows below it are the memories' own embedding lines.
    assert.deepEqual([logs[0].source, logs[0].message], ["brain", `📋 ${summary}`]);
    assert.equal(logs.filter((l) => l.message.startsWith("📋")).length, 1);
    const actions = await app.ok("get_brain_actions");
    assert.deepEqual(actions.map((a) => [a.title, a.action_type, a.content, a.source]),
      [["🧹 整理 4 条记忆", "memory_review", summary, "auto_think"]]);
    const thoughts = await sqlite(path.join(home.configDir, "vantrel.db"), "SELECT thought_type, source FROM brain_thoughts");
    assert.deepEqual(thoughts, [{ thought_type: "memory_review", source: "auto" }]);

    // The vector store followed: the deleted two are gone from it.
    assert.equal(await app.ok("get_vector_memory_count"), 2);
    const status = await app.ok("get_brain_status");
    assert.deepEqual([status.status, status.current_task], ["Idle", ""]);
  } finally {
    await app.stop();
  }
});

test("a summarising run after the demonstration data summarises its three conversations", async () => {
  const home = await brainHome(desktop, peer.baseUrl);
  await peer.reset();
  const app = await startApp(desktop, { home });
  try {
    assert.equal(await app.ok("generate_mock_data"), "模拟数据生成成功");
    const sessions = await app.ok("get_unsummarized_sessions");
    assert.equal(sessions.length, 3);
    const dbFile = path.join(home.configDir, "vantrel.db");
    // Each conversation is told apart by its first message.
    const firsts = await sqlite(dbFile, "SELECT session_id, content FROM chat_messages m WHERE id = " +
      "(SELECT MIN(id) FROM chat_messages WHERE session_id = m.session_id) ORDER BY session_id");
    const answerFor = (id) => `${id} 的摘要。【记忆】${id} 里主人的要点【/记忆】【新增兴趣:话题】${id} 的话题|来自对话【/新增兴趣】`;
    await peer.script({
      rules: {
        "/v1/chat/completions": firsts.map((f) => ({ contains: `对话内容：\nuser: ${f.content}\n`, reply: { text: answerFor(f.session_id) } })),
      },
    });
    assert.equal(await app.ok("trigger_brain_action", { action: "summarize" }), "自动总结完成: 已总结 3 个对话");
    assert.deepEqual(await app.ok("get_unsummarized_sessions"), []);

    const ids = firsts.map((f) => f.session_id);
    const byId = new Map(sessions.map((s) => [s.session_id, s]));
    const rows = await sqlite(dbFile, "SELECT session_id, title, summary, is_summarized FROM chat_sessions ORDER BY session_id");
    assert.deepEqual(rows, ids.map((id) => ({ session_id: id, title: byId.get(id).title, summary: answerFor(id), is_summarized: 1 })));
    const memories = await app.ok("get_memories_by_category", { category: "对话摘要" });
    assert.deepEqual(memories.map((m) => m.content).sort(), ids.map((id) => `${id} 里主人的要点`));
    const interests = await app.ok("get_brain_interests");
    assert.deepEqual(interests.map((i) => [i.category, i.name, i.level, i.source, i.notes]).sort(),
      ids.map((id) => ["话题", `${id} 的话题`, 5, "chat", "来自对话"]));

    const prompts = (await peer.requests("/v1/chat/completions")).map((r) => JSON.parse(r.body).messages.at(-1).content);
    assert.equal(prompts.length, 3);
    assert.ok(prompts.every((p) => !p.includes("## 当前已有的兴趣")), "interests found in a run stay out of its later prompts");

    const actions = await app.ok("get_brain_actions");
    assert.deepEqual(actions.map((a) => [a.title, a.action_type, a.content]),
      [["💬 总结了 3 个对话", "summarize", "自动总结完成: 已总结 3 个对话"]]);
    assert.equal(await app.ok("trigger_brain_action", { action: "summarize" }), "没有需要总结的对话");
  } finally {
    await app.stop();
  }
});
