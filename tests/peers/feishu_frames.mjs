// Builds the Feishu frame fixtures with two outside protobuf encoders, so the
// hand-written codec is checked against bytes it did not make:
//   - protoc --encode (Debian's protobuf-compiler) for server-side frames,
//   - protobufjs for the same frames (the bytes must be equal) and, with its
//     low-level writer, for frames no schema encoder writes: fields out of
//     order or repeated, the five-byte negative service, unknown fields of
//     every wire type, truncations.
// Each case states the Frame it must decode to (or the error), written here
// by hand. The table goes to tests/fixtures/feishu/frames.json as hex, and
// each frame to tests/fuzz/corpus/feishu_frame/ as the fuzz seed corpus.
//   node feishu_frames.mjs          regenerate and fail when anything differs
//   node feishu_frames.mjs --write  regenerate and write the files
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import protobuf from 'protobufjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const protoFile = path.join(here, 'feishu_frame.proto');
const fixtureFile = path.join(root, 'tests/fixtures/feishu/frames.json');
const corpusDir = path.join(root, 'tests/fuzz/corpus/feishu_frame');

const schema = new protobuf.Root().loadSync(protoFile, { keepCase: true });
const FrameType = schema.lookupType('sorvane.test.Frame');

function protocEncode(text) {
  return execFileSync('protoc', ['--encode=sorvane.test.Frame', `-I${here}`, protoFile], { input: text });
}

function protobufjsEncode(object) {
  const message = FrameType.fromObject(object);
  const invalid = FrameType.verify(message);
  if (invalid) throw new Error(invalid);
  return Buffer.from(FrameType.encode(message).finish());
}

// Raw frames: fn gets a protobufjs Writer and helpers for tags.
function raw(fn) {
  const w = protobuf.Writer.create();
  const tag = (field, wireType) => w.uint32(field * 8 + wireType);
  const header = (key, value) => {
    const h = protobuf.Writer.create();
    h.uint32(0x0a).string(key).uint32(0x12).string(value);
    return Buffer.from(h.finish());
  };
  fn(w, tag, header);
  return Buffer.from(w.finish());
}

// The Frame a case decodes to; numbers that need 64 bits are texts.
function frame({ seq_id = '0', log_id = '0', service = 0, method = 0, headers = [], payload = '', payload_hex }) {
  const f = { seq_id, log_id, service, method, headers };
  if (payload_hex !== undefined) f.payload_hex = payload_hex;
  else f.payload = payload;
  return f;
}

const eventPayload = JSON.stringify({
  schema: '2.0',
  header: { event_id: 'ev_1', event_type: 'im.message.receive_v1' },
  event: { message: { message_id: 'om_1', message_type: 'text', content: '{"text":"你好"}' } },
});
const bigPayload = Buffer.alloc(64 * 1024);
for (let i = 0; i < bigPayload.length; ++i) bigPayload[i] = (i * 31 + 7) % 256;

// Frames the server sends, written by both encoders.
const schemaCases = [
  {
    name: 'event',
    text: `seq_id: 7 log_id: 9 service: 3 method: 1
      headers { key: "type" value: "event" } headers { key: "message_id" value: "m1" }
      headers { key: "sum" value: "1" } headers { key: "seq" value: "0" }
      payload: ${JSON.stringify(eventPayload)}`,
    object: {
      seq_id: '7', log_id: '9', service: 3, method: 1,
      headers: [{ key: 'type', value: 'event' }, { key: 'message_id', value: 'm1' },
        { key: 'sum', value: '1' }, { key: 'seq', value: '0' }],
      payload: Buffer.from(eventPayload),
    },
    frame: frame({
      seq_id: '7', log_id: '9', service: 3, method: 1,
      headers: [['type', 'event'], ['message_id', 'm1'], ['sum', '1'], ['seq', '0']],
      payload: eventPayload,
    }),
  },
  {
    name: 'pong',
    text: 'service: 1 headers { key: "type" value: "pong" } payload: "{\\"PingInterval\\":120}"',
    object: { service: 1, headers: [{ key: 'type', value: 'pong' }], payload: Buffer.from('{"PingInterval":120}') },
    frame: frame({ service: 1, headers: [['type', 'pong']], payload: '{"PingInterval":120}' }),
  },
  {
    name: 'negative_service_ten_bytes',
    text: 'seq_id: 1 service: -1 method: 1',
    object: { seq_id: '1', service: -1, method: 1 },
    frame: frame({ seq_id: '1', service: -1, method: 1 }),
  },
  {
    name: 'largest_numbers',
    text: 'seq_id: 18446744073709551615 log_id: 9223372036854775808 service: 2147483647 method: -2147483648',
    object: { seq_id: '18446744073709551615', log_id: '9223372036854775808', service: 2147483647, method: -2147483648 },
    frame: frame({ seq_id: '18446744073709551615', log_id: '9223372036854775808', service: 2147483647, method: -2147483648 }),
  },
  {
    name: 'unused_string_fields',
    text: 'seq_id: 2 extra_6: "gzip" extra_7: "json" payload: "{}" extra_9: "log-2"',
    object: { seq_id: '2', extra_6: 'gzip', extra_7: 'json', payload: Buffer.from('{}'), extra_9: 'log-2' },
    frame: frame({ seq_id: '2', payload: '{}' }),
  },
  {
    name: 'unicode_header',
    text: 'method: 1 headers { key: "类型" value: "事件 ✓" } headers { key: "" value: "" }',
    object: { method: 1, headers: [{ key: '类型', value: '事件 ✓' }, { key: '', value: '' }] },
    frame: frame({ method: 1, headers: [['类型', '事件 ✓'], ['', '']] }),
  },
  {
    name: 'payload_64k',
    text: `seq_id: 3 service: 5 method: 1 headers { key: "type" value: "event" } payload: "${textEscape(bigPayload)}"`,
    object: { seq_id: '3', service: 5, method: 1, headers: [{ key: 'type', value: 'event' }], payload: bigPayload },
    frame: frame({ seq_id: '3', service: 5, method: 1, headers: [['type', 'event']], payload_hex: bigPayload.toString('hex') }),
  },
];

