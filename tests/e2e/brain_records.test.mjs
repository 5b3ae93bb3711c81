// The brain page's record commands through the real window on a fresh HOME:
// thoughts, todos, interests, actions, notifications, the entity graph,
// memories, categories, chat sessions, brain skills and the demonstration
// data. Rows the page cannot write are put in with the sqlite3 shell.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { sqlite, startApp, startDesktop, waitFor } from "./lib/harness.mjs";

let desktop, app;
before(async () => {
  desktop = await startDesktop();
  app = await startApp(desktop);
});
after(async () => {
  await app?.stop();
  await desktop?.stop();
});

const ok = (name, args) => app.ok(name, ...(args === undefined ? [] : [args]));

const sql = (query, file = path.join(app.home.configDir, "vantrel.db")) => sqlite(file, query);
const vectorFile = () => path.join(app.home.appDataDir, "vector_memories.db");

// The rejection text of a call that must fail.
// The keys of the first record a command answers, in the page's order
// (WebDriver does not keep the order of the objects it hands back).
async function firstKeys(name, args = {}) {
  const r = await app.evaluate(
    `const [name, payload] = args; const v = await window.sorvane.invoke(name, payload);
     const first = Array.isArray(v) ? v[0] : v; return Object.keys(first);`,
    name, args);
  assert.ok(r.ok, r.error);
  return r.value;
}

// `n` rows inserted by one statement, the i-th stamped at second i of a day.
const numbered = (n, insert) =>
  `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${n}) ${insert}`;

test("thoughts: the default limit, 0 and -1, clearing by type and in full", async () => {
  const id = await ok("add_brain_thought", { thoughtType: "reflection", content: "想到了猫" });
  await sql(numbered(54, `INSERT INTO brain_thoughts (thought_type, content, source, created_at)
    SELECT CASE WHEN i % 2 THEN 'reflection' ELSE 'learning' END, 'c' || i, 'auto',
           printf('2026-01-01T00:%02d:%02d+00:00', i / 60, i % 60) FROM n`));

  const listed = await ok("get_brain_thoughts");
  assert.equal(listed.length, 50);
  assert.deepEqual(await firstKeys("get_brain_thoughts"), ["id", "thought_type", "content", "source", "created_at"]);
  assert.deepEqual({ ...listed[0], created_at: undefined },
    { id, thought_type: "reflection", content: "想到了猫", source: null, created_at: undefined });
  assert.equal(listed[1].content, "c54", "newest first");
  assert.deepEqual(await ok("get_brain_thoughts", { limit: 0 }), []);
  assert.equal((await ok("get_brain_thoughts", { limit: -1 })).length, 55);
  assert.equal((await ok("get_brain_thoughts", { limit: null })).length, 50);
  assert.match(await app.refused("get_brain_thoughts", { limit: 90.5 }), /^invalid args `limit` for command `get_brain_thoughts`: /);

  assert.equal(await ok("delete_brain_thought", { id: 999999 }), null);
  assert.equal(await ok("clear_brain_thoughts", { thoughtType: "nothing-like-this" }), 0);
  assert.equal(await ok("clear_brain_thoughts", { thoughtType: "reflection" }), 28);
  assert.equal(await ok("delete_brain_thought", { id: listed[1].id }), null);
  assert.equal(await ok("clear_brain_thoughts"), 26, "the learning rows but the deleted one");
  assert.deepEqual(await ok("get_brain_thoughts", { limit: -1 }), []);
});

