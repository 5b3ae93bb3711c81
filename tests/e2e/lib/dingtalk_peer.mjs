// The loopback DingTalk open platform (build/tests/dingtalk_peer) as a child
// process: its token, robot and webhook routes, the stream gateway and the
// stream WebSocket.
//
//   const ding = await startDingTalkPeer();
//   ding.origin, ding.clientId, ding.clientSecret
//   await ding.pushBot("m-1", { msgtype: "text", text: { content: "你好" }, ... })
//   await ding.registrations()        // gateway requests
//   await ding.frames()               // text frames the program sent on the stream
//   await ding.stream()               // {open, peak_open, accepted}
//   await ding.stop();
import { startPeerProgram } from "./peer_program.mjs";

export const BOT_TOPIC = "/v1.0/im/bot/messages/get";

export async function startDingTalkPeer({ clientId = "dinge2eapp", clientSecret = "e2e-app-secret-0123456789" } = {}) {
  const { ready, stop } = await startPeerProgram("dingtalk_peer", ["--client-id", clientId, "--client-secret", clientSecret]);
  const call = async (method, route, body) => {
    const res = await fetch(`${ready.origin}/__peer/${route}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    if (!res.ok) throw new Error(`dingtalk_peer ${route} refused: ${await res.text()}`);
    return res.json();
  };
  const requests = async (route) => (await call("GET", "requests")).filter((r) => !route || r.path === route);
  return {
    origin: ready.origin,
    clientId,
    clientSecret,
    reset: () => call("POST", "reset"),
    requests,
    registrations: () => requests("/v1.0/gateway/connections/open"),
    webhooks: () => requests("/robot/sendBySession"),
    // A new session webhook address for a bot message to name.
    webhook: async () => (await call("POST", "webhook")).url,
    stream: (scripts) => call("POST", "stream", scripts ? { scripts } : {}),
    push: (frame) => call("POST", "push", { frame }),
    // A bot message as DingTalk's CALLBACK frame on every open stream.
    pushBot: (messageId, data) =>
      call("POST", "push", {
        frame: { kind: "text", data: JSON.stringify({ specVersion: "1.0", type: "CALLBACK",
          headers: { contentType: "application/json", messageId, topic: BOT_TOPIC }, data: JSON.stringify(data) }) },
      }),
    drop: () => call("POST", "drop"),
    events: () => call("GET", "events"),
    async frames() {
      return (await call("GET", "events")).filter((e) => e.kind === "ws_frame" && e.frame.kind === "text").map((e) => e.frame.data);
    },
    stop,
  };
}
