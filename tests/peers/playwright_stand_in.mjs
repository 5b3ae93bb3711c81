// A deterministic stand-in for the browser server, on the official MCP SDK:
//   node playwright_stand_in.mjs RECORD_FILE [ANSWERS_FILE]
// Each tools/call is appended to RECORD_FILE as one JSON line {tool, arguments}.
// browser_run_code answers the text of ANSWERS_FILE when it exists (read at
// each call, so a test can change it), else the script's first line in the
// "### Result" form; the other tools answer a fixed text naming the tool.
import { appendFileSync, existsSync, readFileSync } from "node:fs";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [record, answers] = process.argv.slice(2);
const tools = ["browser_navigate", "browser_run_code", "browser_snapshot", "browser_click"];
const server = new Server({ name: "playwright-stand-in", version: "1" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: tools.map((name) => ({ name, description: name, inputSchema: { type: "object" } })),
}));
server.setRequestHandler(CallToolRequestSchema, async (req) => {
  const { name, arguments: args } = req.params;
  appendFileSync(record, JSON.stringify({ tool: name, arguments: args ?? null }) + "\n");
  let text = `${name} done`;
  if (name === "browser_run_code") {
    text = answers && existsSync(answers)
      ? readFileSync(answers, "utf8")
      : "### Result\n" + JSON.stringify("ran " + String(args?.code ?? "").length + " bytes") + "\n### Ran Playwright code\n```js\n```";
  }
  return { content: [{ type: "text", text }] };
});
await server.connect(new StdioServerTransport());
