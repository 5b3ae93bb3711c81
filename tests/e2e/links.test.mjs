// Links in the real window: a web link the user clicks, in an answer or on
// the MCP page, goes to the system's browser (a stand-in xdg-open that
// records its argument) while the window stays on the application; what no
// click asked for, and addresses that are not web addresses, open nothing.
import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";
import { By, until } from "selenium-webdriver";
import { standInOpener, startApp, startDesktop, waitFor, withModelConfig } from "./lib/harness.mjs";

const byText = (tag, text) => By.xpath(`//${tag}[normalize-space(.)=${JSON.stringify(text)}]`);

let desktop, app, opener;
before(async () => {
  desktop = await startDesktop();
  opener = standInOpener("sorvane-links");
  // A key in config.json opens the frame rather than the first-run wizard.
  const home = withModelConfig();
  app = await startApp(desktop, { home, env: opener.env });
});
after(async () => {
  await app?.stop();
  await desktop?.stop();
  opener?.remove();
});
beforeEach(() => opener.clear());

const opened = () => opener.runs().flat();

async function waitOpened(count) {
  await waitFor(() => opened().length >= count, { what: `${count} address(es) handed to xdg-open` });
  return opened();
}

async function shows(locator, what) {
  return app.driver.wait(until.elementLocated(locator), 20000, `the page never showed ${what}`);
}

async function stillHome() {
  assert.match(await app.driver.executeScript("return location.href"), /^app:\/\/localhost\//);
  assert.ok(await app.driver.executeScript("return !!window.sorvane"), "the bridge is still there");
}

test("a web link in a stored answer opens in the browser", async () => {
  const address = "https://docs.test/a?b=1&c=2#frag";
  await app.ok("send_chat_message", { role: "assistant", content: `见 [文档](${address}) 或 [信](mailto:a@b.test)` });
  await app.driver.navigate().refresh();
  const link = await shows(By.css("a.md-link"), "the answer's link");
  assert.equal(await link.getText(), "文档");
  await link.click();
  assert.deepEqual(await waitOpened(1), [address]);
  // The mail address is only shown: nothing to click through.
  assert.equal((await app.driver.findElements(By.css("a.md-link"))).length, 1);
  await stillHome();
});

test("the MCP market's documentation link opens its address outside", async () => {
  await (await shows(byText("button", "MCP 服务"), "the sidebar entry")).click();
  await (await shows(By.xpath("//button[starts-with(normalize-space(.), '服务市场')]"), "the market tab")).click();
  // The market's cards can still move as the tab fills, and a pointer click
  // aimed before then opens a neighbour's details: opening the card is not
  // what this test is about, so it is opened on the element itself.
  const card = await shows(By.css('[data-preset="Git 操作"]'), "the Git preset");
  await app.driver.executeScript("arguments[0].click()", card);
  await shows(By.xpath("//div[@role='dialog' and @aria-label='MCP 服务详情']//h3[contains(., 'Git 操作')]"),
    "the Git preset's details");
  const link = await shows(byText("a", "📖 查看官方文档 →"), "the documentation link");
  await link.click();
  assert.deepEqual(await waitOpened(1), ["https://github.com/modelcontextprotocol/servers/tree/main/src/git"]);
  await stillHome();
});

test("links no click asked for, and other schemes, open nothing and leave the page in place", async () => {
  await app.driver.executeScript(`
    for (const [id, href, target] of [["mail", "mailto:a@b.test", "_blank"], ["ftp", "ftp://files.test/x", ""],
                                      ["away", "https://away.test/page", ""]]) {
      const a = document.createElement("a");
      a.id = "probe-" + id;
      a.href = href;
      if (target) a.target = target;
      a.textContent = id;
      a.style.cssText = "position:fixed;top:" + (10 + 30 * document.querySelectorAll("[id^=probe-]").length) +
        "px;left:10px;z-index:99999;background:#fff";
      document.body.appendChild(a);
    }
    location.href = "https://script.test/away";`);
  for (const id of ["mail", "ftp"]) await (await app.driver.findElement(By.id(`probe-${id}`))).click();
  const refusals = [
    "[shell] refused to open a web address that no user action asked for",
    "[shell] refused to open a link that is not a web address: mailto",
    "[shell] refused to open a link that is not a web address: ftp",
  ];
  await waitFor(() => refusals.every((line) => app.output().includes(line)), { what: "the three refusals" })
    .catch((e) => { throw new Error(`${e.message}\n${app.output().slice(-3000)}`); });
  // A plain link that would take the window away goes to the browser instead.
  await (await app.driver.findElement(By.id("probe-away"))).click();
  assert.deepEqual(await waitOpened(1), ["https://away.test/page"]);
  await stillHome();
  assert.ok(await app.driver.findElement(By.id("probe-away")), "the page was not reloaded");
});