test("todos: completion stamps and clears completed_at; pending oldest first, all newest first", async () => {
  const low = await ok("add_brain_todo", { title: "low", priority: 1, source: "user" });
  const first = await ok("add_brain_todo", { title: "first", priority: 5, source: "ai", todoType: "learning" });
  const second = await ok("add_brain_todo", { title: "second", priority: 5, description: "d" });
  const todos = await ok("get_brain_todos");
  assert.deepEqual(todos.map((t) => t.title), ["second", "first", "low"]);
  assert.deepEqual(await firstKeys("get_brain_todos"),
    ["id", "title", "description", "priority", "status", "source", "todo_type", "created_at", "due_at"]);
  assert.deepEqual([todos[0].status, todos[0].todo_type, todos[0].source], ["pending", "general", null]);

  const pending = await ok("get_pending_ai_todos");
  assert.deepEqual(pending.map((t) => t.id), [first, second, low], "every source, equal priorities oldest first");
  assert.ok(pending.every((t) => t.due_at === null));

  const completedAt = async (id) => (await sql(`SELECT completed_at FROM brain_todos WHERE id = ${id}`))[0].completed_at;
  assert.equal(await ok("update_brain_todo", { id: first, status: "completed" }), null);
  assert.match(await completedAt(first), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/);
  assert.deepEqual((await ok("get_pending_ai_todos")).map((t) => t.id), [second, low]);
  assert.equal((await ok("get_brain_todos")).find((t) => t.id === first).status, "completed");
  await ok("update_brain_todo", { id: first, status: "pending" });
  assert.equal(await completedAt(first), null);

  assert.equal(await ok("update_brain_todo", { id: 999999, status: "completed" }), null);
  assert.equal(await ok("delete_brain_todo", { id: low }), null);
  assert.equal(await ok("delete_brain_todo", { id: 999999 }), null);
  assert.deepEqual((await ok("get_brain_todos")).map((t) => t.id), [second, first]);
  assert.match(await app.refused("add_brain_todo", { title: "t", priority: 2 ** 31 }), /expected i32$/);
});

test("interests: the source default, update without notes, ordered by weight then level", async () => {
  const plain = await ok("add_brain_interest", { category: "tech", name: "Rust", level: 2 });
  const heavy = await ok("add_brain_interest_with_source",
    { category: "hobby", name: "摄影", level: 1, source: "ai", aiWeight: 3.5 });
  const high = await ok("add_brain_interest", { category: "tech", name: "Go", level: 9, source: "chat" });
  let listed = await ok("get_brain_interests");
  assert.deepEqual(listed.map((i) => i.id), [heavy, high, plain]);
  assert.deepEqual(listed[2], { id: plain, category: "tech", name: "Rust", level: 2, notes: null, source: "manual", ai_weight: 1 });

  await sql(`UPDATE brain_interests SET notes = 'n' WHERE id = ${plain}`);
  assert.equal(await ok("update_brain_interest", { id: plain, name: "Rust 语言", level: 4 }), null);
  const [row] = await sql(`SELECT name, level, notes FROM brain_interests WHERE id = ${plain}`);
  assert.deepEqual(row, { name: "Rust 语言", level: 4, notes: null });
  await ok("update_brain_interest", { id: plain, name: "Rust", level: 4, notes: "系统编程" });
  assert.equal((await ok("get_brain_interests")).find((i) => i.id === plain).notes, "系统编程");

  assert.equal(await ok("update_interest_ai_weight", { id: plain, weight: 7.25 }), null);
  listed = await ok("get_brain_interests");
  assert.deepEqual(listed.map((i) => [i.id, i.ai_weight]), [[plain, 7.25], [heavy, 3.5], [high, 1]]);
  assert.equal(await ok("delete_brain_interest", { id: heavy }), null);
  assert.equal(await ok("update_brain_interest", { id: 999999, name: "x", level: 1 }), null);
  assert.equal((await ok("get_brain_interests")).length, 2);
});

test("actions: only a title, update without content, clearing with 0 days, none and 10^12", async () => {
  const id = await ok("add_brain_action", { title: "整理桌面" });
  const [stored] = await ok("get_brain_actions");
  assert.deepEqual({ ...stored, created_at: undefined }, {
    id, title: "整理桌面", action_type: "manual", content: null, related_todo_id: null, source: null,
    status: "done", created_at: undefined,
  });
  const other = await ok("add_brain_action",
    { title: "搜索", actionType: "search", content: "结果", relatedTodoId: 4, source: "auto_think" });
  assert.equal(await ok("update_brain_action", { id: other, title: "搜索了" }), null);
  const [updated] = await ok("get_brain_actions");
  assert.deepEqual([updated.id, updated.title, updated.content, updated.action_type], [other, "搜索了", null, "search"]);
  assert.equal(await ok("get_brain_actions_count"), 2);

  // An action stamped in the future outlives "before now".
  await sql("INSERT INTO brain_actions (title, action_type, created_at) VALUES ('later', 'manual', '2999-01-01T00:00:00+00:00')");
  assert.equal(await ok("clear_brain_actions", { days: 0 }), 2);
  assert.deepEqual((await ok("get_brain_actions")).map((a) => a.title), ["later"]);

  assert.equal(await app.refused("clear_brain_actions", { days: 1e12 }), "Cut-off out of range: 1000000000000 days");
  assert.match(await app.refused("clear_brain_actions", { days: 1.5 }), /^invalid args `days` for command `clear_brain_actions`: /);
  assert.equal(await ok("get_brain_actions_count"), 1, "a refused call deletes nothing");
  assert.equal(await ok("clear_brain_actions"), 1);
  assert.equal(await ok("get_brain_actions_count"), 0);
  assert.equal(await ok("delete_brain_action", { id }), null);
});

