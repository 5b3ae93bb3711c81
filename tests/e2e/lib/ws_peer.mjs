// A loopback WebSocket server on the npm `ws` package of the test peers,
// standing in for a user's own server: it sends frames, records what the
// client sends, closes, drops and refuses the opening handshake.
//
//   const ws = await startWsPeer();
//   ws.url                      // ws://127.0.0.1:PORT/ws
//   ws.send("text"); ws.ping("payload"); ws.drop(); ws.refuse = true;
//   ws.frames()                 // [{conn, kind: "text"|"pong"|"close", data, code}]
import { createRequire } from "node:module";
import path from "node:path";
import { sourceDir } from "./harness.mjs";

const requirePeer = createRequire(path.join(sourceDir, "tests/peers/package.json"));

export async function startWsPeer() {
  let WebSocketServer;
  try {
    ({ WebSocketServer } = requirePeer("ws"));
  } catch {
    throw new Error("the ws peer is missing: run tests/peers/install.sh");
  }
  const frames = [];
  const sockets = [];
  const peer = { refuse: false };
  const server = new WebSocketServer({
    host: "127.0.0.1",
    port: 0,
    path: "/ws",
    verifyClient: (_info, done) => (peer.refuse ? done(false, 403, "Forbidden") : done(true)),
  });
  await new Promise((resolve, reject) => {
    server.once("listening", resolve);
    server.once("error", reject);
  });
  server.on("connection", (socket) => {
    const conn = sockets.push(socket) - 1;
    socket.on("message", (data, binary) => frames.push({ conn, kind: binary ? "binary" : "text", data: data.toString() }));
    socket.on("pong", (data) => frames.push({ conn, kind: "pong", data: data.toString() }));
    socket.on("close", (code) => frames.push({ conn, kind: "close", code }));
  });
  const current = () => {
    const socket = sockets.at(-1);
    if (!socket || socket.readyState !== socket.OPEN) throw new Error("no open WebSocket connection");
    return socket;
  };
  return Object.assign(peer, {
    url: `ws://127.0.0.1:${server.address().port}/ws`,
    connections: () => sockets.length,
    open: () => sockets.filter((s) => s.readyState === s.OPEN).length,
    frames: (conn) => frames.filter((f) => conn === undefined || f.conn === conn),
    send: (text) => current().send(text),
    ping: (payload) => current().ping(payload),
    // Ends the connection without a Close frame.
    drop: () => current().terminate(),
    stop: async () => {
      for (const s of sockets) s.terminate();
      await new Promise((resolve) => server.close(resolve));
    },
  });
}
