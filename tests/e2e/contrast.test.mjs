// Readable text on every page of the real window, light and dark: each
// visible button's and badge's text against what is painted behind it (its
// own background composited through its ancestors', opacity included) at
// least 4.5:1, the WCAG AA figure for normal text; each empty field's
// placeholder at least that too and plainly dimmer than typed text. The walk
// clicks every sidebar page and every tab of it, the first-run wizard and the
// dialogs with fields (添加账号, 自定义技能) and the confirm dialog of 删除.
// Disabled controls are left out: WCAG asks no contrast of inactive ones, and
// their dimness is what says they are off.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { inflateSync } from "node:zlib";
import { By, Key } from "selenium-webdriver";
import { sqlite, startApp, startDesktop, waitFor, withModelConfig } from "./lib/harness.mjs";
import { byText, press, screenshot, shows } from "./lib/page.mjs";

const AA = 4.5;
// Typed text's contrast is at least this many times the placeholder's.
const PLACEHOLDER_DIMMER = 2;
const THEMES = [["light", {}], ["dark", { GTK_THEME: "Adwaita:dark" }]];

let desktop, home;
before(async () => {
  desktop = await startDesktop({ width: 1440, height: 900 });
  home = withModelConfig();
});
after(async () => {
  await desktop?.stop();
  home?.remove();
});

// Counts the page's commands under way, so a view is read once what it
// loads has come and been drawn.
const COUNT_CALLS = `if (!window.__e2eCalls) {
  const calls = window.__e2eCalls = { pending: 0 };
  const invoke = window.sorvane.invoke.bind(window.sorvane);
  window.sorvane.invoke = (...args) => { calls.pending++; return invoke(...args).finally(() => calls.pending--); };
}`;

async function settled(app) {
  let last = null;
  await waitFor(async () => {
    const now = await app.driver.executeAsyncScript(`const done = arguments[0];
      requestAnimationFrame(() => requestAnimationFrame(() => done(window.__e2eCalls.pending + ":" + document.body.innerText)));`);
    const same = now === last && now.startsWith("0:");
    last = now;
    return same;
  }, { what: "the page to settle" });
}

// In the page: the colour painted where `el` shows `ink` (a CSS colour, or
// nothing for its background alone), premultiplied layers composited from
// the element out, each ancestor's opacity applied to its group, over white.
const PAINT = `
  const rgba = (c) => { const n = c.match(/[\\d.]+/g).map(Number); return [n[0], n[1], n[2], n.length > 3 ? n[3] : 1]; };
  const pre = ([r, g, b, a]) => [r * a, g * a, b * a, a];
  const over = (top, below) => top.map((v, i) => v + (1 - top[3]) * below[i]);
  const painted = (el, ink) => {
    let layer = ink ? pre(rgba(ink)) : [0, 0, 0, 0];
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      layer = over(layer, pre(rgba(s.backgroundColor))).map((v) => v * Number(s.opacity));
    }
    return over(layer, [255, 255, 255, 1]).slice(0, 3).map(Math.round);
  };
  const scope = document.querySelector(".overlay") ?? document.body;
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility === "visible";`;

// Every visible, enabled button and badge of the open dialog, or of the page:
// its text's colour and its background as painted, for each element of it
// that holds text.
const READ_INKS = `${PAINT}
  const out = [];
  for (const target of scope.querySelectorAll("button, [role=button], .badge, .sk-tag")) {
    if (!shown(target) || target.matches(":disabled") || !target.innerText.trim()) continue;
    const text = target.innerText.trim();
    const what = target.tagName.toLowerCase() + [...target.classList].map((c) => "." + c).join("") +
      " " + JSON.stringify(text.slice(0, 24));
    for (const e of [target, ...target.querySelectorAll("*")]) {
      if (!shown(e) || ![...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
      out.push({ text, what, fg: painted(e, getComputedStyle(e).color), bg: painted(e) });
    }
  }
  return out;`;

