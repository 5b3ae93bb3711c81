// The memory capture, search and summary commands through the real window,
// with the loopback model peer as chat and embedding endpoint.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { sqlite, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

const CHAT = "/v1/chat/completions";
const EMBEDDINGS = "/v1/embeddings";

let desktop, peer;
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer()]);
});
after(async () => {
  await peer?.stop();
  await desktop?.stop();
});

// The keys of the first hit and of its memory, in the order the page got them.
async function hitKeys(app, name, args) {
  const r = await app.evaluate(
    `const [hit] = await window.sorvane.invoke(args[0], args[1]); return [Object.keys(hit), Object.keys(hit.memory)];`,
    name, args);
  assert.ok(r.ok, r.error);
  return r.value;
}

const memory = (content, category = "fact", importance = 3) => ({ content, category, importance });
const embedded = async () => (await peer.requests(EMBEDDINGS)).map((r) => JSON.parse(r.body).input);

test("memories are stored at once and embedded when a key is set; searches answer best first", async () => {
  await peer.reset();
  await peer.script({ rules: { [EMBEDDINGS]: [{ contains: "坏", reply: { status: 500, text: "embedding boom" } }] } });
  const app = await startApp(desktop);
  try {
    // The start-up opens the store on its own.
    await waitFor(async () => (await app.invoke("get_vector_memory_count")).ok, { what: "the vector store to open" });
    // No embedding key yet: nothing is requested, nothing can be searched.
    assert.ok(Number.isInteger(await app.ok("add_brain_memory", memory("无钥匙"))));
    assert.ok(Number.isInteger(await app.ok("add_memory_with_embedding", memory("也无钥匙"))));
    assert.equal(await app.refused("search_memories_semantic", { query: "q", limit: 3 }), "未配置 AI API Key，无法进行语义搜索");
    assert.equal(await app.refused("search_memories_hybrid", { query: "q", limit: 3 }), "未配置 AI API Key，无法进行混合检索");
    assert.deepEqual(await embedded(), []);
    assert.equal(await app.ok("get_vector_memory_count"), 0);

    await app.ok("save_embedding_config", {
      config: { use_main_config: false, api_base_url: peer.baseUrl, api_key: "sk-e2e-memory-0123456789", model: "text-embedding-3-small" },
    });
    const plain = await app.ok("add_brain_memory", memory("猫喜欢鱼"));
    await waitFor(async () => (await app.ok("get_vector_memory_count")) === 1, { what: "the background embedding" });
    assert.deepEqual(await embedded(), ["猫喜欢鱼"]);

    const bare = await app.ok("add_brain_memory_enhanced", { ...memory("狗喜欢骨头", "动物", 4), memoryType: "fact" });
    const full = await app.ok("add_brain_memory_enhanced", {
      ...memory("用户喜欢绿茶", "偏好", 5), memoryType: "preference", sourceUrl: "https://example.invalid/tea",
      sourceSessionId: "s-1", categoryId: null,
    });
    await waitFor(async () => (await app.ok("get_vector_memory_count")) === 3, { what: "both enhanced memories embedded" });
    const rows = await sqlite(path.join(app.home.configDir, "vantrel.db"),
      `SELECT id, category, importance, memory_type, source_url, source_session_id, category_id FROM brain_memories WHERE id IN (${bare}, ${full}) ORDER BY id`);
    assert.deepEqual(rows, [
      { id: bare, category: "动物", importance: 4, memory_type: "fact", source_url: null, source_session_id: null, category_id: null },
      { id: full, category: "偏好", importance: 5, memory_type: "preference", source_url: "https://example.invalid/tea", source_session_id: "s-1", category_id: null },
    ]);

    // Embedded before the answer; a failing embedding keeps the row and logs.
    const direct = await app.ok("add_memory_with_embedding", memory("天空是蓝色的", "自然", 2));
    assert.equal(await app.ok("get_vector_memory_count"), 4, "the record is there when the answer comes");
    const broken = await app.ok("add_memory_with_embedding", memory("坏掉的嵌入"));
    assert.ok(broken > direct);
    assert.equal(await app.ok("get_vector_memory_count"), 4);
    assert.ok((await app.ok("get_brain_memories")).some((m) => m.id === broken && m.content === "坏掉的嵌入"));
    const failure = await waitFor(async () => (await app.ok("get_logs", { limit: 200, level: "error" }))
      .find((r) => r.source === "vectordb"), { what: "the vectordb error row" });
    assert.match(failure.message, /^生成 embedding 失败: .*embedding boom/);

    assert.deepEqual(await app.ok("search_memories_semantic", { query: "天空是蓝色的", limit: 0 }), []);
    const hits = await app.ok("search_memories_semantic", { query: "天空是蓝色的", limit: 50 });
    assert.equal(hits.length, 4, "every record; no minimum score");
    assert.deepEqual(await hitKeys(app, "search_memories_semantic", { query: "天空是蓝色的", limit: 1 }),
      [["memory", "score"], ["id", "content", "category", "importance", "created_at"]]);
    assert.deepEqual([hits[0].memory.id, hits[0].memory.category, hits[0].memory.importance], [direct, "自然", 2]);
    assert.match(hits[0].memory.created_at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    for (let i = 1; i < hits.length; i++) assert.ok(hits[i - 1].score >= hits[i].score, JSON.stringify(hits));

    const fused = await app.ok("search_memories_hybrid", { query: "猫喜欢鱼", limit: 2 });
    assert.equal(fused.length, 2);
    assert.deepEqual((await hitKeys(app, "search_memories_hybrid", { query: "猫喜欢鱼", limit: 1 }))[0],
      ["memory", "score", "semantic_score", "keyword_score"]);
    assert.equal(fused[0].memory.id, plain);
    assert.ok(fused[0].score >= fused[1].score);

    assert.match(await app.refused("search_memories_semantic", { query: "q", limit: -1 }),
      /^invalid args `limit` for command `search_memories_semantic`: /);
  } finally {
    await app.stop();
  }
});

test("a conversation is condensed into a memory, and the session is marked", async () => {
  await peer.reset();
  const summary = "主人计划周末去杭州看西湖，并想提前订好酒店和门票。";
  await peer.script({ rules: { [CHAT]: [{ contains: "请将以下对话内容总结成简洁的记忆点", reply: { text: summary } }] } });
  const app = await startApp(desktop);
  try {
    await app.ok("set_brain_config", { key: "auto_run_enabled", value: "false" });
    assert.equal(await app.refused("summarize_chat_to_memory", { sessionId: "trip" }), "没有对话记录可供总结");
    await app.ok("get_or_create_chat_session", { sessionId: "trip" });
    await app.ok("send_chat_message", { sessionId: "trip", role: "user", content: "周末想去杭州" });
    await app.ok("send_chat_message", { sessionId: "trip", role: "assistant", content: "可以去西湖" });
    assert.equal(await app.refused("summarize_chat_to_memory", { sessionId: "trip" }), "AI 未启用");

    await app.ok("save_ai_config", {
      config: { enabled: true, api_format: "openai", api_base_url: peer.baseUrl, api_key: "sk-e2e-summary-0123456789",
        model: "peer-model", temperature: 0.7, max_tokens: 256, system_prompt: "", memory_mode: "none" },
    });
    assert.equal(await app.ok("summarize_chat_to_memory", { sessionId: "trip" }), summary);
    const [request] = await peer.requests(CHAT);
    assert.match(JSON.stringify(JSON.parse(request.body).messages), /user: 周末想去杭州\\nassistant: 可以去西湖/);

    const stored = (await app.ok("get_memories_by_category", { category: "对话摘要" }));
    assert.deepEqual(stored.map((m) => [m.content, m.importance]), [[summary, 3]]);
    const session = await app.ok("get_or_create_chat_session", { sessionId: "trip" });
    assert.deepEqual([session.is_summarized, session.summary, session.title], [true, summary, [...summary].slice(0, 20).join("")]);
    const [thought] = await app.ok("get_brain_thoughts", {});
    assert.deepEqual([thought.thought_type, thought.source], ["summary", "manual_trigger"]);
    const status = await app.ok("get_brain_status");
    assert.deepEqual([status.status, status.current_task], ["Idle", ""]);
  } finally {
    await app.stop();
  }
});
