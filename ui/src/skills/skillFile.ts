// Reading skills from outside: the Markdown skill file with its front
// matter, a JSON skill document, and ZIP archives of skill files.
import { strToU8, unzipSync, zipSync } from "fflate";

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

// Every .md file of the archive (folders and macOS resource forks left out),
// read as a skill file and marked against the installed names. Throws the
// reader's message for an archive that cannot be read.
export function readFileBytes(file: Blob): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error?.message ?? "读取文件失败");
    reader.readAsArrayBuffer(file);
  });
}

export function readSkillZip(bytes: Uint8Array, installed: Set<string>): ZipSkillFile[] {
  const entries = unzipSync(bytes, {
    filter: (f) => !f.name.endsWith("/") && f.name.endsWith(".md") && !f.name.startsWith("__MACOSX"),
  });
  const decoder = new TextDecoder();
  return Object.entries(entries).map(([path, data]) => {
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
