// Modes of what the program writes under HOME: secrets and the databases
// readable by the user alone, their folder closed to others.
import assert from "node:assert/strict";
import { lstatSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { startApp, startDesktop, waitFor } from "./lib/harness.mjs";

let desktop, app;
before(async () => {
  desktop = await startDesktop();
  app = await startApp(desktop);
});
after(async () => {
  await app?.stop();
  await desktop?.stop();
});

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    const st = lstatSync(full);
    out.push({ full, st });
    if (st.isDirectory()) walk(full, out);
  }
  return out;
}

test("every file the program creates under HOME has its expected mode", async () => {
  // Make each kind of file: settings file, database, key file, stored image.
  await app.ok("save_config", { config: { apiKey: "sk-modes-0123456789", model: "m" } });
  await app.ok("add_ai_model", {
    input: { name: "m", api_format: "openai", api_base_url: "http://127.0.0.1:9/v1", api_key: "sk-modes-key-0123456789",
             model: "m", temperature: 0.5, max_tokens: 10 },
  });
  await app.ok("save_media_from_base64", { source: "chat", dataUri: "data:image/png;base64,iVBORw0KGgo=" });
  const { configDir } = app.home;
  await waitFor(() => readdirSync(configDir).includes("secret.key"), { what: "the key file" });

  // [pattern of the path under HOME, mode]; every file must match one.
  const umask = process.umask();
  const rules = [
    [/^\.sorvanebot$/, 0o700],
    [/^\.sorvanebot\/config\.json$/, 0o600],
    [/^\.sorvanebot\/secret\.key$/, 0o600],
    [/^\.sorvanebot\/vantrel\.db(-wal|-shm|-journal)?$/, 0o600],
    // Images: inside the closed folder, with the user's umask.
    [/^\.sorvanebot\/media(\/chat)?$/, 0o777 & ~umask],
    [/^\.sorvanebot\/media\/chat\/[^/]+\.png$/, 0o666 & ~umask],
  ];
  const seen = new Set();
  for (const { full, st } of walk(app.home.home)) {
    const rel = path.relative(app.home.home, full);
    const rule = rules.find(([pattern]) => pattern.test(rel));
    assert.ok(rule, `a file no rule expects: ${rel}`);
    assert.equal((st.mode & 0o777).toString(8), rule[1].toString(8), rel);
    seen.add(rule);
  }
  for (const name of ["config.json", "secret.key", "vantrel.db"]) {
    assert.ok(readdirSync(configDir).includes(name), name);
  }
  assert.ok(seen.size >= 5, "every kind of file was made");
});
