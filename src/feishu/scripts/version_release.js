async (page) => {
  const versionPage = "__VERSION_PAGE__";
  const body = async () => page.locator('body').innerText();
  const present = async (locator) => (await locator.count()) > 0;
  const isPublished = (text) => text.includes('审核中') || text.includes('已发布') || text.includes('已上线');
  const steps = [];
  await page.goto(versionPage);
  await page.waitForTimeout(3000);
  await page.waitForLoadState('domcontentloaded');
  steps.push('navigated_to_version_page');
  try {
    await page.waitForSelector('table, .ud__table, td, .version-item', { timeout: 8000 });
    await page.waitForTimeout(2000);
    steps.push('table_loaded');
  } catch (e) {
    steps.push('table_wait_timeout');
  }
  let text = await body();
  steps.push('body_text_len: ' + text.length);
  const hasVersion = (await present(page.locator('td:has-text("1.0.0")'))) || text.includes('1.0.0');
  const hasPending = text.includes('待申请');
  steps.push('has_version: ' + hasVersion + ', has_pending: ' + hasPending);
  if (hasVersion) {
    steps.push('found_existing_version');
    const link = page.locator('td:has-text("1.0.0"), a:has-text("1.0.0")').first();
    if (await present(link)) {
      await link.click({ timeout: 5000 });
      await page.waitForTimeout(4000);
      await page.waitForLoadState('domcontentloaded');
      steps.push('clicked_version_link');
    }
    const publish = page.locator('button:has-text("申请线上发布")').first();
    if (await present(publish)) {
      await publish.click({ timeout: 5000 });
      await page.waitForTimeout(3000);
      steps.push('publish_btn_clicked');
      await page.waitForTimeout(1000);
      const confirm = page.locator('[role="dialog"] button:has-text("确定"), [role="dialog"] button:has-text("确认"), [role="dialog"] button.ud__button--filled').first();
      if (await present(confirm)) {
        await confirm.click({ timeout: 5000 });
        await page.waitForTimeout(3000);
        steps.push('confirm_dialog_clicked');
      }
      return JSON.stringify({ success: true, published: isPublished(await body()), steps, url: page.url() });
    }
    steps.push('publish_btn_not_found_on_detail');
    const detail = page.locator('a:has-text("查看此版本详情"), a:has-text("查看")').first();
    if (await present(detail)) {
      await detail.click({ timeout: 5000 });
      await page.waitForTimeout(4000);
      steps.push('clicked_detail_link');
      const again = page.locator('button:has-text("申请线上发布")').first();
      if (await present(again)) {
        await again.click({ timeout: 5000 });
        await page.waitForTimeout(3000);
        steps.push('publish_btn_clicked_2');
        const confirm = page.locator('[role="dialog"] button:has-text("确定"), [role="dialog"] button:has-text("确认")').first();
        if (await present(confirm)) {
          await confirm.click({ timeout: 5000 });
          await page.waitForTimeout(2000);
          steps.push('confirm_clicked_2');
        }
        return JSON.stringify({ success: true, published: isPublished(await body()), steps, url: page.url() });
      }
    }
  }
  const create = page.locator('button:has-text("创建版本")').first();
  if (!(await present(create))) {
    steps.push('no_create_version_btn');
    return JSON.stringify({ success: false, msg: 'no_create_btn_and_no_version', steps });
  }
  if ((await create.getAttribute('disabled')) !== null) {
    steps.push('create_version_btn_disabled');
    return JSON.stringify({ success: false, msg: 'create_btn_disabled_version_exists', steps });
  }
  await create.click({ timeout: 10000 });
  await page.waitForTimeout(3000);
  await page.waitForLoadState('domcontentloaded');
  steps.push('create_version_clicked');
  await page.waitForTimeout(2000);
  const version = page.locator('input[placeholder*="版本号"], input[placeholder*="对用户展示"]').first();
  if (await present(version)) {
    await version.fill('1.0.0');
    await page.waitForTimeout(300);
    steps.push('version_filled');
  }
  const notes = page.locator('textarea').first();
  if (await present(notes)) {
    await notes.fill('SorvaneBot v1.0.0 - AI 智能助手机器人');
    await page.waitForTimeout(300);
    steps.push('desc_filled');
  }
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await page.waitForTimeout(1000);
  const save = page.locator('button:has-text("保存")').first();
  if (await present(save)) {
    await save.scrollIntoViewIfNeeded();
    await save.click({ timeout: 10000 });
    steps.push('save_clicked');
    await page.waitForTimeout(3000);
  }
  let dialog = true;
  try {
    await page.waitForSelector('[role="dialog"], .semi-modal-content, .ud__modal', { timeout: 10000 });
  } catch (e) {
    dialog = false;
  }
  if (dialog) {
    steps.push('dialog_appeared');
    await page.waitForTimeout(1000);
    const choices = [
      '[role="dialog"] button:has-text("申请线上发布")',
      '[role="dialog"] button:has-text("确认发布")',
      '[role="dialog"] button:has-text("申请发布")',
      '[role="dialog"] button.ud__button--filled',
      '[role="dialog"] button:has-text("确认")',
    ];
    for (const selector of choices) {
      const button = page.locator(selector).first();
      if (!(await present(button))) continue;
      try {
        await button.click({ timeout: 5000 });
      } catch (e) {
        steps.push('dialog_click_failed: ' + selector);
        continue;
      }
      steps.push('dialog_confirm: ' + selector);
      await page.waitForTimeout(3000);
      break;
    }
  } else {
    steps.push('no_save_dialog');
  }
  await page.goto(versionPage);
  await page.waitForTimeout(3000);
  if ((await body()).includes('待申请')) {
    const open = page.locator('a:has-text("查看此版本详情"), a:has-text("1.0.0")').first();
    if (await present(open)) {
      await open.click();
      await page.waitForTimeout(3000);
    }
    const publish = page.locator('button:has-text("申请线上发布")').first();
    if (await present(publish)) {
      await publish.click({ timeout: 5000 });
      await page.waitForTimeout(3000);
      steps.push('publish_after_save');
      const confirm = page.locator('[role="dialog"] button:has-text("确定"), [role="dialog"] button:has-text("确认"), [role="dialog"] button.ud__button--filled').first();
      if (await present(confirm)) {
        await confirm.click({ timeout: 5000 });
        await page.waitForTimeout(2000);
        steps.push('publish_confirmed');
      }
    }
  }
  text = await body();
  return JSON.stringify({ success: true, published: isPublished(text), url: page.url(), steps });
}
