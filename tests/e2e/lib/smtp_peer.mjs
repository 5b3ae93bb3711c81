// The loopback SMTP peer (build/tests/smtp_peer) as a child process: TLS
// from the start and STARTTLS ports, AUTH against one account, every
// message stored.
//
//   const smtp = await startSmtpPeer({ user, password });
//   smtp.implicitUrl                  // "smtps://127.0.0.1:<port>"
//   await smtp.messages()             // the stored messages, oldest first
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { startPeerProgram } from "./peer_program.mjs";

export async function startSmtpPeer({ user, password }) {
  const { ready, stop } = await startPeerProgram("smtp_peer", [user, password]);
  return {
    implicitUrl: `smtps://127.0.0.1:${ready.implicit_port}`,
    starttlsUrl: `smtp://127.0.0.1:${ready.starttls_port}`,
    caFile: ready.ca_file,
    async messages() {
      const names = (await readdir(ready.messages_dir)).filter((n) => n.endsWith(".json")).sort();
      return Promise.all(names.map(async (n) => JSON.parse(await readFile(path.join(ready.messages_dir, n), "utf8"))));
    },
    stop,
  };
}
