// Starts one of the loopback peer programs of build/tests/ and waits for
// the JSON line it prints once it listens.
import { spawn } from "node:child_process";
import path from "node:path";
import { buildDir } from "./harness.mjs";

export async function startPeerProgram(name, args = []) {
  const proc = spawn(path.join(buildDir, "tests", name), args, { stdio: ["ignore", "pipe", "inherit"] });
  const ready = await new Promise((resolve, reject) => {
    let text = "";
    proc.stdout.on("data", (d) => {
      text += d;
      const nl = text.indexOf("\n");
      if (nl >= 0) resolve(JSON.parse(text.slice(0, nl)));
    });
    proc.on("exit", (code) => reject(new Error(`${name} exited (${code}) before it listened`)));
  });
  const stop = async () => {
    if (proc.exitCode !== null) return;
    proc.kill("SIGTERM");
    await new Promise((resolve) => proc.on("exit", resolve));
  };
  return { ready, stop };
}
