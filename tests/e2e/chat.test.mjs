// A streaming chat turn from the page: the model registered through
// "add_ai_model", the turn started with "start_chat_task_streaming", and
// its outcome heard only through the three task events.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

const KEY = "sk-e2e-chat-0123456789abcdef";
const EVENTS = ["task:step", "task:complete", "task:error"];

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

async function notServed(names) {
  for (const name of names) {
    const r = await app.invoke(name, {});
    if (!r.ok && r.error === `Command ${name} not found`) return `${name} is not in the command table yet`;
  }
  return null;
}

// The events of one task, in arrival order per event name.
async function eventsOf(taskId) {
  const out = {};
  for (const name of EVENTS) out[name] = (await app.events(name)).filter((e) => e.payload.task_id === taskId);
  return out;
}

// A two-answer turn through the real window: the model's answers in order,
// then the task's complete event.
async function scriptedTurn(taskId, userText, answers) {
  if ((await ok("get_ai_models")).length === 0) await registerPeerModel();
  for (const name of EVENTS) await app.listen(name);
  await peer.reset();
  await peer.script({ routes: { "/v1/chat/completions": answers.map((text) => ({ text })) } });
  await ok("start_chat_task_streaming", { taskId, messages: [{ role: "user", content: userText }] });
  return app.waitForEvent("task:complete", (e) => e.payload.task_id === taskId);
}

async function registerPeerModel() {
  return ok("add_ai_model", {
    input: {
      name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 512,
    },
  });
}

test("a greeting runs one model call and ends with task:complete carrying the answer", async (t) => {
  const why = await notServed(["add_ai_model", "start_chat_task_streaming"]);
  if (why) return t.skip(why);
  await registerPeerModel();
  for (const name of EVENTS) await app.listen(name);
  const answer = "你好！我是测试模型。";
  await peer.script({
    routes: {
      "/v1/chat/completions": [{ text: answer, usage: { prompt_tokens: 11, completion_tokens: 5, total_tokens: 16 } }],
    },
  });

  const started = await app.invoke("start_chat_task_streaming", {
    taskId: "task_e2e_greeting",
    messages: [{ role: "user", content: "你好" }],
  });
  assert.deepEqual(started, { ok: true, value: null });

  const done = await app.waitForEvent("task:complete", (e) => e.payload.task_id === "task_e2e_greeting");
  // WebDriver hands objects back without their key order; the page's own
  // text of the payload keeps it.
  const text = await app.evaluate(`return JSON.stringify(window.__e2eEvents["task:complete"].at(-1).payload);`);
  assert.deepEqual(Object.keys(JSON.parse(text.value)),
    ["task_id", "result", "model", "total_tokens", "iterations", "tool_calls", "skills_used", "duration_ms"]);
  assert.equal(done.payload.result, answer);
  assert.equal(done.payload.model, "peer-model");
  assert.equal(done.payload.total_tokens, 16);
  assert.equal(done.payload.iterations, 1);
  assert.deepEqual(done.payload.tool_calls, []);

  const events = await eventsOf("task_e2e_greeting");
  assert.equal(events["task:error"].length, 0);
  assert.deepEqual(events["task:step"].map((e) => [e.payload.step_type, e.payload.name]),
    [["thinking", "开始处理"], ["agent", "agent"], ["api", "api"], ["api", "api"], ["agent", "agent"]]);
  assert.equal(events["task:step"][3].payload.output, answer);

  // A short greeting needs no classification: one request, to the registered model.
  const sent = await peer.requests("/v1/chat/completions");
  assert.equal(sent.length, 1);
  const body = JSON.parse(sent[0].body);
  assert.equal(body.model, "peer-model");
  assert.deepEqual(body.messages.at(-1), { content: "你好", role: "user" });
  // A greeting is chat: the configured prompt with the two chat rules, and
  // the catalogue of a chat client (no search key, no schedule tools, no MCP).
  assert.equal(body.messages[0].role, "system");
  assert.ok(body.messages[0].content.endsWith("\n\n## Rules\n1. 回答要简洁、直接\n2. 不要编造数据\n"));
  assert.deepEqual(body.tools.map((tool) => tool.function.name), ["execute_shell", "web_fetch", "send_email",
    "app_list", "app_activate", "app_screenshot", "app_click", "app_type", "app_key"]);
  assert.equal(body.tool_choice, "auto");
});

