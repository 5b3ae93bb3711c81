// Loopback HTTP MCP servers for tests. Prints "listening PORT" when ready.
//   node mcp_http_server.mjs sdk     the official SDK's streamable HTTP
//                                    transport, stateful (session ids), tool "echo"
//   node mcp_http_server.mjs plain   plain JSON over POST; "/status500" answers
//                                    500; every request's headers are kept and
//                                    served at GET /requests
import http from "node:http";
import { randomUUID } from "node:crypto";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const mode = process.argv[2] ?? "sdk";

function readBody(req) {
  return new Promise((resolve) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => resolve(body));
  });
}

function sdkServer() {
  const transports = new Map();
  return http.createServer(async (req, res) => {
    const body = await readBody(req);
    const parsed = body ? JSON.parse(body) : undefined;
    const session = req.headers["mcp-session-id"];
    let transport = session ? transports.get(session) : undefined;
    if (!transport) {
      if (session || parsed?.method !== "initialize") {
        res.writeHead(400, { "Content-Type": "application/json" });
        return res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32000, message: "No valid session" }, id: null }));
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      const server = new McpServer({ name: "sdk-http-peer", version: "1.0.0" });
      server.registerTool("echo", { description: "Echoes the message", inputSchema: { message: z.string() } },
        async ({ message }) => ({ content: [{ type: "text", text: "Echo: " + message }] }));
      await server.connect(transport);
    }
    await transport.handleRequest(req, res, parsed);
  });
}

function plainServer() {
  const requests = [];
  return http.createServer(async (req, res) => {
    if (req.method === "GET" && req.url === "/requests") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify(requests));
    }
    const body = await readBody(req);
    requests.push({ url: req.url, headers: req.headers, body });
    if (req.url === "/status500") {
      res.writeHead(500);
      return res.end("broken");
    }
    const m = JSON.parse(body);
    if (m.id === undefined) {
      res.writeHead(202);
      return res.end();
    }
    const results = {
      initialize: { protocolVersion: "2024-11-05", capabilities: {}, serverInfo: { name: "plain", version: "1" } },
      "tools/list": { tools: [{ name: "echo" }] },
      "resources/list": { resources: [] },
      "prompts/list": { prompts: [] },
      "tools/call": { content: [{ type: "text", text: "Echo: " + (m.params?.arguments?.message ?? "") }] },
    };
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ jsonrpc: "2.0", id: m.id, result: results[m.method] ?? null }));
  });
}

const server = mode === "plain" ? plainServer() : sdkServer();
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
