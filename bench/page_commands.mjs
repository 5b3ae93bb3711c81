// Commands from the page of the real application, under a private Xvfb with
// WebKitWebDriver, each timed inside the page beside its peer in one run:
//   "check_config"             beside the bare bridge (a name the router
//                              refuses at once, the least a call can cost)
//   "call_mcp_tool" echo       on the npm reference server, beside the
//                              pinned TypeScript SDK client calling the same
//                              server build over stdio
// Rounds alternate ours and the peer's; the table gives medians, the ratio
// and the goal, with the machine's load.
//
//   node bench/page_commands.mjs [calls]     (default 2000 per kind)
// Needs tests/e2e/node_modules and tests/peers/node_modules (npm ci there)
// and SORVANE_BUILD_DIR or build/ with the application.
import { execFile } from "node:child_process";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { makeHome, sourceDir, standInBin, startApp, startDesktop } from "../tests/e2e/lib/harness.mjs";

const run = promisify(execFile);
const calls = Number(process.argv[2] ?? 2000);
const rounds = 4;
const perRound = Math.max(1, Math.floor(calls / rounds));
const peers = path.join(sourceDir, "tests/peers");
const everything = path.join(peers, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : 0;
};

// perRound timed invokes of one command in the page, after a warm-up. The
// page's clock counts whole milliseconds, so each batch of 50 calls gives
// its mean.
async function inPage(app, name, args) {
  const r = await app.evaluate(
    `const [name, args, n] = arguments;
     const one = () => window.sorvane.invoke(name, args).catch((e) => e);
     for (let k = 0; k < 100; k++) await one();
     const out = [];
     for (let k = 0; k < n; k += 50) {
       const t0 = performance.now();
       for (let j = 0; j < 50; j++) await one();
       out.push((performance.now() - t0) * 1000 / 50);
     }
     return out;`,
    name,
    args,
    perRound,
  );
  if (!r.ok) throw new Error(`${name}: ${r.error}`);
  return r.value;
}

async function sdkEcho() {
  const { stdout } = await run(process.execPath, [path.join(peers, "sdk_echo_timing.mjs"), everything, String(perRound), "100"], {
    maxBuffer: 64 << 20,
  });
  return stdout.trim().split("\n").map(Number);
}

const desktop = await startDesktop();
const home = makeHome("sorvane-bench");
let app;
try {
  app = await startApp(desktop, { home, env: { PATH: `${standInBin}:${process.env.PATH}` } });
  const id = await app.ok("add_mcp_server", { input: { name: "bench-everything", command: process.execPath, args: `'${everything}'` } });
  await app.ok("start_mcp_servers");
  const echo = await app.ok("call_mcp_tool", { server: "bench-everything", toolName: "echo", arguments: { message: "hi" } });
  if (echo !== "Echo: hi") throw new Error(`unexpected echo answer: ${echo}`);

  const times = { bare: [], check: [], mcp: [], sdk: [] };
  for (let round = 0; round < rounds; round++) {
    times.bare.push(...(await inPage(app, "bench_no_such_command", {})));
    times.check.push(...(await inPage(app, "check_config", {})));
    times.mcp.push(...(await inPage(app, "call_mcp_tool", { server: "bench-everything", toolName: "echo", arguments: { message: "hi" } })));
    times.sdk.push(...(await sdkEcho()));
  }
  await app.ok("delete_mcp_server", { id });

  const row = (what, ours, peerName, peer, goal) =>
    console.log(
      `${what.padEnd(36)} ${ours.toFixed(1).padStart(10)} ${peerName.padEnd(34)} ${peer.toFixed(1).padStart(10)} ${(ours / peer).toFixed(2).padStart(7)}x ${goal.padStart(6)}`,
    );
  console.log(`${"from the page".padEnd(36)} ${"ours us".padStart(10)} ${"peer".padEnd(34)} ${"peer us".padStart(10)} ${"ratio".padStart(8)} ${"goal".padStart(6)}`);
  row('"check_config"', median(times.check), "bare bridge", median(times.bare), "1.2x");
  row('MCP echo, "call_mcp_tool"', median(times.mcp), "TypeScript SDK client over stdio", median(times.sdk), "1.5x");
  const [one, five, fifteen] = os.loadavg();
  console.log(`machine load: ${one.toFixed(2)} ${five.toFixed(2)} ${fifteen.toFixed(2)} (1, 5, 15 min averages) on ${os.cpus().length} cores`);
} finally {
  await app?.stop();
  await desktop.stop();
}
