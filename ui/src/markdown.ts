// A small Markdown reader for the model's answers. It produces a tree that
// the page renders as React elements, so no text ever becomes HTML: raw HTML
// in the answer is dropped (script and style elements with their content),
// images become their alt text, and a link keeps its address only when it is
// http, https or mailto (shown, never followed).

export type Inline =
  | { t: "text"; v: string }
  | { t: "code"; v: string }
  | { t: "strong" | "em" | "del"; c: Inline[] }
  | { t: "link"; href: string | null; c: Inline[] }
  | { t: "br" };

export type Align = "" | "left" | "center" | "right";

export type Block =
  | { t: "p"; c: Inline[] }
  | { t: "h"; level: number; c: Inline[] }
  | { t: "code"; lang: string; v: string }
  | { t: "quote"; c: Block[] }
  | { t: "list"; ordered: boolean; start: number; items: Block[][] }
  | { t: "hr" }
  | { t: "table"; align: Align[]; head: Inline[][]; rows: Inline[][][] };

// ---------------------------------------------------------------------------
// Addresses

export function safeUrl(raw: string): string | null {
  // Browsers ignore control characters and blanks inside a scheme, so they
  // are removed before the scheme is judged.
  // eslint-disable-next-line no-control-regex
  const compact = raw.replace(/[\u0000-\u0020\u007f-\u009f]/g, "");
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(compact);
  if (!m) return null;
  const scheme = m[1].toLowerCase();
  if (scheme !== "http" && scheme !== "https" && scheme !== "mailto") return null;
  return raw.trim();
}

// ---------------------------------------------------------------------------
// Raw HTML

const DROPPED_ELEMENTS = /<(script|style|iframe|object|embed|template|textarea|noscript|svg|math)\b[^>]*>[\s\S]*?<\/\1\s*>/gi;
const COMMENT = /<!--[\s\S]*?(?:-->|$)/g;
const TAG = /^<\/?[A-Za-z][A-Za-z0-9:-]*(?:\s[^<>]*)?\/?>/;

// An element that opens inside inline code (an odd number of backquotes
// before it on its line) is code the model shows, not markup.
function insideInlineCode(text: string, at: number): boolean {
  const lineStart = text.lastIndexOf("\n", at - 1) + 1;
  return (text.slice(lineStart, at).match(/`/g)?.length ?? 0) % 2 === 1;
}

function dropHtmlElements(text: string): string {
  const drop = (m: string, ...rest: unknown[]) => {
    const at = rest[rest.length - 2] as number;
    const whole = rest[rest.length - 1] as string;
    return insideInlineCode(whole, at) ? m : "";
  };
  return text.replace(COMMENT, drop).replace(DROPPED_ELEMENTS, drop);
}

// ---------------------------------------------------------------------------
// Inline

const PUNCT = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

function isSpace(ch: string | undefined): boolean {
  return ch === undefined || /\s/.test(ch);
}

function isWord(ch: string | undefined): boolean {
  return ch !== undefined && /[\p{L}\p{N}]/u.test(ch);
}

// The index of the "]" that closes the "[" at i, or -1.
function closingBracket(s: string, i: number): number {
  let depth = 0;
  for (let j = i; j < s.length; j++) {
    const ch = s[j];
    if (ch === "\\") j++;
    else if (ch === "`") {
      const end = s.indexOf("`", j + 1);
      if (end < 0) return -1;
      j = end;
    } else if (ch === "[") depth++;
    else if (ch === "]" && --depth === 0) return j;
  }
  return -1;
}

