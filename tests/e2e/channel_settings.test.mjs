// The channel records and the channels' stored settings through the real
// window, on a fresh HOME: answers, rejections, masked secrets, and what the
// database file holds.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { sqlite, startApp, startDesktop } from "./lib/harness.mjs";

const SECRET = "0123456789abcdefghijklmnopqrstuv"; // 32 characters
const MASKED = "0123456...stuv";
const AUTH = "Bearer abcdefghijklmnopqrstuvwxyz";
const AUTH_MASKED = "Bearer ...wxyz";

let desktop, app;
before(async () => {
  desktop = await startDesktop();
  app = await startApp(desktop);
});
after(async () => {
  await app?.stop();
  await desktop?.stop();
});

// The keys of what a command answers (of the row with `id` in a list), in
// the page's order: WebDriver does not keep the order of objects.
async function keysInPage(name, id) {
  const r = await app.evaluate(
    `const [name, id] = args; const v = await window.sorvane.invoke(name, {});
     return Object.keys(id === null ? v : v.find((row) => row.id === id));`,
    name, id ?? null);
  assert.ok(r.ok, r.error);
  return r.value;
}

const appConfig = () => sqlite(path.join(app.home.configDir, "vantrel.db"), "SELECT key, value FROM app_config");

test("the settings getters answer nothing stored on a fresh database", async () => {
  assert.deepEqual(await app.ok("get_feishu_config"), {});
  assert.deepEqual(await app.ok("get_dingtalk_config"), {});
  assert.equal(await app.ok("get_custom_channel_config"), null);
});

test("channel rows: the WeChat page's input, re-statusing, deleting, and the refusals", async () => {
  const before = await app.ok("get_channels");
  const input = {
    name: "我的微信",
    channel_type: "wechat",
    description: "微信消息通道，扫码登录后可接收和回复消息",
    config: null,
  };
  const id = await app.ok("add_channel", { input });
  assert.equal(typeof id, "number");
  const added = (await app.ok("get_channels")).find((c) => c.id === id);
  assert.deepEqual(await keysInPage("get_channels", id), ["id", "name", "channel_type", "status", "config", "description", "created_at",
    "updated_at"]);
  assert.deepEqual({ ...added, created_at: 0, updated_at: 0 },
    { id, name: "我的微信", channel_type: "wechat", status: "inactive", config: null,
      description: input.description, created_at: 0, updated_at: 0 });
  assert.equal(added.created_at, added.updated_at);

  const second = await app.ok("add_channel", { input: { name: "b", channel_type: "custom", config: "{\"k\":1}" } });
  assert.deepEqual((await app.ok("get_channels")).map((c) => c.id), [...before.map((c) => c.id), id, second]);

  const refusals = [
    [{ input: { ...input, config: { k: 1 } } },
      "invalid args `input` for command `add_channel`: invalid type: map, expected a string"],
    [{ input: { name: "x" } }, "invalid args `input` for command `add_channel`: missing field `channel_type`"],
    [{ input: JSON.stringify(input) }, /^invalid args `input` for command `add_channel`: invalid type: string /],
  ];
  for (const [args, error] of refusals) {
    const got = await app.refused("add_channel", args);
    if (error instanceof RegExp) assert.match(got, error);
    else assert.equal(got, error);
  }
  assert.equal((await app.ok("get_channels")).length, before.length + 2, "a refused add stores nothing");

  assert.equal(await app.ok("update_channel_status", { id, status: "active" }), null);
  assert.equal((await app.ok("get_channels")).find((c) => c.id === id).status, "active");
  assert.equal(await app.ok("update_channel_status", { id: 987654, status: "active" }), null);
  assert.match(await app.refused("update_channel_status", { id: String(id), status: "x" }),
    /^invalid args `id` for command `update_channel_status`: invalid type: string /);

  assert.equal(await app.ok("delete_channel", { id: second }), null);
  assert.equal(await app.ok("delete_channel", { id: 987654 }), null);
  assert.deepEqual((await app.ok("get_channels")).map((c) => c.id), [...before.map((c) => c.id), id]);
});

const platforms = [
  { get: "get_feishu_config", save: "save_feishu_config", id: "appId", secret: "appSecret",
    idAnswer: "app_id", secretAnswer: "app_secret", saved: "飞书配置已保存" },
  { get: "get_dingtalk_config", save: "save_dingtalk_config", id: "clientId", secret: "clientSecret",
    idAnswer: "client_id", secretAnswer: "client_secret", saved: "钉钉配置已保存" },
];

