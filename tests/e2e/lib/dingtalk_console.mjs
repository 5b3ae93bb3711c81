// The fixture DingTalk developer console (build/tests/dingtalk_console) as a
// child process: the console, log-in and help hosts on one loopback port,
// whose connection check asks a dingtalk_peer about its stream.
//
//   const console = await startDingTalkConsole({ peer: ding.origin });
//   console.env                      // the SORVANEBOT_ENDPOINT_ variables for the app
//   await console.reset({ session: "s", app_key: "...", app_secret: "..." });
//   await console.state()            // {app, site, checks}
//   await console.stop();
//
// startSetupWorld() makes what a one-click setup through the window needs:
// the DingTalk peer, the console, the window with the pinned "playwright"
// server on Debian's chromium, and the hosted DingTalk account authorised
// and captured there, with the browser's log-in cleared afterwards so the
// setup has to restore it.
import assert from "node:assert/strict";
import { SHORT_SETUP_PAUSES, addPlaywrightServer, startApp, startDesktop, withModelConfig } from "./harness.mjs";
import { startDingTalkPeer } from "./dingtalk_peer.mjs";
import { startPeerProgram } from "./peer_program.mjs";

export async function startDingTalkConsole({ peer } = {}) {
  const { ready, stop } = await startPeerProgram("dingtalk_console", peer ? ["--peer", peer] : []);
  const call = async (method, route, body) => {
    const res = await fetch(`${ready.control}/${route}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    if (!res.ok) throw new Error(`dingtalk_console ${route} refused: ${await res.text()}`);
    return res.json();
  };
  return {
    origin: ready.origin,
    login: ready.login,
    docs: ready.docs,
    env: {
      SORVANEBOT_ENDPOINT_DINGTALK_CONSOLE: ready.origin,
      SORVANEBOT_ENDPOINT_DINGTALK_LOGIN: ready.login,
      SORVANEBOT_ENDPOINT_DINGTALK_DOCS: ready.docs,
    },
    reset: (options = {}) => call("POST", "reset", options),
    state: () => call("GET", "state"),
    stop,
  };
}

export async function startSetupWorld({ clientId, clientSecret, console: options = {} }) {
  // What has started, stopped again when a later step fails.
  const world = {
    async stop() {
      await this.app?.ok("stop_dingtalk_channel").catch(() => {});
      await this.app?.stop();
      await Promise.all([this.desktop?.stop(), this.ding?.stop(), this.console?.stop()]);
    },
  };
  try {
    [world.desktop, world.ding] = await Promise.all([startDesktop(), startDingTalkPeer({ clientId, clientSecret })]);
    world.console = await startDingTalkConsole({ peer: world.ding.origin });
    await world.console.reset({ session: "e2e-console-session", app_key: clientId, app_secret: clientSecret, ...options });
    // Settings in place, so the window opens on its pages, not the welcome.
    const home = withModelConfig();
    const app = (world.app = await startApp(world.desktop, {
      home,
      env: { SORVANEBOT_ENDPOINT_DINGTALK_API: world.ding.origin, SORVANEBOT_ENDPOINT_DINGTALK_IP_PROBE: "udp://127.0.0.1:9",
        ...world.console.env, ...SHORT_SETUP_PAUSES },
    }));
    await addPlaywrightServer(app);

    // The console sends the authorisation's page to its log-in page, where
    // the scan stand-in logs in.
    const id = await app.ok("add_internal_platform_account", { platform: "dingtalk" });
    await app.ok("authorize_hosted_account", { id });
    const runCode = (code) => app.ok("call_mcp_tool", { server: "playwright", toolName: "browser_run_code", arguments: { code } });
    await runCode("async (page) => { await page.click('#scan'); await page.waitForURL(/#\\/index$/); return page.url(); }");
    const captured = await app.ok("capture_browser_credentials", { id });
    assert.equal(captured.success, true, JSON.stringify(captured));
    assert.equal((await app.ok("get_hosted_account", { id })).status, "authorized");
    await runCode("async (page) => { await page.context().clearCookies(); return 'cleared'; }");
  } catch (e) {
    await world.stop().catch(() => {});
    throw e;
  }
  return world;
}

// The rows of source "dingtalk", oldest first.
export async function dingtalkRows(app) {
  return (await app.ok("get_logs", { limit: 5000 })).filter((r) => r.source === "dingtalk").reverse().map((r) => r.message);
}

// Every 8-character piece of the secret, in none of the texts.
export function assertNoPieceOf(secret, texts) {
  for (let i = 0; i + 8 <= secret.length; i++) {
    const piece = secret.slice(i, i + 8);
    for (const [what, text] of Object.entries(texts)) assert.ok(!text.includes(piece), `${what} holds ${piece}`);
  }
}
