// The platforms' SDKs doing what our channels do, for the side-by-side rows
// of bench/sdk_comparison.cpp:
//   node sdk_channel_jobs.mjs JOB JSON
// JOB is one of
//   feishu         WSClient; each message event: the model request through
//                  the openai client, then the reply through the SDK's Client
//   feishu-noop    WSClient with a handler that does nothing
//   dingtalk       DWClient; each robot callback acknowledged at once, then
//                  the model request and the session-webhook POST
//   dingtalk-noop  DWClient acknowledging the callbacks of another topic
//   webhook        a Node http server whose POST /webhook makes the model
//                  request and answers {"reply": ...}
// JSON: {"feishu": origin, "dingtalk": origin, "model": base URL, "port": n,
//        "app_id", "app_secret", "client_id", "client_secret", "topic"}.
// Prints "ready" once connected or listening; ends when standard input
// closes.
import http from 'node:http';
import { createRequire } from 'node:module';
import * as lark from '@larksuiteoapi/node-sdk';
import OpenAI from 'openai';

for (const name of ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy']) delete process.env[name];

const [job, json] = process.argv.slice(2);
const o = JSON.parse(json ?? '{}');
const require = createRequire(import.meta.url);

const model = new OpenAI({ apiKey: 'sk-bench', baseURL: o.model, maxRetries: 0 });
async function answer(text) {
  const completion = await model.chat.completions.create({
    model: 'peer-model',
    temperature: 0.7,
    max_tokens: 512,
    messages: [
      { role: 'system', content: 'You are a helpful assistant.' },
      { role: 'user', content: text },
    ],
  });
  return completion.choices[0].message.content ?? '';
}

const ready = () => process.stdout.write('ready\n');
let close = () => {};
process.stdin.on('end', () => {
  close();
  process.exit(0);
});
process.stdin.resume();

if (job === 'feishu' || job === 'feishu-noop') {
  const client = new lark.Client({ appId: o.app_id, appSecret: o.app_secret, domain: o.feishu, loggerLevel: lark.LoggerLevel.error });
  const handlers = {
    'im.message.receive_v1':
      job === 'feishu-noop'
        ? async () => {}
        : async (data) => {
            const reply = await answer(JSON.parse(data.message.content).text);
            await client.im.message.reply({
              path: { message_id: data.message.message_id },
              data: { content: JSON.stringify({ text: reply }), msg_type: 'text' },
            });
          },
  };
  const dispatcher = new lark.EventDispatcher({ loggerLevel: lark.LoggerLevel.error }).register(handlers);
  const ws = new lark.WSClient({
    appId: o.app_id,
    appSecret: o.app_secret,
    domain: o.feishu,
    loggerLevel: lark.LoggerLevel.error,
    autoReconnect: false,
    onReady: ready,
  });
  close = () => ws.close({ force: true });
  await ws.start({ eventDispatcher: dispatcher });
} else if (job === 'dingtalk' || job === 'dingtalk-noop') {
  const { DWClient, TOPIC_ROBOT } = require('dingtalk-stream');
  // The SDK posts its registration with this instance, to a fixed address.
  const axios = createRequire(require.resolve('dingtalk-stream'))('axios');
  axios.interceptors.request.use((config) => {
    const url = new URL(config.url);
    if (url.pathname === '/v1.0/gateway/connections/open') config.url = `${o.dingtalk}${url.pathname}${url.search}`;
    return config;
  });
  const client = new DWClient({ clientId: o.client_id, clientSecret: o.client_secret, autoReconnect: false });
  if (job === 'dingtalk') {
    client.registerCallbackListener(TOPIC_ROBOT, async (message) => {
      client.socketCallBackResponse(message.headers.messageId, {});
      const bot = JSON.parse(message.data);
      const reply = await answer(bot.text.content);
      await axios.post(bot.sessionWebhook, { msgtype: 'text', text: { content: reply } });
    });
  } else {
    client.registerCallbackListener(o.topic, (message) => client.socketCallBackResponse(message.headers.messageId, {}));
  }
  close = () => client.disconnect();
  await client.connect();
  ready();
} else if (job === 'webhook') {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      try {
        const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        const reply = await answer(body.message);
        res.writeHead(200, { 'Content-Type': 'application/json', Connection: 'close' });
        res.end(JSON.stringify({ reply }));
      } catch (e) {
        res.writeHead(500, { Connection: 'close' });
        res.end(String(e));
      }
    });
  });
  close = () => server.close();
  server.listen(o.port, '127.0.0.1', ready);
} else {
  process.stderr.write(`unknown job: ${job}\n`);
  process.exit(2);
}
