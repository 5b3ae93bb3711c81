// Reading skills from outside: the Markdown skill file with its front
// matter, a JSON skill document, and ZIP archives of skill files.
import { Inflate, strFromU8, strToU8, zipSync } from "fflate";

export interface SkillCandidate {
  name: string;
  description?: string;
  category?: string;
  emoji?: string;
  // Stored as the skill's configuration text; absent stores none.
  config?: unknown;
}

export type Parsed = { ok: true; candidate: SkillCandidate } | { ok: false; error: string };

export function parseSkillFile(text: string): Parsed {
  const lines = text.trim().split("\n");
  if (lines[0] !== "---") return { ok: false, error: "格式错误: 技能配置必须以 --- 开头" };
  const end = lines.indexOf("---", 1);
  if (end < 0) return { ok: false, error: "格式错误: 找不到 frontmatter 结束标记 ---" };
  const meta: Record<string, string> = {};
  for (const raw of lines.slice(1, end)) {
    const line = raw.trim();
    const colon = line.indexOf(":");
    if (colon <= 0) continue;
    meta[line.slice(0, colon).trim()] = line.slice(colon + 1).trim();
  }
  if (!meta.name) return { ok: false, error: "格式错误: 缺少必需的 name 字段" };
  const candidate: SkillCandidate = { name: meta.name };
  if (meta.description) candidate.description = meta.description;
  if (meta.category) candidate.category = meta.category;
  if (meta.emoji) candidate.emoji = meta.emoji;
  const body = lines.slice(end + 1).join("\n").trim();
  if (body) candidate.config = { instructions: body };
  return { ok: true, candidate };
}

const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : undefined);

// A fetched document: a skill file when it starts with the front-matter
// line, else a JSON skill object.
export function parseSkillDocument(doc: string): Parsed {
  if (doc.trim().startsWith("---")) return parseSkillFile(doc);
  let value: unknown;
  try {
    value = JSON.parse(doc);
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
  const obj = (value && typeof value === "object" && !Array.isArray(value) ? value : {}) as Record<string, unknown>;
  if (!obj.name || typeof obj.name !== "string") return { ok: false, error: "缺少必需的 name 字段" };
  const candidate: SkillCandidate = { name: obj.name };
  const description = text(obj.description), category = text(obj.category), emoji = text(obj.emoji);
  if (description) candidate.description = description;
  if (category) candidate.category = category;
  if (emoji) candidate.emoji = emoji;
  if (obj.config !== undefined && obj.config !== null) candidate.config = obj.config;
  return { ok: true, candidate };
}

export function candidateInput(c: SkillCandidate) {
  return {
    name: c.name,
    description: c.description ?? null,
    category: c.category ?? null,
    config: c.config === undefined ? null : JSON.stringify(c.config),
  };
}

export function candidateInstructions(c: SkillCandidate): string | undefined {
  const cfg = c.config;
  if (cfg && typeof cfg === "object" && typeof (cfg as { instructions?: unknown }).instructions === "string") {
    return (cfg as { instructions: string }).instructions || undefined;
  }
  return undefined;
}

export interface ZipSkillFile {
  fileName: string;
  path: string;
  candidate?: SkillCandidate;
  error?: string;
  installed: boolean;
}

export function readFileBytes(file: Blob): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error?.message ?? "读取文件失败");
    reader.readAsArrayBuffer(file);
  });
}

// What an imported archive may unpack to: all entries together, and any one
// skill (.md) or JSON entry. Sizes count as each entry declares them before
// anything is inflated, and again as the bytes come, since a declared size
// can lie.
export interface ZipLimits {
  total: number;
  entry: number;
}
export const ZIP_LIMITS: ZipLimits = { total: 20 << 20, entry: 2 << 20 };

const sizeText = (bytes: number) =>
  bytes >= 1 << 20 && bytes % (1 << 20) === 0 ? `${bytes / (1 << 20)} MiB`
    : bytes >= 1024 && bytes % 1024 === 0 ? `${bytes / 1024} KiB` : `${bytes} bytes`;
const tooLarge = (limits: ZipLimits) => `解压后的内容超过 ${sizeText(limits.total)} 上限`;
const entryTooLarge = (name: string, limits: ZipLimits) => `${name} 超过单个文件 ${sizeText(limits.entry)} 上限`;

interface ZipEntry {
  name: string;
  method: number;
  compressedSize: number;
  size: number;
  dataStart: number;
}

const invalid = () => new Error("invalid zip data");