test("notifications: read and marked on rows put in by the sqlite3 shell", async () => {
  assert.deepEqual(await ok("get_brain_notifications"), []);
  await sql(numbered(52, `INSERT INTO brain_notifications (title, content, ntype, source, created_at)
    SELECT 'n' || i, '内容' || i, 'info', CASE WHEN i = 52 THEN NULL ELSE 'brain' END,
           printf('2026-02-01T00:00:%02d+00:00', i) FROM n`));
  const listed = await ok("get_brain_notifications");
  assert.equal(listed.length, 50);
  assert.deepEqual(await firstKeys("get_brain_notifications"), ["id", "title", "content", "ntype", "is_read", "source", "created_at"]);
  assert.deepEqual([listed[0].title, listed[0].is_read, listed[0].source], ["n52", false, null]);
  assert.deepEqual(await ok("get_brain_notifications", { limit: 0 }), []);
  assert.equal((await ok("get_brain_notifications", { limit: -1 })).length, 52);

  assert.equal(await ok("mark_notification_read", { id: listed[0].id }), null);
  assert.equal(await ok("mark_notification_read", { id: 999999 }), null);
  const unread = async () => (await ok("get_brain_notifications", { limit: -1 })).filter((n) => !n.is_read).length;
  assert.equal(await unread(), 51);
  assert.equal((await ok("get_brain_notifications", { limit: 1 }))[0].is_read, true);
  assert.equal(await ok("mark_all_notifications_read"), null);
  assert.equal(await unread(), 0);
});

