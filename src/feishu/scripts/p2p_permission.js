async (page) => {
  const body = async () => page.locator('body').innerText();
  await page.waitForLoadState('domcontentloaded');
  await page.waitForTimeout(3000);
  const steps = [];
  const permission = page.locator('text=im:message.p2p_msg:readonly').first();
  if ((await body()).includes('im:message.p2p_msg:readonly')) {
    if ((await permission.count()) > 0) {
      const row = permission.locator('xpath=ancestor::tr[1] | ancestor::div[contains(@class,"row")][1]').first();
      const rowText = await row.innerText().catch(() => '');
      if (rowText.includes('已开通')) {
        steps.push('p2p_already_enabled');
        return JSON.stringify({ success: true, msg: 'p2p_already_enabled', steps });
      }
    }
  }
  const open = page.locator('button:has-text("开通权限"), span:has-text("开通权限")').first();
  if ((await open.count()) === 0) return JSON.stringify({ success: false, msg: 'no_open_btn', steps });
  await open.click({ timeout: 5000 });
  await page.waitForTimeout(2000);
  steps.push('open_btn_clicked');
  const search = page.locator('input[placeholder*="im:"], input[placeholder*="例如"]').first();
  if ((await search.count()) > 0) {
    await search.click({ timeout: 3000 });
    await search.fill('p2p');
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
    steps.push('p2p_label_not_found');
  }
  await page.waitForTimeout(1000);
  const confirm = page.locator('button:has-text("确认开通"), span:has-text("确认开通权限")').first();
  if ((await confirm.count()) > 0) {
    await confirm.click({ timeout: 5000 });
    await page.waitForTimeout(2000);
    steps.push('confirm_clicked');
  }
  const enabled = (await body()).includes('im:message.p2p_msg:readonly');
  return JSON.stringify({ success: enabled, msg: enabled ? 'p2p_enabled' : 'p2p_enable_uncertain', steps });
}
