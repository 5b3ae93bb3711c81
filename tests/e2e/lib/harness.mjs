// End-to-end harness: a private X display and D-Bus session per test file,
// a temporary HOME, and the real application driven through WebKitWebDriver.
//
//   import { startDesktop, startApp } from "./lib/harness.mjs";
//   const desktop = await startDesktop();            // Xvfb + dbus-daemon, desktop.env
//   const app = await startApp(desktop);             // build/sorvanebot --automation, fresh HOME
//   await app.invoke("check_config");                // {ok: true, value} | {ok: false, error}
//   await app.ok("get_config");                      // the value; fails the test on a rejection
//   await app.evaluate(`return await window.sorvane.invoke("get_config");`);
//   await app.listen("task:step"); ...; await app.waitForEvent("task:step", (e) => e.payload.status === "running");
//   t.diagnostic(`screenshot: ${await app.screenshot("name")}`);   // <build>/e2e-artifacts/<file>-name.png
//   app.output();                                    // what the application wrote (log lines)
//   app.processes(); app.processes("WebKitWebProcess"); // pids of the application, of its page renderer
//   startApp(desktop, {attach: true}); app.reconnect(); // a session again after the driver ended one
//   await app.stop(); await desktop.stop();
//
// Also: sqlite(file, query) for the rows of a database file, makeHome() for a HOME to prepare before the start (startApp(desktop,
// {home})), launchApp(desktop, {args, command, env}) to run the program
// outside WebDriver and see its exit status, desktop.x(tool, args) for X
// clients (xdotool, xwininfo, xprop), desktop.client(command, args) for one
// that keeps running, desktop.screenshot(name) for the whole
// screen, standInOpener() for a system browser that records what it is
// asked to open, and lib/tray_host.mjs for a panel that talks to the tray icon.
//
// run.sh sets SORVANE_BUILD_DIR and runs every *.test.mjs beside it.
import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import { chmodSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { WebDriver, Capabilities } from "selenium-webdriver";
import { HttpClient, Executor } from "selenium-webdriver/http/index.js";

const run = promisify(execFile);

export const buildDir = path.resolve(process.env.SORVANE_BUILD_DIR ?? path.join(import.meta.dirname, "../../../build"));
export const appBinary = path.join(buildDir, "sorvanebot");
export const artifactsDir = path.join(buildDir, "e2e-artifacts");
export const sourceDir = path.resolve(import.meta.dirname, "../../..");

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// For the app's environment: the one-click setups' pauses (the flow's sleeps
// and the page scripts' waits) a tenth as long, so a whole setup through the
// window takes seconds.
export const SHORT_SETUP_PAUSES = { SORVANEBOT_SETUP_PAUSE_SCALE: "0.1" };

// Polls fn until it returns a truthy value; throws with `what` on time-out
// (a function is called then, so it can show output gathered meanwhile).
export async function waitFor(fn, { timeout = 15000, interval = 50, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      const said = typeof what === "function" ? what() : what;
      throw new Error(`timed out waiting for ${said}${last ? `: ${last.message}` : ""}`);
    }
    await sleep(interval);
  }
}

// Each running process's parent, read from /proc.
export function processParents() {
  const parentOf = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      parentOf.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  return parentOf;
}

// Children still running when the test file ends (a failed or interrupted
// run) are killed, so no X server or bus outlives it.
const running = new Set();
// The processes below `pid`, read from /proc: the application is the
// driver's child, so killing the driver alone would leave it running.
function descendants(pid) {
  const parentOf = processParents();
  const found = [];
  const walk = (p) => {
    for (const [child, parent] of parentOf) {
      if (parent === p) {
        found.push(child);
        walk(child);
      }
    }
  };
  walk(pid);
  return found;
}

