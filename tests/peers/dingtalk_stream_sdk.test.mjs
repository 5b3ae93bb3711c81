// The loopback DingTalk peer's gateway and stream must serve the official
// stream SDK the way DingTalk does: the SDK registers, opens the stream with
// its ticket, answers a ping and takes a bot callback. For the same frames
// our ping reply and event acknowledgement carry the SDK's keys and values.
//
// Where the SDK is no model for us: its registration sends an empty "ua" and
// no "localIp", it leaves "/" and "+" of the ticket unencoded, and it wraps
// a callback's answer in {"response": ...} where we send "{}".
//
// With DINGTALK_STREAM_CORPUS=DIR the frames of this exchange are written
// there as fuzz seeds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { promisify } from 'node:util';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

for (const name of ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy']) delete process.env[name];

const require = createRequire(import.meta.url);
const { DWClient, TOPIC_ROBOT } = require('dingtalk-stream');
// The instance the SDK posts its registration with.
const axios = createRequire(require.resolve('dingtalk-stream'))('axios');

const build = process.env.SORVANE_BUILD_DIR;
if (!build) throw new Error('SORVANE_BUILD_DIR must name the build directory');

const APP = { id: 'dingstreamsdkapp', secret: 'stream-sdk-secret-0123456789' };
const TICKET = 'sdk ticket/+~票';
const PING = { specVersion: '1.0', type: 'SYSTEM', headers: { contentType: 'application/json', messageId: 'p-sdk-1',
  time: '1767229200000', topic: 'ping', n: 3, o: { k: [1, 'x'] } }, data: '{"opaque":"数据"}' };
const BOT = { conversationId: 'cid-sdk', msgId: 'msg-sdk-1', msgtype: 'text', text: { content: '你好 SDK' },
  senderNick: '测试员', senderStaffId: 'staff-sdk', sessionWebhook: 'http://127.0.0.1:9/robot/sendBySession?session=x',
  robotCode: APP.id, conversationType: '1' };
const CALLBACK = { specVersion: '1.0', type: 'CALLBACK', headers: { appId: 'app-1', contentType: 'application/json',
  messageId: 'c-sdk-1', time: '1767229200001', topic: TOPIC_ROBOT }, data: JSON.stringify(BOT) };
const EVENT = { specVersion: '1.0', type: 'EVENT', headers: { contentType: 'application/json', eventBornTime: '1767229200002',
  eventId: 'ev-1', eventType: 'chat_update_title', messageId: 'e-sdk-1', topic: 'chat_update_title' },
  data: '{"title":"新群名"}' };

let peer;
let origin;
let home;
let interceptor;

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'dingtalk-stream-sdk-'));
  peer = spawn(`${build}/tests/dingtalk_peer`, ['--client-id', APP.id, '--client-secret', APP.secret, '--ticket', TICKET], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: peer.stdout });
  const ready = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    peer.once('exit', (code) => reject(new Error(`dingtalk_peer exited with ${code}`)));
  });
  ({ origin } = JSON.parse(ready));
  // The SDK's gateway address is fixed; send it to the peer instead.
  interceptor = axios.interceptors.request.use((config) => {
    const url = new URL(config.url);
    if (url.pathname === '/v1.0/gateway/connections/open') config.url = `${origin}${url.pathname}${url.search}`;
    return config;
  });
});

after(() => {
  axios.interceptors.request.eject(interceptor);
  peer?.kill('SIGTERM');
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

async function control(method, route, body) {
  const res = await fetch(`${origin}${route}`, { method, body: body ? JSON.stringify(body) : undefined });
  assert.equal(res.status, 200, `${route}: ${await res.clone().text()}`);
  return res.json();
}

async function waitFor(fn, what, limit = 10000) {
  const end = Date.now() + limit;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// What our stream connection sends back for a frame.
async function ours(frame) {
  const { stdout } = await promisify(execFile)(`${build}/tests/dingtalk_probe`,
    ['--client-id', APP.id, '--client-secret', APP.secret, '--log-dir', home, 'answer', JSON.stringify(frame)]);
  const line = JSON.parse(stdout);
  assert.equal(line.ok, true, line.error);
  return line.value;
}

const text = (frame) => ({ send: { kind: 'text', data: JSON.stringify(frame) } });

test('the SDK registers with the peer, opens its stream and answers what it is sent', async () => {
  await control('POST', '/__peer/reset');
  await control('POST', '/__peer/stream', {
    scripts: [{ steps: [text(PING), { await: 1 }, text(EVENT), { await: 2 }, text(CALLBACK), { await: 3 }] }],
  });
  const callbacks = [];
  const client = new DWClient({ clientId: APP.id, clientSecret: APP.secret, autoReconnect: false });
  client.registerCallbackListener(TOPIC_ROBOT, (message) => {
    callbacks.push(message);
    client.socketCallBackResponse(message.headers.messageId, { answered: true });
  });
  try {
    await client.connect();
    const events = await waitFor(async () => {
      const all = await control('GET', '/__peer/events');
      return all.filter((e) => e.kind === 'ws_frame').length >= 3 && all;
    }, 'three answers from the SDK');

    const requests = await control('GET', '/__peer/requests');
    const [registration] = requests.filter((r) => r.path === '/v1.0/gateway/connections/open');
    assert.equal(registration.method, 'POST');
    const body = JSON.parse(registration.body);
    assert.equal(body.clientId, APP.id);
    assert.equal(body.clientSecret, APP.secret);
    assert.deepEqual(body.subscriptions, [{ type: 'EVENT', topic: '*' }, { type: 'CALLBACK', topic: TOPIC_ROBOT }]);
    const [upgrade] = requests.filter((r) => r.path === '/connect');
    assert.equal(upgrade.target, '/connect?ticket=sdk%20ticket/+~%E7%A5%A8');

    assert.equal(callbacks.length, 1);
    assert.deepEqual(JSON.parse(callbacks[0].data), BOT);

    const sent = events.filter((e) => e.kind === 'ws_frame').map((e) => e.frame.data);
    const answers = sent.map((data) => JSON.parse(data));
    const [pong, eventAck, callbackAck] = answers;
    assert.deepEqual(JSON.parse(await ours(PING)), pong);
    assert.deepEqual(JSON.parse(await ours(EVENT)), eventAck);
    const mine = JSON.parse(await ours(CALLBACK));
    assert.deepEqual({ ...mine, data: undefined }, { ...callbackAck, data: undefined });
    assert.deepEqual(JSON.parse(callbackAck.data), { response: { answered: true } });
    assert.equal(mine.data, '{}');

    // Frames a connection must pass over quietly.
    assert.equal(await ours({ type: 'SYSTEM', headers: { topic: 'KEEPALIVE' } }), '');
    assert.equal(await ours({ type: 'SYSTEM', headers: { topic: 'CONNECTED' } }), '');

    const corpus = process.env.DINGTALK_STREAM_CORPUS;
    if (corpus) {
      const seeds = {
        sdk_ping: JSON.stringify(PING), sdk_event: JSON.stringify(EVENT), sdk_callback: JSON.stringify(CALLBACK),
        sdk_pong: sent[0], sdk_event_ack: sent[1], sdk_callback_ack: sent[2], sdk_registration: registration.body,
        sdk_registration_answer: JSON.stringify({ endpoint: `${origin.replace(/^http/, 'ws')}/connect`, ticket: TICKET }),
      };
      fs.mkdirSync(corpus, { recursive: true });
      for (const [name, value] of Object.entries(seeds)) fs.writeFileSync(path.join(corpus, name), value);
    }
  } finally {
    client.disconnect();
  }
});
