// Hosted accounts and the browser through the real window: authorisation and
// capture with the pinned "playwright" server on Debian's chromium, and the
// availability check in its own private Chromium, on loopback fixture pages.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { addPlaywrightServer, makeHome, sleep, startApp, startDesktop } from "./lib/harness.mjs";
import { startWebFixture } from "./lib/web_fixture.mjs";

const html = (body, headers = {}) => ({ headers: { "Content-Type": "text/html; charset=utf-8", ...headers }, body });
const secrets = ["sess-0123456789-http-only-secret", "pref-ordinary-cookie-value-0123456789", "tk-local-secret-value"];

let desktop, app, home, web, port;
before(async () => {
  desktop = await startDesktop();
  web = await startWebFixture();
  port = new URL(web.origin).port;
  home = makeHome();
  app = await startApp(desktop, { home });
  await addPlaywrightServer(app);
});
after(async () => {
  await app?.stop();
  await web?.stop();
  await desktop?.stop();
  home?.remove();
});

async function addAccount(name, url) {
  return app.ok("add_hosted_account", { input: { name, website_url: url } });
}

test("authorise, then capture the log-in state of the automated browser", async () => {
  // The log-in page sets an HTTP-only cookie, an ordinary cookie and two
  // local-storage items.
  await web.route(
    "/login/",
    html(
      `<title>Fixture shop</title><div class="user-avatar">me</div>
       <script>
         document.cookie = "pref=${secrets[1]}; path=/";
         localStorage.setItem("token", "${secrets[2]}");
         localStorage.setItem("theme", "dark");
         sessionStorage.setItem("tab", "1");
       </script>`,
      { "Set-Cookie": `sid=${secrets[0]}; Path=/; HttpOnly` },
    ),
  );
  const url = `http://login.shop.localhost:${port}/login/`;
  const id = await addAccount("Fixture shop", url);
  const authorized = await app.ok("authorize_hosted_account", { id });
  assert.deepEqual(authorized, { success: true, message: `浏览器已打开 ${url}，请在浏览器中完成登录`, account_id: id });
  assert.equal((await app.ok("get_hosted_account", { id })).status, "authorizing");
  await sleep(500);

  const captured = await app.ok("capture_browser_credentials", { id });
  assert.deepEqual(captured, { success: true, message: "凭证已保存", credentials_preview: "Cookies: 2 个, localStorage: 2 项" });
  // Two cookies: the page's own and the HTTP-only one that no page script
  // can read; the stored document itself is checked by the unit tests.
  assert.equal((await app.ok("get_hosted_account", { id })).status, "authorized");
  for (const s of secrets) assert.ok(!app.output().includes(s), `a diagnostic line shows ${s}`);

  // The check in its own browser sees the same log-in.
  const checked = await app.ok("check_account_availability", { id });
  assert.deepEqual(checked, { success: true, available: true, message: "账号可用，登录状态有效" });
  for (const s of secrets) assert.ok(!app.output().includes(s), `a diagnostic line shows ${s}`);
});

test("the availability check's site rules on fixture pages", async (t) => {
  const long = "v".repeat(60);
  const cases = [
    // path, page, cookies stored, available
    ["/12306/", `<title>12306 Login</title><span class="welcome-name">me</span>`, [["tk", long]], true],
    ["/12306/out/", `<title>12306</title><div id="J-header-login"><a href="/otn/login">登录</a></div>`, [["tk", long]], false],
    ["/taobao/", `<title>Taobao</title><div class="login-dialog">log in</div>`, [["tracknick", long]], false],
    ["/taobao/in/", `<title>Taobao</title><div class="nickname">me</div>`, [["_tb_token_", long]], true],
    ["/feishu/", `<title>Feishu</title>`, [["session", long]], true],
    ["/feishu/login/", `<title>飞书登录</title>`, [["session", long]], false],
    ["/generic/", `<title>Home</title><div class="member">me</div><form class="login-form"></form>`, [["sid", long]], true],
    ["/generic/out/", `<title>Home</title><form class="login-form"></form>`, [["sid", long]], false],
  ];
  assert.ok(!port.includes("12306"));
  for (const [p, body, cookies, available] of cases) {
    await web.route(p, html(body));
    const id = await addAccount(`rule ${p}`, web.url(p));
    const doc = { cookiesArray: cookies.map(([name, value]) => ({ name, value, domain: "127.0.0.1", path: "/" })) };
    await app.ok("save_account_credentials", { id, credentials: JSON.stringify(doc) });
    const r = await app.ok("check_account_availability", { id }).catch((e) => {
      t.diagnostic(app.output().split("\n").filter((l) => l.includes("[Account Check]")).join("\n"));
      throw e;
    });
    assert.equal(r.available, available, `${p}: ${JSON.stringify(r)}`);
    assert.equal((await app.ok("get_hosted_account", { id })).status, available ? "authorized" : "expired", p);
  }
  const none = await addAccount("none", web.url("/generic/"));
  assert.deepEqual(await app.ok("check_account_availability", { id: none }), {
    success: false,
    available: false,
    message: "账号尚未授权，请先进行授权",
  });
  const unknown = await app.invoke("check_account_availability", { id: 98765 });
  assert.deepEqual(unknown, { ok: false, error: "Account with id 98765 not found" });
});
