// The memory search as the page meets it, in the real application under a
// private Xvfb with WebKitWebDriver and the loopback model peer as chat and
// embedding endpoint: "search_memories_hybrid" for what a user can paste,
// and a chat turn (which recalls memories with the user's whole text), each
// timed inside the page while the page's synchronous "get_tasks" is called
// over and over; the table gives the median time, the longest "get_tasks"
// wait and the keyword hits, over an empty store and over 100,509 memories
// (500 of them 2,000 × 哈, 9 holding the word zebramarker), with the
// machine's load.
//
//   node bench/memory_search.mjs [runs]     (default 3 per query)
// Needs tests/e2e/node_modules (npm ci there) and SORVANE_BUILD_DIR or
// build/ with the application and the test peers.
import os from "node:os";
import path from "node:path";
import { brainHome, sqlite, startApp, startDesktop, waitFor } from "../tests/e2e/lib/harness.mjs";
import { startModelPeer } from "../tests/e2e/lib/model_peer.mjs";

const runs = Number(process.argv[2] ?? 3);
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : 0;
};
const repeated = (unit, n) => unit.repeat(n);
// Terms of characters no memory holds.
const stems = ["甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸"];
const rareTerms = (n, sep) =>
  Array.from({ length: n }, (_, k) => stems[Math.floor(k / 100) % 10] + stems[Math.floor(k / 10) % 10] + stems[k % 10]).join(sep);
const sentence = "我明天要去北京出差，帮我订一家离公司近一点的酒店";
const queries = [
  ["1999 × 哈 + 嘿", repeated("哈", 1999) + "嘿"],
  ["200 × 哈 + 嘿", repeated("哈", 200) + "嘿"],
  ["999 terms", rareTerms(999, " ")],
  ["17,000 characters", repeated("山水花书月风雨云海石林光心路家春", 1063)],
  ["a sentence", sentence],
  ["zebramarker OR 999 terms", "zebramarker OR " + rareTerms(999, " OR ")],
];

// 100,000 memories of Chinese text from 16 characters, then the long ones.
async function fill(home) {
  const chars = "茶山水花书月风雨云海石林光心路家";
  let text = "hex(randomblob(24))";
  for (let d = 0; d < 16; d++) text = `replace(${text}, '${"0123456789ABCDEF"[d]}', '${chars[d]}')`;
  await sqlite(path.join(home.configDir, "vantrel.db"), `
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
      INSERT INTO brain_memories (category, content, importance, created_at)
      SELECT 'life', ${text}, 1 + i % 5, strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now') FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
      INSERT INTO brain_memories (category, content, importance, created_at)
      SELECT 'chat', replace(hex(zeroblob(2000)), '00', '哈'), 1 + i % 5, strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now') FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
      INSERT INTO brain_memories (category, content, importance, created_at)
      SELECT 'note', 'zebramarker 第' || i || '条', 3, strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now') FROM n;
    SELECT COUNT(*) AS n FROM brain_memories;`);
}

// One call in the page, timed, while "get_tasks" is called in a loop;
// answers the call's time (for a chat turn, until its task:complete
// event), the longest get_tasks wait and the answer.
async function timed(app, name, args, taskId = null) {
  const r = await app.evaluate(
    `const [name, args, taskId] = arguments;
     const ended = () => (window.__e2eEvents["task:complete"] || []).some((e) => e.payload.task_id === taskId);
     let done = false, longest = 0;
     const t0 = performance.now();
     const call = window.sorvane.invoke(name, args).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
     call.then(async (a) => {
       while (a.ok && taskId && !ended()) await new Promise((r) => setTimeout(r, 2));
       done = true;
     });
     while (!done) {
       const s = performance.now();
       await window.sorvane.invoke("get_tasks", { limit: 50 });
       longest = Math.max(longest, performance.now() - s);
       await new Promise((r) => setTimeout(r, 2));
     }
     const ms = performance.now() - t0;
     return { ms, longest, answer: await call };`,
    name,
    args,
    taskId,
  );
  if (!r.ok) throw new Error(`${name}: ${r.error}`);
  return r.value;
}

async function chatTurn(app, peer, k, text) {
  await peer.script({ routes: { "/v1/chat/completions": [{ text: "好的" }] } });
  const taskId = `task_bench_${k}_${Date.now()}`;
  return timed(app, "start_chat_task_streaming", { taskId, messages: [{ role: "user", content: text }] }, taskId);
}

async function measure(desktop, peer, filled) {
  const home = await brainHome(desktop, peer.baseUrl);
  if (filled) await fill(home);
  const app = await startApp(desktop, { home });
  const rows = [];
  try {
    await waitFor(async () => (await app.invoke("get_vector_memory_count")).ok, { what: "the vector store to open" });
    await app.ok("add_ai_model", {
      input: { name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: "sk-e2e-brain-0123456789",
        model: "peer-model", temperature: 0.7, max_tokens: 256 },
    });
    await app.listen("task:complete");
    const store = filled ? "100,509 memories" : "empty store";
    for (const [label, query] of filled ? queries : queries.filter(([l]) => l === "a sentence")) {
      const times = [], waits = [];
      let hits = "";
      for (let k = 0; k < runs; k++) {
        const t = await timed(app, "search_memories_hybrid", { query, limit: 10 });
        times.push(t.ms);
        waits.push(t.longest);
        hits = t.answer.ok ? String(t.answer.v.filter((h) => h.keyword_score > 0).length) : `error: ${t.answer.e}`;
      }
      rows.push({ store, what: `search_memories_hybrid: ${label}`, ms: median(times), wait: Math.max(...waits), hits });
    }
    for (const [label, text] of filled ? [queries[0], queries[4]] : [queries[4]]) {
      const times = [], waits = [];
      for (let k = 0; k < runs; k++) {
        const t = await chatTurn(app, peer, k, text);
        times.push(t.ms);
        waits.push(t.longest);
      }
      rows.push({ store, what: `chat turn: ${label}`, ms: median(times), wait: Math.max(...waits), hits: "" });
    }
  } finally {
    await app.stop();
    home.remove();
  }
  return rows;
}

const [desktop, peer] = await Promise.all([startDesktop(), startModelPeer()]);
try {
  const rows = [...(await measure(desktop, peer, false)), ...(await measure(desktop, peer, true))];
  const pad = (s, n) => String(s).padEnd(n);
  console.log(`${pad("store", 18)}${pad("what", 52)}${pad("median ms", 11)}${pad("longest get_tasks ms", 22)}keyword hits`);
  for (const r of rows) {
    console.log(`${pad(r.store, 18)}${pad(r.what, 52)}${pad(r.ms.toFixed(1), 11)}${pad(r.wait.toFixed(1), 22)}${r.hits}`);
  }
  const load = os.loadavg().map((x) => x.toFixed(2)).join(" ");
  console.log(`machine load: ${load} (1, 5, 15 min averages) on ${os.cpus().length} cores`);
} finally {
  await peer.stop();
  await desktop.stop();
}
