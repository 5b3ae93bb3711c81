// The learning step through the real window: with the stand-in browser
// server registered as "playwright" (its replies scripted per call) and the
// model peer answering the query, page and learning prompts by their words,
// then without any browser server.
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { brainHome, sourceDir, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

let desktop, peer;
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer()]);
});
after(async () => {
  await peer?.stop();
  await desktop?.stop();
});

const CHAT = "/v1/chat/completions";
const result = (value) => `### Result\n${JSON.stringify(value)}\n### Ran Playwright code\n\`\`\`js\n\`\`\``;
const pageText = (words) => `- main\n- paragraph: ${words}${"，这一页讲得很详细".repeat(12)}`;
const answer = "学习总结：所有权让 Rust 不靠垃圾回收也能保证内存安全。【记忆】Rust 的每个值都有唯一的所有者【/记忆】";

async function titles(app) {
  return (await app.ok("get_brain_actions")).map((a) => a.title).reverse();
}

test("a learning run reads the search's pages and stores its notes", async () => {
  const home = await brainHome(desktop, peer.baseUrl);
  const dir = mkdtempSync(path.join(os.tmpdir(), "sorvane-learn-"));
  const links = [{ title: "甲页", url: "https://a.example/1" }, { title: "乙页", url: "https://b.example/2" }];
  writeFileSync(path.join(dir, "replies.json"), JSON.stringify({
    browser_run_code: [{ text: result("scrolled") }, { text: result(JSON.stringify(links)) }, { text: result("no_next") }],
    browser_snapshot: [{ text: "- main\n- heading \"Rust 所有权 - 搜索结果\"" }, { text: pageText("甲页正文") },
      { text: pageText("乙页正文") }],
  }));
  await peer.reset();
  await peer.script({
    rules: {
      [CHAT]: [
        { contains: "然后生成一个搜索查询词", reply: { text: "\"Rust 所有权\"" } },
        { contains: "网页标题：甲页\n", reply: { text: "甲页讲的是所有权的转移和借用规则。" } },
        { contains: "网页标题：乙页\n", reply: { text: "无相关内容" } },
        { contains: "以下是你通过浏览器搜索和网页浏览获得的信息", reply: { text: answer } },
      ],
    },
  });
  const app = await startApp(desktop, { home });
  try {
    await app.ok("add_brain_interest", { category: "编程语言", name: "Rust", level: 5, source: "chat" });
    const standIn = path.join(sourceDir, "tests/peers/playwright_stand_in.mjs");
    await app.ok("add_mcp_server", {
      input: { name: "playwright", command: "node",
        args: `'${standIn}' '${path.join(dir, "calls.jsonl")}' '${path.join(dir, "none.txt")}' '${path.join(dir, "replies.json")}'` },
    });
    await app.ok("start_mcp_servers");
    await waitFor(async () => (await app.ok("get_mcp_tools")).some((t) => t.server === "playwright"), {
      what: "the stand-in browser server's tools",
    });

    assert.equal(await app.ok("trigger_brain_action", { action: "learn" }), answer);
    const memories = await app.ok("get_memories_by_category", { category: "学习-Rust" });
    assert.deepEqual(memories.map((m) => m.content), ["Rust 的每个值都有唯一的所有者"]);
    assert.deepEqual(await titles(app), ["📋 选择学习主题：Rust", "🔍 搜索关键词：Rust 所有权", "🌐 搜索发现 2 个链接",
      "🌐 [1/2] 甲页", "⏭️ [2/2] 乙页", "📚 学习：Rust"]);
    const prompts = (await peer.requests(CHAT)).map((r) => JSON.parse(r.body).messages.at(-1).content);
    const study = prompts.find((p) => p.includes("以下是你通过浏览器搜索和网页浏览获得的信息"));
    assert.ok(study.includes("=== 搜索结果第 1 页 ===\n\nRust 所有权 - 搜索结果\n"), study);
    assert.ok(study.includes("### [1/1] 甲页\n来源: https://a.example/1\n\n甲页讲的是所有权的转移和借用规则。"), study);
    const status = await app.ok("get_brain_status");
    assert.deepEqual([status.status, status.current_task], ["Idle", ""]);
  } finally {
    await app.stop();
  }
});

test("without a browser server the run thinks offline and leaves a warn row", async () => {
  const home = await brainHome(desktop, peer.baseUrl);
  await peer.reset();
  await peer.script({ rules: { [CHAT]: [{ contains: "围绕其核心内容进行思考", reply: { text: "离线想到：【记忆】Rust 的借用检查在编译期进行【/记忆】" } }] } });
  const app = await startApp(desktop, { home });
  try {
    await app.ok("add_brain_interest", { category: "编程语言", name: "Rust", level: 5, source: "chat" });
    assert.equal(await app.ok("trigger_brain_action", { action: "learn" }), "离线想到：【记忆】Rust 的借用检查在编译期进行【/记忆】");
    const warns = (await app.ok("get_logs", { level: "warn" })).filter((l) => l.source === "brain");
    assert.equal(warns.length, 1);
    assert.match(warns[0].message, /^⚠️ 浏览器搜索失败: 无法打开 Bing - MCP server 'playwright' not found or not running$/);
    const infos = (await app.ok("get_logs", { level: "info" })).map((l) => l.message);
    assert.ok(infos.includes("📚 自主学习（离线模式）：Rust - 浏览器搜索失败，使用 AI 离线思考"), infos.join("\n"));
    assert.deepEqual(await titles(app), ["📋 选择学习主题：Rust", "🔍 搜索关键词：Hello from the model peer.", "📚 学习：Rust"]);
    const memories = await app.ok("get_memories_by_category", { category: "学习-Rust" });
    assert.deepEqual(memories.map((m) => m.content), ["Rust 的借用检查在编译期进行"]);
  } finally {
    await app.stop();
  }
});
