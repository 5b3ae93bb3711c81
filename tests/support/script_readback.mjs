// Runs built page scripts against a stand-in page that records what the
// script hands to the browser, and compares that with what was meant to be
// embedded. Reads [{name, script, expect}] as JSON on standard input, where
// expect holds any of: "arg" (the object handed to page.evaluate), "url"
// (the first page.goto) and "cookies" (what reaches addCookies; null for no
// call). Writes the failures as a JSON array of {name, error}.
const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const cases = JSON.parse(Buffer.concat(chunks).toString('utf8'));
const failures = [];
const stop = new Error('stop');
// Key order is not compared.
const canonical = (v) => JSON.stringify(v, (k, x) =>
  x && typeof x === 'object' && !Array.isArray(x) ? Object.fromEntries(Object.keys(x).sort().map((n) => [n, x[n]])) : x);
for (const c of cases) {
  const seen = { cookies: null };
  const page = {
    context: () => ({ addCookies: async (cookies) => { seen.cookies = cookies; } }),
    reload: async () => {},
    waitForLoadState: async () => {},
    waitForTimeout: async () => {},
    url: () => 'about:blank',
    evaluate: async (fn, arg) => { seen.arg = arg; throw stop; },
    goto: async (url) => { seen.url = url; throw stop; },
    locator: () => { throw stop; },
  };
  let fn;
  try {
    fn = (0, eval)('(' + c.script + '\n)');
  } catch (e) {
    failures.push({ name: c.name, error: 'does not parse: ' + e.message });
    continue;
  }
  try {
    await fn(page);
  } catch (e) {
    if (e !== stop) {
      failures.push({ name: c.name, error: 'threw: ' + e.message });
      continue;
    }
  }
  for (const key of Object.keys(c.expect)) {
    const got = canonical(seen[key]);
    const want = canonical(c.expect[key]);
    if (got !== want) failures.push({ name: c.name, error: key + ' is ' + got + ', meant ' + want });
  }
}
process.stdout.write(JSON.stringify(failures));
