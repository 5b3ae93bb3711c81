// Times tools/call "echo" through the official SDK client over stdio, for
// the MCP benchmark's side-by-side row.
//   node sdk_echo_timing.mjs SERVER_ENTRY CALLS WARMUP
// Prints one line per timed call: its wall time in microseconds.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [entry, calls = "1000", warmup = "50"] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: process.execPath, args: [entry], stderr: "ignore" });
const client = new Client({ name: "sdk-timing", version: "1.0.0" });
await client.connect(transport);
const call = () => client.callTool({ name: "echo", arguments: { message: "hi" } });
for (let k = 0; k < Number(warmup); k++) await call();
const times = [];
for (let k = 0; k < Number(calls); k++) {
  const t0 = process.hrtime.bigint();
  const r = await call();
  times.push(Number(process.hrtime.bigint() - t0) / 1000);
  if (r.content?.[0]?.text !== "Echo: hi") throw new Error("unexpected answer: " + JSON.stringify(r));
}
process.stdout.write(times.map((t) => t.toFixed(1)).join("\n") + "\n");
await client.close();
