// The loopback model peer must answer the official SDK clients the way the
// real services do; the C++ tests rely on it speaking the real formats.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';

const build = process.env.SORVANE_BUILD_DIR;
if (!build) throw new Error('SORVANE_BUILD_DIR must name the build directory');

const KEY = 'sk-peer-check-0123456789';
let peer;
let baseUrl;
let origin;

before(async () => {
  peer = spawn(`${build}/tests/model_peer`, ['--key', KEY], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: peer.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    peer.once('exit', (code) => reject(new Error(`model_peer exited with ${code}`)));
  });
  baseUrl = JSON.parse(first).base_url;
  origin = baseUrl.replace(/\/v1$/, '');
});

after(() => {
  peer?.kill('SIGTERM');
});

async function script(routes) {
  const res = await fetch(`${origin}/__peer/script`, {
    method: 'POST',
    body: JSON.stringify({ routes }),
  });
  assert.equal(res.status, 200);
}

async function lastRequest() {
  const res = await fetch(`${origin}/__peer/requests`);
  const all = await res.json();
  return all[all.length - 1];
}

function header(request, name) {
  const hit = request.headers.find(([n]) => n.toLowerCase() === name.toLowerCase());
  return hit ? hit[1] : undefined;
}

const openai = () => new OpenAI({ apiKey: KEY, baseURL: baseUrl, maxRetries: 0 });
const anthropic = () => new Anthropic({ apiKey: KEY, baseURL: origin, maxRetries: 0 });

test('chat completion with text and with a tool call', async () => {
  const client = openai();
  const plain = await client.chat.completions.create({
    model: 'gpt-4o',
    messages: [{ role: 'user', content: 'hi' }],
  });
  assert.equal(plain.object, 'chat.completion');
  assert.equal(plain.choices[0].message.content, 'Hello from the model peer.');
  assert.equal(plain.choices[0].finish_reason, 'stop');
  assert.equal(plain.usage.total_tokens, plain.usage.prompt_tokens + plain.usage.completion_tokens);
  assert.equal(header(await lastRequest(), 'authorization'), `Bearer ${KEY}`);

  await script({
    '/v1/chat/completions': [{ tool_calls: [{ name: 'web_search', arguments: '{"query":"x"}' }] }],
  });
  const tool = await client.chat.completions.create({
    model: 'gpt-4o',
    messages: [{ role: 'user', content: 'search' }],
    tools: [{ type: 'function', function: { name: 'web_search', parameters: { type: 'object' } } }],
    tool_choice: 'auto',
  });
  const call = tool.choices[0].message.tool_calls[0];
  assert.equal(call.type, 'function');
  assert.equal(call.function.name, 'web_search');
  assert.equal(call.function.arguments, '{"query":"x"}');
  assert.equal(tool.choices[0].finish_reason, 'tool_calls');
});

test('model list', async () => {
  const ids = [];
  for await (const model of openai().models.list()) ids.push(model.id);
  assert.ok(ids.includes('gpt-4o-mini'), ids.join(','));
});

test('embeddings as floats and in the SDK default encoding agree', async () => {
  const client = openai();
  const floats = await client.embeddings.create({
    model: 'text-embedding-3-small',
    input: 'remember this',
    encoding_format: 'float',
  });
  const packed = await client.embeddings.create({ model: 'text-embedding-3-small', input: 'remember this' });
  assert.equal(floats.data[0].embedding.length, 1536);
  assert.deepEqual(packed.data[0].embedding, floats.data[0].embedding);
  const other = await client.embeddings.create({
    model: 'text-embedding-3-small',
    input: ['remember this', 'something else'],
    encoding_format: 'float',
  });
  assert.equal(other.data.length, 2);
  assert.deepEqual(other.data[0].embedding, floats.data[0].embedding);
  assert.notDeepEqual(other.data[1].embedding, floats.data[0].embedding);
});

test('errors arrive as the SDK error classes', async () => {
  await script({ '/v1/chat/completions': [{ status: 429, text: 'Rate limit reached' }] });
  await assert.rejects(
    openai().chat.completions.create({ model: 'gpt-4o', messages: [{ role: 'user', content: 'x' }] }),
    (e) => e instanceof OpenAI.RateLimitError && e.status === 429 && /Rate limit reached/.test(e.message),
  );
  const wrong = new OpenAI({ apiKey: 'sk-wrong', baseURL: baseUrl, maxRetries: 0 });
  await assert.rejects(wrong.models.list(), (e) => e instanceof OpenAI.AuthenticationError);

  const wrongAnthropic = new Anthropic({ apiKey: 'sk-wrong', baseURL: origin, maxRetries: 0 });
  await assert.rejects(
    wrongAnthropic.messages.create({ model: 'claude', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] }),
    (e) => e instanceof Anthropic.AuthenticationError && e.status === 401,
  );
  await script({ '/v1/messages': [{ status: 529, text: 'Overloaded' }] });
  await assert.rejects(
    anthropic().messages.create({ model: 'claude', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] }),
    (e) => e instanceof Anthropic.APIError && e.status === 529,
  );
});

test('anthropic-style message with text and image blocks', async () => {
  const message = await anthropic().messages.create({
    model: 'claude-3-5-sonnet',
    max_tokens: 64,
    system: 'be brief',
    messages: [
      {
        role: 'user',
        content: [
          { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'iVBORw0KGgo=' } },
          { type: 'text', text: 'what is it?' },
        ],
      },
    ],
  });
  assert.equal(message.type, 'message');
  assert.equal(message.role, 'assistant');
  assert.equal(message.content[0].type, 'text');
  assert.equal(message.content[0].text, 'Hello from the model peer.');
  assert.equal(message.stop_reason, 'end_turn');
  assert.ok(message.usage.input_tokens > 0);
  const seen = await lastRequest();
  assert.equal(seen.path, '/v1/messages');
  // Newer SDKs send the key as a bearer token, older ones as x-api-key.
  assert.ok(header(seen, 'x-api-key') === KEY || header(seen, 'authorization') === `Bearer ${KEY}`);
  assert.ok(header(seen, 'anthropic-version'));
});
