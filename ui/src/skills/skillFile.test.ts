// The size limits of a ZIP import: declared sizes are checked before
// anything is inflated, and inflated bytes are counted as they come, so an
// archive whose sizes lie is stopped too.
import { zipSync } from "fflate";
import { readSkillZip, utf8, ZipLimits } from "./skillFile";

const limits: ZipLimits = { total: 64 << 10, entry: 16 << 10 };
const skill = (name: string, body = "") => `---\nname: ${name}\n---\n${body}`;

// An archive whose entries all declare `declared` bytes, in the central
// directory and in the local headers alike.
function lyingZip(files: Record<string, string>, declared: number): Uint8Array {
  const zip = zipSync(Object.fromEntries(Object.entries(files).map(([k, v]) => [k, utf8(v)])));
  const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  for (let at = 0; at + 4 <= zip.length; ++at) {
    const sig = view.getUint32(at, true);
    if (sig === 0x04034b50) view.setUint32(at + 22, declared, true);
    if (sig === 0x02014b50) view.setUint32(at + 24, declared, true);
  }
  return zip;
}

const zipOf = (files: Record<string, string>) =>
  zipSync(Object.fromEntries(Object.entries(files).map(([k, v]) => [k, utf8(v)])));

describe("ZIP import limits", () => {
  it.each([
    ["a skill file over the entry limit", zipOf({ "a.md": skill("a", "x".repeat(20 << 10)) }),
      "a.md 超过单个文件 16 KiB 上限"],
    ["a JSON entry over the entry limit, though it is not read", zipOf({ "ok.md": skill("ok"), "d.json": "1".repeat(17 << 10) }),
      "d.json 超过单个文件 16 KiB 上限"],
    ["entries that total more than the limit", zipOf(Object.fromEntries(
      [0, 1, 2, 3, 4].map((i) => [`notes${i}.txt`, "t".repeat(15 << 10)]).concat([["a.md", skill("a")]]))),
      "解压后的内容超过 64 KiB 上限"],
    ["a skill file that declares 10 bytes and inflates to 1 MiB", lyingZip({ "a.md": skill("a", "z".repeat(1 << 20)) }, 10),
      "a.md 超过单个文件 16 KiB 上限"],
    ["small skill files that lie their way past the total", lyingZip(Object.fromEntries(
      [0, 1, 2, 3, 4, 5].map((i) => [`s${i}.md`, skill(`s${i}`, "y".repeat(12 << 10))])), 100),
      "解压后的内容超过 64 KiB 上限"],
  ])("%s is refused with the limit", (_, zip, message) => {
    expect(() => readSkillZip(zip, new Set(), limits)).toThrow(message);
  });

  it("entries exactly at the limits are read", () => {
    const body = (name: string) => {
      const head = skill(name);
      return head + "b".repeat((16 << 10) - utf8(head).length);
    };
    const files = readSkillZip(zipOf({ "a.md": body("a"), "b.md": body("b"), "c.md": body("c"), "d.md": body("d") }),
      new Set(["d"]), limits);
    expect(files.map((f) => [f.fileName, f.candidate?.name, f.installed])).toEqual([
      ["a.md", "a", false], ["b.md", "b", false], ["c.md", "c", false], ["d.md", "d", true],
    ]);
  });

  it("stored entries are read like deflated ones", () => {
    const stored = zipSync({ "dir/s.md": [utf8(skill("stored", "body")), { level: 0 }] });
    expect(readSkillZip(stored, new Set(), limits)[0].candidate).toEqual({ name: "stored", config: { instructions: "body" } });
  });

  it.each([
    ["a truncated archive", zipOf({ "a.md": skill("a") }).slice(0, 40)],
    ["data that runs past the end", lyingZip({ "a.md": skill("a") }, 10).slice(0, -30)],
  ])("%s fails as unreadable", (_, zip) => {
    expect(() => readSkillZip(zip, new Set(), limits)).toThrow();
  });
});
