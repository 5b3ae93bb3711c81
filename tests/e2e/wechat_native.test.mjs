// The WeChat window commands against an xev window named "WeChat" on the
// test display: stand-in open and osascript succeed, and a stand-in python3
// on the application's PATH prints the window's origin as xwininfo reads it.
// The model peer answers the positions inside the window.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { sleep, standInBin, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { firstDifference, keyMap, keylessText, typedText } from "./lib/xev.mjs";

const KEY = "sk-e2e-wechat-0123456789abcdef";
const CHAT = "/v1/chat/completions";

let desktop, peer, app, xev, tools, origin;

// open and osascript succeed silently; python3 prints the origin file.
function standIns() {
  const dir = mkdtempSync(path.join(os.tmpdir(), "sorvane-wechat-tools-"));
  const put = (name, body) => {
    writeFileSync(path.join(dir, name), `#!/bin/sh\n${body}\n`);
    chmodSync(path.join(dir, name), 0o755);
  };
  put("open", "exit 0");
  put("osascript", "exit 0");
  put("python3", `exec /bin/cat "${path.join(dir, "origin")}"`);
  return dir;
}

const setOrigin = (text) => writeFileSync(path.join(tools, "origin"), `${text}\n`);

before(async () => {
  [desktop, peer] = await Promise.all([startDesktop({ width: 1920, height: 1080 }), startModelPeer({ key: KEY })]);
  tools = standIns();
  xev = spawn("xev", ["-name", "WeChat", "-geometry", "400x300+1200+400"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...desktop.env, LC_ALL: "C.UTF-8", LANG: "C.UTF-8" },
  });
  xev.text = "";
  xev.stdout.on("data", (d) => (xev.text += d));
  await waitFor(() => xev.text.includes("Expose event"), { what: "the xev window" });
  const info = await desktop.x("xwininfo", ["-name", "WeChat"]);
  const x = /Absolute upper-left X:\s+(-?\d+)/.exec(info)?.[1];
  const y = /Absolute upper-left Y:\s+(-?\d+)/.exec(info)?.[1];
  assert.ok(x && y, info);
  origin = { x: Number(x), y: Number(y) };
  setOrigin(`${origin.x},${origin.y}`);

  app = await startApp(desktop, { env: { PATH: `${tools}:${standInBin}:${process.env.PATH ?? "/usr/bin:/bin"}` } });
  await app.ok("save_ai_config", {
    config: { enabled: true, api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 512, system_prompt: "", memory_mode: "none" },
  });
});
after(async () => {
  xev?.kill("SIGTERM");
  await app?.stop();
  await peer?.stop();
  await desktop?.stop();
  if (tools) rmSync(tools, { recursive: true, force: true });
});

// xev's button and key presses in order: "click x,y" (root position) and
// "key 0x…" (keysym).
function pressesAndKeys(text) {
  const out = [];
  for (const block of text.split("\n\n")) {
    if (block.startsWith("ButtonPress event")) out.push(`click ${/root:\((-?\d+),(-?\d+)\)/.exec(block)?.slice(1).join(",")}`);
    if (block.startsWith("KeyPress event")) out.push(`key ${/\(keysym (0x[0-9a-f]+),/.exec(block)?.[1]}`);
  }
  return out;
}
const presses = () => pressesAndKeys(xev.text).filter((e) => e.startsWith("click")).length;

// The request's picture is a PNG of the window.
async function lastPicture() {
  const sent = await peer.requests(CHAT);
  const content = JSON.parse(sent.at(-1).body).messages[0].content;
  return content[1].image_url.url;
}

test("send_message clicks the input box, types the message, then clicks send", async () => {
  await peer.script({
    routes: {
      [CHAT]: [{ text: '```json\n{"input_box": {"x": 50, "y": 250, "found": true}, "send_button": {"x": 350, "y": 280, "found": true}}\n```' }],
    },
  });
  const start = xev.text.length;
  const message = "Hi你好";
  assert.equal(await app.ok("wechat_native_send_message", { message }), `✅ 消息已发送: ${message}`);
  const input = { x: origin.x + 50, y: origin.y + 250 };
  const send = { x: origin.x + 350, y: origin.y + 280 };
  const wanted = [`click ${input.x},${input.y}`, "key 0x48", "key 0x69", "key 0x1004f60", "key 0x100597d",
    `click ${send.x},${send.y}`];
  let seen = [];
  await waitFor(() => {
    seen = pressesAndKeys(xev.text.slice(start)).filter((e) => e.startsWith("click") || wanted.includes(e));
    return seen.length >= wanted.length;
  }, { what: "the clicks and keys at xev" });
  assert.deepEqual(seen, wanted);
  assert.match(await lastPicture(), /^data:image\/png;base64,iVBORw0KGgo/);
});

test("send_message types 200 distinct keyless characters and ASCII whole and in order", async () => {
  await peer.script({
    routes: {
      [CHAT]: [{ text: '{"input_box": {"x": 50, "y": 250, "found": true}, "send_button": {"x": 350, "y": 280, "found": true}}' }],
    },
  });
  const map = await keyMap(desktop);
  const message = keylessText(200);
  const start = xev.text.length;
  assert.equal(await app.ok("wechat_native_send_message", { message }), `✅ 消息已发送: ${message}`);
  const send = `click ${origin.x + 350},${origin.y + 280}`;
  await waitFor(() => pressesAndKeys(xev.text.slice(start)).includes(send), { what: "the send click", timeout: 30000 });
  const events = pressesAndKeys(xev.text.slice(start)).filter((e) => e.startsWith("click"));
  assert.deepEqual(events, [`click ${origin.x + 50},${origin.y + 250}`, send]);
  const between = xev.text.slice(start);
  const typed = typedText(between.slice(between.indexOf("KeyPress event"), between.lastIndexOf("ButtonPress event")));
  assert.equal(firstDifference(typed, message), null);
  assert.equal(await keyMap(desktop), map, "the key map is as before");
});

test("get_contacts answers the model's list", async () => {
  await peer.script({
    routes: {
      [CHAT]: [{ text: '{"contacts": [{"name": "张三", "has_unread": true, "last_message": "在吗"}, {"name": "李四", "has_unread": false}], "current_chat": "李四"}' }],
    },
  });
  assert.deepEqual(await app.ok("wechat_native_get_contacts"), {
    success: true,
    contacts: [
      { name: "张三", has_unread: true, last_message: "在吗" },
      { name: "李四", has_unread: false, last_message: null },
    ],
    messages: null,
    current_chat: "李四",
    error: null,
  });
  assert.match(await lastPicture(), /^data:image\/png;base64,iVBORw0KGgo/);
});

test("without a window origin the acting commands click nowhere", async () => {
  setOrigin("-1,-1");
  try {
    await peer.script({
      routes: {
        [CHAT]: [
          // Taken as screen points, these would land on the xev window.
          { text: '{"found": true, "x": 1250, "y": 450}' },
          { text: '{"input_box": {"x": 1260, "y": 460, "found": true}, "send_button": {"x": 1300, "y": 500, "found": true}}' },
        ],
      },
    });
    const before = presses();
    assert.equal(await app.refused("wechat_native_select_contact", { contactName: "张三" }), "无法获取微信窗口位置");
    assert.equal(await app.refused("wechat_native_send_message", { message: "你好" }), "无法获取微信窗口位置");
    await sleep(300);
    assert.equal(presses(), before, "xev saw no click");
  } finally {
    setOrigin(`${origin.x},${origin.y}`);
  }
});
