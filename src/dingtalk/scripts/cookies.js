async (page) => {
  const stored = JSON.parse("__CREDENTIALS__");
  if (stored && Array.isArray(stored.cookiesArray)) {
    try {
      await page.context().addCookies(stored.cookiesArray);
    } catch (e) {
      console.log('注入 cookies 失败:', e.message);
    }
  }
  await page.reload();
  await page.waitForLoadState('domcontentloaded');
  return page.url();
}
