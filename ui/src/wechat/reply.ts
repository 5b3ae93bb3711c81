// Turning an agent answer into WeChat text: WeChat shows no Markdown, so the
// answer is flattened to plain lines, headed with the question it answers
// and cut into pieces the input box takes.

export const CHUNK_SIZE = 1500;
const MIN_CUT = CHUNK_SIZE / 2;

// Wide characters take two columns in WeChat's font.
function displayWidth(text: string): number {
  let w = 0;
  for (const ch of text) w += ch.codePointAt(0)! > 255 ? 2 : 1;
  return w;
}

const SEPARATOR = /^\|[|\-:\s]*\|$/;

function cellsOf(line: string): string[] {
  const inner = line.slice(line.indexOf("|") + 1, line.lastIndexOf("|"));
  return inner.split("|").map((c) => c.trim());
}

function flattenTable(run: string): string {
  const lines = run.trim().split("\n").filter((l) => l.trim() !== "");
  if (lines.length < 2 || !SEPARATOR.test(lines[1].trim())) return run;
  const rows = [lines[0], ...lines.slice(2)].map(cellsOf);
  const columns = rows[0].length;
  const widths = Array.from({ length: columns }, (_, i) => Math.max(...rows.map((r) => displayWidth(r[i] ?? ""))));
  const pad = (cell: string, i: number) => cell + " ".repeat(widths[i] - displayWidth(cell));
  const text = rows.map((r) => widths.map((_, i) => pad(r[i] ?? "", i)).join("  "));
  text.splice(1, 0, widths.map((w) => "─".repeat(w)).join("──"));
  // The line break that ended the table stays, so the next line does not
  // run into the last row.
  return text.join("\n") + (run.endsWith("\n") ? "\n" : "");
}

export function flattenMarkdown(answer: string): string {
  return answer
    .replace(/```\w*\n([\s\S]*?)```/g, "$1")
    .replace(/^(?:\|[^\n]*\|(?:\n|$))+/gm, flattenTable)
    .replace(/^#{1,4}[ \t]+(.+)$/gm, "【$1】")
    .replace(/\*\*(.+?)\*\*/g, "$1")
    .replace(/\*(.+?)\*/g, "$1")
    .replace(/`(.+?)`/g, "$1")
    .replace(/^- /gm, "• ")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;

// Where the next piece ends: a paragraph break, else a line break, else just
// after a full stop, when one lies in the second half; else the size limit.
function cutPoint(text: string): number {
  const para = text.lastIndexOf("\n\n", CHUNK_SIZE);
  if (para > MIN_CUT) return para;
  const line = text.lastIndexOf("\n", CHUNK_SIZE);
  if (line > MIN_CUT) return line;
  const stop = text.lastIndexOf("。", CHUNK_SIZE);
  if (stop > MIN_CUT) return stop + 1;
  // Never split a character made of two code units.
  return isHighSurrogate(text.charCodeAt(CHUNK_SIZE - 1)) ? CHUNK_SIZE - 1 : CHUNK_SIZE;
}

// Lengths count UTF-16 code units, as the input box does.
export function chunkText(text: string): string[] {
  if (text.length <= CHUNK_SIZE) return [text];
  const chunks: string[] = [];
  let rest = text;
  while (rest) {
    if (rest.length <= CHUNK_SIZE) {
      chunks.push(rest);
      break;
    }
    const cut = cutPoint(rest);
    const piece = rest.slice(0, cut).trim();
    if (piece) chunks.push(piece);
    rest = rest.slice(cut).trim();
  }
  return chunks.map((c, i) => (i === 0 ? c : "【续" + (i + 1) + "】" + c));
}

// The question as the reply quotes it: whole up to 20 characters.
export function quoteQuestion(content: string): string {
  const chars = Array.from(content);
  return chars.length <= 20 ? content : chars.slice(0, 20).join("") + "...";
}

export function replyChunks(question: string, answer: string): string[] {
  return chunkText("【Bot】回复「" + quoteQuestion(question) + "」：\n" + flattenMarkdown(answer));
}

// The loop's own replies come back through the page; they are not questions.
export const isOwnReply = (content: string) => content.startsWith("【Bot】") || content.startsWith("【续");