test("the knowledge graph: counts, links, skipped relations and whole-call rejections", async () => {
  await sql("INSERT INTO brain_memories (category, content, importance, created_at) VALUES ('work', 'Alice 和 Bob 在做 Sorvane', 3, '2026-03-01T00:00:00+00:00')");
  const [{ id: memory }] = await sql("SELECT id FROM brain_memories WHERE category = 'work'");
  const count = async (table) => (await sql(`SELECT COUNT(*) AS n FROM ${table}`))[0].n;

  assert.equal(await ok("extract_entities_from_memory", {
    memoryId: memory,
    entities: [["Alice", "person", "工程师"], ["Alice", "person", null], ["Sorvane", "project", null]],
    relations: [["Alice", "Sorvane", "works_on", "主力"], ["Alice", "Bob", "knows", null], ["alice", "Sorvane", "x", null]],
  }), "提取完成: 3 个实体, 1 条关系");
  const graph = await ok("get_knowledge_graph", { limit: 10 });
  assert.deepEqual(graph.map((e) => [e.name, e.mention_count]), [["Alice", 2], ["Sorvane", 1]]);
  assert.deepEqual(await firstKeys("get_knowledge_graph", { limit: 1 }),
    ["id", "name", "entity_type", "description", "first_seen_at", "last_seen_at", "mention_count"]);
  assert.equal(graph[0].description, "工程师", "a null description keeps the stored one");
  assert.equal(await count("entity_memory_links"), 2, "the repeated entity is linked once");
  assert.deepEqual(await ok("get_knowledge_graph", { limit: 1 }), graph.slice(0, 1));

  const alice = await ok("get_entity_subgraph", { entityName: "Alice" });
  assert.deepEqual(await firstKeys("get_entity_subgraph", { entityName: "Alice" }), ["entity", "relations"]);
  assert.equal(alice.relations.length, 1);
  const [relation, other] = alice.relations[0];
  assert.deepEqual([relation.relation_type, relation.description, relation.weight, relation.memory_id, other.name],
    ["works_on", "主力", 1, memory, "Sorvane"]);
  assert.equal(await ok("get_entity_subgraph", { entityName: "Bob" }), null);
  assert.equal(await ok("get_entity_subgraph", { entityName: "alice" }), null);
  assert.deepEqual((await ok("get_entity_related_memories", { entityId: alice.entity.id })).map((m) => m.id), [memory]);
  assert.deepEqual(await ok("get_entity_related_memories", { entityId: 999999 }), []);
  assert.deepEqual((await ok("search_knowledge_entities", { query: "", limit: 5 })).map((e) => e.name), ["Alice", "Sorvane"]);
  assert.deepEqual((await ok("search_knowledge_entities", { query: "orv", limit: 5 })).map((e) => e.name), ["Sorvane"]);

  // Nothing is stored from an empty entity list, relations or not.
  assert.equal(await ok("extract_entities_from_memory", {
    memoryId: memory, entities: [], relations: [["Alice", "Sorvane", "works_on", null]],
  }), "提取完成: 0 个实体, 0 条关系");
  // A wrong shape anywhere rejects the call before its first write.
  const before = [await count("memory_entities"), await count("memory_relations"), await count("entity_memory_links")];
  assert.equal(await app.refused("extract_entities_from_memory", {
    memoryId: memory, entities: [["Carol", "person", null], ["Dave", "person"]], relations: [],
  }), "invalid args `entities` for command `extract_entities_from_memory`: invalid length 2, expected a tuple of size 3");
  assert.equal(await app.refused("extract_entities_from_memory", {
    memoryId: memory, entities: [["Carol", "person", null]],
    relations: [{ source: "Carol", target: "Carol", type: "self", description: null }],
  }), "invalid args `relations` for command `extract_entities_from_memory`: invalid type: map, expected a tuple of size 4");
  for (const args of [{ limit: -1 }, { limit: 90.5 }]) {
    assert.match(await app.refused("get_knowledge_graph", args), /^invalid args `limit` for command `get_knowledge_graph`: /);
  }
  assert.match(await app.refused("search_knowledge_entities", { query: "a", limit: -1 }), /expected u64$/);
  assert.deepEqual([await count("memory_entities"), await count("memory_relations"), await count("entity_memory_links")], before);

  // A memory id without a row is accepted for the entities; the store's
  // reference check refuses the links quietly and a relation loudly.
  assert.equal(await ok("extract_entities_from_memory", {
    memoryId: 424242, entities: [["Carol", "person", null]], relations: [],
  }), "提取完成: 1 个实体, 0 条关系");
  assert.equal(await app.refused("extract_entities_from_memory", {
    memoryId: 424242, entities: [["Dave", "person", null], ["Carol", "person", null]],
    relations: [["Dave", "Carol", "knows", null]],
  }), "FOREIGN KEY constraint failed");
  assert.equal(await count("memory_entities"), 4, "what came before the failing relation stays");
  assert.equal(await count("memory_relations"), 1);
});

