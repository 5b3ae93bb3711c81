// What a skill import may cost, through the real window: a 60 MB document
// behind "fetch_text_from_url" and "fetch_skill_from_url", and 1 MiB ZIP
// archives that inflate to 1 GiB in the Skills page's import dialog, one
// declaring that size and one hiding it. Each is refused with a text naming
// the limit, and the memory of the process that did the work is measured.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { startApp, startDesktop, waitFor, withModelConfig } from "./lib/harness.mjs";
import { byText, click, shows } from "./lib/page.mjs";
import { startWebFixture } from "./lib/web_fixture.mjs";

let desktop, web, app;
before(async () => {
  [desktop, web] = await Promise.all([startDesktop(), startWebFixture()]);
  // A configured model: the pages show instead of the first-run wizard.
  const home = withModelConfig();
  app = await startApp(desktop, { home, env: { HTTPS_PROXY: "", https_proxy: "", ALL_PROXY: "", HTTP_PROXY: "", http_proxy: "" } });
});
after(async () => {
  await app?.stop();
  await web?.stop();
  await desktop?.stop();
});

const MiB = 1 << 20;

const status = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(new RegExp(`^${field}:\\s+(\\d+) kB`, "m"))[1]) * 1024;

// How far the peak resident size of each process rose above what it held
// when the measure began.
async function peakGrowth(pids, work) {
  const idle = new Map(pids.map((pid) => [pid, status(pid, "VmRSS")]));
  for (const pid of pids) writeFileSync(`/proc/${pid}/clear_refs`, "5");  // the peak starts again from now
  await work();
  return Math.max(...pids.map((pid) => status(pid, "VmHWM") - idle.get(pid)));
}

test("a 60 MB document is refused at the 2 MiB limit, announced or streamed, with little memory", async (t) => {
  const [host] = app.processes();
  assert.ok(host, "the application's process");
  await web.route("/announced.md", { generated_size: 60 * MiB });
  await web.route("/streamed.md", { generated_size: 60 * MiB, chunked: true });
  const refused = "读取响应失败: response body exceeds the 2 MiB limit";
  const growth = await peakGrowth([host], async () => {
    for (const command of ["fetch_text_from_url", "fetch_skill_from_url"]) {
      for (const route of ["/announced.md", "/streamed.md"]) {
        assert.equal(await app.refused(command, { url: web.url(route) }), refused, `${command} ${route}`);
      }
    }
  });
  t.diagnostic(`the host's peak rose ${(growth / MiB).toFixed(1)} MiB`);
  assert.ok(growth < 100 * MiB, `the host's peak rose ${Math.round(growth / MiB)} MB`);
  // A document under the limit still comes back whole.
  await web.route("/small.md", { body: "---\nname: s\n---\n" + "x".repeat(64 * 1024) });
  assert.equal((await app.ok("fetch_text_from_url", { url: web.url("/small.md") })).length, 64 * 1024 + 16);
});

// One .md entry of 1 GiB of "a" in about 1 MiB of deflate data: an 8 MiB
// piece compressed with a full flush (so it refers to nothing before it)
// repeated 128 times, then a last empty block. `declared` is the size the
// archive states for it. The reader checks no CRC, so it is left zero.
function bombZip(name, declared) {
  const piece = zlib.deflateRawSync(Buffer.alloc(8 * MiB, 0x61), { level: 9, finishFlush: zlib.constants.Z_FULL_FLUSH });
  const data = Buffer.concat([...Array(128).fill(piece), Buffer.from([0x03, 0x00])]);
  const file = Buffer.from(name);
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0);
  local.writeUInt16LE(20, 4);
  local.writeUInt16LE(0x0800, 6);
  local.writeUInt16LE(8, 8);
  local.writeUInt32LE(data.length, 18);
  local.writeUInt32LE(declared, 22);
  local.writeUInt16LE(file.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0);
  central.writeUInt16LE(20, 4);
  central.writeUInt16LE(20, 6);
  central.writeUInt16LE(0x0800, 8);
  central.writeUInt16LE(8, 10);
  central.writeUInt32LE(data.length, 20);
  central.writeUInt32LE(declared, 24);
  central.writeUInt16LE(file.length, 28);
  const centralAt = local.length + file.length + data.length;
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(1, 8);
  end.writeUInt16LE(1, 10);
  end.writeUInt32LE(central.length + file.length, 12);
  end.writeUInt32LE(centralAt, 16);
  return Buffer.concat([local, file, data, central, file, end]);
}

test("ZIP archives that inflate to 1 GiB are refused with the limit, the page's process staying small", async (t) => {
  const dir = app.home.root;
  const cases = [
    ["declared.zip", bombZip("skills/declared.md", 1 << 30), "ZIP 文件解析失败: 解压后的内容超过 20 MiB 上限"],
    ["hidden.zip", bombZip("skills/hidden.md", 1000), "ZIP 文件解析失败: skills/hidden.md 超过单个文件 2 MiB 上限"],
  ];
  await click(app, await shows(app, By.xpath("//nav//button[normalize-space(.)='技能']"), "the skills page in the sidebar"));
  await shows(app, byText("h2", "⚡ 技能管理"), "the page title");
  await click(app, await shows(app, byText("button", "📥 导入技能"), "the import button"));
  await click(app, await shows(app, byText("button", "📦 ZIP 导入"), "the ZIP tab"));
  const pages = app.processes("WebKitWebProcess");
  assert.ok(pages.length > 0, "the window's web process");
  for (const [file, zip, message] of cases) {
    assert.ok(zip.length < 1.1 * MiB, `${file} is ${zip.length} bytes`);
    const where = path.join(dir, file);
    writeFileSync(where, zip);
    const growth = await peakGrowth(pages, async () => {
      await app.driver.findElement(By.css('[data-testid="zip-input"]')).sendKeys(where);
      await waitFor(async () => {
        const alerts = await app.driver.findElements(By.css('[role="alert"]'));
        return alerts.length > 0 && (await alerts[0].getText()) === message;
      }, { timeout: 30000, what: () => `the notice "${message}"` });
    });
    t.diagnostic(`${file}: the web process's peak rose ${(growth / MiB).toFixed(1)} MiB`);
    assert.ok(growth < 200 * MiB, `${file}: the web process's peak rose ${Math.round(growth / MiB)} MB`);
  }
  assert.equal((await app.driver.findElements(By.xpath("//*[contains(text(), '可导入')]"))).length, 0,
    "nothing is offered for import");
});
