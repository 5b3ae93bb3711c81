// The skill, search-settings, web search and fetch commands invoked from
// the real window, with the loopback fixture server as every outside site.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startWebFixture } from "./lib/web_fixture.mjs";

let desktop, web, app;
before(async () => {
  [desktop, web] = await Promise.all([startDesktop(), startWebFixture()]);
  app = await startApp(desktop, { env: { HTTPS_PROXY: "", https_proxy: "", ALL_PROXY: "" } });
});
after(async () => {
  await app?.stop();
  await web?.stop();
  await desktop?.stop();
});

const byName = (name) => app.ok("get_skill_by_name", { name });

// The keys of an answer (or of one of its members) in the page's order:
// WebDriver does not keep the order of the objects it hands back.
async function keysInPage(name, args, member) {
  const r = await app.evaluate(
    `const [name, payload, member] = args; const v = await window.sorvane.invoke(name, payload);
     return Object.keys(member ? v[member] : v);`,
    name, args, member ?? null);
  assert.ok(r.ok, r.error);
  return r.value;
}

test("skill commands: add, edit, enable, delete and the rejected inputs", async () => {
  const before = await app.ok("get_skills");
  const id = await app.ok("add_skill", { input: { name: "e2e-翻译", description: "d", category: "tools", config: '{"instructions":"x"}' } });
  assert.equal(typeof id, "number");

  const dup = await app.invoke("add_skill", { input: { name: "e2e-翻译" } });
  assert.equal(dup.ok, false);
  assert.match(dup.error, /^Failed to add skill: /);
  const objectConfig = await app.invoke("add_skill", { input: { name: "e2e-object", config: { instructions: "x" } } });
  assert.equal(objectConfig.ok, false);
  assert.match(objectConfig.error, /^invalid args `input` for command `add_skill`: invalid type: map/);
  assert.equal(await byName("e2e-object"), null);
  assert.equal((await app.ok("get_skills")).length, before.length + 1);

  assert.equal(await app.ok("update_skill_info", { id, category: "c2" }), null);
  const edited = await byName("e2e-翻译");
  assert.equal(edited.description, null, "no description clears it");
  assert.equal(edited.category, "c2");
  assert.equal(await app.ok("update_skill_enabled", { id, enabled: false }), null);
  assert.equal((await byName("e2e-翻译")).enabled, false);
  assert.equal(await app.ok("update_skill_config", { id, config: '{"env":{"MAIL_PASSWORD":"pw-0123456789abcdefgh"}}' }), null);
  assert.equal((await byName("e2e-翻译")).config, '{"env":{"MAIL_PASSWORD":"pw-0123...efgh"}}');
  // Names with PASS, AUTH or CREDENTIAL hold secrets too; their masks sent
  // back keep the stored values.
  const words = '{"env":{"SMTP_PASS":"smtp-0123456789abcdef","AUTH_HEADER":"Bearer-0123456789abcdef","GOOGLE_CREDENTIALS":"{}"}}';
  assert.equal(await app.ok("update_skill_config", { id, config: words }), null);
  const masked = (await byName("e2e-翻译")).config;
  assert.equal(masked, '{"env":{"SMTP_PASS":"smtp-01...cdef","AUTH_HEADER":"Bearer-...cdef","GOOGLE_CREDENTIALS":"..."}}');
  assert.equal(await app.ok("update_skill_config", { id, config: masked }), null);
  assert.equal((await byName("e2e-翻译")).config, masked, "the stored values stand behind the same masks");

  const builtin = await byName("web-search");
  const refused = await app.invoke("delete_skill", { id: builtin.id });
  assert.equal(refused.ok, false);
  assert.match(refused.error, /^Failed to delete skill: .*内置技能不可删除$/);
  assert.notEqual(await byName("web-search"), null);

  assert.equal(await app.ok("delete_skill", { id }), null);
  assert.equal(await byName("e2e-翻译"), null);
  assert.equal(await byName("no-such-skill"), null);
});

test("search settings: the key masked, kept when saved back, cleared by an empty text", async () => {
  const key = "abcdefghijklmnopqrst";
  const env = async () => JSON.parse((await byName("web-search")).config).env;
  assert.equal(await app.ok("save_search_config", { config: { search_base_url: "https://s.example", brave_api_key: key } }), null);
  const shown = await app.ok("get_search_config");
  assert.deepEqual(await keysInPage("get_search_config", {}), ["search_base_url", "brave_api_key"]);
  // "..." and the last four: the key's beginning never reaches the page.
  assert.equal(shown.brave_api_key, "...qrst");
  // The skill's env is shown masked, too, in the form of every other key.
  assert.equal((await env()).BRAVE_API_KEY, "abcdefg...qrst");
  assert.equal((await env()).SEARCH_BASE_URL, "https://s.example");

  assert.equal(await app.ok("save_search_config", { config: shown }), null);
  assert.equal((await app.ok("get_search_config")).brave_api_key, "...qrst", "the key is kept");
  for (const [typed, masked] of [["abc", "..."], ["abcd", "..."], ["abcde", "...bcde"], ["k".repeat(36) + "WXYZ", "...WXYZ"]]) {
    await app.ok("save_search_config", { config: { search_base_url: "https://s.example", brave_api_key: typed } });
    assert.equal((await app.ok("get_search_config")).brave_api_key, masked, typed);
  }

  const incomplete = await app.invoke("save_search_config", { config: { search_base_url: "https://other.example" } });
  assert.equal(incomplete.ok, false);
  assert.match(incomplete.error, /brave_api_key/);
  assert.equal((await app.ok("get_search_config")).search_base_url, "https://s.example");

  assert.equal(await app.ok("save_search_config", { config: { search_base_url: "https://s.example", brave_api_key: "" } }), null);
  assert.equal((await app.ok("get_search_config")).brave_api_key, "");
  assert.equal((await env()).BRAVE_API_KEY, "");
});

