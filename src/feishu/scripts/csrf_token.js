async (page) => {
  await page.waitForLoadState('domcontentloaded');
  await page.waitForTimeout(3000);
  const csrfToken = await page.evaluate(() => window.csrfToken || '');
  return JSON.stringify({ csrfToken, found: csrfToken !== '' });
}
