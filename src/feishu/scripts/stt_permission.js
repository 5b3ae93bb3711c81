async (page) => {
  const body = async () => page.locator('body').innerText();
  await page.waitForLoadState('domcontentloaded');
  await page.waitForTimeout(2000);
  const steps = [];
  const permission = page.locator('text=speech_to_text').first();
  if ((await body()).includes('speech_to_text') || (await body()).includes('语音识别')) {
    if ((await permission.count()) > 0) {
      const row = permission.locator('xpath=ancestor::tr[1] | ancestor::div[contains(@class,"row")][1]').first();
      const rowText = await row.innerText().catch(() => '');
      if (rowText.includes('已开通')) {
        steps.push('stt_already_enabled');
        return JSON.stringify({ success: true, msg: 'stt_already_enabled', steps });
      }
    }
  }
  const open = page.locator('button:has-text("开通权限"), span:has-text("开通权限")').first();
  if ((await open.count()) === 0) return JSON.stringify({ success: false, msg: 'no_open_btn', steps });
  await open.click({ timeout: 5000 });
  await page.waitForTimeout(2000);
  steps.push('open_btn_clicked');
  const search = page.locator('input[placeholder*="im:"], input[placeholder*="例如"], input[placeholder*="搜索"]').first();
  if ((await search.count()) > 0) {
    await search.click({ timeout: 3000 });
    await search.fill('语音');
    await page.waitForTimeout(2000);
    steps.push('search_filled');
  }
  if ((await permission.count()) > 0) {
    const row = permission.locator('xpath=ancestor::div[.//input[@type="checkbox"]][1]').first();
    const checkbox = row.locator('input[type="checkbox"]').first();
    if ((await checkbox.count()) > 0) {
      const checked = await checkbox.isChecked().catch(() => false);
      if (!checked) {
        await checkbox.click({ force: true, timeout: 3000 });
        steps.push('checkbox_clicked');
      } else {
        steps.push('checkbox_already_checked');
      }
    } else {
      await row.click({ timeout: 3000 });
      steps.push('row_clicked');
    }
  } else {
    steps.push('stt_label_not_found');
  }
  await page.waitForTimeout(1000);
  const confirm = page.locator('button:has-text("确认开通"), span:has-text("确认开通权限")').first();
  if ((await confirm.count()) > 0) {
    await confirm.click({ timeout: 5000 });
    await page.waitForTimeout(2000);
    steps.push('confirm_clicked');
  }
  const enabled = (await body()).includes('speech_to_text');
  return JSON.stringify({ success: enabled, msg: enabled ? 'stt_enabled' : 'stt_enable_uncertain', steps });
}
