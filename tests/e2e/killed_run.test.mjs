// A run killed during a channel burst: the tasks it had running are ended
// at the next start, so no list shows them running.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { freePort, makeHome, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

const KEY = "sk-killed-run-0123456789";
const LEFT_RUNNING = "任务中断: 程序在任务运行时退出";

let desktop, peer;
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer({ key: KEY })]);
});
after(async () => {
  await Promise.all([desktop?.stop(), peer?.stop()]);
});

test("SIGKILL while webhook turns run: after the restart get_active_tasks is empty", async (t) => {
  // Every model request stalls, so each turn that reached the agent keeps
  // its task running until the kill.
  await peer.script({ rules: { "/v1/chat/completions": [{ contains: "", reply: { action: "stall" } }] } });
  const home = makeHome();
  const kept = { ...home, remove() {} };
  const first = await startApp(desktop, { home: kept });
  const posts = new AbortController();
  let running;
  try {
    await first.ok("add_ai_model", {
      input: { name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
        temperature: 0.7, max_tokens: 64 },
    });
    const port = await freePort();
    await first.ok("start_custom_channel", { config: { name: "burst", mode: "http_webhook", webhook_port: port } });
    const url = `http://127.0.0.1:${port}/webhook`;
    await waitFor(() => fetch(url).then(() => true, () => false), { what: "the webhook" });
    for (let i = 0; i < 40; ++i) {
      fetch(url, { method: "POST", body: JSON.stringify({ message: `消息 ${i}`, user_id: `u-${i}` }), signal: posts.signal })
        .catch(() => {});
    }
    running = await waitFor(async () => {
      const active = await first.ok("get_active_tasks");
      return active.length >= 4 && active;
    }, { what: "turns running" });

    const [pid] = first.processes();
    process.kill(pid, "SIGKILL");
    await waitFor(() => first.processes().length === 0, { what: "the application gone" });
  } finally {
    posts.abort();
    await first.stop();
  }

  const second = await startApp(desktop, { home });
  try {
    const active = await second.ok("get_active_tasks");
    t.diagnostic(`running before the kill: ${running.length}, after the restart: ${active.length}`);
    assert.deepEqual(active, []);
    const ended = (await second.ok("get_tasks", { limit: -1 })).filter((row) => running.some((r) => r.id === row.id));
    assert.equal(ended.length, running.length);
    for (const row of ended) {
      assert.deepEqual({ status: row.status, error: row.error }, { status: "error", error: LEFT_RUNNING });
      assert.ok(row.completed_at, "an end time");
    }
  } finally {
    await second.stop();
  }
});
