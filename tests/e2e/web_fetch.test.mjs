// A chat turn whose model reads a web page: the web_fetch call goes to the
// loopback fixture server, and the page's text goes back to the model.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp, startDesktop } from "./lib/harness.mjs";
import { startModelPeer } from "./lib/model_peer.mjs";
import { startWebFixture } from "./lib/web_fixture.mjs";

const KEY = "sk-e2e-fetch-0123456789abcdef";

let desktop, peer, web, app;
before(async () => {
  [desktop, peer, web] = await Promise.all([startDesktop(), startModelPeer({ key: KEY }), startWebFixture()]);
  // An outside proxy must not carry the loopback fetch away.
  app = await startApp(desktop, { env: { HTTPS_PROXY: "" } });
});
after(async () => {
  await app?.stop();
  await web?.stop();
  await peer?.stop();
  await desktop?.stop();
});

test("web_fetch reads a fixture page and its text reaches the next model request", async () => {
  await app.ok("add_ai_model", {
    input: {
      name: "loopback", api_format: "openai", api_base_url: peer.baseUrl, api_key: KEY, model: "peer-model",
      temperature: 0.7, max_tokens: 512,
    },
  });
  await app.listen("task:complete");
  await web.route("/article", {
    headers: { "Content-Type": "text/html; charset=GBK" },
    body: "<html><script>var hidden = 1;</script><h1>Fixture title</h1><p>First &amp; second</p></html>",
  });
  const url = web.url("/article");
  await peer.script({
    routes: {
      "/v1/chat/completions": [{ text: `__TOOL_CALL__:web_fetch:{"url":"${url}"}` }, { text: "读完了。" }],
    },
  });

  // A search request is settled by the keyword rules: no classifier call.
  await app.ok("start_chat_task_streaming", { taskId: "task_e2e_fetch", messages: [{ role: "user", content: "搜索一下这个网页说了什么" }] });
  const done = await app.waitForEvent("task:complete", (e) => e.payload.task_id === "task_e2e_fetch");
  assert.equal(done.payload.result, "读完了。");

  const fetched = await web.requests("/article");
  assert.equal(fetched.length, 1);
  assert.ok(fetched[0].headers.some(([n, v]) => n.toLowerCase() === "user-agent" && v.includes("Macintosh")));
  const sent = await peer.requests("/v1/chat/completions");
  assert.equal(sent.length, 2);
  const last = JSON.stringify(JSON.parse(sent.at(-1).body).messages);
  assert.ok(last.includes("【网页内容】\\n\\nFixture title\\nFirst & second"), last);
  assert.ok(!last.includes("hidden"));
});
