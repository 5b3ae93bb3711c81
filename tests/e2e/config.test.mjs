// The settings commands through the real window, on an empty HOME.
import assert from "node:assert/strict";
import { readFileSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { startApp, startDesktop } from "./lib/harness.mjs";

let desktop, app;
before(async () => {
  desktop = await startDesktop();
  app = await startApp(desktop);
});
after(async () => {
  await app?.stop();
  await desktop?.stop();
});

test("a fresh installation is not configured and has no settings", async () => {
  assert.deepEqual(await app.invoke("check_config"), { ok: true, value: false });
  assert.deepEqual(await app.invoke("get_config"), {
    ok: true,
    value: { apiKey: null, baseUrl: null, model: null },
  });
});

test("save_config then get_config hands the key back masked", async () => {
  const key = "sk-abcdefghijklmnopqrstuvwxyz";
  const saved = await app.invoke("save_config", {
    config: { apiKey: key, baseUrl: "https://api.example.test/v1", model: "m-1" },
  });
  assert.deepEqual(saved, { ok: true, value: null });

  const got = await app.invoke("get_config");
  assert.deepEqual(got, {
    ok: true,
    value: { apiKey: "sk-abcd...wxyz", baseUrl: "https://api.example.test/v1", model: "m-1" },
  });
  assert.deepEqual(await app.invoke("check_config"), { ok: true, value: true });

  // The file keeps the key itself, owner-only.
  const file = path.join(app.home.configDir, "config.json");
  assert.equal(JSON.parse(readFileSync(file, "utf8")).apiKey, key);
  assert.equal(statSync(file).mode & 0o777, 0o600);

  // The masked key travels back without replacing the stored one.
  await app.invoke("save_config", { config: { apiKey: got.value.apiKey, model: "m-2" } });
  assert.equal(JSON.parse(readFileSync(file, "utf8")).apiKey, key);
  assert.equal((await app.invoke("get_config")).value.model, "m-2");
});

test("rejections reach the page as plain strings", async () => {
  const cases = [
    { call: ["nope"], error: "Command nope not found" },
    { call: ["Check_config"], error: "Command Check_config not found" },
    { call: ["check_config "], error: "Command check_config  not found" },
    {
      call: ["save_config", {}],
      error: "invalid args `config` for command `save_config`: command save_config missing required key config",
    },
    {
      call: ["save_config", { config: "text" }],
      error: /^invalid args `config` for command `save_config`: /,
    },
  ];
  for (const { call, error } of cases) {
    const r = await app.invoke(...call);
    assert.equal(r.ok, false, `${JSON.stringify(call)} should be rejected`);
    assert.equal(typeof r.error, "string");
    if (error instanceof RegExp) assert.match(r.error, error);
    else assert.equal(r.error, error);
  }
});

test("extra argument keys are ignored", async () => {
  const r = await app.invoke("check_config", { unrelated: 1, nested: { a: [1, 2] } });
  assert.equal(r.ok, true);
  assert.equal(typeof r.value, "boolean");
});
