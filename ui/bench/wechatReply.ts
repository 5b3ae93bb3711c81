// Flattening and chunking one long agent answer for WeChat: 100,000
// characters of headings, tables, lists, code and plain paragraphs. Prints a
// table of milliseconds; the target is under 50 ms for both together.
//   npm run bench:wechat
import { chunkText, flattenMarkdown, replyChunks } from "../src/wechat/reply";

function answer(size: number): string {
  const parts: string[] = [];
  let n = 0;
  let length = 0;
  while (length < size) {
    const block = [
      `## 第 ${n} 节`,
      `这是**第 ${n} 段**说明，包含 *强调*、\`代码\` 和一些普通文字。`.repeat(4),
      "| 名称 | 数量 | 说明 |",
      "|:--|--:|---|",
      ...Array.from({ length: 8 }, (_, i) => `| 项目${i} | ${i * 17} | 第 ${n} 节的第 ${i} 行 |`),
      "",
      "- 第一点\n- 第二点\n- 第三点",
      "```ts\nconst x = " + n + ";\n```",
      "",
      "",
      "",
    ].join("\n");
    parts.push(block);
    length += block.length;
    n++;
  }
  return parts.join("\n").slice(0, size);
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test("flattening and chunking a 100,000-character answer", () => {
  const text = answer(100_000);
  const flatten: number[] = [];
  const chunk: number[] = [];
  const both: number[] = [];
  let pieces = 0;
  for (let run = 0; run < 20; run++) {
    let start = performance.now();
    const flat = flattenMarkdown(text);
    flatten.push(performance.now() - start);
    start = performance.now();
    pieces = chunkText(flat).length;
    chunk.push(performance.now() - start);
    start = performance.now();
    replyChunks("请总结一下", text);
    both.push(performance.now() - start);
  }
  const row = (step: string, xs: number[]) =>
    ({ step, "median ms": median(xs).toFixed(2), "max ms": Math.max(...xs).toFixed(2) });
  console.table([
    row("flatten (100,000 characters)", flatten),
    row(`chunk (${pieces} pieces)`, chunk),
    row("header, flatten and chunk", both),
  ]);
}, 120_000);