// Reads "(url "title")" at i; answers the url and the index after ")".
function linkTarget(s: string, i: number): { url: string; end: number } | null {
  if (s[i] !== "(") return null;
  let j = i + 1;
  while (s[j] === " ") j++;
  let url = "";
  if (s[j] === "<") {
    const close = s.indexOf(">", j);
    if (close < 0) return null;
    url = s.slice(j + 1, close);
    j = close + 1;
  } else {
    let depth = 0;
    const from = j;
    for (; j < s.length; j++) {
      const ch = s[j];
      if (ch === "\\") j++;
      else if (ch === "(") depth++;
      else if (ch === ")") {
        if (depth === 0) break;
        depth--;
      } else if (/\s/.test(ch)) break;
    }
    url = s.slice(from, j);
  }
  while (s[j] === " ") j++;
  if (s[j] === '"' || s[j] === "'") {
    const close = s.indexOf(s[j], j + 1);
    if (close < 0) return null;
    j = close + 1;
    while (s[j] === " ") j++;
  }
  if (s[j] !== ")") return null;
  return { url, end: j + 1 };
}

// Finds the closing delimiter for emphasis opened at i with marker m.
function closingDelimiter(s: string, m: string, from: number): number {
  for (let j = from; j < s.length; j++) {
    const ch = s[j];
    if (ch === "\\") {
      j++;
      continue;
    }
    if (ch === "`") {
      const end = s.indexOf("`", j + 1);
      if (end >= 0) j = end;
      continue;
    }
    if (s.startsWith(m, j) && !isSpace(s[j - 1]) && j > from) {
      if (m.length === 1 && s[j + 1] === m) {
        j++;
        continue;
      }
      if (m[0] === "_" && isWord(s[j + m.length])) continue;
      return j;
    }
  }
  return -1;
}

export function parseInline(src: string): Inline[] {
  const out: Inline[] = [];
  let text = "";
  const flush = () => {
    if (text) out.push({ t: "text", v: text });
    text = "";
  };
  const s = src;
  let i = 0;
  while (i < s.length) {
    const ch = s[i];
    if (ch === "\\" && i + 1 < s.length && PUNCT.includes(s[i + 1])) {
      text += s[i + 1];
      i += 2;
      continue;
    }
    if (ch === "\\" && s[i + 1] === "\n") {
      flush();
      out.push({ t: "br" });
      i += 2;
      continue;
    }
    if (ch === "\n") {
      text = text.replace(/ +$/, "");
      flush();
      out.push({ t: "br" });
      i++;
      while (s[i] === " ") i++;
      continue;
    }
    if (ch === "`") {
      let n = 0;
      while (s[i + n] === "`") n++;
      const fence = "`".repeat(n);
      let j = s.indexOf(fence, i + n);
      while (j >= 0 && s[j + n] === "`") {
        let k = j;
        while (s[k] === "`") k++;
        j = s.indexOf(fence, k);
      }
      if (j < 0) {
        text += fence;
        i += n;
        continue;
      }
      let code = s.slice(i + n, j).replace(/\n/g, " ");
      if (code.length > 2 && code.startsWith(" ") && code.endsWith(" ") && code.trim()) code = code.slice(1, -1);
      flush();
      out.push({ t: "code", v: code });
      i = j + n;
      continue;
    }
    if (ch === "<") {
      const auto = /^<([a-zA-Z][a-zA-Z0-9+.-]*:[^\s<>]*)>/.exec(s.slice(i));
      if (auto) {
        flush();
        out.push({ t: "link", href: safeUrl(auto[1]), c: [{ t: "text", v: auto[1] }] });
        i += auto[0].length;
        continue;
      }
      const tag = TAG.exec(s.slice(i));
      if (tag) {
        i += tag[0].length;
        continue;
      }
    }
    if (ch === "!" && s[i + 1] === "[") {
      const close = closingBracket(s, i + 1);
      const target = close >= 0 ? linkTarget(s, close + 1) : null;
      if (target) {
        flush();
        out.push(...parseInline(s.slice(i + 2, close)));
        i = target.end;
        continue;
      }
    }
    if (ch === "[") {
      const close = closingBracket(s, i);
      const target = close >= 0 ? linkTarget(s, close + 1) : null;
      if (target) {
        flush();
        out.push({ t: "link", href: safeUrl(target.url), c: parseInline(s.slice(i + 1, close)) });
        i = target.end;
        continue;
      }
    }
    if (ch === "~" && s[i + 1] === "~" && !isSpace(s[i + 2])) {
      const j = s.indexOf("~~", i + 2);
      if (j > i + 2) {
        flush();
        out.push({ t: "del", c: parseInline(s.slice(i + 2, j)) });
        i = j + 2;
        continue;
      }
    }
    if (ch === "*" || ch === "_") {
      const double = s[i + 1] === ch;
      const m = double ? ch + ch : ch;
      const opensWord = ch === "_" && isWord(s[i - 1]);
      if (!opensWord && !isSpace(s[i + m.length])) {
        const j = closingDelimiter(s, m, i + m.length);
        if (j > i + m.length) {
          flush();
          out.push({ t: double ? "strong" : "em", c: parseInline(s.slice(i + m.length, j)) });
          i = j + m.length;
          continue;
        }
      }
      text += m;
      i += m.length;
      continue;
    }
    text += ch;
    i++;
  }
  flush();
  return out;
}

