// Loopback HTTP MCP servers for tests. Prints "listening PORT" when ready.
//   node mcp_http_server.mjs sdk     the official SDK's streamable HTTP
//                                    transport, stateful (session ids), tool "echo"
//   node mcp_http_server.mjs plain   plain JSON over POST; "/status500" answers
//                                    500; every request's headers are kept and
//                                    served at GET /requests
//   node mcp_http_server.mjs held [SECONDS]
//                                    answers every request in an event stream
//                                    (a notification, a ping event and another
//                                    id's answer first) and keeps the stream
//                                    open SECONDS (60) after the answer; GET
//                                    /open counts the streams still open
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

const results = (m) => ({
  initialize: { protocolVersion: "2024-11-05", capabilities: {}, serverInfo: { name: "held", version: "1" } },
  "tools/list": { tools: [{ name: "echo" }] },
  "resources/list": { resources: [] },
  "prompts/list": { prompts: [] },
  "tools/call": { content: [{ type: "text", text: "Echo: " + (m.params?.arguments?.message ?? "") }] },
})[m.method] ?? null;

function heldServer(seconds) {
  let open = 0;
  return http.createServer(async (req, res) => {
    if (req.method === "GET" && req.url === "/open") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify(open));
    }
    const m = JSON.parse(await readBody(req));
    if (m.id === undefined) {
      res.writeHead(202);
      return res.end();
    }
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    const event = (obj, type) => res.write((type ? `event: ${type}\n` : "") + `data: ${JSON.stringify(obj)}\n\n`);
    event({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "working" } });
    event({ jsonrpc: "2.0", id: m.id, result: "a ping is no answer" }, "ping");
    event({ jsonrpc: "2.0", id: m.id + 1000, result: { content: [{ type: "text", text: "stale" }] } });
    event({ jsonrpc: "2.0", id: m.id, result: results(m) }, "message");
    ++open;
    const timer = setTimeout(() => res.end(), seconds * 1000);
    res.on("close", () => {
      clearTimeout(timer);
      --open;
    });
  });
}

const server = mode === "plain" ? plainServer() : mode === "held" ? heldServer(Number(process.argv[3] ?? 60)) : sdkServer();
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
