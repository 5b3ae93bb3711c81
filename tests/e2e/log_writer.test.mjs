// The log writer at quit: a burst of lines logged just before the window
// closes is in the logs table, every line of it, once the program has ended.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { makeHome, sqlite, startApp, startDesktop, waitFor } from "./lib/harness.mjs";

let desktop;
before(async () => {
  desktop = await startDesktop();
});
after(async () => {
  await desktop?.stop();
});

const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return !stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return false;
  }
};

test("10,000 lines logged just before the window closes are all stored", async () => {
  const home = makeHome();
  // The run's stop would remove the HOME before its database is read.
  const app = await startApp(desktop, { home: { ...home, remove() {} } });
  try {
    const [pid] = app.processes();
    assert.ok(pid, "the application's process");
    // Each cancel of a task nobody runs logs one warning through the facade.
    const r = await app.evaluate(`
      const calls = [];
      for (let k = 1; k <= 10000; k++) calls.push(window.sorvane.invoke("cancel_chat_task", { taskId: "burst-" + k }));
      const answers = await Promise.all(calls);
      return answers.filter((a) => a === false).length;`);
    assert.equal(r.ok, true, r.error);
    assert.equal(r.value, 10000);
    await app.driver.close();
    await waitFor(() => !alive(pid), { timeout: 60000, what: () => `the application to end\n${app.output()}` });

    const [row] = await sqlite(
      path.join(home.configDir, "vantrel.db"),
      "SELECT COUNT(*) AS n, COUNT(DISTINCT message) AS distinct_n FROM logs " +
        "WHERE level = 'warn' AND source = 'task' AND message LIKE 'Task not found for cancel: burst-%'",
    );
    assert.deepEqual(row, { n: 10000, distinct_n: 10000 });
  } finally {
    await app.stop();
    home.remove();
  }
});
