// The stand-in desktop tools (open, osascript, screencapture) of
// tests/support/desktop_standin.sh in a folder of their own, for an
// application started with `env` (their folder first on PATH). Each run is
// recorded; what it prints and how it exits come from rules, the first
// matching one winning (a rule matches when the arguments, joined by blanks,
// contain its text; "" always matches):
//   const tools = makeDesktopTools();
//   tools.rule("osascript", "front window", 0, "0,0,10,10");
//   tools.setShot(pngBytes);        // what screencapture writes
//   const app = await startApp(desktop, { env: tools.env });
//   tools.calls();                  // [[program, ...args], ...] in order
//   tools.remove();
import { copyFileSync, chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, appendFileSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { sourceDir, standInBin } from "./harness.mjs";

const field = (s) => (s === "" ? "-" : s);

export function makeDesktopTools() {
  const dir = mkdtempSync(path.join(os.tmpdir(), "sorvane-desktop-"));
  const bin = path.join(dir, "bin");
  mkdirSync(path.join(dir, "calls"));
  mkdirSync(bin);
  writeFileSync(path.join(dir, "rules"), "");
  const tool = path.join(dir, "standin.sh");
  copyFileSync(path.join(sourceDir, "tests/support/desktop_standin.sh"), tool);
  chmodSync(tool, 0o700);
  for (const name of ["open", "osascript", "screencapture"]) symlinkSync(tool, path.join(bin, name));
  const add = (program, contains, code, out, err, once) =>
    appendFileSync(path.join(dir, "rules"), [program, field(contains), code, field(out), field(err), once ? 1 : 0].join("\t") + "\n");
  return {
    dir,
    env: { PATH: `${bin}:${standInBin}:${process.env.PATH ?? "/usr/bin:/bin"}`, STANDIN_DIR: dir },
    rule: (program, contains, code, out = "", err = "") => add(program, contains, code, out, err, false),
    once: (program, contains, code, out = "", err = "") => add(program, contains, code, out, err, true),
    setShot: (bytes) => writeFileSync(path.join(dir, "shot"), bytes),
    calls: () =>
      readdirSync(path.join(dir, "calls"))
        .sort()
        .map((f) => readFileSync(path.join(dir, "calls", f), "utf8").split("\0").slice(0, -1)),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}
