// Reading what an xev window received, and texts for typing into it.
//
//   typedText(xev.output())   // the characters of its KeyPress events, in order
//   keylessText(200)          // 200 distinct CJK characters with ASCII between
//   await keyMap(desktop)     // the display's key map, to compare before and after
//
// xev's output has to be read as it comes (a "data" handler): xev that
// cannot write handles its later events late, when the key codes they name
// may already carry other characters.

const MODIFIERS = new Set([0xffe1, 0xffe2, 0xffe3, 0xffe4, 0xffe9, 0xffea]);

// The characters that xev's KeyPress events stand for: keysyms of Unicode
// characters, Latin-1 ones, and Return as a line break; modifiers left out.
export function typedText(output) {
  let text = "";
  for (const block of output.split("\n\n")) {
    if (!block.trimStart().startsWith("KeyPress event")) continue;
    const hex = /\(keysym (0x[0-9a-f]+),/.exec(block)?.[1];
    if (!hex) {
      text += "<no keysym>";
      continue;
    }
    const sym = Number(hex);
    if (MODIFIERS.has(sym)) continue;
    if (sym === 0xff0d) text += "\n";
    else if (sym >= 0x1000000) text += String.fromCodePoint(sym - 0x1000000);
    else if (sym < 0x100) text += String.fromCodePoint(sym);
    else text += `<${hex}>`;
  }
  return text;
}

// `distinct` CJK characters that no key carries, with ASCII words and line
// breaks between every ten of them.
export function keylessText(distinct) {
  let out = "";
  for (let i = 0; i < distinct; ++i) {
    out += String.fromCodePoint(0x4e00 + 37 * i);
    if (i % 10 === 9) out += i % 20 === 19 ? "\n" : " Go 42! ";
  }
  return out;
}

// The display's keyboard description as the X server holds it.
export async function keyMap(desktop) {
  return desktop.x("xkbcomp", ["-xkb", desktop.display, "-"]);
}

// Where two texts first differ, for a readable failure.
export function firstDifference(got, wanted) {
  const a = [...got], b = [...wanted];
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) ++i;
  return i === a.length && i === b.length ? null
    : `after ${i} characters: got ${JSON.stringify(a.slice(i, i + 20).join(""))}, wanted ${JSON.stringify(b.slice(i, i + 20).join(""))}`;
}
