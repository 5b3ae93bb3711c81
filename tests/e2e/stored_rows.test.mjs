// Rows already stored nested 100,000 levels deep (written with the sqlite3
// shell, as a damaged file or an older version might hold them): the
// program starts and keeps running, the MCP and Skills pages list, the rows
// show as unreadable with a warning, and saving such text is refused.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { makeHome, sourceDir, startApp, startDesktop, waitFor, withModelConfig } from "./lib/harness.mjs";
import { byText, click, shows } from "./lib/page.mjs";

const scripted = path.join(sourceDir, "tests/support/mcp/scripted_server.mjs");
const nested = (levels, key) => `{"${key}":`.repeat(levels) + "1" + "}".repeat(levels);
const DEEP = "nested deeper than 512 levels";

let desktop, home, app, serverId, skillId;
before(async () => {
  desktop = await startDesktop();
  home = makeHome();
  withModelConfig(home);
  const first = await startApp(desktop, { home: { ...home, remove() {} } });
  try {
    // Only the row made here starts.
    for (const row of await first.ok("get_mcp_servers")) await first.ok("update_mcp_server_enabled", { id: row.id, enabled: false });
    serverId = await first.ok("add_mcp_server", { input: { name: "deep-env", command: "node", args: `'${scripted}' plain` } });
    skillId = await first.ok("add_skill", { input: { name: "deep-config", config: '{"instructions":"x"}' } });
  } finally {
    await first.stop();
  }
  // The shell reads the statements from its input: they are far longer
  // than one argument may be.
  const sql = `UPDATE mcp_servers SET env = '${nested(100000, "a")}' WHERE id = ${serverId};\n` +
    `UPDATE skills SET config = '${nested(100000, "env")}' WHERE id = ${skillId};\n`;
  const wrote = spawnSync("sqlite3", ["-cmd", ".timeout 10000", path.join(home.configDir, "vantrel.db")], { input: sql });
  assert.equal(wrote.status, 0, String(wrote.stderr));
  app = await startApp(desktop, { home });
});
after(async () => {
  await app?.stop();
  await desktop?.stop();
});

test("the program starts, its MCP start runs, and the rows list as unreadable", async () => {
  const logs = async () => app.ok("get_logs", { limit: 500 });
  // The first run's MCP start logged "Started …" too, before the rows were
  // deepened: this run's start is the one after its warning.
  const parsed = (r) => r.level === "warn" && r.message === `Failed to parse env JSON for server 'deep-env': ${DEEP}`;
  await waitFor(async () => {
    const all = await logs();
    const warned = all.find(parsed);
    return warned && all.some((r) => r.id > warned.id && /^Started \d+ MCP servers$/.test(r.message));
  }, { timeout: 60000, what: "this run's MCP start, after its warning on the unreadable env" });
  // The page listed both tables as it loaded; it lists them again.
  const servers = await app.ok("get_mcp_servers");
  assert.equal(servers.find((r) => r.id === serverId).env, null);
  const skills = await app.ok("get_skills");
  assert.equal(skills.find((r) => r.id === skillId).config, null);
  const rows = await logs();
  assert.ok(rows.some((r) => r.level === "warn" && r.source === "mcp" &&
    r.message === `The env of MCP server 'deep-env' cannot be read: ${DEEP}`));
  assert.ok(rows.some((r) => r.level === "warn" && r.source === "skill" &&
    r.message === `The config of skill 'deep-config' cannot be read: ${DEEP}`));
});

test("the MCP and Skills pages list the rows", async () => {
  await click(app, await shows(app, byText("button", "MCP 服务"), "the MCP entry in the sidebar"));
  await shows(app, By.css('[data-server="deep-env"]'), "the row whose env cannot be read");
  await click(app, await shows(app, By.xpath("//nav//button[normalize-space(.)='技能']"), "the skills entry in the sidebar"));
  await shows(app, By.css('[data-skill="deep-config"]'), "the skill whose config cannot be read");
});

test("saving such text is refused and stores nothing", async () => {
  const deep = nested(100000, "a");
  const before = (await app.ok("get_mcp_servers")).length;
  assert.equal(await app.refused("add_mcp_server", { input: { name: "deeper", command: "node", env: deep } }),
    `Failed to add MCP server: ${DEEP}`);
  assert.equal((await app.ok("get_mcp_servers")).length, before);
  assert.equal(await app.refused("update_mcp_server", { id: serverId, input: { name: "deep-env", command: "node", env: deep } }),
    `Failed to update MCP server: ${DEEP}`);
  assert.equal(await app.refused("update_skill_config", { id: skillId, config: deep }), `Failed to update skill config: ${DEEP}`);
  assert.equal(await app.refused("add_skill", { input: { name: "deeper", config: deep } }), `Failed to add skill: ${DEEP}`);
  assert.equal(await app.ok("get_skill_by_name", { name: "deeper" }), null);
});