test("memories: list, update and delete; the vector record waits for the reconciliation", async () => {
  await sql("DELETE FROM brain_memories");
  await waitFor(async () => (await app.invoke("get_vector_memory_count")).ok, { what: "the vector store" });
  const rows = [
    ["work-notes", "fact", 3, "01"], ["WORK-a", "fact", 5, "02"], ["work-a-b", "event", 3, "03"],
    ["work", "fact", 4, "04"], ["workout", "fact", 1, "05"], ["wark-x", "habit", 2, "06"],
  ];
  await sql(`INSERT INTO brain_memories (category, content, importance, memory_type, created_at) VALUES ${rows
    .map(([c, t, i, s]) => `('${c}', 'm-${c}', ${i}, '${t}', '2026-04-01T00:00:${s}+00:00')`).join(", ")}`);
  const all = await ok("get_brain_memories");
  assert.deepEqual(all.map((m) => m.category), ["wark-x", "workout", "work", "work-a-b", "WORK-a", "work-notes"]);
  assert.deepEqual(await firstKeys("get_brain_memories"), ["id", "category", "content", "importance", "created_at", "event_time", "updated_at"]);

  const categories = async (name, args) => (await ok(name, args)).map((m) => m.category);
  assert.deepEqual(await categories("get_memories_by_category_prefix", { prefix: "work" }), ["work-a-b", "WORK-a", "work-notes"]);
  assert.deepEqual(await categories("get_memories_by_category_prefix", { prefix: "w_rk" }),
    ["wark-x", "work-a-b", "WORK-a", "work-notes"], "_ is a wildcard");
  assert.deepEqual(await categories("get_memories_by_category_prefix", { prefix: "%" }),
    ["wark-x", "work-a-b", "WORK-a", "work-notes"]);
  assert.deepEqual(await categories("get_memories_by_category", { category: "work" }), ["work"]);
  assert.deepEqual(await categories("get_memories_by_type", { memoryType: "fact" }), ["WORK-a", "work", "work-notes", "workout"]);
  assert.deepEqual(await ok("get_memories_by_type", { memoryType: "Fact" }), []);
  assert.equal((await ok("get_distinct_memory_categories")).length, 6);
  assert.ok((await ok("get_distinct_memory_categories")).every((p) => Array.isArray(p) && p[1] === 1));

  const target = all.find((m) => m.category === "work");
  await sql(`INSERT INTO vector_memories VALUES (${target.id}, 'm-work', 'work', 4, '${target.created_at}', zeroblob(6144))`, vectorFile());
  assert.equal(await ok("update_brain_memory", { id: target.id, content: "新的内容", importance: 9 }), null);
  const [changed] = await ok("get_memories_by_category", { category: "work" });
  assert.deepEqual([changed.content, changed.importance], ["新的内容", 9]);
  assert.notEqual(changed.updated_at, null);
  assert.deepEqual(await sql(`SELECT content FROM vector_memories WHERE id = ${target.id}`, vectorFile()), [{ content: "m-work" }]);

  assert.equal(await ok("delete_brain_memory", { id: target.id }), null);
  assert.equal((await ok("get_brain_memories")).length, 5);
  assert.equal(await ok("get_vector_memory_count"), 1, "the record stays until the next reconciliation");
  assert.equal(await ok("delete_brain_memory", { id: target.id }), null);
  assert.equal(await ok("update_brain_memory", { id: 999999, content: "x", importance: 1 }), null);
  assert.match(await app.refused("update_brain_memory", { id: 1, content: "x", importance: "9" }), /^invalid args `importance`/);
});

test("categories: the derived tree of an empty table, then declared entries", async () => {
  assert.deepEqual(await ok("get_memory_categories"), []);
  const derived = await ok("get_memory_category_tree");
  assert.deepEqual(derived.map((n) => [n.name, n.memory_count, n.total_memory_count, n.children.map((c) => c.name)]), [
    ["WORK", 0, 1, ["a"]], ["wark", 0, 1, ["x"]], ["work", 0, 2, ["a-b", "notes"]], ["workout", 1, 1, []],
  ]);
  assert.ok(derived.every((n) => n.id < 0 && n.icon === null));
  assert.equal(new Set(derived.flatMap((n) => [n.id, ...n.children.map((c) => c.id)])).size, 8);

  const root = await ok("add_memory_category", { name: "work", icon: "💼", color: "#111111" });
  const child = await ok("add_memory_category", { name: "work-notes", parentId: root, description: "笔记" });
  const zeta = await ok("add_memory_category", { name: "Zeta", parentId: null });
  assert.equal(await app.refused("add_memory_category", { name: "孤儿", parentId: 999999 }), "FOREIGN KEY constraint failed");
  const listed = await ok("get_memory_categories");
  assert.deepEqual(listed.map((c) => c.id), [zeta, root, child], "roots by name, then by parent");
  assert.deepEqual(await firstKeys("get_memory_categories"), ["id", "name", "parent_id", "icon", "color", "description", "created_at"]);
  assert.deepEqual([listed[2].parent_id, listed[2].icon, listed[2].description], [root, null, "笔记"]);
  for (const args of [{}, { parentId: null }]) {
    assert.deepEqual((await ok("get_category_children", args)).map((c) => c.id), [zeta, root]);
  }
  assert.deepEqual((await ok("get_category_children", { parentId: root })).map((c) => c.id), [child]);
  assert.deepEqual(await ok("get_category_children", { parentId: 999999 }), []);

  const tree = await ok("get_memory_category_tree");
  assert.deepEqual(tree.map((n) => [n.id, n.memory_count, n.total_memory_count]), [[zeta, 0, 0], [root, 0, 1]]);
  assert.deepEqual(await firstKeys("get_memory_category_tree"),
    ["id", "name", "icon", "color", "description", "memory_count", "total_memory_count", "children"]);
  assert.deepEqual(tree[1].children.map((c) => [c.id, c.memory_count]), [[child, 1]]);
});

