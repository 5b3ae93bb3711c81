async (page) => {
  const steps = [];
  const label = page.locator('text=AppSecret');
  if ((await label.count()) > 0) {
    const show = label.first().locator('xpath=ancestor::div[1]').locator('button, span:has-text("显示"), span:has-text("查看"), a:has-text("查看")');
    if ((await show.count()) > 0) {
      await show.first().click({ timeout: 3000 });
      await page.waitForTimeout(1000);
      steps.push('clicked_show');
    }
  }
  let secret = '';
  const body = await page.locator('body').innerText();
  for (const line of body.split('\n')) {
    if (!line.includes('AppSecret') && !line.includes('Client Secret')) continue;
    const run = line.match(/[A-Za-z0-9_-]{20,}/);
    if (run) {
      secret = run[0];
      steps.push('found_secret');
      break;
    }
  }
  if (!secret) {
    const inputs = page.locator('input');
    const count = await inputs.count();
    for (let i = 0; i < count; ++i) {
      const value = (await inputs.nth(i).inputValue().catch(() => '')) || '';
      if (value.length > 20 && !value.startsWith('ding')) {
        secret = value;
        steps.push('input_secret');
        break;
      }
    }
  }
  return JSON.stringify({ secret, steps });
}