const luminance = (rgb) => {
  const [r, g, b] = rgb.map((v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const contrast = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};
const hex = (rgb) => "#" + rgb.map((v) => v.toString(16).padStart(2, "0")).join("");

// The pixels of a PNG the driver took: 8-bit RGB or RGBA, not interlaced.
function decodePng(base64) {
  const png = Buffer.from(base64, "base64");
  let width, height, channels;
  const data = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at), kind = png.toString("latin1", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (kind === "IHDR") {
      [width, height] = [body.readUInt32BE(0), body.readUInt32BE(4)];
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(body[8] === 8 && channels && body[12] === 0, "a PNG of another form");
    }
    if (kind === "IDAT") data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data)), stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)], row = y * (stride + 1) + 1;
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const predicted = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      pixels[y * stride + x] = (raw[row + x] + predicted) & 255;
    }
  }
  return { width, channels, pixels };
}

// What a field shows, read from the window's pixels: no computed style
// reaches a placeholder. Inside the field's border, the commonest colour is
// its background and the one farthest from it is the text's; the text is
// drawn large for the measure, so its strokes have solid middles.
async function fieldInk(app, field) {
  const [x, y, w, h] = await app.driver.executeAsyncScript(`const [f, done] = arguments;
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const r = f.getBoundingClientRect(), d = devicePixelRatio;
      done([r.left + 3, r.top + 3, r.width - 6, r.height - 6].map((v) => Math.round(v * d)));
    }));`, field);
  const { width, channels, pixels } = decodePng(await app.driver.takeScreenshot());
  const counts = new Map();
  for (let row = Math.max(y, 0); row < y + h; ++row) {
    for (let col = Math.max(x, 0); col < Math.min(x + w, width); ++col) {
      const at = (row * width + col) * channels;
      const key = pixels.readUIntBE(at, 3);
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  }
  const rgb = (key) => [key >> 16, (key >> 8) & 255, key & 255];
  const bg = rgb([...counts].reduce((m, e) => (e[1] > m[1] ? e : m))[0]);
  let ink = bg;
  for (const key of counts.keys()) if (contrast(rgb(key), bg) > contrast(ink, bg)) ink = rgb(key);
  return { bg, ink, ratio: contrast(ink, bg) };
}

// Each visible, enabled, empty field with a placeholder of the open dialog or
// the page: its placeholder and, typed in its place, the same text.
async function readPlaceholders(app, view) {
  const fields = await app.driver.executeScript(`${PAINT}
    return [...scope.querySelectorAll("input[placeholder], textarea[placeholder]")]
      .filter((f) => shown(f) && !f.disabled && f.value === "" && f.placeholder.trim());`);
  const rows = [];
  for (const field of fields) {
    const [name, typedColour] = await app.driver.executeScript(`${PAINT}
      const f = arguments[0];
      f.blur();
      f.dataset.e2eStyle = f.getAttribute("style") ?? "";
      f.style.fontSize = "40px";
      f.style.caretColor = "transparent";
      f.style.resize = "none";
      f.scrollIntoView({ block: "center" });
      return [f.getAttribute("aria-label") || f.placeholder, painted(f, getComputedStyle(f).color)];`, field);
    const placeholder = await fieldInk(app, field);
    await app.driver.executeScript("arguments[0].value = arguments[0].placeholder", field);
    const typed = await fieldInk(app, field);
    await app.driver.executeScript(
      "const f = arguments[0]; f.value = ''; f.setAttribute('style', f.dataset.e2eStyle); delete f.dataset.e2eStyle;", field);
    // The measure agrees with the style where there is one.
    assert.ok(typed.ink.every((v, i) => Math.abs(v - typedColour[i]) <= 4),
      `${view}: ${name}: typed text measured ${hex(typed.ink)}, styled ${hex(typedColour)}`);
    rows.push({ view, name, placeholder, typed });
  }
  return rows;
}

// A theme's findings, one line for each pairing of colours seen (with the
// first view that showed it), and which of them fall short.
function findings() {
  const seen = new Map(), short = new Set(), views = [], texts = new Set();
  const note = (kind, line, low) => {
    if (!seen.has(kind)) seen.set(kind, line);
    if (low) short.add(kind);
  };
  return {
    views,
    texts,
    lines: () => [...seen.values()],
    short: () => [...short].map((kind) => seen.get(kind)),
    inks(view, rows) {
      for (const { text, what, fg, bg } of rows) {
        texts.add(text);
        const ratio = contrast(fg, bg);
        note(`${what.split(" ")[0]} ${hex(fg)} ${hex(bg)}`, `${view}: ${what}: ${hex(fg)} on ${hex(bg)} ${ratio.toFixed(2)}`,
          ratio < AA);
      }
    },
    placeholders(rows) {
      for (const { view, name, placeholder: p, typed } of rows) {
        note(`placeholder ${hex(p.ink)} ${hex(p.bg)}`,
          `${view}: placeholder of ${name}: ${hex(p.ink)} on ${hex(p.bg)} ${p.ratio.toFixed(2)}, typed ${typed.ratio.toFixed(2)}`,
          p.ratio < AA || typed.ratio < PLACEHOLDER_DIMMER * p.ratio);
      }
    },
  };
}

async function read(app, found, view) {
  await settled(app);
  const [fields, inks] = [await readPlaceholders(app, view), await app.driver.executeScript(READ_INKS)];
  found.placeholders(fields);
  found.inks(view, inks);
  found.views.push(`${view} (${new Set(inks.map((i) => i.what)).size}, ${fields.length})`);
}

const button = (app, text) => shows(app, byText("button", text), `the button "${text}"`);

function report(t, theme, found) {
  t.diagnostic(`${theme}, the views read (buttons and badges, placeholders): ${found.views.join(", ")}`);
  t.diagnostic(`${theme}:\n${found.lines().join("\n")}`);
  assert.deepEqual(found.short(), [], `${theme}: too faint`);
}

// Accounts of every status, the Feishu console authorised (its card's badge)
// and a skill switched off, made once on the HOME both themes start from.
async function prepare(app) {
  const db = path.join(home.configDir, "vantrel.db");
  for (const [status, name] of [["unauthorized", "未授权的店铺"], ["pending", "待授权的店铺"], ["authorizing", "授权中的店铺"],
    ["authorized", "已授权的店铺"], ["expired", "已过期的店铺"]]) {
    const id = await app.ok("add_hosted_account", {
      input: { name, website_url: `https://${status}.example.invalid/login` },
    });
    await sqlite(db, `UPDATE hosted_accounts SET status = '${status}' WHERE id = ${id}`);
  }
  const feishu = await app.ok("add_internal_platform_account", { platform: "feishu" });
  await app.ok("save_account_credentials", { id: feishu, credentials: "{}" });
  const skill = await app.ok("add_skill", { input: { name: "contrast-草稿", description: "停用的技能", category: "工具" } });
  await app.ok("update_skill_enabled", { id: skill, enabled: false });
}

async function openTab(app, page, tab) {
  await press(app, await shows(app, By.xpath(`//nav//button[normalize-space(.)='${page}']`), page));
  if (tab) await press(app, await shows(app, By.xpath(`//*[@role='tab'][normalize-space(.)='${tab}']`), tab));
}

for (const [theme, env] of THEMES) {
  test(`${theme}: the first-run wizard`, async (t) => {
    const app = await startApp(desktop, { env });
    try {
      await app.driver.executeScript(COUNT_CALLS);
      await shows(app, By.css(".wizard"), "the wizard");
      const found = findings();
      await read(app, found, "wizard");
      // 测试连接 and 保存并开始 wait for a key.
      await (await shows(app, By.css("input[aria-label='API Key']"), "the key field")).sendKeys("sk-contrast");
      await read(app, found, "wizard, a key typed");
      report(t, theme, found);
    } finally {
      await app.stop();
    }
  });

  test(`${theme}: every page and tab, the dialogs with fields and the confirm dialog`, async (t) => {
    const app = await startApp(desktop, { home: { ...home, remove() {} }, env });
    try {
      assert.equal(await app.driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches"),
        theme === "dark");
      await app.driver.executeScript(COUNT_CALLS);
      if (theme === "light") await prepare(app);
      const found = findings();
      const pages = await app.driver.executeScript("return [...document.querySelectorAll('nav .nav')].map((b) => b.innerText.trim())");
      assert.ok(pages.length >= 6, pages.join(" "));
      for (const page of pages) {
        await openTab(app, page);
        await read(app, found, page);
        const tabs = await app.driver.executeScript(
          "return [...document.querySelectorAll('.content [role=tab]')].map((b) => b.innerText.trim())");
        for (const tab of tabs.slice(1)) {
          await openTab(app, page, tab);
          await read(app, found, `${page} › ${tab}`);
        }
      }
      // 发送 is enabled once there is a message to send.
      await openTab(app, "聊天");
      const composer = await shows(app, By.css("textarea[aria-label='消息']"), "the composer");
      await composer.sendKeys("你好");
      await read(app, found, "聊天, a message typed");
      await composer.sendKeys(Key.BACK_SPACE, Key.BACK_SPACE);

      await openTab(app, "设置", "🔐 账号托管");
      await press(app, await button(app, "➕ 添加账号"));
      await shows(app, By.css(".overlay"), "the add dialog");
      await read(app, found, "添加账号");
      await press(app, await button(app, "取消"));
      const expired = "//*[@data-account][.//strong[normalize-space(.)='已过期的店铺']]";
      await press(app, await shows(app, By.xpath(`${expired}//button[normalize-space(.)='删除']`), "删除"));
      await shows(app, By.css(".overlay [aria-label='确认删除']"), "the confirm dialog");
      await read(app, found, "确认删除");
      await press(app, await button(app, "取消"));

      await openTab(app, "技能");
      await press(app, await button(app, "➕ 自定义技能"));
      await shows(app, By.css(".overlay"), "the custom skill dialog");
      await read(app, found, "自定义技能");
      await press(app, await button(app, "取消"));

      // For the eye: the accounts tab and the chat page (a message typed, so
      // 发送 shows enabled), small and large, and the add dialog with one
      // field typed and one showing its placeholder.
      const size = async (w, h) => {
        await app.driver.manage().window().setRect({ width: w, height: h });
        await waitFor(() => app.driver.executeScript(`return innerWidth === ${w} && innerHeight === ${h}`), { what: `${w} × ${h}` });
        await settled(app);
      };
      for (const [name, page, tab] of [["accounts", "设置", "🔐 账号托管"], ["chat", "聊天"]]) {
        await openTab(app, page, tab);
        if (name === "chat") await (await shows(app, By.css("textarea[aria-label='消息']"), "the composer")).sendKeys("你好");
        for (const [w, h] of [[800, 600], [1366, 860]]) {
          await size(w, h);
          await screenshot(app, t, `${theme}-${name}-${w}x${h}`);
        }
      }
      await size(800, 600);
      await openTab(app, "设置", "🔐 账号托管");
      await press(app, await button(app, "➕ 添加账号"));
      await (await shows(app, By.css(".overlay input[aria-label='账号名称']"), "the name field")).sendKeys("我的店铺");
      await screenshot(app, t, `${theme}-add-account-800x600`);
      await press(app, await button(app, "取消"));

      // The walk came past every status badge and the main buttons.
      const missed = ["未授权", "待授权", "授权中", "已授权", "已过期", "🔑 已授权", "✓ 启用", "○ 禁用", "授权", "➕ 添加账号",
        "发送", "🚀 一键配置", "确认删除"].filter((text) => !found.texts.has(text));
      assert.deepEqual(missed, [], "not seen");
      report(t, theme, found);
    } finally {
      await app.stop();
    }
  });
}
