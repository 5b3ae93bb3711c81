async (page) => {
  await page.waitForLoadState('domcontentloaded');
  await page.waitForTimeout(2000);
  const before = await page.locator('body').innerText();
  const id = before.match(/App\s*ID\s*[^\n]*?(cli_[a-zA-Z0-9]+)/);
  const reveal = page.locator('[class*="credential"] svg, [class*="secret"] button, .op-icon-btn, [data-testid*="eye"], [aria-label*="show"], [aria-label*="显示"]');
  const count = await reveal.count();
  for (let i = 0; i < count; i++) {
    try {
      await reveal.nth(i).click({ timeout: 2000 });
      await page.waitForTimeout(500);
    } catch (e) {}
  }
  const label = page.locator('text=App Secret').first();
  if ((await label.count()) > 0) {
    const box = label.locator('xpath=ancestor::div[contains(@class,"info") or contains(@class,"credential") or contains(@class,"row")]').first();
    if ((await box.count()) > 0) {
      const controls = box.locator('button, svg, [role="button"]');
      const n = await controls.count();
      for (let i = 0; i < n; i++) {
        try {
          await controls.nth(i).click({ timeout: 2000 });
          await page.waitForTimeout(500);
        } catch (e) {}
      }
    }
  }
  const after = await page.locator('body').innerText();
  const secret = after.match(/App\s*Secret\s*[^\n]*?([a-zA-Z0-9]{20,})/);
  return JSON.stringify({ app_id: id ? id[1] : null, app_secret: secret ? secret[1] : null, url: page.url() });
}