// The entries of the central directory, with where each one's data starts.
function zipEntries(b: Uint8Array): ZipEntry[] {
  const u16 = (at: number) => {
    if (at < 0 || at + 2 > b.length) throw invalid();
    return b[at] | (b[at + 1] << 8);
  };
  const u32 = (at: number) => u16(at) + u16(at + 2) * 0x10000;
  const u64 = (at: number) => u32(at) + u32(at + 4) * 0x100000000;
  let end = b.length - 22;
  while (end >= 0 && u32(end) !== 0x06054b50) {
    if (b.length - end > 65557) throw invalid();
    --end;
  }
  if (end < 0) throw invalid();
  let count = u16(end + 10);
  let at = u32(end + 16);
  if (count === 0xffff || at === 0xffffffff) {
    const locator = end - 20;
    if (locator >= 0 && u32(locator) === 0x07064b50) {
      const z = u64(locator + 8);
      if (u32(z) === 0x06064b50) {
        count = u64(z + 32);
        at = u64(z + 48);
      }
    }
  }
  const entries: ZipEntry[] = [];
  for (let i = 0; i < count; ++i) {
    if (u32(at) !== 0x02014b50) throw invalid();
    const flags = u16(at + 8), nameLength = u16(at + 28), extraLength = u16(at + 30), commentLength = u16(at + 32);
    let compressedSize = u32(at + 20), size = u32(at + 24), local = u32(at + 42);
    const nameAt = at + 46;
    if (nameAt + nameLength > b.length) throw invalid();
    const name = strFromU8(b.subarray(nameAt, nameAt + nameLength), !(flags & 2048));
    // Sizes and offset past 32 bits live in the ZIP64 extra field, in this order.
    for (let x = nameAt + nameLength; x + 4 <= nameAt + nameLength + extraLength; x += 4 + u16(x + 2)) {
      if (u16(x) !== 1) continue;
      let v = x + 4;
      if (size === 0xffffffff) size = u64(v), v += 8;
      if (compressedSize === 0xffffffff) compressedSize = u64(v), v += 8;
      if (local === 0xffffffff) local = u64(v);
      break;
    }
    if (u32(local) !== 0x04034b50) throw invalid();
    const dataStart = local + 30 + u16(local + 26) + u16(local + 28);
    if (dataStart + compressedSize > b.length) throw invalid();
    entries.push({ name, method: u16(at + 10), compressedSize, size, dataStart });
    at = nameAt + nameLength + extraLength + commentLength;
  }
  return entries;
}

// Compressed bytes go in small steps, so that no step inflates to much more
// than a megabyte before the count stops it.
const INFLATE_STEP = 1024;

// The entry's bytes, or null once they pass `room`.
function inflateAtMost(entry: ZipEntry, b: Uint8Array, room: number): Uint8Array | null {
  const data = b.subarray(entry.dataStart, entry.dataStart + entry.compressedSize);
  if (entry.method === 0) return data.length > room ? null : data.slice();
  if (entry.method !== 8) throw new Error("unknown compression type " + entry.method);
  const chunks: Uint8Array[] = [];
  let size = 0;
  const inflater = new Inflate((chunk) => {
    size += chunk.length;
    if (size <= room) chunks.push(chunk);
  });
  for (let at = 0; at < data.length && size <= room; at += INFLATE_STEP) {
    inflater.push(data.subarray(at, at + INFLATE_STEP), false);
  }
  if (size <= room) inflater.push(new Uint8Array(0), true);
  if (size > room) return null;
  const out = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) out.set(c, at), at += c.length;
  return out;
}

// Every .md file of the archive (folders and macOS resource forks left out),
// read as a skill file and marked against the installed names. Throws the
// reader's message for an archive that cannot be read, and a message naming
// the limit for one that unpacks to more than `limits` allow.
export function readSkillZip(bytes: Uint8Array, installed: Set<string>, limits: ZipLimits = ZIP_LIMITS): ZipSkillFile[] {
  const entries = zipEntries(bytes);
  let declared = 0;
  for (const e of entries) {
    declared += e.size;
    if (declared > limits.total) throw new Error(tooLarge(limits));
    if (/\.(md|json)$/i.test(e.name) && e.size > limits.entry) throw new Error(entryTooLarge(e.name, limits));
  }
  const files = new Map<string, Uint8Array>();
  let inflated = 0;
  for (const e of entries) {
    if (e.name.endsWith("/") || !e.name.endsWith(".md") || e.name.startsWith("__MACOSX")) continue;
    const room = Math.min(limits.entry, limits.total - inflated);
    const data = inflateAtMost(e, bytes, room);
    if (!data) throw new Error(room < limits.entry ? tooLarge(limits) : entryTooLarge(e.name, limits));
    inflated += data.length;
    files.set(e.name, data);
  }
  const decoder = new TextDecoder();
  return [...files].map(([path, data]) => {
    const fileName = path.slice(path.lastIndexOf("/") + 1);
    const parsed = parseSkillFile(decoder.decode(data));
    if (!parsed.ok) return { fileName, path, error: parsed.error, installed: false };
    return { fileName, path, candidate: parsed.candidate, installed: installed.has(parsed.candidate.name) };
  });
}

const SAMPLE_SKILL = `---
name: 示例技能
description: 一个示例技能，演示技能文件的格式
category: 示例
emoji: 🧩
---
# 示例技能

当用户需要时，按以下步骤完成任务：

1. 先确认用户的具体需求。
2. 选择合适的工具执行。
3. 用简洁的要点汇报结果。`;

const WRITING_SKILL = `---
name: 写作助手
description: 帮助撰写、润色和改写中文文章
category: 内容创作
emoji: ✍️
---
# 写作助手

- 撰写：先列提纲给用户确认，再分段成文。
- 润色：保持原意，修正错别字和病句，让表达更通顺。
- 改写：按用户指定的风格和字数调整，输出修改前后的要点对比。`;

const README = `技能文件格式说明

每个技能是一个 .md 文件，以 --- 开头的 frontmatter 写明技能信息，之后是技能指令：

---
name: 技能名称（必填，唯一）
description: 一句话说明（可选）
category: 分类（可选）
emoji: 图标（可选）
---
这里写 Markdown 格式的技能指令，AI 使用此技能时会参考。

把一个或多个 .md 文件打包成 ZIP，即可在「导入技能 → ZIP 导入」中一次导入。
`;

export const SAMPLE_SKILL_FILE = SAMPLE_SKILL;

// The archive writer tells files from folders by Uint8Array identity, which
// an encoder's array from another realm fails; a copy is always ours.
export const utf8 = (s: string) => new Uint8Array(strToU8(s));

export function templateZip(): Uint8Array {
  return zipSync({
    "示例技能.md": utf8(SAMPLE_SKILL),
    "写作助手.md": utf8(WRITING_SKILL),
    "README.txt": utf8(README),
  });
}
