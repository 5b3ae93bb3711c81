// The loopback model peer (build/tests/model_peer) as a child process.
//
//   const peer = await startModelPeer({ key: "sk-..." });
//   peer.baseUrl                      // "http://127.0.0.1:<port>/v1"
//   await peer.script({ routes: { "/v1/chat/completions": [{ text: "hi" }] } });
//   await peer.requests("/v1/chat/completions")
//   await peer.stop();
import { spawn } from "node:child_process";
import path from "node:path";
import { buildDir } from "./harness.mjs";

export async function startModelPeer({ key } = {}) {
  const args = key ? ["--key", key] : [];
  const proc = spawn(path.join(buildDir, "tests", "model_peer"), args, { stdio: ["ignore", "pipe", "inherit"] });
  const ready = await new Promise((resolve, reject) => {
    let text = "";
    proc.stdout.on("data", (d) => {
      text += d;
      const nl = text.indexOf("\n");
      if (nl >= 0) resolve(JSON.parse(text.slice(0, nl)));
    });
    proc.on("exit", (code) => reject(new Error(`model_peer exited (${code}) before it listened`)));
  });
  const origin = `http://127.0.0.1:${ready.port}`;
  return {
    baseUrl: ready.base_url,
    async script(s) {
      const res = await fetch(`${origin}/__peer/script`, { method: "POST", body: JSON.stringify(s) });
      if (!res.ok) throw new Error(`model_peer script refused: ${await res.text()}`);
    },
    // Forgets every scripted reply and recorded request.
    async reset() {
      const res = await fetch(`${origin}/__peer/reset`, { method: "POST" });
      if (!res.ok) throw new Error(`model_peer reset refused: ${await res.text()}`);
    },
    async requests(route) {
      const all = await (await fetch(`${origin}/__peer/requests`)).json();
      return route ? all.filter((r) => r.path === route) : all;
    },
    async stop() {
      if (proc.exitCode !== null) return;
      proc.kill("SIGTERM");
      await new Promise((resolve) => proc.on("exit", resolve));
    },
  };
}
