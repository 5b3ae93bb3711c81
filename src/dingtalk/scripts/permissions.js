async (page) => {
  const steps = [];
  const wait = (ms) => page.waitForTimeout(ms);
  const menu = page.locator('.dtd-menu-item', { hasText: '权限管理' }).first();
  if ((await menu.count()) === 0) return JSON.stringify({ success: false, error: 'no_perm_menu', steps });
  await menu.click({ timeout: 5000 });
  await wait(3000);
  steps.push('navigated_to_permissions');
  await page.locator('button:has-text("申请权限"), a:has-text("申请权限")').first().click({ timeout: 5000 });
  await wait(2000);
  steps.push('clicked_apply_permission');
  // Handles, not positions: a granted row may leave the list while we click.
  const clickAll = async (selector, limit, timeout, pause) => {
    const buttons = (await page.locator(selector).elementHandles()).slice(0, limit);
    let clicked = 0;
    for (const button of buttons) {
      try {
        await button.click({ timeout });
        clicked += 1;
      } catch (e) {}
      await wait(pause);
    }
    return { found: buttons.length, clicked };
  };
  const search = page.locator('input[placeholder*="搜索"], input[placeholder*="权限"]').first();
  if ((await search.count()) > 0) {
    const terms = [
      ['机器人', 'applied_robot_perms: ', ''],
      ['通讯录', 'applied_contact_perms: ', ''],
      ['语音', 'applied_speech_perms: ', ', a:has-text("立即开通")'],
    ];
    for (let i = 0; i < terms.length; i += 1) {
      const [term, label, extra] = terms[i];
      if (i > 0) {
        await search.fill('');
        await wait(500);
      }
      await search.fill(term);
      await wait(2000);
      const { found } = await clickAll('button:has-text("开通"), button:has-text("申请")' + extra, Infinity, 3000, 1000);
      if (i === 0) steps.push('searched_robot_perms');
      steps.push(label + found);
    }
  } else {
    const { clicked } = await clickAll('button:has-text("开通")', 10, 2000, 500);
    steps.push('bulk_applied_perms: ' + clicked);
  }
  const confirm = page.locator('.dtd-modal button:has-text("确定"), .ant-modal button:has-text("确定")').first();
  if ((await confirm.count()) > 0) {
    await confirm.click({ timeout: 3000 });
    await wait(1000);
    steps.push('confirmed_perm_modal');
  }
  return JSON.stringify({ success: true, steps });
}
