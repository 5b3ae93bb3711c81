// The model registry and the scenario routes through the real window.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp, startDesktop } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";

const FIXED = ["chat", "logic_processing", "image_recognition", "image_generation",
  "voice_recognition", "voice_generation", "brain_thinking", "scheduled"];
const KEY = "sk-e2e-models-0123456789abcdef";

let desktop, app, peer;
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

const input = (name, key = KEY) => ({
  name, api_format: "openai", api_base_url: "http://127.0.0.1:9/v1", api_key: key, model: `${name}-m`,
  temperature: 0.7, max_tokens: 2000,
});

test("routes: the eight scenarios on an empty table, stored rows first", async () => {
  assert.deepEqual(await ok("get_model_routing"),
    FIXED.map((scenario) => ({ scenario, model_id: null, model_name: null })));
  assert.equal(await ok("get_routing_mode"), "auto");
  assert.equal(await ok("get_auto_route_result"), null);

  const first = await ok("add_ai_model", { input: input("first") });
  const second = await ok("add_ai_model", { input: input("second") });
  await ok("set_model_routing", { scenario: "scheduled", modelId: second });
  await ok("set_model_routing", { scenario: "code_writing", modelId: first });
  const routes = await ok("get_model_routing");
  assert.deepEqual(routes.slice(0, 2), [
    { scenario: "code_writing", model_id: first, model_name: "first" },
    { scenario: "scheduled", model_id: second, model_name: "second" },
  ]);
  assert.deepEqual(routes.slice(2).map((r) => r.scenario), FIXED.filter((s) => s !== "scheduled"));

  const refused = await app.invoke("set_model_routing", { scenario: "chat", modelId: "3" });
  assert.equal(refused.ok, false);
  assert.match(refused.error, /^invalid args `modelId` for command `set_model_routing`: /);

  await ok("set_routing_mode", { mode: "manual" });
  assert.equal(await ok("get_routing_mode"), "manual");
  for (const id of [first, second]) await ok("delete_ai_model", { id });
});

test("registry: keys masked, a masked key kept, the default promoted on delete", async () => {
  const ids = [];
  for (const name of ["a", "b", "c"]) ids.push(await ok("add_ai_model", { input: input(name) }));
  await ok("set_default_ai_model", { id: ids[1] });

  const listed = await ok("get_ai_models");
  assert.deepEqual(listed.map((m) => [m.id, m.is_default]), [[ids[1], true], [ids[0], false], [ids[2], false]]);
  assert.deepEqual([...new Set(listed.map((m) => m.api_key))], ["sk-e2e-...cdef"]);

  // Saved back as listed (masked key) the stored key stays: the list still masks the same key.
  const row = listed.find((m) => m.id === ids[0]);
  await ok("update_ai_model", { id: ids[0], input: { ...input("a2", row.api_key), model: "gpt-4o" } });
  const updated = (await ok("get_ai_models")).find((m) => m.id === ids[0]);
  assert.equal(updated.name, "a2");
  assert.equal(updated.api_key, "sk-e2e-...cdef");

  await ok("delete_ai_model", { id: ids[1] });
  assert.deepEqual((await ok("get_ai_models")).map((m) => [m.id, m.is_default]), [[ids[0], true], [ids[2], false]]);
  assert.equal(await ok("delete_ai_model", { id: 999 }), null);
  for (const id of [ids[0], ids[2]]) await ok("delete_ai_model", { id });
});

test("test_ai_model_connection answers the model's own text, with the stored key after a masked edit", async () => {
  const CHAT = "/v1/chat/completions";
  const id = await ok("add_ai_model", { input: { ...input("peer"), api_base_url: peer.baseUrl, model: "peer-model" } });
  await peer.script({ routes: { [CHAT]: [{ text: "连接成功！" }, { text: "还是连接成功" }] } });
  assert.equal(await ok("test_ai_model_connection", { modelId: id }), "连接成功！");

  const listed = (await ok("get_ai_models")).find((m) => m.id === id);
  await ok("update_ai_model", { id, input: { ...input("peer", listed.api_key), api_base_url: peer.baseUrl, model: "peer-model-2" } });
  assert.equal(await ok("test_ai_model_connection", { modelId: id }), "还是连接成功");
  const requests = await peer.requests(CHAT);
  assert.equal(requests.length, 2);
  assert.deepEqual(requests.map((r) => JSON.parse(r.body).model), ["peer-model", "peer-model-2"]);
  for (const r of requests) {
    assert.ok(r.headers.some(([n, v]) => n.toLowerCase() === "authorization" && v === `Bearer ${KEY}`), "the stored key");
    assert.deepEqual(JSON.parse(r.body).messages.at(-1), { role: "user", content: "请回复'连接成功'四个字" });
  }

  assert.deepEqual(await app.invoke("test_ai_model_connection", { modelId: 4242 }), { ok: false, error: "模型 4242 不存在" });
  assert.equal((await peer.requests(CHAT)).length, 2);
  await ok("delete_ai_model", { id });
});
