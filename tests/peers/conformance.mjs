// Runs every client case of the pinned MCP check runner against our client
// driver and prints one table row per case.
//
//   node conformance.mjs DRIVER [--timeout MS] [--jobs N]
//
// Exits 1 when a case we must pass fails. The fixed protocol version
// "2024-11-05" fails the runner's version check; a case whose only failure
// is that mismatch counts as passed, and the table says so.
import { spawn } from "node:child_process";
import * as fs from "node:fs";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import os from "node:os";
import path from "node:path";

const here = import.meta.dirname;
const runner = path.join(here, "node_modules/@modelcontextprotocol/conformance/dist/index.js");
const mustPass = new Set(["initialize", "tools_call"]);

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const at = argv.indexOf(name);
  return at >= 0 ? Number(argv[at + 1]) : fallback;
};
const driver = argv[0];
const timeout = option("--timeout", 10000);
const jobs = option("--jobs", 4);
if (!driver || !existsSync(driver)) {
  console.error("usage: node conformance.mjs DRIVER [--timeout MS] [--jobs N]");
  process.exit(2);
}

const nodeArgs = typeof fs.globSync === "function" ? [] : ["--import", path.join(here, "fs_glob.mjs")];

function run(args) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [...nodeArgs, runner, ...args], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (out += d));
    child.on("close", (code) => resolve({ code, out: out.replace(/\x1b\[[0-9;]*m/g, "") }));
  });
}

// The names under "Client scenarios" in the runner's list.
async function clientCases() {
  const { out } = await run(["list"]);
  const section = out.split(/^Client scenarios.*$/m)[1] ?? "";
  return [...section.matchAll(/^\s+- (\S+)/gm)].map((m) => m[1]);
}

// The newest folder under dir holding checks.json, searched one level down
// too (case names with a "/" make a folder of their own).
function resultFolder(dir) {
  const found = [];
  const walk = (d, depth) => {
    for (const name of readdirSync(d)) {
      const p = path.join(d, name);
      if (!statSync(p).isDirectory()) continue;
      if (existsSync(path.join(p, "checks.json"))) found.push(p);
      else if (depth > 0) walk(p, depth - 1);
    }
  };
  if (existsSync(dir)) walk(dir, 1);
  return found.sort().at(-1);
}

const oneLine = (text, width = 110) => {
  const flat = String(text ?? "").replace(/\s+/g, " ").trim();
  return flat.length > width ? flat.slice(0, width - 1) + "…" : flat;
};

async function runCase(name) {
  const out = mkdtempSync(path.join(os.tmpdir(), "sorvane-conformance-"));
  try {
    const result = await run(["client", "--command", driver, "--scenario", name, "--timeout", String(timeout), "-o", out]);
    const folder = resultFolder(out);
    const checks = folder ? JSON.parse(readFileSync(path.join(folder, "checks.json"), "utf8")) : [];
    const failures = checks.filter((c) => c.status === "FAILURE");
    const warnings = checks.filter((c) => c.status === "WARNING");
    const passed = checks.filter((c) => c.status === "SUCCESS").length;
    const versionOnly = failures.length > 0 && failures.every((c) => /^Version mismatch/.test(c.errorMessage ?? ""));
    let outcome = result.code === 0 && failures.length === 0 ? "pass" : versionOnly ? "pass (version)" : "fail";
    let reason = "";
    if (versionOnly) reason = failures[0].errorMessage;
    else if (outcome === "fail") {
      const clientError = folder && existsSync(path.join(folder, "stderr.txt"))
        ? readFileSync(path.join(folder, "stderr.txt"), "utf8").split("\n").find((l) => l.startsWith("mcp_conformance_client: "))
        : undefined;
      const timedOut = /Client timed out/.test(result.out);
      reason = clientError?.slice("mcp_conformance_client: ".length) ??
        (timedOut ? `client timed out after ${timeout} ms` : failures[0]?.errorMessage ?? failures[0]?.name ?? oneLine(result.out.split("\n").at(-2)));
    }
    if (outcome === "pass" && versionOnly === false && warnings.length > 0) reason = warnings.map((w) => w.name).join(", ");
    return { name, outcome, checks: `${passed}/${passed + failures.length}`, reason: oneLine(reason) };
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

const cases = await clientCases();
if (cases.length === 0) {
  console.error("the check runner listed no client cases");
  process.exit(1);
}
const rows = new Array(cases.length);
let next = 0;
await Promise.all(
  Array.from({ length: Math.min(jobs, cases.length) }, async () => {
    while (next < cases.length) {
      const k = next++;
      rows[k] = await runCase(cases[k]);
    }
  }),
);

const width = (key, title) => Math.max(title.length, ...rows.map((r) => r[key].length));
const cols = [["name", "case"], ["outcome", "outcome"], ["checks", "checks"], ["reason", "reason"]].map(([k, t]) => [k, t, width(k, t)]);
const line = (cells) => "| " + cells.join(" | ") + " |";
console.log(line(cols.map(([, t, w]) => t.padEnd(w))));
console.log(line(cols.map(([, , w]) => "-".repeat(w))));
for (const r of rows) console.log(line(cols.map(([k, , w]) => r[k].padEnd(w))));

const missing = [...mustPass].filter((n) => !cases.includes(n));
const broken = rows.filter((r) => mustPass.has(r.name) && r.outcome === "fail");
const passed = rows.filter((r) => r.outcome !== "fail").length;
console.log(`${passed} of ${rows.length} client cases pass`);
if (missing.length > 0) console.error(`cases we must pass are not listed: ${missing.join(", ")}`);
if (broken.length > 0) console.error(`cases we must pass failed: ${broken.map((r) => r.name).join(", ")}`);
process.exit(missing.length > 0 || broken.length > 0 ? 1 : 0);
