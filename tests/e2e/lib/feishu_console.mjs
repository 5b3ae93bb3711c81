// The fixture Feishu developer console and review page (build/tests/feishu_console)
// as a child process.
//
//   const site = await startFeishuConsole({ state: { apps: [...], session: "s", csrf_token: "t" },
//                                           audit: [{ app: "SorvaneBot", organisation: "本组织" }] });
//   site.origin                 // for SORVANEBOT_ENDPOINT_FEISHU_CONSOLE
//   site.auditUrl               // for the "feishu_audit_page_url" setting
//   await site.state()          // apps, versions, granted, long_connection, events, actions, approved
//   await site.requests()       // [{site, method, target, csrf}] of both pages, in order
//   await site.stop();
import { startPeerProgram } from "./peer_program.mjs";

export async function startFeishuConsole({ state = {}, audit = [] } = {}) {
  const { ready, stop } = await startPeerProgram("feishu_console", [
    "--state", JSON.stringify(state), "--audit", JSON.stringify(audit)]);
  const get = async (what) => (await fetch(`${ready.control}/${what}`)).json();
  return {
    origin: ready.origin,
    auditUrl: ready.audit_url,
    state: () => get("state"),
    requests: () => get("requests"),
    stop,
  };
}
