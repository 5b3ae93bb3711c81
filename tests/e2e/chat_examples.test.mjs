// Chat turns typed into the window whose answers hold shell code: at the
// chat level a fenced example is only shown, at the tool level a fenced
// block is still a call; and a Claude-format model whose server answers in
// the other format fails its turn with the reason instead of an empty reply.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { startApp, startDesktop, waitFor, withModelConfig } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { byLabel, screenshot, shows } from "./lib/page.mjs";
import { startWebFixture } from "./lib/web_fixture.mjs";

const KEY = "sk-e2e-examples-0123456789abcdef";
const CHAT = "/v1/chat/completions";

let desktop, peer, web, app, dir, peerModel;
before(async () => {
  [desktop, peer, web] = await Promise.all([startDesktop(), startModelPeer({ key: KEY }), startWebFixture()]);
  dir = mkdtempSync(path.join(os.tmpdir(), "sorvane-examples-"));
  app = await startApp(desktop, { home: withModelConfig() });
  await app.ok("set_brain_config", { key: "auto_run_enabled", value: "false" });
  // The first model added is the default, which chat uses.
  peerModel = await app.ok("add_ai_model", {
    input: { name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 256 },
  });
});
after(async () => {
  await app?.stop();
  await Promise.all([desktop?.stop(), peer?.stop(), web?.stop()]);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// An explanation whose example would leave a file behind if it ran.
const explanation = (marker) => `可以用 ls 列出目录里的文件，例如：\n\n\`\`\`bash\ntouch ${marker}\nls -la\n\`\`\`\n`;

// Types a message and sends it with Enter; answers the finished turn's
// figures line and its answer text, as the page shows them.
async function turn(text) {
  const d = app.driver;
  const before = (await d.findElements(By.css(".run-stats"))).length;
  await (await shows(app, byLabel("消息"), "the message field")).sendKeys(text, Key.ENTER);
  await waitFor(async () => (await d.findElements(By.css(".run-stats"))).length > before,
    { timeout: 30000, what: `the end of the turn "${text}"` });
  await shows(app, By.xpath("//button[normalize-space(.)='发送']"), "the send button back");
  const last = (await d.findElements(By.css(".msg-assistant"))).at(-1);
  return { stats: await last.findElement(By.css(".run-stats")).getText(), answer: await last.getText(), entry: last };
}

test("at the chat level a fenced shell example is shown and never run", async (t) => {
  const cases = [
    { what: "a message of at most 10 bytes", text: "ls用法", replies: ["example"] },
    { what: "a message the model classes as chat", text: "在 Linux 上怎么列出目录里的东西？", replies: ["chat", "example"] },
  ];
  for (const [k, c] of cases.entries()) {
    const marker = path.join(dir, `chat-${k}`);
    await peer.reset();
    await peer.script({ routes: { [CHAT]: c.replies.map((r) => ({ text: r === "example" ? explanation(marker) : r })) } });
    const { stats, answer } = await turn(c.text);
    assert.match(stats, / 1 轮/, `${c.what}: ${stats}`);
    assert.doesNotMatch(stats, /工具/, `${c.what}: ${stats}`);
    assert.match(answer, new RegExp(`touch ${marker}`), `${c.what}: the example is shown`);
    assert.equal(existsSync(marker), false, `${c.what}: the example ran`);
    assert.equal((await peer.requests(CHAT)).length, c.replies.length, `${c.what}: no round with a tool result`);
  }
  await screenshot(app, t, "an example at the chat level");
});

test("at the tool level a fenced shell block still runs and its result goes back to the model", async (t) => {
  const marker = path.join(dir, "tool");
  await peer.reset();
  await peer.script({ routes: { [CHAT]: [{ text: explanation(marker) }, { text: "目录已列出。" }] } });
  // "文件" sets the tool level by rule.
  const { stats, answer } = await turn("在 Linux 上怎么列出目录里的文件？");
  assert.match(stats, / 2 轮/, stats);
  assert.match(stats, /工具 shell/, stats);
  assert.match(answer, /目录已列出。/);
  assert.equal(existsSync(marker), true, "the block ran");
  const sent = await peer.requests(CHAT);
  assert.equal(sent.length, 2);
  assert.match(JSON.parse(sent[0].body).messages[0].content, /### execute_shell/, "the prompt offered the shell");
  await screenshot(app, t, "a block at the tool level");
});

test("a Claude-format model whose server answers in the other format fails the turn with its reason", async (t) => {
  await web.route("/v1/messages", {
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ id: "c-1", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content: "你好" } }] }),
  });
  const claude = await app.ok("add_ai_model", {
    input: { name: "claude", api_format: "claude", api_base_url: web.url("/v1"), api_key: KEY, model: "claude-x",
      temperature: 0.7, max_tokens: 256 },
  });
  await app.ok("set_default_ai_model", { id: claude });
  try {
    await (await shows(app, byLabel("消息"), "the message field")).sendKeys("你好", Key.ENTER);
    const alert = await shows(app, By.xpath("//div[contains(@class,'msg-assistant')]//div[@role='alert']"), "the failed turn");
    assert.match(await alert.getText(), /无法解析 AI 回复/);
    await screenshot(app, t, "the other format's answer");
    assert.equal((await web.requests("/v1/messages")).length, 1);
  } finally {
    await app.ok("set_default_ai_model", { id: peerModel });
    await app.ok("delete_ai_model", { id: claude });
  }
});
