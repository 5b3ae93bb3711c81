// Automatic routing through the real window against the loopback model peer.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { sourceDir, startApp, startDesktop } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

const KEY = "sk-e2e-route-0123456789abcdef";
const CHAT = "/v1/chat/completions";
// The prompt for exactly the registry built below (ids 1 and 2, the second default).
const PROMPT = readFileSync(path.join(sourceDir, "tests/fixtures/auto_route_prompt.txt"), "utf8");

let desktop, peer, app;
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer({ key: KEY })]);
  app = await startApp(desktop);
});
after(async () => {
  await app?.stop();
  await peer?.stop();
  await desktop?.stop();
});

const ok = (name, args) => app.ok(name, ...(args === undefined ? [] : [args]));

async function refused(name, args) {
  const r = await app.invoke(name, args ?? {});
  assert.equal(r.ok, false, `${name} should be refused`);
  return r.error;
}

const model = (name, format, model, baseUrl, key) => ({
  name, api_format: format, api_base_url: baseUrl, api_key: key, model, temperature: 0.5, max_tokens: 800,
});

const ANSWER = {
  task_types: [
    { key: "chat", label: "日常对话", description: "聊天" },
    { key: "code_writing", label: "代码", description: "写代码" },
  ],
  assignments: [
    { scenario: "chat", model_id: 1, model_name: "主力", reason: "全能" },
    { scenario: "code_writing", model_id: 2, model_name: "备用", reason: "代码强" },
  ],
};

test("trigger_auto_routing: the prompt reaches the peer byte for byte, the proposal is written and cached", async () => {
  assert.equal(await ok("add_ai_model", { input: model("主力", "claude", "gpt-4o", "http://127.0.0.1:9", "sk-unused") }), 1);
  assert.equal(await refused("trigger_auto_routing"), "至少需要 2 个模型才能进行自动路由");
  assert.equal((await peer.requests(CHAT)).length, 0);

  assert.equal(await ok("add_ai_model", { input: model("备用", "openai", "deepseek-chat", peer.baseUrl, KEY) }), 2);
  await ok("set_default_ai_model", { id: 2 });
  await peer.script({ routes: { [CHAT]: [{ text: "分配如下：\n```json\n" + JSON.stringify(ANSWER, null, 2) + "\n```" }] } });

  assert.deepEqual(await ok("trigger_auto_routing"), ANSWER);
  const requests = await peer.requests(CHAT);
  assert.equal(requests.length, 1);
  const body = JSON.parse(requests[0].body);
  assert.equal(body.model, "deepseek-chat");
  assert.deepEqual(body.messages.map((m) => m.role), ["system", "user"]);
  assert.equal(body.messages[1].content, PROMPT);

  assert.deepEqual(await ok("get_auto_route_result"), ANSWER);
  const routes = await ok("get_model_routing");
  assert.deepEqual(routes.slice(0, 2), [
    { scenario: "chat", model_id: 1, model_name: "主力" },
    { scenario: "code_writing", model_id: 2, model_name: "备用" },
  ]);
  assert.equal(routes.length, 9);
  const logs = await ok("get_logs", { level: "info" });
  assert.ok(logs.some((l) => l.source === "model_router" && l.message === "AI 自动路由完成: 2 种任务类型, 2 个分配"),
    JSON.stringify(logs));
});

test("trigger_auto_routing: the failure texts, and a tool call is not run", async () => {
  const cases = [
    { reply: { text: "我无法完成" }, error: /^解析 AI 路由结果失败: .*。原始响应:\n我无法完成$/s },
    { reply: { tool_calls: [{ name: "shell", arguments: "{\"command\":\"touch /tmp/e2e-autoroute\"}" }] },
      error: "解析 AI 路由结果失败: missing field `task_types`。原始响应:\n" +
        "__TOOL_CALL__:shell:{\"command\":\"touch /tmp/e2e-autoroute\"}" },
    { reply: { text: JSON.stringify({ task_types: [], assignments: [["scheduled", 2, "", ""], ["chat", 99, "", ""]] }) },
      error: "设置路由 chat -> 99 失败: FOREIGN KEY constraint failed" },
    { reply: { status: 401, text: "Incorrect API key provided." }, error: /^API 返回错误 401 Unauthorized: / },
  ];
  for (const { reply, error } of cases) {
    const before = (await peer.requests(CHAT)).length;
    await peer.script({ routes: { [CHAT]: [reply] } });
    const text = await refused("trigger_auto_routing");
    if (error instanceof RegExp) assert.match(text, error);
    else assert.equal(text, error);
    assert.equal((await peer.requests(CHAT)).length, before + 1, "one model call");
    assert.deepEqual(await ok("get_auto_route_result"), ANSWER, "the cache stays");
  }
  const routes = await ok("get_model_routing");
  assert.deepEqual(routes.find((r) => r.scenario === "scheduled"), { scenario: "scheduled", model_id: 2, model_name: "备用" },
    "writes before the failing one stay");
  assert.deepEqual(routes.find((r) => r.scenario === "chat"), { scenario: "chat", model_id: 1, model_name: "主力" });
});