test("sessions: created twice with one id, a summary without a title clears it", async () => {
  const created = await ok("get_or_create_chat_session", { sessionId: "s-1" });
  assert.deepEqual({ ...created, id: 0, created_at: "", updated_at: "" }, {
    id: 0, session_id: "s-1", title: null, message_count: 0, is_summarized: false, summary: null,
    summary_at: null, created_at: "", updated_at: "",
  });
  assert.deepEqual(await ok("get_or_create_chat_session", { sessionId: "s-1" }), created);
  assert.deepEqual(await ok("get_unsummarized_sessions"), [], "a session without messages is not listed");

  await ok("update_session_summary", { sessionId: "s-1", summary: "聊了猫", title: "猫" });
  let session = await ok("get_or_create_chat_session", { sessionId: "s-1" });
  assert.deepEqual([session.title, session.summary, session.is_summarized], ["猫", "聊了猫", true]);
  assert.notEqual(session.summary_at, null);
  assert.equal(await ok("update_session_summary", { sessionId: "s-1", summary: "又聊了狗" }), null);
  session = await ok("get_or_create_chat_session", { sessionId: "s-1" });
  assert.deepEqual([session.id, session.title, session.summary], [created.id, null, "又聊了狗"]);
  assert.equal(await ok("update_session_summary", { sessionId: "no-such", summary: "x" }), null);
  assert.deepEqual(await sql("SELECT COUNT(*) AS n FROM chat_sessions WHERE session_id = 'no-such'"), [{ n: 0 }]);
});

test("brain skills: the default category, a repeated name, toggle and delete", async () => {
  const first = await ok("add_brain_skill", { name: "总结" });
  const second = await ok("add_brain_skill", { name: "翻译", description: "中英互译", category: "language" });
  const skills = await ok("get_brain_skills");
  assert.deepEqual(skills.map((s) => [s.id, s.category, s.enabled]), [[second, "language", true], [first, "general", true]]);
  assert.deepEqual(await firstKeys("get_brain_skills"), ["id", "name", "description", "category", "enabled", "installed_at"]);
  assert.equal(await app.refused("add_brain_skill", { name: "总结", category: "other" }), "UNIQUE constraint failed: brain_skills.name");
  assert.equal(await ok("toggle_brain_skill", { id: first, enabled: false }), null);
  assert.equal((await ok("get_brain_skills")).find((s) => s.id === first).enabled, false);
  assert.equal(await ok("toggle_brain_skill", { id: 999999, enabled: true }), null);
  assert.equal(await ok("delete_brain_skill", { id: second }), null);
  assert.equal(await ok("delete_brain_skill", { id: 999999 }), null);
  assert.deepEqual((await ok("get_brain_skills")).map((s) => s.id), [first]);
});

test("demonstration data is written once", async () => {
  const messages = async () => (await sql("SELECT COUNT(*) AS n FROM chat_messages"))[0].n;
  assert.equal(await ok("generate_mock_data"), "模拟数据生成成功");
  const written = await messages();
  assert.equal(written, 16);
  assert.equal(await ok("generate_mock_data"), "模拟数据生成成功");
  assert.equal(await messages(), written);
  const sessions = await ok("get_unsummarized_sessions");
  assert.deepEqual(sessions.map((s) => s.session_id).sort(), ["mock_session_1", "mock_session_2", "mock_session_3"]);
  assert.deepEqual(sessions.map((s) => s.message_count).sort(), [4, 6, 6]);
  const names = (await ok("get_memory_categories")).map((c) => c.name);
  assert.ok(names.includes("技术"), names.join(","));
});
