// The flat AI settings and the connection test through the real window,
// against the loopback model peer.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { brainAutoRun, makeHome, sleep, sqlite, startApp, startDesktop } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { byLabel, byText, click, retype, screenshot, shows } from "./lib/page.mjs";

const KEY = "sk-e2e-settings-0123456789abcdef";
const CHAT = "/v1/chat/completions";
const NINE = ["ai_enabled", "ai_api_format", "ai_api_base_url", "ai_api_key", "ai_model", "ai_temperature",
  "ai_max_tokens", "ai_system_prompt", "ai_memory_mode"];

let desktop, peer;
before(async () => {
  [desktop, peer] = await Promise.all([startDesktop(), startModelPeer({ key: KEY })]);
});
after(async () => {
  await peer?.stop();
  await desktop?.stop();
});

const ok = (app, name, args) => app.ok(name, ...(args === undefined ? [] : [args]));

// The app_config rows of the "ai_" keys, read by the sqlite3 shell.
async function aiRows(home) {
  return sqlite(path.join(home.configDir, "vantrel.db"),
    "SELECT key, value, updated_at FROM app_config WHERE key LIKE 'ai\\_%' ESCAPE '\\'");
}

// An RFC 3339 stamp as nanoseconds, fractions of any length.
function nanos(stamp) {
  const m = /^(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?\+00:00$/.exec(stamp);
  assert.ok(m, stamp);
  return BigInt(Date.parse(`${m[1]}Z`)) * 1000000n + BigInt((m[2] ?? "").padEnd(9, "0"));
}

const settings = (patch = {}) => ({
  enabled: true, api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
  temperature: 0.7, max_tokens: 2000, system_prompt: "简洁。", memory_mode: "none", ...patch,
});

test("save_ai_config writes the nine keys in order; a masked key leaves the stored key; the test answers the model's text", async () => {
  const app = await startApp(desktop);
  try {
    assert.equal(await ok(app, "save_ai_config", { config: settings() }), null);
    const rows = await aiRows(app.home);
    const order = [...rows].sort((a, b) => (nanos(a.updated_at) < nanos(b.updated_at) ? -1 : 1)).map((r) => r.key);
    assert.deepEqual(order, NINE);
    const value = Object.fromEntries(rows.map((r) => [r.key, r.value]));
    assert.deepEqual([value.ai_enabled, value.ai_api_format, value.ai_api_base_url, value.ai_model, value.ai_temperature,
      value.ai_system_prompt, value.ai_memory_mode], ["true", "openai", peer.baseUrl, "peer-model", "0.7", "简洁。", "none"]);
    assert.ok(!value.ai_api_key.includes(KEY), "the key is not stored in clear");

    const got = await ok(app, "get_ai_config");
    assert.deepEqual(got, { ...settings(), api_key: "sk-e2e-...cdef" });

    // The form saved back as it came: every key but the key is written again.
    await ok(app, "save_ai_config", { config: { ...got, system_prompt: "再简洁些。" } });
    const again = Object.fromEntries((await aiRows(app.home)).map((r) => [r.key, r]));
    const keyRow = rows.find((r) => r.key === "ai_api_key");
    assert.deepEqual([again.ai_api_key.value, again.ai_api_key.updated_at], [keyRow.value, keyRow.updated_at],
      "the key's row is not written again");
    assert.equal(again.ai_system_prompt.value, "再简洁些。");

    await peer.script({ routes: { [CHAT]: [{ text: "  连接成功！ " }] } });
    const before = (await peer.requests(CHAT)).length;
    assert.equal(await ok(app, "test_ai_connection"), "连接成功！");
    const requests = await peer.requests(CHAT);
    assert.equal(requests.length, before + 1);
    const last = requests.at(-1);
    assert.ok(last.headers.some(([n, v]) => n.toLowerCase() === "authorization" && v === `Bearer ${KEY}`),
      "the stored key, unchanged");
    const body = JSON.parse(last.body);
    // The test's bare client is at Full: the saved prompt, then the tool sections.
    assert.equal(body.messages.length, 2);
    assert.equal(body.messages[0].role, "system");
    assert.ok(body.messages[0].content.startsWith("再简洁些。\n\n## 复杂任务处理\n"), body.messages[0].content.slice(0, 40));
    assert.deepEqual(body.messages[1], { role: "user", content: "请回复'连接成功'四个字" });

    await ok(app, "save_ai_config", { config: settings({ enabled: false }) });
    assert.deepEqual(await app.invoke("test_ai_connection"), { ok: false, error: "AI 未启用" });
  } finally {
    await app.stop();
  }
});

test("after a restart moves the settings into the registry, saving still reaches get_ai_config and the next request", async () => {
  const home = makeHome();
  const first = await startApp(desktop, { home: { ...home, remove() {} } });
  try {
    await ok(first, "save_ai_config", { config: settings({ model: "before-restart" }) });
    assert.deepEqual(await ok(first, "get_ai_models"), []);
  } finally {
    await first.stop();
  }
  await brainAutoRun(home);
  const app = await startApp(desktop, { home });
  try {
    const models = await ok(app, "get_ai_models");
    assert.deepEqual(models.map((m) => [m.model, m.is_default]), [["before-restart", true]]);

    const shown = await ok(app, "get_ai_config");
    await ok(app, "save_ai_config", { config: { ...shown, model: "after-restart", temperature: 0.3, max_tokens: 321 } });
    const got = await ok(app, "get_ai_config");
    assert.deepEqual([got.model, got.temperature, got.max_tokens, got.api_key], ["after-restart", 0.3, 321, "sk-e2e-...cdef"]);

    await peer.script({ routes: { [CHAT]: [{ text: "连接成功" }, { text: "你好" }] } });
    const before = (await peer.requests(CHAT)).length;
    assert.equal(await ok(app, "test_ai_connection"), "连接成功");
    const turn = await ok(app, "chat_with_ai_stats", { messages: [{ role: "user", content: "你好" }] });
    assert.equal(turn.content, "你好");
    const sent = (await peer.requests(CHAT)).slice(before);
    assert.equal(sent.length, 2, "the test, then the chat turn");
    for (const r of sent) {
      const body = JSON.parse(r.body);
      assert.deepEqual([body.model, body.max_tokens], ["after-restart", 321]);
      assert.ok(r.headers.some(([n, v]) => n.toLowerCase() === "authorization" && v === `Bearer ${KEY}`));
    }
    const row = (await ok(app, "get_ai_models"))[0];
    assert.deepEqual([row.model, row.temperature, row.max_tokens, row.api_key], ["after-restart", 0.3, 321, "sk-e2e-...cdef"]);
  } finally {
    await app.stop();
  }
});

test("a key cleared on the page with keystrokes is stored empty, and no later request carries the old one", async () => {
  const home = makeHome();
  const first = await startApp(desktop, { home: { ...home, remove() {} } });
  try {
    await ok(first, "save_ai_config", { config: settings() });
  } finally {
    await first.stop();
  }
  // The restart moves the settings into the registry as its default model.
  await brainAutoRun(home);
  const app = await startApp(desktop, { home });
  // Key by key from the field's end, and as X key presses of the display
  // (select all, then delete), each on the masked key the page shows.
  const clearings = {
    backspaces: (field) => retype(field, ""),
    async x_keys(field) {
      await field.click();
      await desktop.x("xdotool", ["key", "--clearmodifiers", "ctrl+a", "BackSpace"]);
      await sleep(300);
    },
  };
  try {
    for (const [how, clear] of Object.entries(clearings)) {
      await ok(app, "save_ai_config", { config: settings() });
      await app.driver.navigate().refresh();
      await click(app, await shows(app, byText("button", "设置"), "the settings entry"));
      const field = await shows(app, byLabel("API Key"), "the key field");
      assert.equal(await field.getAttribute("value"), "sk-e2e-...cdef", how);
      await clear(field);
      assert.equal(await field.getAttribute("value"), "", how);
      await (await app.driver.findElement(byText("button", "保存"))).click();
      await shows(app, byText("div", "已保存"), `the saved message (${how})`);
      assert.equal((await ok(app, "get_ai_config")).api_key, "", how);
      assert.deepEqual((await ok(app, "get_ai_models")).map((m) => m.api_key), [""], how);
      const before = (await peer.requests(CHAT)).length;
      assert.deepEqual(await app.invoke("test_ai_connection"), { ok: false, error: "API Key 未配置" }, how);
      assert.equal((await peer.requests(CHAT)).length, before, `${how}: nothing is sent with the old key`);
    }
  } finally {
    await app.stop();
  }
});

test("a base URL without http:// or https:// is refused on save in both forms and nothing is stored", async (t) => {
  const app = await startApp(desktop);
  try {
    await ok(app, "save_ai_config", { config: settings() });
    await app.driver.navigate().refresh();
    await click(app, await shows(app, byText("button", "设置"), "the settings entry"));
    await retype(await shows(app, byLabel("Base URL"), "the base URL field"), "127.0.0.1:18555/v1");
    await (await app.driver.findElement(byText("button", "保存"))).click();
    await shows(app, byText("div", "Base URL 必须以 http:// 或 https:// 开头"), "the refusal in AI 设置");
    await screenshot(app, t, "a base URL without its scheme");
    assert.equal((await ok(app, "get_ai_config")).api_base_url, peer.baseUrl);

    await click(app, await shows(app, byText("button", "模型管理"), "the models tab"));
    await click(app, await shows(app, byText("button", "添加模型"), "the add button"));
    const form = await shows(app, By.css(".card.form"), "the model form");
    await retype(await form.findElement(byLabel("名称")), "local");
    await retype(await form.findElement(byLabel("Base URL")), "127.0.0.1:18555/v1");
    await retype(await form.findElement(byLabel("模型")), "m");
    await (await form.findElement(byText("button", "保存"))).click();
    await shows(app, byText("div", "Base URL 必须以 http:// 或 https:// 开头"), "the refusal in 模型管理");
    assert.deepEqual(await ok(app, "get_ai_models"), []);
  } finally {
    await app.stop();
  }
});
