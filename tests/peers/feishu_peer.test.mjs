// The loopback Feishu peer must answer the official Feishu SDK the way the
// open platform does, and our open-API client must send what the SDK sends:
// for the same inputs the request bodies and the "Authorization" header are
// byte-equal (the SDK's own client headers, such as its User-Agent, are
// not compared). The SDK's long-connection client is the judge of the
// peer's socket: it fetches the endpoint, connects, pings, decodes an event
// frame the peer built with our codec and acknowledges it, and the peer
// decodes what the SDK sent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import * as lark from '@larksuiteoapi/node-sdk';

const build = process.env.SORVANE_BUILD_DIR;
if (!build) throw new Error('SORVANE_BUILD_DIR must name the build directory');

// The long-connection client accepts only ids of this form.
const APP_ID = 'cli_a1b2c3d4e5f60718';
const APP_SECRET = 'sdk-check-secret-0123';
const MESSAGE_ID = 'om_dc13264520392913993dd051dba21dcf';
const IMAGE_KEY = 'img_v2_041b28e3-5680-48c2-9af2-497ace79333g';
const IMAGE = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489', 'hex');
const CONTENT = JSON.stringify({ text: '你好，"世界"\n第二行 <b>&</b>' });
const env = { ...process.env, NO_PROXY: '127.0.0.1', no_proxy: '127.0.0.1' };
for (const name of ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy']) delete env[name];

let peer;
let origin;

before(async () => {
  peer = spawn(`${build}/tests/feishu_peer`, ['--app-id', APP_ID, '--app-secret', APP_SECRET], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env,
  });
  const lines = createInterface({ input: peer.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    peer.once('exit', (code) => reject(new Error(`feishu_peer exited with ${code}`)));
  });
  origin = JSON.parse(first).origin;
  await control('/__peer/script', {
    images: { [IMAGE_KEY]: { body_base64: IMAGE.toString('base64'), content_type: 'image/png' } },
    bot_name: 'SDK 检查机器人',
  });
});

after(() => {
  peer?.kill('SIGTERM');
});

