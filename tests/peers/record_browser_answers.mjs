// Records the pinned browser server's answers to page opens and script runs,
// for tests/fixtures/browser/playwright_answers.json:
//   node record_browser_answers.mjs <tests/peers> <output dir>
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import fs from "node:fs";
const peers = process.argv[2], out = process.argv[3];
const page = http.createServer((q, r) => { r.writeHead(200, {"Content-Type": "text/html"}); r.end("<title>Found</title><h1>Hello</h1>"); });
await new Promise(ok => page.listen(0, "127.0.0.1", ok));
const closed = await new Promise(ok => { const s = net.createServer(); s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => ok(p)); }); });
const child = spawn("node", [peers + "/node_modules/@playwright/mcp/cli.js", "--headless", "--isolated", "--no-sandbox", "--executable-path", "/usr/bin/chromium", "--output-dir", out + "/pwout"], { stdio: ["pipe", "pipe", "inherit"] });
let buf = "", waiters = new Map(), id = 0;
child.stdout.on("data", d => { buf += d; let i; while ((i = buf.indexOf("\n")) >= 0) { const line = buf.slice(0, i); buf = buf.slice(i + 1); const m = JSON.parse(line); if (waiters.has(m.id)) { waiters.get(m.id)(m); waiters.delete(m.id); } } });
const req = (method, params) => new Promise(ok => { const n = ++id; waiters.set(n, ok); child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: n, method, params }) + "\n"); });
await req("initialize", { protocolVersion: "2024-11-05", capabilities: {}, clientInfo: { name: "rec", version: "1" } });
child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
const cases = [
  ["navigate_closed_port", "browser_navigate", { url: `http://127.0.0.1:${closed}/search?q=x` }],
  ["navigate_unresolvable", "browser_navigate", { url: "http://no-such-host.invalid/search?q=x" }],
  ["navigate_success", "browser_navigate", { url: `http://127.0.0.1:${page.address().port}/` }],
  ["run_code_success", "browser_run_code", { code: "async (page) => JSON.stringify({ title: await page.title() })" }],
  ["run_code_escapes", "browser_run_code", { code: "async (page) => JSON.stringify({ say: 'a \"quoted\" word', lines: 'one\\ntwo' }) + '\\nend'" }],
  ["run_code_throw_padded", "browser_run_code", { code: "async (page) => { throw new Error('   padded message  \\n '); }" }],
  ["run_code_number", "browser_run_code", { code: "async (page) => 42" }],
];
const rec = {};
for (const [k, name, args] of cases) {
  const m = await req("tools/call", { name, arguments: args });
  rec[k] = { tool: name, arguments: args, isError: m.result.isError === true, text: m.result.content[0].text };
}
fs.writeFileSync(out + "/answers.json", JSON.stringify(rec, null, 2) + "\n");
child.kill(); page.close();
