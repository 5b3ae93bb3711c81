async (page) => {
  const steps = [];
  const wait = (ms) => page.waitForTimeout(ms);
  const menu = (text) => page.locator('.dtd-menu-item', { hasText: text }).first();
  await page.waitForLoadState('domcontentloaded');
  await wait(2000);
  const body = await page.locator('body').innerText();
  if (body.includes('机器人') && !body.includes('添加应用能力')) {
    await menu('机器人').click({ timeout: 5000 });
    await wait(2000);
    steps.push('clicked_existing_bot_menu');
  } else {
    await menu('添加应用能力').click({ timeout: 5000 });
    await wait(2000);
    steps.push('clicked_add_capability');
    const add = page.locator('button, a', { hasText: '添加' });
    const card = page.locator('.dtd-card, [class*="card"]').filter({ hasText: '机器人' }).filter({ has: add }).first();
    await card.locator('button, a', { hasText: '添加' }).first().click({ timeout: 5000 });
    await wait(3000);
    steps.push('added_bot_capability');
    await menu('机器人').click({ timeout: 5000 });
    await wait(2000);
    steps.push('clicked_bot_menu');
  }
  return JSON.stringify({ success: true, steps });
}
