async (page) => {
  await page.waitForLoadState('domcontentloaded');
  await page.waitForTimeout(2000);
  if (page.url().includes('/bot')) return JSON.stringify({ success: true, steps: ['bot_already_configured'] });
  const steps = [];
  const note = await page.evaluate(() => {
    for (const button of document.querySelectorAll('button')) {
      if (!(button.innerText || '').includes('添加')) continue;
      const card = button.closest('div');
      if (card && (card.innerText || '').includes('机器人')) {
        button.click();
        return 'clicked';
      }
    }
    return 'not_found';
  });
  steps.push('add_bot_' + note);
  await page.waitForTimeout(3000);
  if (page.url().includes('/bot')) steps.push('bot_page_loaded');
  return JSON.stringify({ success: true, steps });
}
