async (page) => {
  const consoleHost = "__CONSOLE_HOST__";
  await page.waitForLoadState('domcontentloaded');
  await page.waitForTimeout(1000);
  const url = page.url();
  const body = await page.locator('body').innerText();
  const entry = page.locator('text=应用开发');
  if (((url.includes(consoleHost) && !url.includes('/fe/app')) || body.includes('应用开发指引')) && (await entry.count()) > 0) {
    await entry.first().click({ timeout: 5000 });
    await page.waitForTimeout(3000);
    return JSON.stringify({ navigated: true, url: page.url() });
  }
  return JSON.stringify({ navigated: false, url });
}