test("platform secrets are shown masked; the masked value saved back keeps the stored secret", async () => {
  for (const p of platforms) {
    assert.equal(await app.ok(p.save, { [p.id]: "id-1", [p.secret]: SECRET }), p.saved);
    assert.deepEqual(await app.ok(p.get), { [p.idAnswer]: "id-1", [p.secretAnswer]: MASKED });

    // Had the masked text been stored, it would show as "..." now.
    assert.equal(await app.ok(p.save, { [p.id]: "id-2", [p.secret]: MASKED }), p.saved);
    assert.deepEqual(await app.ok(p.get), { [p.idAnswer]: "id-2", [p.secretAnswer]: MASKED });

    assert.match(await app.refused(p.save, { [p.id]: "id-3" }),
      new RegExp(`^invalid args \`${p.secret}\` for command \`${p.save}\`: `));
    assert.equal((await app.ok(p.get))[p.idAnswer], "id-2", "a refused save stores nothing");
  }
});

test("the custom channel's settings: stored, masked, kept, and refused", async () => {
  const config = { name: "自定义通道", mode: "http_polling", poll_url: "http://127.0.0.1:9/poll",
    poll_interval_secs: 5, auth_header: AUTH, message_field: "data.text" };
  assert.equal(await app.ok("save_custom_channel_config", { config }), "自定义通道配置已保存");
  const shown = await app.ok("get_custom_channel_config");
  assert.deepEqual(await keysInPage("get_custom_channel_config"), ["name", "mode", "ws_url", "poll_url", "reply_url", "poll_interval_secs",
    "webhook_port", "auth_header", "message_field", "user_id_field", "reply_field"]);
  assert.deepEqual(shown, { name: "自定义通道", mode: "http_polling", ws_url: null, poll_url: "http://127.0.0.1:9/poll",
    reply_url: null, poll_interval_secs: 5, webhook_port: null, auth_header: AUTH_MASKED, message_field: "data.text",
    user_id_field: null, reply_field: null });

  assert.equal(await app.ok("save_custom_channel_config", { config: { ...shown, reply_field: "answer" } }),
    "自定义通道配置已保存");
  const again = await app.ok("get_custom_channel_config");
  assert.equal(again.auth_header, AUTH_MASKED, "the stored header is kept");
  assert.equal(again.reply_field, "answer");

  const prefix = "invalid args `config` for command `save_custom_channel_config`: ";
  for (const [bad, reason] of [
    [{ ...config, mode: "WebSocket" }, "unknown variant `WebSocket`, expected one of `websocket`, `http_polling`, `http_webhook`"],
    [{ ...config, webhook_port: 65536 }, "invalid value: integer `65536`, expected u16"],
    [{ ...config, poll_interval_secs: -1 }, "invalid value: integer `-1`, expected u64"],
    [{ mode: "websocket" }, "missing field `name`"],
  ]) {
    assert.equal(await app.refused("save_custom_channel_config", { config: bad }), prefix + reason);
  }
  assert.deepEqual(await app.ok("get_custom_channel_config"), again, "a refused save stores nothing");
});

test("the database file holds no secret and no auth header in clear", async () => {
  const rows = await appConfig();
  const byKey = Object.fromEntries(rows.map((r) => [r.key, r.value]));
  for (const key of ["feishu_app_secret", "dingtalk_client_secret", "custom_channel_config"]) {
    assert.ok(key in byKey, `${key} is stored`);
  }
  assert.equal(byKey.feishu_app_id, "id-2", "identifiers are plain settings");
  for (const { key, value } of rows) {
    assert.ok(!value.includes(SECRET), `${key} holds the secret in clear`);
    assert.ok(!value.includes("abcdefghijklmnopqrstuvwxyz"), `${key} holds the auth header in clear`);
  }
  assert.ok(!byKey.custom_channel_config.includes("自定义通道") && !byKey.custom_channel_config.startsWith("{"),
    "the custom channel's settings are sealed as a whole");
});

test("a new value replaces the secret, and stored empty texts come back empty", async () => {
  for (const p of platforms) {
    assert.equal(await app.ok(p.save, { [p.id]: "id-4", [p.secret]: "another-secret-0123456789" }), p.saved);
    assert.equal((await app.ok(p.get))[p.secretAnswer], "another...6789");
    assert.equal(await app.ok(p.save, { [p.id]: "", [p.secret]: "" }), p.saved);
    assert.deepEqual(await app.ok(p.get), { [p.idAnswer]: "", [p.secretAnswer]: "" });
  }
  const base = { name: "c", mode: "http_webhook", webhook_port: 9800 };
  await app.ok("save_custom_channel_config", { config: { ...base, auth_header: "Bearer replaced-0123456789" } });
  assert.equal((await app.ok("get_custom_channel_config")).auth_header, "Bearer ...6789");
  await app.ok("save_custom_channel_config", { config: { ...base, auth_header: "" } });
  assert.equal((await app.ok("get_custom_channel_config")).auth_header, "");
});