// Frames only a low-level writer makes.
const rawCases = [
  {
    name: 'empty',
    bytes: Buffer.alloc(0),
    frame: frame({}),
  },
  {
    name: 'fields_descending',
    bytes: raw((w, tag, header) => {
      tag(8, 2).string('{"a":1}');
      tag(5, 2).bytes(header('type', 'event'));
      tag(4, 0).int32(1);
      tag(3, 0).int32(3);
      tag(2, 0).uint64(9);
      tag(1, 0).uint64(7);
    }),
    frame: frame({ seq_id: '7', log_id: '9', service: 3, method: 1, headers: [['type', 'event']], payload: '{"a":1}' }),
  },
  {
    name: 'repeated_fields',
    bytes: raw((w, tag, header) => {
      tag(1, 0).uint64(1);
      tag(5, 2).bytes(header('a', '1'));
      tag(8, 2).string('first');
      tag(3, 0).int32(4);
      tag(5, 2).bytes(header('b', '2'));
      tag(1, 0).uint64(2);
      tag(4, 0).int32(1);
      tag(8, 2).string('second');
      tag(5, 2).bytes(header('a', '3'));
      tag(3, 0).int32(5);
      tag(4, 0).int32(0);
    }),
    frame: frame({ seq_id: '2', service: 5, method: 0, headers: [['a', '1'], ['b', '2'], ['a', '3']], payload: 'second' }),
  },
  {
    name: 'negative_service_five_bytes',
    bytes: raw((w, tag) => {
      tag(3, 0).uint32(0xffffffff);
      tag(4, 0).uint32(1);
    }),
    frame: frame({ service: -1, method: 1 }),
  },
  {
    name: 'lowest_service_both_forms',
    bytes: raw((w, tag) => {
      tag(3, 0).int32(-2147483648);  // ten bytes
      tag(2, 0).uint64(5);
      tag(3, 0).uint32(0x80000000);  // five bytes
    }),
    frame: frame({ log_id: '5', service: -2147483648 }),
  },
  {
    name: 'service_above_32_bits',
    bytes: raw((w, tag) => {
      tag(3, 0).uint64('4294967298');  // 2^32 + 2: the low 32 bits are 2
    }),
    frame: frame({ service: 2 }),
  },
  {
    name: 'unknown_fields_every_wire_type',
    bytes: raw((w, tag, header) => {
      tag(10, 0).uint64('18446744073709551615');
      tag(1, 0).uint64(11);
      tag(11, 1).fixed64(0x0102030405060708);
      tag(12, 2).bytes(Buffer.from([0x08, 0x01, 0xff]));
      tag(13, 5).fixed32(0xdeadbeef);
      tag(6, 2).string('gzip');
      tag(7, 2).string('');
      tag(9, 2).string('log');
      tag(5, 2).bytes(header('type', 'event'));
      tag(536870911, 0).uint32(1);  // the largest field number
      tag(8, 2).string('{}');
    }),
    frame: frame({ seq_id: '11', headers: [['type', 'event']], payload: '{}' }),
  },
  {
    name: 'known_fields_other_wire_types',
    bytes: raw((w, tag, header) => {
      tag(1, 2).string('not a number');
      tag(2, 1).fixed64(1);
      tag(3, 5).fixed32(1);
      tag(4, 2).bytes(Buffer.from([0x01]));
      tag(5, 0).uint32(5);
      tag(8, 0).uint32(8);
      tag(2, 0).uint64(4);
    }),
    frame: frame({ log_id: '4' }),
  },
  {
    name: 'header_with_unknown_fields',
    bytes: raw((w, tag) => {
      const h = protobuf.Writer.create();
      h.uint32(0x18).uint32(300);  // field 3, varint: skipped
      h.uint32(0x0a).string('first');
      h.uint32(0x0a).string('type');  // a second key replaces the first
      h.uint32(0x12).string('event');
      h.uint32(0x08).uint32(1);  // field 1 as a varint: skipped
      tag(5, 2).bytes(Buffer.from(h.finish()));
    }),
    frame: frame({ headers: [['type', 'event']] }),
  },
  {
    name: 'header_ended_by_unknown_value',
    bytes: raw((w, tag) => {
      const h = protobuf.Writer.create();
      h.uint32(0x0a).string('type');
      h.uint32(0x22).uint32(40);  // field 4, 40 bytes claimed, 2 present: ends the header
      h.uint32(0x12).string('x');
      tag(5, 2).bytes(Buffer.from(h.finish()));
      tag(1, 0).uint64(1);
    }),
    frame: frame({ seq_id: '1', headers: [['type', '']] }),
  },
  {
    name: 'group_wire_type',
    bytes: raw((w, tag) => {
      tag(1, 0).uint64(1);
      tag(7, 3);
      tag(7, 4);
    }),
    error: 'unknown wire type 3 for field 7',
  },
  {
    name: 'end_group_wire_type',
    bytes: raw((w, tag) => tag(12, 4)),
    error: 'unknown wire type 4 for field 12',
  },
  {
    name: 'header_fixed32',
    bytes: raw((w, tag) => {
      const h = protobuf.Writer.create();
      h.uint32(0x0a).string('type');
      h.uint32(0x1d).fixed32(1);  // field 3, wire type 5
      tag(5, 2).bytes(Buffer.from(h.finish()));
    }),
    error: 'header: unknown wire type 3/5',
  },
  {
    name: 'payload_cut_short',
    bytes: raw((w, tag) => tag(8, 2).string('{"a":1}')).subarray(0, 5),
    error: 'payload: data too short',
  },
  {
    name: 'header_cut_short',
    bytes: raw((w, tag, header) => tag(5, 2).bytes(header('type', 'event'))).subarray(0, 10),
    error: 'header: data too short',
  },
  {
    name: 'varint_cut_short',
    bytes: raw((w, tag) => tag(1, 0).uint64('300000000000')).subarray(0, 4),
    error: 'varint: unexpected end of data',
  },
];

