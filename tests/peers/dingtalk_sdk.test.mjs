// The loopback DingTalk peer must answer the official open-API SDK the way
// DingTalk does, and our client must send what the SDK sends: for the same
// inputs, the request bodies and the access-token header are byte-equal.
// The C++ tests rely on both.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { promisify } from 'node:util';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const oauth2 = require('@alicloud/dingtalk/oauth2_1_0');
const robot = require('@alicloud/dingtalk/robot_1_0');
const { Config } = require('@alicloud/openapi-client');
const { RuntimeOptions } = require('@alicloud/tea-util');

const build = process.env.SORVANE_BUILD_DIR;
if (!build) throw new Error('SORVANE_BUILD_DIR must name the build directory');

const APP = { id: 'dingsdkcheckapp', secret: 'sdk-check-secret-0123456789' };
let peer;
let origin;
let port;
let home;

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'dingtalk-sdk-'));
  peer = spawn(`${build}/tests/dingtalk_peer`, ['--client-id', APP.id, '--client-secret', APP.secret], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: peer.stdout });
  const ready = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    peer.once('exit', (code) => reject(new Error(`dingtalk_peer exited with ${code}`)));
  });
  ({ origin, port } = JSON.parse(ready));
});

after(() => {
  peer?.kill('SIGTERM');
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

beforeEach(() => control('POST', '/__peer/reset'));

async function control(method, route, body) {
  const res = await fetch(`${origin}${route}`, { method, body: body ? JSON.stringify(body) : undefined });
  assert.equal(res.status, 200, `${route}: ${await res.clone().text()}`);
  return res.json();
}

const requests = (route) => control('GET', '/__peer/requests').then((all) => all.filter((r) => r.path === route));

function header(request, name) {
  const hit = request.headers.find(([n]) => n.toLowerCase() === name.toLowerCase());
  return hit ? hit[1] : undefined;
}

// Our client through the dingtalk_probe program.
async function probe(...args) {
  const env = { ...process.env, HOME: home, SORVANEBOT_ENDPOINT_DINGTALK_API: origin };
  for (const name of ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy']) delete env[name];
  const { stdout } = await promisify(execFile)(
    `${build}/tests/dingtalk_probe`,
    ['--client-id', APP.id, '--client-secret', APP.secret, '--log-dir', home, ...args],
    { env },
  );
  return JSON.parse(stdout);
}

const config = () => new Config({ protocol: 'http', regionId: 'central', endpoint: `127.0.0.1:${port}` });
const oauthClient = () => new oauth2.default(config());
const robotClient = () => new robot.default(config());

async function sdkToken(secret = APP.secret) {
  const res = await oauthClient().getAccessToken(new oauth2.GetAccessTokenRequest({ appKey: APP.id, appSecret: secret }));
  return res.body;
}

function sdkSend(token, { userId, msgKey, msgParam }) {
  return robotClient().batchSendOTOWithOptions(
    new robot.BatchSendOTORequest({ msgKey, msgParam, robotCode: APP.id, userIds: [userId] }),
    new robot.BatchSendOTOHeaders({ xAcsDingtalkAccessToken: token }),
    new RuntimeOptions({}),
  );
}

function sdkDownload(token, downloadCode) {
  return robotClient().robotMessageFileDownloadWithOptions(
    new robot.RobotMessageFileDownloadRequest({ downloadCode, robotCode: APP.id }),
    new robot.RobotMessageFileDownloadHeaders({ xAcsDingtalkAccessToken: token }),
    new RuntimeOptions({}),
  );
}

// Bytes that begin like a PNG file.
const picture = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(160, 7)]);

test('the SDK reaches the peer and reads its answers', async () => {
  const token = await sdkToken();
  assert.match(token.accessToken, /^peer-token-\d+$/);
  assert.equal(token.expireIn, 7200);

  const sent = await sdkSend(token.accessToken, {
    userId: 'staff-1',
    msgKey: 'sampleText',
    msgParam: JSON.stringify({ content: 'hi' }),
  });
  assert.equal(sent.statusCode, 200);
  assert.match(sent.body.processQueryKey, /^peer-query-/);
  assert.deepEqual(sent.body.invalidStaffIdList, []);

  const file = await control('POST', '/__peer/file', { code: 'sdk-code', body_base64: picture.toString('base64') });
  const download = await sdkDownload(token.accessToken, 'sdk-code');
  assert.ok(download.body.downloadUrl.startsWith(file.url), download.body.downloadUrl);
  const fetched = await fetch(download.body.downloadUrl);
  assert.equal(fetched.headers.get('content-type'), 'image/png');
  assert.deepEqual(Buffer.from(await fetched.arrayBuffer()), picture);
});

test('the SDK reads the peer\'s errors as DingTalk errors', async () => {
  await assert.rejects(sdkToken('wrong'), (e) => {
    assert.equal(e.code, 'invalidClientIdOrSecret');
    assert.equal(e.data.statusCode, 400);
    return true;
  });
  await assert.rejects(
    sdkSend('not-a-token', { userId: 'u', msgKey: 'sampleText', msgParam: '{"content":"x"}' }),
    (e) => e.code === 'InvalidAuthentication' && e.data.statusCode === 401,
  );
  const token = (await sdkToken()).accessToken;
  await assert.rejects(sdkDownload(token, 'unknown-code'), (e) => e.data.statusCode === 400);
});

test('our token request is the SDK\'s', async () => {
  const ours = await probe('token');
  assert.equal(ours.ok, true, ours.error);
  await sdkToken();
  const both = await requests('/v1.0/oauth2/accessToken');
  assert.equal(both.length, 2);
  const [mine, theirs] = both;
  assert.equal(mine.body, theirs.body);
  assert.equal(mine.method, theirs.method);
  assert.equal(header(mine, 'x-acs-dingtalk-access-token'), undefined);
});

test('our robot messages are the SDK\'s', async () => {
  const cases = [
    { userId: 'staff-1', kind: 'text', content: '你好 "朋友"\n第二行\t😀 \\ / <b>' },
    { userId: 'staff-2', kind: 'markdown', content: '# 标题\n**粗体** `code`' },
    { userId: '', kind: 'text', content: 'an empty user id' },
  ];
  for (const c of cases) {
    await control('POST', '/__peer/reset');
    const ours = await probe('send', c.userId, c.kind, c.content);
    assert.deepEqual(ours, { ok: true, value: '消息已发送' });
    const [mine] = await requests('/v1.0/robot/oToMessages/batchSend');
    const token = header(mine, 'x-acs-dingtalk-access-token');
    assert.match(token, /^peer-token-/);

    const markdown = c.kind === 'markdown';
    await sdkSend(token, {
      userId: c.userId,
      msgKey: markdown ? 'sampleMarkdown' : 'sampleText',
      msgParam: JSON.stringify(markdown ? { text: c.content, title: '回复' } : { content: c.content }),
    });
    const sends = await requests('/v1.0/robot/oToMessages/batchSend');
    assert.equal(sends.length, 2);
    const theirs = sends[1];
    assert.equal(mine.body, theirs.body, c.kind);
    assert.equal(header(theirs, 'x-acs-dingtalk-access-token'), token);
  }
});

test('our file download request is the SDK\'s, and the file is stored as served', async () => {
  await control('POST', '/__peer/file', { code: 'code "quoted" 下载', body_base64: picture.toString('base64') });
  const ours = await probe('download', 'code "quoted" 下载');
  assert.equal(ours.ok, true, ours.error);
  assert.match(ours.value, /^media\/dingtalk\/\d+_[0-9a-f]+\.png$/);
  assert.deepEqual(fs.readFileSync(path.join(home, '.sorvanebot', ours.value)), picture);

  const [mine] = await requests('/v1.0/robot/messageFiles/download');
  const token = header(mine, 'x-acs-dingtalk-access-token');
  await sdkDownload(token, 'code "quoted" 下载');
  const downloads = await requests('/v1.0/robot/messageFiles/download');
  assert.equal(downloads.length, 2);
  const theirs = downloads[1];
  assert.equal(mine.body, theirs.body);
  assert.equal(header(theirs, 'x-acs-dingtalk-access-token'), token);
  assert.ok(!fs.readFileSync(path.join(home, 'dingtalk_debug.log'), 'utf8').includes(token), 'no token in the log');
});
