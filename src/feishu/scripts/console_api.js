async (page) => {
  const token = "__TOKEN__";
  const appId = "__APP_ID__";
  const path = "__PATH__";
  const body = "__BODY__";
  // Sent from inside the console page, so the request carries the console's
  // own session and origin.
  const answer = await page.evaluate(async ({ token, appId, path, body }) => {
    try {
      const response = await fetch(path + appId, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': token },
        body,
      });
      const data = await response.json();
      return { ok: response.ok, status: response.status, code: data.code, msg: data.msg };
    } catch (e) {
      return { error: e.message };
    }
  }, { token, appId, path, body });
  return JSON.stringify(answer);
}