// Bytes in protobuf text format: every byte as an octal escape.
function textEscape(bytes) {
  let out = '';
  for (const b of bytes) out += '\\' + b.toString(8).padStart(3, '0');
  return out;
}

function build() {
  const cases = [];
  const failures = [];
  for (const c of schemaCases) {
    const byProtoc = protocEncode(c.text);
    const byProtobufjs = protobufjsEncode(c.object);
    if (!byProtoc.equals(byProtobufjs)) {
      failures.push(`${c.name}: protoc and protobufjs differ\n  protoc     ${byProtoc.toString('hex')}\n` +
        `  protobufjs ${byProtobufjs.toString('hex')}`);
    }
    cases.push({ name: c.name, source: 'protoc, protobufjs', hex: byProtoc.toString('hex'), frame: c.frame });
  }
  for (const c of rawCases) {
    const entry = { name: c.name, source: 'protobufjs writer', hex: c.bytes.toString('hex') };
    if (c.error) entry.error = c.error;
    else entry.frame = c.frame;
    cases.push(entry);
  }
  return { cases, failures };
}

function fixtureText(cases) {
  return '[\n' + cases.map((c) => '  ' + JSON.stringify(c)).join(',\n') + '\n]\n';
}

const write = process.argv.includes('--write');
const { cases, failures } = build();
const expected = new Map([[fixtureFile, Buffer.from(fixtureText(cases))]]);
for (const c of cases) expected.set(path.join(corpusDir, `${c.name}.bin`), Buffer.from(c.hex, 'hex'));

if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
if (write) {
  fs.mkdirSync(path.dirname(fixtureFile), { recursive: true });
  fs.rmSync(corpusDir, { recursive: true, force: true });
  fs.mkdirSync(corpusDir, { recursive: true });
  for (const [file, bytes] of expected) fs.writeFileSync(file, bytes);
  console.log(`wrote ${cases.length} frames`);
} else {
  const stale = [];
  for (const [file, bytes] of expected) {
    if (!fs.existsSync(file) || !fs.readFileSync(file).equals(bytes)) stale.push(path.relative(root, file));
  }
  const present = fs.existsSync(corpusDir) ? fs.readdirSync(corpusDir) : [];
  for (const name of present) {
    if (!expected.has(path.join(corpusDir, name))) stale.push(`${path.relative(root, corpusDir)}/${name} (no such case)`);
  }
  if (stale.length) {
    console.error('Frame fixtures differ from what protoc and protobufjs build now ' +
      '(node tests/peers/feishu_frames.mjs --write):\n  ' + stale.join('\n  '));
    process.exit(1);
  }
  console.log(`${cases.length} frame fixtures match protoc and protobufjs`);
}
