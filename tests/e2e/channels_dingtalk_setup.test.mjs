// The DingTalk card's "🚀 一键配置" in the real window against the fixture
// console and the loopback DingTalk peer: while the setup runs the card's
// progress line shows "配置中…" and then the newest DingTalk rows, in the
// run's order; afterwards the fields hold the answer and the channel runs.
//
// The run waits on the console's pages and the flow's pauses for real. The
// console's app already has its robot and no permission or event menus, so
// the completion passes over those pages: the whole console is
// dingtalk_setup.test.mjs's and the unit tests' to check.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { waitFor } from "./lib/harness.mjs";
import { assertNoPieceOf, dingtalkRows, startSetupWorld } from "./lib/dingtalk_console.mjs";
import { byText, click, literal, screenshot, shows } from "./lib/page.mjs";

const CLIENT_ID = "dingcardsetup0app2";
const CLIENT_SECRET = "CardSetupSecret_Mx4Jq8Ve-Rt2Lw6Nc";

let world;
before(async () => {
  world = await startSetupWorld({
    clientId: CLIENT_ID,
    clientSecret: CLIENT_SECRET,
    console: { capability: true, switch_on: true, perm_menu: false, event_menu: false,
      versions: [{ version: "1.0.0", status: "开发中" }] },
  });
});
after(async () => {
  await world?.stop();
});

test("the DingTalk card's one-click setup: the progress line follows the run, then the channel starts", async (t) => {
  const { app, ding } = world;
  const card = () => shows(app, By.css('section[data-channel="dingtalk"]'), "the DingTalk card");
  const cardButton = async (text) =>
    waitFor(async () => (await (await card()).findElements(By.xpath(`.//button[normalize-space(.)=${literal(text)}]`)))[0],
      { what: `the button ${text}` });
  await click(app, await shows(app, byText("button", "消息接入"), "the channels entry"));
  await shows(app, byText("h2", "📡 消息接入"), "the page title");
  const startedAt = Date.now();
  await click(app, await cardButton("🚀 一键配置"));

  // What the progress line shows, until the run's alert comes.
  const progress = By.css('section[data-channel="dingtalk"] [aria-label="一键配置进度"]');
  const seen = [];
  const alert = await waitFor(async () => {
    const [line] = await app.driver.findElements(progress);
    const text = line && (await line.getText().catch(() => ""));
    if (text && seen.at(-1) !== text) seen.push(text);
    const [shown] = await app.driver.findElements(By.css(".channel-alert"));
    return shown && (await shown.getText());
  }, { timeout: 240000, interval: 250, what: () => `the setup's alert; the line showed ${JSON.stringify(seen)}` });
  t.diagnostic(`the run from the card took ${Math.round((Date.now() - startedAt) / 1000)} s`);
  assert.equal(alert, "✅ 钉钉应用配置成功，机器人已自动启动！");
  assert.equal(seen[0], "配置中…");
  const rows = await dingtalkRows(app);
  const fromRows = seen.slice(1);
  assert.ok(fromRows.length >= 3, `the line changed with the run: ${JSON.stringify(seen)}`);
  const at = fromRows.map((s) => rows.indexOf(s));
  assert.ok(at.every((i) => i >= 0), `each line is a row of the run: ${JSON.stringify(seen)}`);
  assert.deepEqual(at, [...at].sort((a, b) => a - b), "in the run's order");
  await screenshot(app, t, "dingtalk_setup_done");
  await click(app, await shows(app, byText("button", "确定"), "the alert's button"));

  // The fields hold the answer. The card's own start answers before the
  // socket is open and the card rereads the status every 30 s, so the
  // badge is read with the page shown anew.
  const stored = await app.ok("get_dingtalk_config");
  const [toggle] = await (await card()).findElements(By.xpath(`.//button[starts-with(normalize-space(.), "⚙️ ")]`));
  await click(app, toggle);
  const field = async (label) => (await card()).findElement(By.css(`input[aria-label=${JSON.stringify(label)}]`));
  assert.equal(await (await field("ClientID (AppKey)")).getAttribute("value"), CLIENT_ID);
  assert.equal(await (await field("ClientSecret (AppSecret)")).getAttribute("value"), stored.client_secret);
  assert.notEqual(stored.client_secret, CLIENT_SECRET);
  await waitFor(async () => (await app.ok("get_dingtalk_status")).ws_connected || null, { timeout: 20000, what: "the stream connected" });
  const registrations = await ding.registrations();
  assert.ok(registrations.length >= 2, "the setup's start and the card's");
  assert.equal(JSON.parse(registrations.at(-1).body).clientSecret, CLIENT_SECRET);
  await click(app, await shows(app, byText("button", "聊天"), "the chat entry"));
  await click(app, await shows(app, byText("button", "消息接入"), "the channels entry"));
  await waitFor(async () => {
    const [b] = await (await card()).findElements(By.css(".card-head .badge"));
    return b && (await b.getText()) === "运行中";
  }, { timeout: 20000, what: "the badge 运行中" });

  assertNoPieceOf(CLIENT_SECRET, { "the program's output": app.output(), "the logs": rows.join("\n"),
    "the progress line": seen.join("\n") });
});
