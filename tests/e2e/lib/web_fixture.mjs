// The loopback fixture web server (build/tests/web_fixture) as a child
// process.
//
//   const web = await startWebFixture();
//   web.url("/page")                  // "http://127.0.0.1:<port>/page"
//   await web.route("/page", { headers: { "Content-Type": "text/html" }, body: "<p>hi</p>" });
//   await web.requests("/page")
//   await web.stop();
import { spawn } from "node:child_process";
import path from "node:path";
import { buildDir } from "./harness.mjs";

export async function startWebFixture({ tls = false } = {}) {
  const proc = spawn(path.join(buildDir, "tests", "web_fixture"), tls ? ["--tls"] : [],
    { stdio: ["ignore", "pipe", "inherit"] });
  const ready = await new Promise((resolve, reject) => {
    let text = "";
    proc.stdout.on("data", (d) => {
      text += d;
      const nl = text.indexOf("\n");
      if (nl >= 0) resolve(JSON.parse(text.slice(0, nl)));
    });
    proc.on("exit", (code) => reject(new Error(`web_fixture exited (${code}) before it listened`)));
  });
  const control = async (what, body) => {
    const res = await fetch(`${ready.origin}/__fixture/${what}`, { method: "POST", body: JSON.stringify(body ?? {}) });
    if (!res.ok) throw new Error(`web_fixture ${what} refused: ${await res.text()}`);
  };
  return {
    origin: ready.origin,
    caFile: ready.ca_file,
    url: (p) => `${ready.origin}${p}`,
    route: (p, reply) => control("route", { path: p, reply }),
    enqueue: (p, replies) => control("enqueue", { path: p, replies }),
    reset: () => control("reset"),
    async requests(route) {
      const all = await (await fetch(`${ready.origin}/__fixture/requests`)).json();
      return route ? all.filter((r) => r.path === route) : all;
    },
    async stop() {
      if (proc.exitCode !== null) return;
      proc.kill("SIGTERM");
      await new Promise((resolve) => proc.on("exit", resolve));
    },
  };
}