// ---------------------------------------------------------------------------
// Blocks

const FENCE = /^ {0,3}(`{3,}|~{3,})\s*([^\s`]*)/;
const HEADING = /^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$/;
const RULE = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const QUOTE = /^ {0,3}> ?(.*)$/;
const ITEM = /^( {0,12})([-*+]|\d{1,9}[.)])(?:[ \t]+(.*))?$/;
const TABLE_RULE = /^ *\|? *:?-+:? *(?:\| *:?-+:? *)*\|? *$/;

function splitRow(line: string): string[] {
  let s = line.trim();
  if (s.startsWith("|")) s = s.slice(1);
  if (s.endsWith("|") && !s.endsWith("\\|")) s = s.slice(0, -1);
  const cells: string[] = [];
  let cur = "";
  let inCode = false;
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (ch === "\\" && s[i + 1] === "|") {
      cur += "|";
      i++;
    } else if (ch === "`") {
      inCode = !inCode;
      cur += ch;
    } else if (ch === "|" && !inCode) {
      cells.push(cur.trim());
      cur = "";
    } else cur += ch;
  }
  cells.push(cur.trim());
  return cells;
}

function startsBlock(line: string): boolean {
  return FENCE.test(line) || HEADING.test(line) || RULE.test(line) || QUOTE.test(line) ||
    /^ {0,3}([-*+]|1[.)])[ \t]+\S/.test(line);
}

