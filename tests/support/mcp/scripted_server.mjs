// A stdio MCP server for tests whose behaviour is chosen by its arguments:
//   node scripted_server.mjs MODE [RECORD_FILE]
// Every line it receives is appended to RECORD_FILE when given. Modes:
//   plain      answers initialize and the lists with empty lists
//   banner     prints a banner line before anything else
//   errornull  answers every request with "error": null
//   noresult   answers every request with neither result nor error
//   notify     sends a notification and a stale answer before each answer
//   silent     never answers tools/call
//   big        answers tools/call with a 5 MB text on one line
//   crash      exits as soon as it is initialized
//   stderrflood writes megabytes to standard error before each answer
//   slow:MS    answers tools/call after MS milliseconds
//   stubborn   answers as plain, but lives on after end of input and SIGTERM
//   badbanner  writes a line of bytes that are not UTF-8 before anything else
//   badcall    answers tools/call with a line of bytes that are not UTF-8
//   hugecall   answers tools/call with a 10 MB line that is not JSON
//   deepcall   answers tools/call with an answer nested 100,000 levels
import { appendFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [mode = "plain", record] = process.argv.slice(2);
const send = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
const answer = (id, result) => send({ jsonrpc: "2.0", id, result });

if (mode === "banner") process.stdout.write("Scripted MCP server ready\n");
const badBytes = Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(" not UTF-8 \xe6\x88", "latin1"), Buffer.from("\n")]);
if (mode === "badbanner") process.stdout.write(badBytes);

if (mode === "stubborn") {
  process.on("SIGTERM", () => {});
  setInterval(() => {}, 1000);
}

const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  if (record) appendFileSync(record, line + "\n");
  let m;
  try {
    m = JSON.parse(line);
  } catch {
    return;
  }
  if (m.id === undefined) {
    if (mode === "crash" && m.method === "notifications/initialized") process.exit(3);
    return;
  }
  if (mode === "errornull") return send({ jsonrpc: "2.0", id: m.id, error: null });
  if (mode === "noresult") return send({ jsonrpc: "2.0", id: m.id });
  if (mode === "stderrflood") process.stderr.write("x".repeat(4 << 20) + "\n");
  switch (m.method) {
    case "initialize":
      return answer(m.id, { protocolVersion: "2024-11-05", capabilities: { tools: {} }, serverInfo: { name: "scripted", version: "1" } });
    case "tools/list":
      return answer(m.id, { tools: mode === "plain" || mode === "stubborn" ? [] : [{ name: "echo", inputSchema: { type: "object" } }] });
    case "resources/list":
      return answer(m.id, { resources: [] });
    case "prompts/list":
      return answer(m.id, { prompts: [] });
    case "tools/call": {
      const text = "Echo: " + (m.params?.arguments?.message ?? "");
      if (mode === "silent") return;
      if (mode === "notify") {
        send({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "working" } });
        send({ jsonrpc: "2.0", id: m.id + 1000, result: { content: [{ type: "text", text: "stale" }] } });
      }
      if (mode === "big") return answer(m.id, { content: [{ type: "text", text: "y".repeat(5 << 20) }] });
      if (mode === "badcall") return process.stdout.write(badBytes);
      if (mode === "hugecall") return process.stdout.write("z".repeat(10 << 20) + "\n");
      if (mode === "deepcall") {
        const depth = 100000;
        return process.stdout.write(`{"jsonrpc":"2.0","id":${m.id},"result":` + "[".repeat(depth) + "]".repeat(depth) + "}\n");
      }
      if (mode.startsWith("slow:")) {
        return setTimeout(() => answer(m.id, { content: [{ type: "text", text } ] }), Number(mode.slice(5)));
      }
      return answer(m.id, { content: [{ type: "text", text }] });
    }
    default:
      return send({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "Method not found" } });
  }
});
