// A deterministic stand-in for the browser server, on the official MCP SDK:
//   node playwright_stand_in.mjs RECORD_FILE [ANSWERS_FILE [REPLIES_FILE]]
// Each tools/call is appended to RECORD_FILE as one JSON line {tool, arguments}.
// REPLIES_FILE, when it exists, holds per tool a queue of replies, each
// {"text"}, {"error"} (an error answer) or {"hang": true} (never answers); a
// call takes the first one of its tool's queue. Without one,
// browser_run_code answers the text of ANSWERS_FILE when it exists (read at
// each call, so a test can change it), else the script's first line in the
// "### Result" form; the other tools answer a fixed text naming the tool.
import { appendFileSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [record, answers, replies] = process.argv.slice(2);
const tools = ["browser_navigate", "browser_run_code", "browser_snapshot", "browser_click"];
const server = new Server({ name: "playwright-stand-in", version: "1" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: tools.map((name) => ({ name, description: name, inputSchema: { type: "object" } })),
}));

function nextReply(name) {
  if (!replies || !existsSync(replies)) return null;
  const queues = JSON.parse(readFileSync(replies, "utf8"));
  const queue = queues[name];
  if (!Array.isArray(queue) || queue.length === 0) return null;
  const reply = queue.shift();
  writeFileSync(replies, JSON.stringify(queues));
  return reply;
}

server.setRequestHandler(CallToolRequestSchema, async (req) => {
  const { name, arguments: args } = req.params;
  appendFileSync(record, JSON.stringify({ tool: name, arguments: args ?? null }) + "\n");
  const scripted = nextReply(name);
  if (scripted?.hang) return new Promise(() => {});
  // A JSON-RPC error answer, with the text as its message.
  if (scripted && typeof scripted.error === "string") throw new Error(scripted.error);
  if (scripted && typeof scripted.text === "string") return { content: [{ type: "text", text: scripted.text }] };
  let text = `${name} done`;
  if (name === "browser_run_code") {
    text = answers && existsSync(answers)
      ? readFileSync(answers, "utf8")
      : "### Result\n" + JSON.stringify("ran " + String(args?.code ?? "").length + " bytes") + "\n### Ran Playwright code\n```js\n```";
  }
  return { content: [{ type: "text", text }] };
});
await server.connect(new StdioServerTransport());
