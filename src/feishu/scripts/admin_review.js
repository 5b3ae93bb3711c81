async (page) => {
  const body = async () => page.locator('body').innerText();
  const present = async (locator) => (await locator.count()) > 0;
  await page.waitForLoadState('domcontentloaded');
  await page.waitForTimeout(4000);
  const steps = [];
  try {
    await page.waitForSelector('table, td, .audit-item', { timeout: 8000 });
    steps.push('table_loaded');
  } catch (e) {
    steps.push('table_wait_timeout');
  }
  const listing = await body();
  const preview = Array.from(listing).slice(0, 300).join('');
  if (!listing.includes('SorvaneBot')) {
    return JSON.stringify({ success: false, msg: 'no_sorvanebot_in_audit', page_preview: preview, steps });
  }
  steps.push('found_sorvanebot');
  // Only our own app's row: the table also lists other apps awaiting review.
  const row = page.locator('tr:has-text("SorvaneBot")').first();
  const buttons = row.locator('td button:has-text("审核"), td a:has-text("审核"), table button:has-text("审核")');
  const count = (await present(row)) ? await buttons.count() : 0;
  steps.push('audit_btns_count: ' + count);
  if (count === 0) {
    return JSON.stringify({ success: false, msg: 'no_audit_btn', page_preview: preview, steps });
  }
  await buttons.first().click({ timeout: 5000 });
  await page.waitForTimeout(4000);
  steps.push('audit_btn_clicked');
  await page.waitForLoadState('domcontentloaded');
  await page.waitForTimeout(2000);
  const detail = await body();
  steps.push('detail_preview: ' + Array.from(Array.from(detail).slice(0, 500).join('').replace(/\r\n|\r|\n/g, ' | ')).slice(0, 200).join(''));
  const labels = [];
  const all = page.locator('button');
  const shown = Math.min(await all.count(), 20);
  for (let i = 0; i < shown; i++) {
    const label = (await all.nth(i).innerText().catch(() => '')).trim();
    if (label) labels.push(label);
  }
  steps.push('page_buttons: [' + labels.join(', ') + ']');
  let clicked = false;
  for (const word of ['通过', '同意', '审核通过', '批准', '允许', '确认通过']) {
    const button = page.locator('button:has-text("' + word + '")').first();
    if (!(await present(button))) continue;
    const label = await button.innerText().catch(() => '');
    await button.click({ timeout: 5000 });
    await page.waitForTimeout(3000);
    steps.push('approve_clicked: ' + label);
    clicked = true;
    break;
  }
  if (!clicked) {
    const primary = page.locator('button.ud__button--filled, button.ud__button--primary').first();
    if (await present(primary)) {
      const label = await primary.innerText().catch(() => '');
      await primary.click({ timeout: 5000 });
      await page.waitForTimeout(3000);
      steps.push('primary_btn_clicked: ' + label);
      clicked = true;
    } else {
      steps.push('no_approve_btn_found');
    }
  }
  await page.waitForTimeout(1000);
  for (const word of ['确定', '确认', '同意', '提交']) {
    const button = page.locator('[role="dialog"] button:has-text("' + word + '")').first();
    if (!(await present(button))) continue;
    await button.click({ timeout: 3000 }).catch(() => {});
    await page.waitForTimeout(1000);
    steps.push('confirm_dialog: ' + word);
    break;
  }
  await page.waitForTimeout(2000);
  const after = await body();
  const approved = !after.includes('SorvaneBot') || after.includes('已上线') || after.includes('已发布');
  return JSON.stringify({ success: true, approved, clicked, steps });
}