function killEverything() {
  for (const proc of running) {
    for (const pid of [...descendants(proc.pid), proc.pid]) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
  }
}
process.on("exit", killEverything);
// The test runner ends a file that runs out of time with a signal, which
// skips "exit"; nothing of the file may outlive it.
for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
  process.on(signal, () => {
    killEverything();
    process.exit(128 + 1);
  });
}

// A child process whose output is kept; `exited` resolves with {code, signal}.
function child(command, args, options = {}) {
  const proc = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  running.add(proc);
  proc.on("exit", () => running.delete(proc));
  const out = { text: "" };
  proc.stdout.on("data", (d) => (out.text += d));
  proc.stderr.on("data", (d) => (out.text += d));
  proc.exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  proc.output = () => out.text;
  return proc;
}

async function stopChild(proc, timeout = 5000) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  proc.kill("SIGTERM");
  const done = await Promise.race([proc.exited, sleep(timeout).then(() => null)]);
  if (!done) {
    proc.kill("SIGKILL");
    await proc.exited;
  }
}

// Reads the first line a child writes to stdout.
function firstLine(proc, what) {
  return new Promise((resolve, reject) => {
    let text = "";
    const onData = (d) => {
      text += d;
      const nl = text.indexOf("\n");
      if (nl >= 0) {
        proc.stdout.off("data", onData);
        resolve(text.slice(0, nl).trim());
      }
    };
    proc.stdout.on("data", onData);
    proc.exited.then(({ code }) => reject(new Error(`${what} exited (${code}) before it was ready`)));
  });
}

