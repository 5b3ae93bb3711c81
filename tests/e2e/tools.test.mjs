// A tool turn through the real window: the model's first answer calls the
// calculator by marker line, the tool step reaches the page, and the
// second model request carries the calculator's result.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp, startDesktop } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

const KEY = "sk-e2e-tools-0123456789abcdef";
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

test("a calculator call by marker line runs the skill and sends its result back to the model", async (t) => {
  for (const name of ["add_ai_model", "start_chat_task_streaming"]) {
    const r = await app.invoke(name, {});
    if (!r.ok && r.error === `Command ${name} not found`) return t.skip(`${name} is not in the command table yet`);
  }
  await app.ok("add_ai_model", {
    input: {
      name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 512,
    },
  });
  for (const name of EVENTS) await app.listen(name);
  await peer.script({
    routes: {
      "/v1/chat/completions": [
        { text: '__TOOL_CALL__:计算器:{"expression":"(100 + 50) * 2"}' },
        { text: "结果是 300。" },
      ],
    },
  });

  await app.ok("start_chat_task_streaming", {
    taskId: "task_e2e_calc",
    messages: [{ role: "user", content: "算一下" }],
  });
  const done = await app.waitForEvent("task:complete", (e) => e.payload.task_id === "task_e2e_calc");
  assert.equal(done.payload.result, "结果是 300。");

  const steps = (await app.events("task:step")).filter((e) => e.payload.task_id === "task_e2e_calc");
  const tool = steps.map((e) => e.payload).find((s) => s.step_type === "tool");
  assert.ok(tool, "a tool step reached the page");
  assert.equal(tool.output, "(100 + 50) * 2 = 300");

  const sent = await peer.requests("/v1/chat/completions");
  assert.ok(sent.length >= 2);
  const second = JSON.parse(sent.at(-1).body);
  assert.ok(JSON.stringify(second.messages).includes("(100 + 50) * 2 = 300"),
    "the second request carries the result");
});
