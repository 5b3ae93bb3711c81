async (page) => {
  // The stored browser state arrives as JSON text and is parsed here, so
  // nothing in it can become code.
  const creds = JSON.parse("__CREDENTIALS__");
  if (creds && Array.isArray(creds.cookiesArray)) {
    try {
      await page.context().addCookies(creds.cookiesArray);
    } catch (e) {
      await page.evaluate((message) => console.log('注入 cookies 失败:', message), String(e && e.message)).catch(() => {});
    }
  }
  await page.reload();
  await page.waitForLoadState('domcontentloaded');
  return page.url();
}
