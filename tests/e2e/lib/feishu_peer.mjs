// The loopback Feishu open platform (build/tests/feishu_peer) as a child
// process: the open API, the long connection's endpoint and its socket.
//
//   const feishu = await startFeishuPeer({ appId: "cli_...", appSecret: "..." });
//   feishu.origin                        // for SORVANEBOT_ENDPOINT_FEISHU_API
//   await feishu.script({ bot_name: "周报机器人", routes: { bot_info: [REPLY] } });
//   await feishu.push(eventFrame(messageEvent({ text: "你好" }), { seq: 1 }));
//   await feishu.received()              // what came in on the socket, decoded
//   await feishu.events()                // requests and socket events, in order
//   await feishu.drop(); await feishu.close();
//   await feishu.stop();
import { startPeerProgram } from "./peer_program.mjs";

export async function startFeishuPeer({ appId, appSecret } = {}) {
  const args = [];
  if (appId) args.push("--app-id", appId);
  if (appSecret) args.push("--app-secret", appSecret);
  const { ready, stop } = await startPeerProgram("feishu_peer", args);
  const post = async (what, body) => {
    const res = await fetch(`${ready.origin}/__peer/${what}`, { method: "POST", body: JSON.stringify(body ?? {}) });
    if (!res.ok) throw new Error(`feishu_peer ${what} refused: ${await res.text()}`);
  };
  const get = async (what) => (await fetch(`${ready.origin}/__peer/${what}`)).json();
  return {
    origin: ready.origin,
    script: (s) => post("script", s),
    reset: () => post("reset"),
    wsScript: (scripts, standing) => post("ws/script", standing ? { scripts, standing } : { scripts }),
    // A Feishu frame (FeishuPeer::frame_from_json) to every open socket.
    push: (frame) => post("ws/send", { frame: { feishu: frame } }),
    send: (frame) => post("ws/send", { frame }),
    close: (code = 1000) => post("ws/send", { frame: { kind: "close", code } }),
    drop: () => post("ws/drop"),
    received: () => get("ws/received"),
    state: () => get("ws/state"),
    events: () => get("events"),
    async requests(path) {
      const all = await get("requests");
      return path ? all.filter((r) => r.path === path) : all;
    },
    stop,
  };
}

// A data frame of type "event" whose payload is the JSON of `payload`, with
// the headers the platform sends.
export function eventFrame(payload, { seq = 1, service = 7, type = "event" } = {}) {
  return {
    seq_id: seq,
    log_id: 1000 + seq,
    service,
    method: 1,
    headers: [["type", type], ["message_id", `msg_${seq}`], ["sum", "1"], ["seq", "0"], ["trace_id", `trace_${seq}`]],
    payload: typeof payload === "string" ? payload : JSON.stringify(payload),
  };
}

// An "im.message.receive_v1" event of a text message.
export function messageEvent({ text, eventId = "ev_1", messageId = "om_e2e_1", chatId = "oc_e2e_chat" }) {
  return {
    schema: "2.0",
    header: { event_id: eventId, event_type: "im.message.receive_v1", create_time: "1767225600000",
      token: "", app_id: "cli_e2e", tenant_key: "tenant_e2e" },
    event: {
      sender: { sender_id: { open_id: "ou_e2e_user", union_id: "on_e2e", user_id: "u_e2e" }, sender_type: "user",
        tenant_key: "tenant_e2e" },
      message: { message_id: messageId, chat_id: chatId, chat_type: "p2p", message_type: "text",
        content: JSON.stringify({ text }), create_time: "1767225600000" },
    },
  };
}

// The frames of `received()` that decoded as Feishu frames.
export const decoded = (received) => received.filter((r) => r.feishu).map((r) => ({ ...r.feishu, at_ms: r.at_ms }));
export const header = (frame, key) => frame.headers.find(([k]) => k === key)?.[1];