function parseBlocks(lines: string[]): Block[] {
  const out: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (!line.trim()) {
      i++;
      continue;
    }
    const fence = FENCE.exec(line);
    if (fence) {
      const mark = fence[1];
      const indent = line.length - line.trimStart().length;
      const body: string[] = [];
      i++;
      while (i < lines.length) {
        const l = lines[i];
        const t = l.trim();
        if (t.startsWith(mark[0].repeat(mark.length)) && /^([`~])\1*$/.test(t) && t[0] === mark[0]) {
          i++;
          break;
        }
        body.push(l.slice(Math.min(indent, l.length - l.trimStart().length)));
        i++;
      }
      out.push({ t: "code", lang: fence[2] ?? "", v: body.join("\n") });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      out.push({ t: "h", level: heading[1].length, c: parseInline(heading[2] ?? "") });
      i++;
      continue;
    }
    if (RULE.test(line)) {
      out.push({ t: "hr" });
      i++;
      continue;
    }
    if (QUOTE.test(line)) {
      const inner: string[] = [];
      while (i < lines.length && lines[i].trim()) {
        const q = QUOTE.exec(lines[i]);
        if (q) inner.push(q[1]);
        else if (startsBlock(lines[i])) break;
        else inner.push(lines[i]);
        i++;
      }
      out.push({ t: "quote", c: parseBlocks(inner) });
      continue;
    }
    const item = ITEM.exec(line);
    if (item) {
      const ordered = /\d/.test(item[2]);
      const indent = item[1].length;
      const items: Block[][] = [];
      const start = ordered ? parseInt(item[2], 10) : 1;
      while (i < lines.length) {
        const m = ITEM.exec(lines[i]);
        if (!m || m[1].length !== indent || /\d/.test(m[2]) !== ordered) break;
        const contentIndent = indent + m[2].length + 1;
        const body: string[] = [m[3] ?? ""];
        i++;
        while (i < lines.length) {
          const l = lines[i];
          const lead = l.length - l.trimStart().length;
          if (!l.trim()) {
            // A blank line ends the item unless indented content follows.
            let k = i + 1;
            while (k < lines.length && !lines[k].trim()) k++;
            if (k < lines.length && lines[k].length - lines[k].trimStart().length >= contentIndent) {
              for (; i < k; i++) body.push("");
              continue;
            }
            break;
          }
          if (lead >= contentIndent || (lead > indent && ITEM.test(l))) {
            body.push(l.slice(Math.min(lead, contentIndent)));
          } else if (!ITEM.test(l) && !startsBlock(l)) {
            body.push(l.trimStart());
          } else break;
          i++;
        }
        items.push(parseBlocks(body));
        // Items separated by blank lines still belong to one list.
        let k = i;
        while (k < lines.length && !lines[k].trim()) k++;
        const next = k < lines.length ? ITEM.exec(lines[k]) : null;
        if (next && next[1].length === indent && /\d/.test(next[2]) === ordered) i = k;
        else break;
      }
      out.push({ t: "list", ordered, start, items });
      continue;
    }
    if (line.includes("|") && i + 1 < lines.length && lines[i + 1].includes("-") && TABLE_RULE.test(lines[i + 1])) {
      const head = splitRow(line);
      const align: Align[] = splitRow(lines[i + 1]).map((c) => {
        const l = c.startsWith(":"), r = c.endsWith(":");
        return l && r ? "center" : r ? "right" : l ? "left" : "";
      });
      if (align.length === head.length) {
        const rows: Inline[][][] = [];
        i += 2;
        while (i < lines.length && lines[i].trim() && lines[i].includes("|")) {
          const cells = splitRow(lines[i]);
          rows.push(head.map((_, k) => parseInline(cells[k] ?? "")));
          i++;
        }
        out.push({ t: "table", align, head: head.map(parseInline), rows });
        continue;
      }
    }
    const para: string[] = [line];
    i++;
    while (i < lines.length && lines[i].trim() && !startsBlock(lines[i])) {
      if (lines[i].includes("|") && i + 1 < lines.length && TABLE_RULE.test(lines[i + 1]) && lines[i + 1].includes("-")) break;
      para.push(lines[i]);
      i++;
    }
    out.push({ t: "p", c: parseInline(para.join("\n").trim()) });
  }
  return out;
}

// Splits the answer into fenced code and the rest, so that raw-HTML removal
// never touches code the model shows.
function withoutHtmlOutsideCode(src: string): string {
  const lines = src.split("\n");
  const parts: string[] = [];
  let plain: string[] = [];
  let fence: string | null = null;
  const flushPlain = () => {
    if (plain.length) parts.push(dropHtmlElements(plain.join("\n")));
    plain = [];
  };
  for (const line of lines) {
    if (fence === null) {
      const m = FENCE.exec(line);
      if (m) {
        flushPlain();
        fence = m[1];
        parts.push(line);
      } else plain.push(line);
    } else {
      parts.push(line);
      const t = line.trim();
      if (t[0] === fence[0] && t.length >= fence.length && /^([`~])\1*$/.test(t)) fence = null;
    }
  }
  flushPlain();
  return parts.join("\n");
}

export function parseMarkdown(src: string): Block[] {
  const text = withoutHtmlOutsideCode(src.replace(/\r\n?/g, "\n").replace(/\t/g, "    "));
  return parseBlocks(text.split("\n"));
}