test("cancel_chat_task during a model call ends the call in flight with task:error", async (t) => {
  const why = await notServed(["add_ai_model", "start_chat_task_streaming", "cancel_chat_task"]);
  if (why) return t.skip(why);
  if ((await ok("get_ai_models")).length === 0) await registerPeerModel();
  for (const name of EVENTS) await app.listen(name);
  // The first answer would call a tool and lead to a second round; the
  // cancel must end the turn before that answer is read.
  const toolCall = "```tool_call\n{\"server\":\"memory\",\"tool\":\"read_graph\"}\n```";
  await peer.script({
    routes: { "/v1/chat/completions": [{ text: toolCall, delay_ms: 1500 }, { text: "never sent" }] },
  });
  const before = (await peer.requests("/v1/chat/completions")).length;

  await ok("start_chat_task_streaming", { taskId: "task_e2e_cancel", messages: [{ role: "user", content: "hi" }] });
  await waitFor(async () => (await peer.requests("/v1/chat/completions")).length > before,
    { what: "the first model call" });
  assert.equal(await ok("cancel_chat_task", { taskId: "task_e2e_cancel" }), true);

  const failed = await app.waitForEvent("task:error", (e) => e.payload.task_id === "task_e2e_cancel");
  assert.deepEqual(failed.payload, { task_id: "task_e2e_cancel", error: "任务已取消" });
  const events = await eventsOf("task_e2e_cancel");
  assert.equal(events["task:complete"].length, 0);
  assert.equal(events["task:step"].map((e) => e.payload).find((s) => s.step_type === "tool"), undefined);
  assert.equal((await peer.requests("/v1/chat/completions")).length, before + 1);
  // The task left the registry when it ended.
  assert.equal(await ok("cancel_chat_task", { taskId: "task_e2e_cancel" }), false);
});

test("a calculator call by marker line runs the skill and sends its result back to the model", async (t) => {
  const why = await notServed(["add_ai_model", "start_chat_task_streaming"]);
  if (why) return t.skip(why);
  const done = await scriptedTurn("task_e2e_calc", "算一下",
    ['__TOOL_CALL__:计算器:{"expression":"(100 + 50) * 2"}', "结果是 300。"]);
  assert.equal(done.payload.result, "结果是 300。");
  const tool = (await eventsOf("task_e2e_calc"))["task:step"].map((e) => e.payload).find((s) => s.step_type === "tool");
  assert.ok(tool, "a tool step reached the page");
  assert.equal(tool.output, "(100 + 50) * 2 = 300");

  const sent = await peer.requests("/v1/chat/completions");
  assert.equal(sent.length, 2);
  assert.ok(JSON.stringify(JSON.parse(sent.at(-1).body).messages).includes("(100 + 50) * 2 = 300"),
    "the second request carries the result");
});

test("a fenced bash block in the answer runs and its output goes back to the model", async (t) => {
  const why = await notServed(["add_ai_model", "start_chat_task_streaming"]);
  if (why) return t.skip(why);
  // "运行命令" asks for the tool level, whose prompt offers the shell.
  const done = await scriptedTurn("task_e2e_shell", "运行命令看看", ["我来看看：\n```bash\necho hi\n```", "输出是 hi。"]);
  assert.equal(done.payload.result, "输出是 hi。");
  const sent = await peer.requests("/v1/chat/completions");
  assert.equal(sent.length, 2);
  const messages = JSON.parse(sent.at(-1).body).messages;
  assert.ok(messages.slice(1).some((m) => typeof m.content === "string" && m.content.includes("hi\n")),
    "the second request carries the command's output");
});

test("a native execute_shell call with pretty-printed arguments runs whole and its output goes back", async (t) => {
  const why = await notServed(["add_ai_model", "start_chat_task_streaming"]);
  if (why) return t.skip(why);
  if ((await ok("get_ai_models")).length === 0) await registerPeerModel();
  for (const name of EVENTS) await app.listen(name);
  await peer.reset();
  // As OpenAI-style servers often send them: the arguments over several lines.
  const pretty = '{\n  "command": "echo pretty-$((6 * 7))"\n}';
  await peer.script({
    routes: { "/v1/chat/completions": [{ tool_calls: [{ name: "execute_shell", arguments: pretty }] }, { text: "得到 42。" }] },
  });
  await ok("start_chat_task_streaming", { taskId: "task_e2e_pretty", messages: [{ role: "user", content: "跑一下" }] });
  const done = await app.waitForEvent("task:complete", (e) => e.payload.task_id === "task_e2e_pretty");
  assert.equal(done.payload.result, "得到 42。");

  const compact = '{"command":"echo pretty-$((6 * 7))"}';
  const step = (await eventsOf("task_e2e_pretty"))["task:step"].map((e) => e.payload)
    .find((s) => s.name === "调用 execute_shell");
  assert.ok(step, "the tool step reached the page");
  assert.equal(step.input, compact);

  const sent = await peer.requests("/v1/chat/completions");
  assert.equal(sent.length, 2);
  const messages = JSON.parse(sent[1].body).messages;
  assert.deepEqual(messages.at(-2), { content: `__TOOL_CALL__:execute_shell:${compact}`, role: "assistant" });
  assert.match(messages.at(-1).content, /^\[工具执行结果\]\n[^]*pretty-42/);
});