async function control(path, body) {
  const res = await fetch(`${origin}${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  assert.equal(res.status, 200);
  return res.json();
}

async function recorded() {
  return control('/__peer/requests');
}

async function clearRecord() {
  // A reset forgets the images too (not the tokens issued); put them back.
  await control('/__peer/reset', {});
  await control('/__peer/script', {
    images: { [IMAGE_KEY]: { body_base64: IMAGE.toString('base64'), content_type: 'image/png' } },
    bot_name: 'SDK 检查机器人',
  });
}

function header(request, name) {
  const hit = request.headers.find(([n]) => n.toLowerCase() === name.toLowerCase());
  return hit ? hit[1] : undefined;
}

// The requests that matter for the comparison, one per route, in order.
function byRoute(requests) {
  const route = (r) => {
    if (r.path.endsWith('/tenant_access_token/internal')) return 'token';
    if (r.path.endsWith('/reply')) return 'reply';
    if (r.path.endsWith('/bot/v3/info')) return 'bot_info';
    if (r.path.includes('/resources/')) return 'resource';
    return 'other';
  };
  const out = {};
  for (const r of requests) {
    const name = route(r);
    out[name] ??= [];
    out[name].push({ method: r.method, target: r.target, body: r.body, authorization: header(r, 'authorization') });
  }
  return out;
}

// The SDK keeps tokens in one cache for the whole process by default; a
// cache per client makes every run ask for its token, as ours does.
function freshCache() {
  const entries = new Map();
  return {
    async set(key, value) {
      entries.set(key, value);
      return true;
    },
    async get(key) {
      return entries.get(key);
    },
  };
}

const sdk = (appSecret = APP_SECRET, options = {}) =>
  new lark.Client({
    appId: APP_ID,
    appSecret,
    domain: origin,
    loggerLevel: lark.LoggerLevel.error,
    cache: freshCache(),
    ...options,
  });

async function streamBytes(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return Buffer.concat(chunks);
}

async function sdkRun() {
  const client = sdk();
  const token = await client.auth.tenantAccessToken.internal({ data: { app_id: APP_ID, app_secret: APP_SECRET } });
  assert.equal(token.code, 0);
  assert.equal(token.tenant_access_token, `t-${APP_ID}`);
  assert.equal(token.expire, 7200);

  const reply = await client.im.message.reply({
    path: { message_id: MESSAGE_ID },
    data: { content: CONTENT, msg_type: 'text' },
  });
  assert.equal(reply.code, 0);
  assert.equal(reply.data.parent_id, MESSAGE_ID);
  assert.equal(reply.data.body.content, CONTENT);

  const info = await client.request({ method: 'GET', url: '/open-apis/bot/v3/info' });
  assert.equal(info.code, 0);
  assert.equal(info.bot.app_name, 'SDK 检查机器人');

  const resource = await client.im.messageResource.get({
    path: { message_id: MESSAGE_ID, file_key: IMAGE_KEY },
    params: { type: 'image' },
  });
  assert.equal(resource.headers['content-type'], 'image/png');
  assert.deepEqual(await streamBytes(resource.getReadableStream()), IMAGE);
}

async function ourRun() {
  const input = {
    app_id: APP_ID,
    app_secret: APP_SECRET,
    message_id: MESSAGE_ID,
    msg_type: 'text',
    content: CONTENT,
    image_key: IMAGE_KEY,
  };
  const { stdout } = await promisify(execFile)(`${build}/tests/feishu_client`, [JSON.stringify(input)], {
    env: { ...env, SORVANEBOT_ENDPOINT_FEISHU_API: origin },
  });
  return JSON.parse(stdout);
}

test('the SDK reaches every route and reads its answers', async () => {
  await clearRecord();
  await sdkRun();
  const routes = byRoute(await recorded());
  assert.deepEqual(Object.keys(routes).sort(), ['bot_info', 'reply', 'resource', 'token']);
  assert.equal(routes.other, undefined);
});

test('our client sends the bodies and the Authorization header the SDK sends', async () => {
  await clearRecord();
  await sdkRun();
  const theirs = byRoute(await recorded());

  await clearRecord();
  const outcome = await ourRun();
  const ours = byRoute(await recorded());

  assert.deepEqual(outcome.token, { ok: `t-${APP_ID}` });
  assert.deepEqual(outcome.reply, { ok: '回复成功' });
  assert.equal(outcome.bot_info.ok.bot.app_name, 'SDK 检查机器人');
  assert.deepEqual(outcome.image, { ok: `data:image/png;base64,${IMAGE.toString('base64')}` });

  for (const route of ['token', 'reply', 'bot_info', 'resource']) {
    assert.equal(ours[route].length, 1, route);
    if (route === 'resource') {
      // The SDK's generic request writes "{}" into this GET too; ours sends
      // none, and the platform reads none.
      assert.equal(theirs.resource[0].body, '{}');
      assert.equal(ours.resource[0].body, '');
      assert.deepEqual({ ...ours[route][0], body: '{}' }, theirs[route][0], route);
    } else {
      assert.deepEqual(ours[route][0], theirs[route][0], route);
    }
  }
  assert.equal(ours.token[0].body, JSON.stringify({ app_id: APP_ID, app_secret: APP_SECRET }));
  assert.equal(ours.reply[0].authorization, `Bearer t-${APP_ID}`);
});

test('a refused secret reaches both as the platform error', async () => {
  await clearRecord();
  // Without its token manager the SDK sends the token request alone.
  const wrong = sdk('wrong', { disableTokenCache: true });
  const refused = await wrong.auth.tenantAccessToken.internal({ data: { app_id: APP_ID, app_secret: 'wrong' } });
  assert.equal(refused.code, 10014);

  const { stdout } = await promisify(execFile)(
    `${build}/tests/feishu_client`,
    [JSON.stringify({ app_id: APP_ID, app_secret: 'wrong', message_id: MESSAGE_ID, msg_type: 'text', content: '{}', image_key: IMAGE_KEY })],
    { env: { ...env, SORVANEBOT_ENDPOINT_FEISHU_API: origin } },
  );
  const outcome = JSON.parse(stdout);
  assert.deepEqual(outcome.token, { error: `飞书 API 错误 (code=10014): ${refused.msg}` });
  assert.deepEqual(outcome.reply, outcome.token, 'the token error passes unchanged');
});

async function waitFor(fn, what, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const decodedFrames = async () => (await control('/__peer/ws/received')).filter((r) => r.feishu).map((r) => r.feishu);

test('the SDK long-connection client connects, pings and acknowledges an event from the peer', async () => {
  await clearRecord();
  await control('/__peer/script', {
    client_config: { ReconnectCount: -1, ReconnectInterval: 120, ReconnectNonce: 30, PingInterval: 120 },
  });
  const handled = [];
  const dispatcher = new lark.EventDispatcher({ loggerLevel: lark.LoggerLevel.error }).register({
    'im.message.receive_v1': async (data) => {
      handled.push(data);
    },
  });
  let ready, failed;
  const connected = new Promise((resolve, reject) => {
    ready = resolve;
    failed = reject;
  });
  const client = new lark.WSClient({
    appId: APP_ID,
    appSecret: APP_SECRET,
    domain: origin,
    loggerLevel: lark.LoggerLevel.error,
    autoReconnect: false,
    onReady: () => ready(),
    onError: (e) => failed(e),
  });
  await client.start({ eventDispatcher: dispatcher });
  await connected;
  try {
    // The endpoint request is the one our connection sends.
    const asked = (await recorded()).filter((r) => r.path === '/callback/ws/endpoint');
    assert.equal(asked.length, 1);
    assert.equal(asked[0].body, JSON.stringify({ AppID: APP_ID, AppSecret: APP_SECRET }));
    assert.equal(header(asked[0], 'locale'), 'zh');

    const [ping] = await waitFor(async () => {
      const frames = await decodedFrames();
      return frames.length ? frames : null;
    }, 'the first ping');
    assert.deepEqual(
      { service: ping.service, method: ping.method, headers: ping.headers, payload: ping.payload },
      { service: 7, method: 0, headers: [['type', 'ping']], payload: '' },
    );

    const event = {
      schema: '2.0',
      header: { event_id: 'ev_sdk_1', event_type: 'im.message.receive_v1', create_time: '1767225600000',
        token: '', app_id: APP_ID, tenant_key: 'tenant' },
      event: {
        sender: { sender_id: { open_id: 'ou_sdk' }, sender_type: 'user' },
        message: { message_id: 'om_sdk_1', chat_id: 'oc_sdk', chat_type: 'p2p', message_type: 'text',
          content: JSON.stringify({ text: '你好，长连接' }) },
      },
    };
    const headers = [['type', 'event'], ['message_id', 'msg_sdk_1'], ['sum', '1'], ['seq', '0'], ['trace_id', 'tr_sdk']];
    await control('/__peer/ws/send', {
      frame: { feishu: { seq_id: 41, log_id: 9041, service: 7, method: 1, headers, payload: JSON.stringify(event) } },
    });
    const ack = await waitFor(async () => (await decodedFrames()).find((f) => f.method === 1), 'the acknowledgement');

    assert.equal(handled.length, 1);
    assert.equal(handled[0].message.message_id, 'om_sdk_1');
    assert.equal(JSON.parse(handled[0].message.content).text, '你好，长连接');
    assert.deepEqual({ seq_id: ack.seq_id, log_id: ack.log_id, service: ack.service }, { seq_id: 41, log_id: 9041, service: 7 });
    assert.deepEqual(ack.headers.slice(0, headers.length), headers, 'the headers echoed in order');
    assert.equal(ack.headers.at(-1)[0], 'biz_rt');
    assert.deepEqual(JSON.parse(ack.payload), { code: 200 });
  } finally {
    client.close({ force: true });
  }
});
