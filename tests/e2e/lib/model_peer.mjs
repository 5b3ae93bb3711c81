// The loopback model peer (build/tests/model_peer) as a child process.
//
//   const peer = await startModelPeer({ key: "sk-..." });
//   peer.baseUrl                      // "http://127.0.0.1:<port>/v1"
//   await peer.script({ routes: { "/v1/chat/completions": [{ text: "hi" }] } });
//   await peer.requests("/v1/chat/completions")
//   await peer.stop();
import { startPeerProgram } from "./peer_program.mjs";

export async function startModelPeer({ key } = {}) {
  const { ready, stop } = await startPeerProgram("model_peer", key ? ["--key", key] : []);
  const origin = `http://127.0.0.1:${ready.port}`;
  return {
    baseUrl: ready.base_url,
    async script(s) {
      const res = await fetch(`${origin}/__peer/script`, { method: "POST", body: JSON.stringify(s) });
      if (!res.ok) throw new Error(`model_peer script refused: ${await res.text()}`);
    },
    // Forgets every scripted reply and recorded request.
    async reset() {
      const res = await fetch(`${origin}/__peer/reset`, { method: "POST" });
      if (!res.ok) throw new Error(`model_peer reset refused: ${await res.text()}`);
    },
    async requests(route) {
      const all = await (await fetch(`${origin}/__peer/requests`)).json();
      return route ? all.filter((r) => r.path === route) : all;
    },
    stop,
  };
}
