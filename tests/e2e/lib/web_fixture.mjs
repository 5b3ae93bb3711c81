// The loopback fixture web server (build/tests/web_fixture) as a child
// process.
//
//   const web = await startWebFixture();
//   web.url("/page")                  // "http://127.0.0.1:<port>/page"
//   await web.route("/page", { headers: { "Content-Type": "text/html" }, body: "<p>hi</p>" });
//   await web.requests("/page")
//   await web.wsRoute("/ws", { steps: [{ send: { kind: "text", data: "hi" } }, { await: 1 }] });
//   web.wsUrl("/ws")                  // "ws://127.0.0.1:<port>/ws"
//   await web.events()                // requests and WebSocket events, in order
//   await web.hangups()               // clients that hung up on a delayed or stalled reply
//   await web.hangupTimes()           // when each hung up, by Date.now()'s clock
//   await web.stop();
import { startPeerProgram } from "./peer_program.mjs";

export async function startWebFixture({ tls = false } = {}) {
  const { ready, stop } = await startPeerProgram("web_fixture", tls ? ["--tls"] : []);
  const control = async (what, body) => {
    const res = await fetch(`${ready.origin}/__fixture/${what}`, { method: "POST", body: JSON.stringify(body ?? {}) });
    if (!res.ok) throw new Error(`web_fixture ${what} refused: ${await res.text()}`);
  };
  return {
    origin: ready.origin,
    caFile: ready.ca_file,
    url: (p) => `${ready.origin}${p}`,
    route: (p, reply) => control("route", { path: p, reply }),
    enqueue: (p, replies) => control("enqueue", { path: p, replies }),
    reset: () => control("reset"),
    wsUrl: (p) => `${ready.origin.replace(/^http/, "ws")}${p}`,
    wsRoute: (p, script) => control("ws_route", { path: p, script }),
    wsEnqueue: (p, scripts) => control("ws_enqueue", { path: p, scripts }),
    wsSend: (p, frame) => control("ws_send", { path: p, frame }),
    wsDrop: (p) => control("ws_drop", { path: p }),
    async events() {
      return (await fetch(`${ready.origin}/__fixture/events`)).json();
    },
    async requests(route) {
      const all = await (await fetch(`${ready.origin}/__fixture/requests`)).json();
      return route ? all.filter((r) => r.path === route) : all;
    },
    async hangups() {
      return (await (await fetch(`${ready.origin}/__fixture/hangups`)).json()).hangups;
    },
    async hangupTimes() {
      return (await (await fetch(`${ready.origin}/__fixture/hangups`)).json()).times;
    },
    stop,
  };
}
