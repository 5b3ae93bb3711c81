async (page) => {
  await page.waitForLoadState('domcontentloaded');
  await page.waitForTimeout(3000);
  const opened = page.url().match(/\/app\/(cli_[a-zA-Z0-9]+)/);
  if (opened) {
    return JSON.stringify({ success: true, app_id: opened[1], url: page.url(), message: '已有应用，跳过创建' });
  }
  const links = page.locator('a[href*="/app/cli_"]');
  const count = await links.count();
  for (let i = 0; i < count; i++) {
    const link = links.nth(i);
    const text = await link.innerText().catch(() => '');
    if (!text.includes('SorvaneBot')) continue;
    const id = ((await link.getAttribute('href')) || '').match(/(cli_[a-zA-Z0-9]+)/);
    if (id) {
      await link.click();
      await page.waitForTimeout(3000);
      return JSON.stringify({ success: true, app_id: id[1], url: page.url(), message: '已有 SorvaneBot 应用，复用' });
    }
  }
  // Any other app on the list belongs to someone's other work: never reuse it.
  let create = page.locator('button:has-text("创建企业自建应用")').first();
  if ((await create.count()) === 0) create = page.locator('button:has-text("创建应用")').first();
  if ((await create.count()) === 0) {
    return JSON.stringify({ success: false, message: '未找到创建按钮也未找到已有应用' });
  }
  await create.click();
  await page.waitForTimeout(1500);
  let name = page.locator('[role="dialog"] input[type="text"]').first();
  if ((await name.count()) === 0) name = page.locator('.semi-modal input').first();
  if ((await name.count()) === 0) name = page.locator('.modal input, .dialog input, [role="dialog"] input').first();
  if ((await name.count()) > 0) {
    await name.click();
    await name.fill('SorvaneBot');
  }
  const described = page.locator('textarea[placeholder*="应用描述"]').first();
  if ((await described.count()) > 0) {
    await described.fill('SorvaneBot AI 智能助手 - 自动消息回复机器人');
  } else {
    const other = page.locator('.modal textarea, .dialog textarea, [role="dialog"] textarea').first();
    if ((await other.count()) > 0) await other.fill('SorvaneBot AI 智能助手');
  }
  await page.waitForTimeout(500);
  const submit = page.locator('[role="dialog"] button:has-text("创建"), .modal button:has-text("创建"), .semi-modal button:has-text("创建")').last();
  if ((await submit.count()) > 0) {
    await submit.click();
  } else {
    const confirm = page.locator('button:has-text("确认"), button:has-text("确定")').last();
    if ((await confirm.count()) > 0) await confirm.click();
  }
  await page.waitForTimeout(3000);
  await page.waitForLoadState('domcontentloaded');
  const created = page.url().match(/\/app\/(cli_[a-zA-Z0-9]+)/);
  return JSON.stringify({ success: true, app_id: created ? created[1] : null, url: page.url(), message: '应用创建完成' });
}
