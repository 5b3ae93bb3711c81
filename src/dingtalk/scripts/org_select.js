async (page) => {
  const orgName = "__ORG_NAME__";
  const loginHost = "__LOGIN_HOST__";
  const consoleHost = "__CONSOLE_HOST__";
  const appPage = "__APP_PAGE__";
  const steps = [];
  const wait = (ms) => page.waitForTimeout(ms);
  try {
    steps.push('start_corp_redirect_v2');
    await page.waitForLoadState('domcontentloaded');
    await wait(3000);
    steps.push('url: ' + page.url());
    const body = await page.locator('body').innerText();
    if (page.url().includes(loginHost) || body.includes('选择你加入的组织')) {
      steps.push('on_challenge_page');
      const found = await page.evaluate(() => {
        const vars = window.__LOGIN_PAGE_VARS;
        if (!vars) return null;
        const parse = (value) => {
          if (typeof value === 'string') {
            try {
              return JSON.parse(value);
            } catch (e) {
              return null;
            }
          }
          return value && typeof value === 'object' ? value : null;
        };
        const listOf = (result) => {
          const list = result && result.orgList;
          return Array.isArray(list) && list.length > 0 ? list : null;
        };
        const pick = (list) => list.map((org) => ({ name: String(org.name ?? ''), corpId: String(org.corpId ?? '') }));
        const root = listOf(parse(vars.oauthLoginResult));
        if (root) return { list: pick(root), source: 'root_oauthLoginResult' };
        const info = parse(vars.loginAuthInfo);
        const nested = info && listOf(parse(info.oauthLoginResult));
        if (nested) return { list: pick(nested), source: 'loginAuthInfo_oauthLoginResult' };
        const direct = info && listOf(info);
        if (direct) return { list: pick(direct), source: 'direct' };
        return null;
      });
      const items = page.locator('.module-corp-sel-listitem');
      if (found) {
        const { list, source } = found;
        steps.push('org_list_found_len_' + list.length + '_via_' + source);
        let target = orgName ? list.find((org) => org.name.includes(orgName)) : undefined;
        if (target) {
          steps.push('found_target_match: ' + target.name);
        } else {
          target = list[0];
          steps.push('fallback_first_org: ' + target.name + ' (' + target.corpId + ')');
        }
        steps.push('target_corp_id: ' + target.corpId);
        if (target.corpId) {
          let clicked = false;
          try {
            const count = await items.count();
            steps.push('dom_items_count: ' + count);
            for (let i = 0; i < count; ++i) {
              const text = await items.nth(i).innerText();
              if ((target.name && text.includes(target.name)) || (orgName && text.includes(orgName))) {
                steps.push('found_item_clicking: ' + text.slice(0, 30));
                await items.nth(i).click({ timeout: 5000 });
                clicked = true;
                break;
              }
            }
            if (!clicked && count > 0) {
              steps.push('clicking_first_item_fallback');
              await items.first().click({ timeout: 5000 });
              clicked = true;
            }
          } catch (e) {
            steps.push('playwright_click_error: ' + e.message);
          }
          if (clicked) {
            await wait(5000);
            steps.push('after_click_url: ' + page.url());
            if (!page.url().includes(loginHost + '/oauth2/challenge')) {
              steps.push('click_successful_navigated');
              return JSON.stringify({ selected: true, steps, method: 'playwright_click' });
            }
          }
          steps.push('click_failed_forcing_goto: ' + page.url());
          await page.goto(appPage + target.corpId, { waitUntil: 'domcontentloaded', timeout: 15000 }).catch(() => {});
          await wait(3000);
          return JSON.stringify({ selected: true, steps, method: 'page_goto_redirect' });
        }
      } else {
        steps.push('global_vars_missing_orgList');
        if ((await items.count()) > 0) {
          steps.push('fallback_clicking_first_visible_item');
          try {
            await items.first().click({ timeout: 5000 });
            await wait(5000);
            return JSON.stringify({ selected: true, steps, method: 'blind_click_first' });
          } catch (e) {
            steps.push('blind_click_error: ' + e.message);
          }
        }
      }
    }
    const text = await page.locator('body').innerText();
    const url = page.url();
    if ((url.includes(consoleHost) && !url.includes('/fe/app')) || text.includes('创建应用') || text.includes('应用开发')) {
      steps.push('already_on_dashboard');
      return JSON.stringify({ selected: true, steps, method: 'already_there' });
    }
    steps.push('fallthrough_no_match');
  } catch (e) {
    steps.push('global_err: ' + e.message);
  }
  return JSON.stringify({ selected: false, steps, method: 'redirect_attempt' });
}
