// A chat turn whose model sends an e-mail: the send_email call reaches the
// loopback SMTP peer over TLS with the stored account, and the tool's text
// goes back to the model.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { sqlite, startApp, startDesktop, waitFor } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { startSmtpPeer } from "./lib/smtp_peer.mjs";

const KEY = "sk-e2e-email-0123456789abcdef";
const USER = "tester@qq.com";
const PASSWORD = "e2e-Smtp-Pa55word";

let desktop, peer, smtp, app;
before(async () => {
  [desktop, peer, smtp] = await Promise.all([
    startDesktop(), startModelPeer({ key: KEY }), startSmtpPeer({ user: USER, password: PASSWORD }),
  ]);
  app = await startApp(desktop, {
    env: { SORVANEBOT_ENDPOINT_SMTP_QQ: smtp.implicitUrl, SSL_CERT_FILE: smtp.caFile, HTTPS_PROXY: "" },
  });
});
after(async () => {
  await app?.stop();
  await smtp?.stop();
  await peer?.stop();
  await desktop?.stop();
});

test("send_email in a chat turn delivers the message and its text reaches the next model request", async () => {
  await app.ok("add_ai_model", {
    input: {
      name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 512,
    },
  });
  // The e-mail skill with the test account, as an installed skill stores it.
  const config = JSON.stringify({ env: { EMAIL_ADDRESS: USER, EMAIL_PASSWORD: PASSWORD } }).replaceAll("'", "''");
  const now = new Date().toISOString();
  await sqlite(path.join(app.home.configDir, "vantrel.db"),
    `INSERT INTO skills (name, description, category, enabled, config, created_at, updated_at)
     VALUES ('邮箱管理', 'mail', 'user', 1, '${config}', '${now}', '${now}')`);

  await app.listen("task:complete");
  const call = { to: "Friend <friend@example.com>", subject: "周报 ✅ 第三周", body: "本周完成：\n- 发送邮件" };
  await peer.script({
    routes: {
      "/v1/chat/completions": [{ text: `__TOOL_CALL__:send_email:${JSON.stringify(call)}` }, { text: "邮件已发出。" }],
    },
  });
  // The skill's name settles the level by the keyword rules: no classifier call.
  await app.ok("start_chat_task_streaming", {
    taskId: "task_e2e_email", messages: [{ role: "user", content: "用邮箱给朋友发一封周报" }],
  });
  const done = await app.waitForEvent("task:complete", (e) => e.payload.task_id === "task_e2e_email");
  assert.equal(done.payload.result, "邮件已发出。");

  await waitFor(async () => (await smtp.messages()).length === 1, { what: "the message at the SMTP peer" });
  const [m] = await smtp.messages();
  assert.equal(m.mail_from, USER);
  assert.deepEqual(m.rcpt_tos, ["friend@example.com"]);
  assert.equal(m.subject, call.subject);
  assert.equal(m.content_type, "text/plain");
  assert.equal(m.charset, "utf-8");
  assert.equal(m.body, call.body);
  assert.equal(m.tls, true);

  const sent = await peer.requests("/v1/chat/completions");
  assert.equal(sent.length, 2);
  const last = JSON.stringify(JSON.parse(sent.at(-1).body).messages);
  assert.ok(last.includes("✅ 邮件发送成功！"), last);
  assert.ok(last.includes(`- **发件人**: ${USER}`), last);
  assert.ok(!last.includes(PASSWORD));

  const logs = await sqlite(path.join(app.home.configDir, "vantrel.db"), "SELECT level, source, message FROM logs");
  assert.ok(logs.some((r) => r.source === "email" && r.message === `✉️ 邮件发送成功: ${USER} -> ${call.to}`));
  assert.ok(logs.every((r) => !r.message.includes(PASSWORD)));
});
