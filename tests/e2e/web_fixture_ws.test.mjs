// The web_fixture program's WebSocket control routes, as the end-to-end
// peers script them: a scripted upgrade, frames both ways, a refusal and the
// ordered log. The client here speaks the few frames it needs by hand.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import http from "node:http";
import { after, before, test } from "node:test";
import { startWebFixture } from "./lib/web_fixture.mjs";

let web;
before(async () => {
  web = await startWebFixture();
});
after(async () => {
  await web?.stop();
});

// Opens a WebSocket; answers the HTTP status and, after an upgrade, a
// reader of server frames and a sender of masked text frames.
function upgrade(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url.replace(/^ws/, "http"), {
      headers: {
        Connection: "Upgrade",
        Upgrade: "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": randomBytes(16).toString("base64"),
      },
    });
    req.on("response", (res) => resolve({ status: res.statusCode }));
    req.on("error", reject);
    req.on("upgrade", (res, socket, head) => {
      let buffered = head;
      const waiting = [];
      const frames = [];
      const deliver = () => {
        while (buffered.length >= 2) {
          const len = buffered[1] & 0x7f;
          if (len > 125 || buffered.length < 2 + len) return; // small frames only
          frames.push({ opcode: buffered[0] & 0x0f, data: buffered.subarray(2, 2 + len).toString() });
          buffered = buffered.subarray(2 + len);
        }
        while (waiting.length && frames.length) waiting.shift()(frames.shift());
      };
      socket.on("data", (d) => {
        buffered = Buffer.concat([buffered, d]);
        deliver();
      });
      resolve({
        status: res.statusCode,
        next: () => new Promise((r) => {
          waiting.push(r);
          deliver();
        }),
        sendText: (text) => {
          const payload = Buffer.from(text);
          const mask = randomBytes(4);
          const masked = payload.map((b, i) => b ^ mask[i % 4]);
          socket.write(Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, masked]));
        },
        end: () => socket.destroy(),
      });
    });
  });
}

test("a scripted WebSocket path sends, waits, records and logs in order", async () => {
  await web.route("/hook", { body: "ok" });
  await web.wsRoute("/ws", {
    steps: [{ send: { kind: "text", data: "hello" } }, { await: 1 }, { send: { kind: "text", data: "got it" } }],
  });
  const ws = await upgrade(web.wsUrl("/ws?ticket=t"));
  assert.equal(ws.status, 101);
  assert.deepEqual(await ws.next(), { opcode: 1, data: "hello" });
  ws.sendText("ack");
  assert.deepEqual(await ws.next(), { opcode: 1, data: "got it" });
  await fetch(web.url("/hook"), { method: "POST", body: "{}" });
  await web.wsSend("/ws", { kind: "text", data: "pushed" });
  assert.deepEqual(await ws.next(), { opcode: 1, data: "pushed" });
  ws.end();

  const log = await web.events();
  assert.deepEqual(log.slice(0, 4), [
    { kind: "request", path: "/ws", method: "GET" },
    { kind: "ws_open", path: "/ws", connection: 1, open: 1 },
    { kind: "ws_frame", path: "/ws", connection: 1, frame: { kind: "text", data: "ack" } },
    { kind: "request", path: "/hook", method: "POST" },
  ]);
  assert.equal((await web.requests("/ws"))[0].target, "/ws?ticket=t");
});

test("a queued script refuses one upgrade, the standing one serves the next", async () => {
  await web.wsRoute("/ws", { steps: [{ send: { kind: "text", data: "in" } }] });
  await web.wsEnqueue("/ws", [{ instead: { status: 403, body: "no" } }]);
  assert.equal((await upgrade(web.wsUrl("/ws"))).status, 403);
  const ws = await upgrade(web.wsUrl("/ws"));
  assert.equal(ws.status, 101);
  assert.deepEqual(await ws.next(), { opcode: 1, data: "in" });
  ws.end();
});
