async (page) => {
  const steps = [];
  const wait = (ms) => page.waitForTimeout(ms);
  const frameElement = await page.$('iframe');
  const root = (frameElement && (await frameElement.contentFrame())) || page;
  const press = async (button, step) => {
    await button.scrollIntoViewIfNeeded({ timeout: 5000 });
    await button.click({ timeout: 5000 });
    await wait(3000);
    steps.push(step);
  };
  try {
    const primary = root.locator('button.ant-btn-primary, button.dtd-btn-primary').filter({ hasText: /发.*布/ }).first();
    const alt = root.locator('button').filter({ hasText: '发' }).filter({ hasText: '布' }).first();
    const fallback = root.locator('button', { hasText: '保存' }).first();
    if ((await primary.count()) > 0) await press(primary, 'clicked_save_publish');
    else if ((await alt.count()) > 0) await press(alt, 'clicked_publish_btn_alt');
    else if ((await fallback.count()) > 0) await press(fallback, 'clicked_save_fallback');
    for (const selector of ['.ant-modal .ant-btn-primary', '.dtd-modal .dtd-btn-primary', '.ant-modal button:has-text("确定")']) {
      const confirm = root.locator(selector).first();
      if ((await confirm.count()) > 0) {
        await confirm.click({ timeout: 3000 });
        await wait(2000);
        steps.push('confirmed_modal');
        break;
      }
    }
  } catch (e) {
    steps.push('save_error: ' + e.message);
  }
  await wait(2000);
  const body = await page.locator('body').innerText();
  const saved = ['保存成功', '发布成功', '提交成功'].some((word) => body.includes(word));
  steps.push('save_result: ' + (saved ? 'success' : 'check_manually'));
  return JSON.stringify({ success: true, saved, steps });
}
