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
  const { configDir, appDataDir } = app.home;
  await waitFor(() => readdirSync(configDir).includes("secret.key"), { what: "the key file" });
  // The vector store opens in the background at start; it answers once open.
  await waitFor(async () => (await app.invoke("get_vector_memory_count")).ok, { what: "the vector store" });

  // [pattern of the path under the temporary root, mode]; every file in
  // HOME and in the data folder must match one. (The cache folder holds
  // only the web engine's and GLib's own files.)
  const umask = process.umask();
  const rules = [
    [/^home\/\.sorvanebot$/, 0o700],
    [/^home\/\.sorvanebot\/config\.json$/, 0o600],
    [/^home\/\.sorvanebot\/secret\.key$/, 0o600],
    [/^home\/\.sorvanebot\/vantrel\.db(-wal|-shm|-journal)?$/, 0o600],
    // Held locked while the program runs; empty.
    [/^home\/\.sorvanebot\/running\.lock$/, 0o600],
    // Images: inside the closed folder, with the user's umask.
    [/^home\/\.sorvanebot\/media(\/chat)?$/, 0o777 & ~umask],
    [/^home\/\.sorvanebot\/media\/chat\/[^/]+\.png$/, 0o666 & ~umask],
    [/^data\/sorvanebot$/, 0o700],
    [/^data\/sorvanebot\/vector_memories\.db(-wal|-shm|-journal)?$/, 0o600],
    // The web view's own storage, in modes of its choosing inside the closed folder.
    [/^data\/sorvanebot\/webview(\/.*)?$/, null],
  ];
  const seen = new Set();
  for (const { full, st } of [...walk(app.home.home), ...walk(app.home.dataHome)]) {
    const rel = path.relative(app.home.root, full);
    const rule = rules.find(([pattern]) => pattern.test(rel));
    assert.ok(rule, `a file no rule expects: ${rel}`);
    if (rule[1] !== null) assert.equal((st.mode & 0o777).toString(8), rule[1].toString(8), rel);
    seen.add(rule);
  }
  for (const name of ["config.json", "secret.key", "vantrel.db", "running.lock"]) {
    assert.ok(readdirSync(configDir).includes(name), name);
  }
  assert.ok(readdirSync(appDataDir).includes("vector_memories.db"));
  assert.ok(seen.size >= 8, "every kind of file was made");
});
