async (page) => {
  const consoleHome = "__CONSOLE_HOME__";
  const helpUrl = "__HELP_URL__";
  const steps = [];
  const wait = (ms) => page.waitForTimeout(ms);
  const read = async () => {
    const body = await page.locator('body').innerText();
    const hasObtained = body.includes('已获取');
    const needPermission = body.includes('获取权限') && !hasObtained;
    const match = body.match(/所属组织[:：]\s*(.+?)(?=\s*未认证|\n|$)/);
    return { hasObtained, needPermission, currentOrg: match ? match[1].trim() : '' };
  };
  await page.waitForLoadState('domcontentloaded');
  await wait(2000);
  if (page.url().includes('/fe/app') || page.url().includes('/fe/ai')) {
    const home = page.locator('a:has-text("首页"), span:has-text("首页")').first();
    if ((await home.count()) > 0) {
      await home.click({ timeout: 5000 });
      await wait(3000);
      steps.push('navigated_to_home');
    } else {
      await page.goto(consoleHome, { waitUntil: 'domcontentloaded', timeout: 15000 });
      await wait(3000);
      steps.push('goto_home');
    }
  }
  const { hasObtained, needPermission, currentOrg } = await read();
  steps.push('currentOrg: ' + currentOrg);
  steps.push('needPermission: ' + needPermission);
  steps.push('hasObtained: ' + hasObtained);
  steps.push('url: ' + page.url());
  if (!needPermission) return JSON.stringify({ hasPermission: true, currentOrg, steps });

  steps.push('trying_switch_orgs');
  const triedOrgs = currentOrg ? [currentOrg] : [];
  const openSwitch = async () => {
    await page.locator('.opdf-user-info').first().click({ timeout: 3000 });
    await wait(1000);
    await page.locator('.opdf-user-info__modal__meta-right').first().click({ timeout: 3000 });
    await wait(2000);
  };
  try {
    await page.locator('.opdf-user-info').first().click({ timeout: 3000 });
    await wait(1000);
    steps.push('clicked_avatar');
    await page.locator('.opdf-user-info__modal__meta-right').first().click({ timeout: 3000 });
    await wait(2000);
    steps.push('clicked_switch');
    const items = page.locator('.opdf-user-info__modal__change-corp__modal__org-item');
    const count = await items.count();
    steps.push('org_item_count: ' + count);
    for (let i = 0; i < count; ++i) {
      try {
        const item = items.nth(i);
        const title = item.locator('.opdf-user-info__modal__change-corp__modal__org-item__title').first();
        const name = (await title.count()) > 0 ? (await title.innerText()).trim() : (await item.innerText()).trim().slice(0, 30);
        if (!name || triedOrgs.some((tried) => name.includes(tried))) continue;
        steps.push('trying_org: ' + name);
        triedOrgs.push(name);
        await item.click({ timeout: 5000 });
        await wait(5000);
        await page.waitForLoadState('domcontentloaded');
        await wait(2000);
        if (!(await read()).needPermission) {
          steps.push('found_org_with_permission: ' + name);
          return JSON.stringify({ hasPermission: true, currentOrg: name, switchedOrg: true, steps });
        }
        steps.push('no_permission: ' + name);
        await openSwitch();
      } catch (e) {
        steps.push('switch_error: ' + e.message);
      }
    }
  } catch (e) {
    steps.push('overall_switch_error: ' + e.message);
  }
  steps.push('all_orgs_no_permission');
  return JSON.stringify({ hasPermission: false, currentOrg, triedOrgs, steps, helpUrl });
}