// The rows a query reads from a database file through the sqlite3 shell.
export async function sqlite(file, query) {
  // The application may hold a write lock for a moment.
  const { stdout } = await run("sqlite3", ["-cmd", ".timeout 10000", "-json", file, query]);
  return stdout.trim() ? JSON.parse(stdout) : [];
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// An X server on a display number drawn at random from a range of the
// end-to-end tests' own. A number the server picks for itself is the lowest
// free one, which can be one another test's server has just given up and is
// still tearing down; that server's exit then takes the new one's socket
// with it, and the next program started on the desktop finds no display.
// A number in use ends the server at once: another is drawn.
// -noreset: without it the server resets each time its last client leaves,
// and a program that connects during the reset is refused. The tests poll
// with short-lived clients (xdotool while waiting for a window), so every
// poll's end could reset the server just as the application opens it.
async function startXvfb(width, height) {
  for (let attempt = 1; ; ++attempt) {
    const number = 26000 + Math.floor(Math.random() * 6000);
    const xvfb = child("Xvfb", [`:${number}`, "-displayfd", "1", "-noreset", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"]);
    try {
      return [xvfb, await firstLine(xvfb, "Xvfb")];
    } catch (e) {
      await stopChild(xvfb);
      if (attempt >= 20) throw e;
    }
  }
}

// A private X server and session bus. `env` is what programs on this
// desktop need (DISPLAY, DBUS_SESSION_BUS_ADDRESS).
export async function startDesktop({ width = 1280, height = 1024 } = {}) {
  const bus = child("dbus-daemon", ["--session", "--nofork", "--print-address=1"]);
  let xvfb, display, address;
  try {
    [[xvfb, display], address] = await Promise.all([startXvfb(width, height), firstLine(bus, "dbus-daemon")]);
  } catch (e) {
    await Promise.all([xvfb && stopChild(xvfb), stopChild(bus)]);
    throw e;
  }
  const clients = [];
  const env = {
    DISPLAY: `:${display}`,
    DBUS_SESSION_BUS_ADDRESS: address,
    // The accessibility bus is not needed and slows every start.
    NO_AT_BRIDGE: "1",
    GTK_A11Y: "none",
    MESA_SHADER_CACHE_DISABLE: "true",
  };
  return {
    env,
    display: env.DISPLAY,
    busAddress: address,
    // Runs an X client (xdotool, xwininfo, import) on this display.
    async x(command, args) {
      const { stdout } = await run(command, args, { env: { ...process.env, ...env } });
      return stdout;
    },
    // A PNG of the whole screen, as a person would see it.
    async screenshot(name) {
      const file = artifactPath(name);
      await run("import", ["-window", "root", file], { env: { ...process.env, ...env } });
      return file;
    },
    // An X client (xev, xclock) on this display, ended with the desktop;
    // output() is what it has written so far.
    client(command, args, extraEnv = {}) {
      const proc = child(command, args, { env: { ...process.env, ...env, ...extraEnv } });
      clients.push(proc);
      return proc;
    },
    async stop() {
      await Promise.all([...clients.map((c) => stopChild(c)), stopChild(xvfb), stopChild(bus)]);
    },
  };
}

// A temporary HOME with its own XDG directories and its own directory for
// the debug and setup log files (the user's are in /tmp, shared by every
// process); `env` points at them.
export function makeHome(prefix = "sorvane-e2e") {
  const root = mkdtempSync(path.join(os.tmpdir(), `${prefix}-`));
  const dirs = {
    root,
    home: path.join(root, "home"),
    dataHome: path.join(root, "data"),
    configHome: path.join(root, "config"),
    cacheHome: path.join(root, "cache"),
    debugLogDir: path.join(root, "debug-logs"),
  };
  for (const d of [dirs.home, dirs.dataHome, dirs.configHome, dirs.cacheHome, dirs.debugLogDir]) {
    mkdirSync(d, { recursive: true });
  }
  return {
    ...dirs,
    configDir: path.join(dirs.home, ".sorvanebot"),
    appDataDir: path.join(dirs.dataHome, "sorvanebot"),
    env: {
      HOME: dirs.home,
      XDG_DATA_HOME: dirs.dataHome,
      XDG_CONFIG_HOME: dirs.configHome,
      XDG_CACHE_HOME: dirs.cacheHome,
      SORVANE_DEBUG_LOG_DIR: dirs.debugLogDir,
    },
    // Best effort: WebKit's helper processes may still be writing for a
    // moment after the application has gone, and a leftover temporary
    // directory is no test failure.
    remove() {
      try {
        rmSync(root, { recursive: true, force: true, maxRetries: 30, retryDelay: 100 });
      } catch {
        setTimeout(() => rmSync(root, { recursive: true, force: true, maxRetries: 5 }), 2000).unref();
      }
    },
  };
}

// A HOME whose stored model points at a closed port: the pages show
// instead of the first-run wizard, and no model is ever reached.
export function withModelConfig(home = makeHome()) {
  mkdirSync(home.configDir, { recursive: true });
  writeFileSync(path.join(home.configDir, "config.json"),
    JSON.stringify({ apiKey: "sk-e2e", baseUrl: "http://127.0.0.1:9/v1", model: "m" }, null, 2));
  return home;
}

// The stand-in executables of tests/support/bin come first on the PATH of
// every application started here (so the default MCP rows start the locally
// installed servers through the stand-in npx).
export const standInBin = path.join(sourceDir, "tests/support/bin");
const testPath = () => `${standInBin}:${process.env.PATH ?? "/usr/bin:/bin"}`;

// A stand-in "xdg-open" (the system browser) in a folder of its own, for
// startApp's env: each run writes its number of arguments and then each
// argument, one a line; runs() answers the arguments of each finished run.
export function standInOpener(prefix = "sorvane-opener") {
  const bin = mkdtempSync(path.join(os.tmpdir(), `${prefix}-`));
  const record = path.join(bin, "opened");
  writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$#" "$@" >> "${record}"\n`);
  chmodSync(path.join(bin, "xdg-open"), 0o755);
  return {
    env: { PATH: `${bin}:${standInBin}:${process.env.PATH}` },
    runs() {
      let lines;
      try {
        lines = readFileSync(record, "utf8").split("\n");
      } catch {
        return [];
      }
      // A run may have made the file and not yet written all its lines.
      const out = [];
      for (let at = 0; at < lines.length && lines[at] !== ""; ) {
        const count = Number(lines[at]);
        if (at + 1 + count > lines.length - 1) break;
        out.push(lines.slice(at + 1, at + 1 + count));
        at += 1 + count;
      }
      return out;
    },
    clear: () => rmSync(record, { force: true }),
    remove: () => rmSync(bin, { recursive: true, force: true }),
  };
}

export function artifactPath(name) {
  mkdirSync(artifactsDir, { recursive: true });
  const base = path.basename(process.argv[1] ?? "e2e", ".test.mjs");
  return path.join(artifactsDir, `${base}-${name}.png`);
}

// Starts the application outside WebDriver (to see its exit status);
// `proc.exited` resolves with {code, signal}, `proc.output()` is its output.
export function launchApp(desktop, { home = makeHome(), args = [], command = appBinary, env = {} } = {}) {
  const proc = child(command, args, { env: { ...process.env, PATH: testPath(), ...desktop.env, ...home.env, ...env } });
  proc.home = home;
  proc.stop = async () => {
    await stopChild(proc);
    home.remove();
  };
  return proc;
}

// Starts WebKitWebDriver on a free port; the application it launches
// inherits `env`. Output of both goes to `output()`.
async function startDriver(env) {
  for (let attempt = 0; ; ++attempt) {
    const port = await freePort();
    const proc = child("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env });
    const url = `http://127.0.0.1:${port}`;
    try {
      await waitFor(
        async () => {
          if (proc.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${proc.output()}`);
          const res = await fetch(`${url}/status`);
          return res.ok;
        },
        { timeout: 10000, what: "WebKitWebDriver" },
      );
      return { proc, url };
    } catch (e) {
      await stopChild(proc);
      if (attempt >= 2) throw e;
    }
  }
}

// Xvfb has no GPU, so WebKit draws every frame of a CSS animation in
// software: one spinner (a card's while its setup runs) keeps a core busy,
// and on a small machine slows every test running beside it. No test looks
// at motion, so the window's animations stand still.
const STILL_ANIMATIONS = `const style = document.createElement("style");
  style.dataset.e2e = "still";
  style.textContent = "*, *::before, *::after { animation: none !important; }";
  document.head.appendChild(style);`;

// A WebDriver session with the page loaded: the bridge there and the
// first paint done. sessionTimeout bounds the wait for the session (a driver
// whose browser never allows automation waits without end).
async function openSession(url, capabilities, sessionTimeout) {
  const driver = WebDriver.createSession(new Executor(new HttpClient(url)), capabilities);
  let timer;
  await Promise.race([
    driver.getSession(),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no WebDriver session after ${sessionTimeout} ms`)), sessionTimeout);
    }),
  ]).finally(() => clearTimeout(timer));
  await driver.manage().setTimeouts({ script: 60000 });
  await waitFor(
    () =>
      driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        if (document.readyState !== "complete" || !window.sorvane) return done(false);
        requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`),
    { what: "the page to load" },
  );
  await driver.executeScript(STILL_ANIMATIONS);
  return driver;
}

// The application under WebKitWebDriver with --automation and a fresh HOME.
// binary is what the driver starts (a wrapper around the application, say).
// With attach the harness starts the application itself and the driver
// attaches to it, so that a session the driver ends (as it does when the
// page's renderer dies) can be opened again with app.reconnect().
export async function startApp(
  desktop,
  { home = makeHome(), args = ["--automation"], env = {}, sessionTimeout = 30000, binary = appBinary, attach = false } = {},
) {
  const driverEnv = { ...process.env, PATH: testPath(), ...desktop.env, ...home.env, ...env };
  const { proc: driverProc, url } = await startDriver(driverEnv);
  let appProc, browserOptions;
  if (attach) {
    // WebKit's automation listens where WEBKIT_INSPECTOR_SERVER says.
    const address = `127.0.0.1:${await freePort()}`;
    appProc = child(binary, args, { env: { ...driverEnv, WEBKIT_INSPECTOR_SERVER: address } });
    browserOptions = { targetAddress: address };
  } else {
    browserOptions = { binary, args };
  }
  const capabilities = new Capabilities({ "webkitgtk:browserOptions": browserOptions });
  const app = new App(null, driverProc, home, { appProc, capabilities, url, sessionTimeout });
  try {
    // An attached application may not listen yet.
    app.driver = attach
      ? await waitFor(() => openSession(url, capabilities, sessionTimeout), { timeout: sessionTimeout, what: "a session" })
      : await openSession(url, capabilities, sessionTimeout);
  } catch (e) {
    await Promise.all([stopChild(driverProc), stopChild(appProc)]);
    home.remove();
    throw new Error(`the application did not start under WebDriver: ${e.message}\n${app.output()}`);
  }
  return app;
}

export class App {
  constructor(driver, driverProc, home, { appProc, capabilities, url, sessionTimeout } = {}) {
    this.driver = driver;
    this.driverProc = driverProc;
    this.home = home;
    this.appProc = appProc;
    this.session = { capabilities, url, sessionTimeout };
  }

  // What the driver and the application wrote to standard output and error.
  output() {
    return this.driverProc.output() + (this.appProc ? this.appProc.output() : "");
  }

  // The pids of the processes that run `program` (a path, or the name it
  // ends with) among the application and the processes below it: the
  // application itself by default, or WebKit's "WebKitWebProcess".
  processes(program = appBinary) {
    const below = descendants((this.appProc ?? this.driverProc).pid);
    return (this.appProc ? [this.appProc.pid, ...below] : below).filter((pid) => {
      try {
        const argv0 = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];
        return argv0 === program || argv0.endsWith(`/${program}`);
      } catch {
        return false; // gone meanwhile
      }
    });
  }

  // A new session on the same application (attach only), when the driver
  // has given up the last one: the driver counts it until it is closed.
  async reconnect() {
    const { capabilities, url, sessionTimeout } = this.session;
    await this.driver.quit().catch(() => {});
    this.driver = await waitFor(() => openSession(url, capabilities, sessionTimeout),
      { timeout: sessionTimeout, what: "a new session" });
  }

  // window.sorvane.invoke(name, args) in the page: {ok: true, value} or
  // {ok: false, error}. Leave args out to call invoke with one argument.
  async invoke(name, ...rest) {
    return this.driver.executeAsyncScript(
      `const [name, hasArgs, args, done] = arguments;
       const call = hasArgs ? window.sorvane.invoke(name, args) : window.sorvane.invoke(name);
       call.then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
      name,
      rest.length > 0,
      rest.length > 0 ? rest[0] : null,
    );
  }

  // invoke() that must succeed: answers the value, fails the test with the
  // rejection text otherwise.
  async ok(name, ...rest) {
    const r = await this.invoke(name, ...rest);
    if (!r.ok) throw new assert.AssertionError({ message: `${name}: ${r.error}` });
    return r.value;
  }

  // invoke() that must be refused: answers the rejection text.
  async refused(name, args) {
    const r = await this.invoke(name, args);
    assert.equal(r.ok, false, `${name} ${JSON.stringify(args)} was accepted: ${JSON.stringify(r.value)}`);
    return r.error;
  }

  // Runs an async function body in the page with `args` bound; answers
  // {ok: true, value} or {ok: false, error} (a thrown value as text).
  async evaluate(body, ...args) {
    return this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const args = Array.prototype.slice.call(arguments, 0, -1);
       (async function () { ${body} }).apply(null, args).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, error: typeof error === "string" ? error : String(error) }));`,
      ...args,
    );
  }

  // Records the events named `event` in the page; events(event) reads them.
  async listen(event) {
    const r = await this.evaluate(
      `const [event] = args;
       window.__e2eEvents = window.__e2eEvents || {};
       window.__e2eStop = window.__e2eStop || {};
       if (window.__e2eStop[event]) return "listening";
       window.__e2eEvents[event] = [];
       window.__e2eStop[event] = window.sorvane.listen(event, (e) => window.__e2eEvents[event].push(e));
       return typeof window.__e2eStop[event];`,
      event,
    );
    if (!r.ok) throw new Error(`listen(${event}) failed: ${r.error}`);
  }

  async unlisten(event) {
    await this.evaluate(`const [event] = args; if (window.__e2eStop?.[event]) { window.__e2eStop[event](); delete window.__e2eStop[event]; }`, event);
  }

  async events(event) {
    const r = await this.evaluate(`return (window.__e2eEvents || {})[args[0]] || [];`, event);
    return r.value;
  }

  async waitForEvent(event, predicate = () => true, { timeout = 15000 } = {}) {
    return waitFor(async () => (await this.events(event)).find(predicate), { timeout, what: `event ${event}` });
  }

  // A PNG of the page through WebDriver; answers its path.
  async screenshot(name) {
    const file = artifactPath(name);
    writeFileSync(file, Buffer.from(await this.driver.takeScreenshot(), "base64"));
    return file;
  }

  async stop() {
    try {
      await Promise.race([this.driver.quit(), sleep(5000)]);
    } catch {
      // the window may already be gone
    }
    await Promise.all([stopChild(this.driverProc), stopChild(this.appProc)]);
    this.home.remove();
  }
}

// The brain's automatic run in a HOME whose database exists (after a first
// start): off unless { on: true }, which leaves it to its default (on). A
// start with a configured model and the run on begins with a full brain
// cycle, so every test whose HOME starts configured and is not about that
// loop switches it off here first.
export async function brainAutoRun(home, { on = false } = {}) {
  const file = path.join(home.configDir, "vantrel.db");
  await run("sqlite3", [file, on
    ? "DELETE FROM brain_config WHERE key = 'auto_run_enabled'"
    : "INSERT OR REPLACE INTO brain_config (key, value) VALUES ('auto_run_enabled', 'false')"]);
}

// A HOME whose brain model (and, unless { embeddings: false }, embeddings)
// go to the model peer at baseUrl, set through a first start, with the
// automatic run off so that only the runs a test asks for reach the peer.
export async function brainHome(desktop, baseUrl, { embeddings = true, home = makeHome() } = {}) {
  const first = await startApp(desktop, { home: { ...home, remove() {} } });
  try {
    await first.ok("save_ai_config", {
      config: { enabled: true, api_format: "openai", api_base_url: baseUrl, api_key: "sk-e2e-brain-0123456789",
        model: "peer-model", temperature: 0.7, max_tokens: 256, system_prompt: "", memory_mode: "none" },
    });
    if (embeddings) {
      await first.ok("save_embedding_config", {
        config: { use_main_config: false, api_base_url: baseUrl, api_key: "sk-e2e-embed-0123456789", model: "text-embedding-3-small" },
      });
    }
  } finally {
    await first.stop();
  }
  await brainAutoRun(home);
  return home;
}

// The pinned "playwright" MCP server on Debian's chromium, added to a
// running app and started, answered once its tools are listed.
export async function addPlaywrightServer(app) {
  const cli = path.join(sourceDir, "tests/peers/node_modules/@playwright/mcp/cli.js");
  const out = mkdtempSync(path.join(os.tmpdir(), "sorvane-pw-"));
  await app.ok("add_mcp_server", {
    input: {
      name: "playwright",
      command: "node",
      args: `'${cli}' --headless --isolated --no-sandbox --executable-path /usr/bin/chromium --output-dir '${out}'`,
    },
  });
  await app.ok("start_mcp_servers");
  await waitFor(async () => (await app.ok("get_mcp_tools")).some((t) => t.server === "playwright"), {
    timeout: 60000,
    what: "the playwright server's tools",
  });
}