test("web_search: no key is refused and logged; a search answers the response", async () => {
  await app.ok("clear_logs");
  await app.ok("save_search_config", { config: { search_base_url: web.origin + "/", brave_api_key: "" } });
  const refused = await app.invoke("web_search", { query: "东方电子 股价" });
  assert.deepEqual(refused, { ok: false, error: "Search API Key 未配置" });
  const messages = async () => (await app.ok("get_logs", {})).filter((e) => e.source === "search").map((e) => e.message).reverse();
  const rows = await waitFor(async () => { const m = await messages(); return m.length >= 2 && m; }, { what: "two log rows" });
  assert.deepEqual(rows, ["🔍 执行搜索: 东方电子 股价", "❌ 搜索失败: Search API Key 未配置"]);

  await app.ok("save_search_config", { config: { search_base_url: web.origin + "/", brave_api_key: "BSA-e2e-key-0123456789" } });
  await web.route("/res/v1/web/search", {
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ web: { results: [{ title: "A", url: "https://a.example/", description: "d" }, { title: "B", url: "https://b.example/" }] } }),
  });
  const found = await app.ok("web_search", { query: "东方电子 股价" });
  assert.deepEqual(await keysInPage("web_search", { query: "x" }), ["query", "results", "total_count"]);
  assert.deepEqual(found, {
    query: "东方电子 股价",
    results: [{ title: "A", url: "https://a.example/", description: "d" }, { title: "B", url: "https://b.example/", description: "" }],
    total_count: 2,
  });
  const sent = await web.requests("/res/v1/web/search");
  assert.equal(sent.at(-2).target, "/res/v1/web/search?q=%E4%B8%9C%E6%96%B9%E7%94%B5%E5%AD%90%20%E8%82%A1%E4%BB%B7&count=5");
  await waitFor(async () => (await messages()).at(-1) === "✅ 搜索完成: 2 条结果", { what: "the success row" });
});

test("fetch commands: texts whole, skill definitions read strictly", async () => {
  const file = "---\nname: 写作助手\n---\n\n# 指令\n";
  await web.route("/skill.md", { headers: { "Content-Type": "text/markdown" }, body: file });
  assert.equal(await app.ok("fetch_text_from_url", { url: web.url("/skill.md") }), file);

  const parse = /^解析技能配置失败: .*\. 请确保链接返回有效的 JSON 格式$/s;
  const cases = [
    ['{"name":"x"}', { ok: true, value: { name: "x", description: null, category: null, config: null, emoji: null } }],
    ['{"name":""}', { ok: false, error: "技能配置缺少必需的 name 字段" }],
    ['{"description":"no name"}', parse],
    ['{"name":"x","name":"y"}', parse],
    ['{"name":"x"} and more', parse],
    ["<!DOCTYPE html><html><body>hi</body></html>", parse],
  ];
  for (const config of ['{"z":1,"a":[true,null]}', "[1,2]", '"text"', "3.5", "-7", "false", "null"]) {
    const body = `{"name":"c","config":${config}}`;
    cases.push([body, { ok: true, value: { name: "c", description: null, category: null, config: JSON.parse(config), emoji: null } }]);
  }
  for (const [body, want] of cases) {
    await web.route("/skill.json", { body });
    const got = await app.invoke("fetch_skill_from_url", { url: web.url("/skill.json") });
    if (want instanceof RegExp) {
      assert.equal(got.ok, false, body);
      assert.match(got.error, want, body);
    } else {
      assert.deepEqual(got, want, body);
      if (got.ok) {
        assert.deepEqual(await keysInPage("fetch_skill_from_url", { url: web.url("/skill.json") }),
          ["name", "description", "category", "config", "emoji"]);
      }
    }
  }
  // Members of a config keep their order.
  await web.route("/skill.json", { body: '{"name":"c","config":{"z":1,"a":2,"m":3}}' });
  assert.deepEqual(await keysInPage("fetch_skill_from_url", { url: web.url("/skill.json") }, "config"), ["z", "a", "m"]);

  await web.route("/missing", { status: 404, body: "gone" });
  for (const command of ["fetch_text_from_url", "fetch_skill_from_url"]) {
    assert.deepEqual(await app.invoke(command, { url: web.url("/missing") }), { ok: false, error: "请求失败: HTTP 404 Not Found" });
    const down = await app.invoke(command, { url: "http://127.0.0.1:1/x" });
    assert.equal(down.ok, false);
    assert.match(down.error, /^网络请求失败: .+/);
  }
});
