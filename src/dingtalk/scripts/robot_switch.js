async (page) => {
  const steps = [];
  try {
    const frameElement = await page.$('iframe');
    steps.push('has_iframe: ' + (frameElement !== null));
    const frame = frameElement ? await frameElement.contentFrame() : null;
    const toggle = frame ? frame.locator('.ant-switch').first() : page.locator('.ant-switch, .dtd-switch').first();
    if ((await toggle.count()) > 0) {
      const cls = (await toggle.getAttribute('class')) || '';
      if (!cls.includes('ant-switch-checked') && !cls.includes('dtd-switch-checked')) {
        await toggle.click({ timeout: 3000 });
        await page.waitForTimeout(2000);
        steps.push('enabled_toggle');
      } else {
        steps.push('toggle_already_on');
      }
    } else {
      steps.push('toggle_not_found');
    }
  } catch (e) {
    const main = page.locator('.ant-switch, .dtd-switch').first();
    if ((await main.count()) > 0) {
      await main.click({ timeout: 3000 });
      await page.waitForTimeout(2000);
      steps.push('enabled_main_toggle_fallback');
    } else {
      steps.push('toggle_error: ' + e.message);
    }
  }
  return JSON.stringify({ steps });
}
