async (page) => {
  const steps = [];
  const wait = (ms) => page.waitForTimeout(ms);
  const clean = (text) => text.replace('复制', '').trim();
  await page.waitForLoadState('domcontentloaded');
  await wait(3000);
  const body = await page.locator('body').innerText();
  if (body.includes('SorvaneBot')) {
    steps.push('app_exists');
    await page.locator('text=SorvaneBot').first().click({ timeout: 5000 });
    await wait(3000);
    steps.push('clicked_app');
    const credentials = page.locator('text=凭证与基础信息');
    if ((await credentials.count()) > 0) {
      await credentials.first().click({ timeout: 5000 });
      await wait(3000);
      steps.push('navigated_to_credentials');
    }

    let appKey = '';
    const texts = await page.locator('.dtd-typography').allInnerTexts();
    steps.push('dtd_typography_count: ' + texts.length);
    const typed = texts.map(clean).find((text) => /^ding[a-z0-9]{10,}$/.test(text));
    if (typed) {
      appKey = typed;
      steps.push('found_appkey_typography: ' + appKey);
    } else {
      const input = page.locator('input[value*="ding"]');
      if ((await input.count()) > 0) {
        appKey = (await input.first().inputValue()) || '';
        steps.push('found_appkey_input: ' + appKey);
      } else {
        const match = (await page.locator('body').innerText()).match(/ding[a-z0-9]{10,}/);
        if (match) {
          appKey = match[0];
          steps.push('extracted_appkey_regex: ' + appKey);
        }
      }
    }

    try {
      const eye = page.locator('[aria-label="显示"], [aria-label="查看"], .dtd-typography-copy-eye, span.anticon-eye, span.anticon-eye-invisible');
      if ((await eye.count()) > 0) {
        await eye.first().click({ timeout: 3000 });
        await wait(1500);
        steps.push('clicked_eye_icon');
      }
      const show = page.locator('text=AppSecret').first().locator('..').locator('button, span:has-text("显示"), span:has-text("查看")');
      if ((await show.count()) > 0) {
        await show.first().click({ timeout: 3000 });
        await wait(1500);
        steps.push('clicked_show_secret_text');
      }
    } catch (e) {
      steps.push('show_secret_error: ' + e.message);
    }

    let appSecret = '';
    try {
      appSecret = await page.evaluate(() => {
        const wanted = (text) => typeof text === 'string' && text.length > 15 && !text.startsWith('ding') && /^[A-Za-z0-9_-]+$/.test(text);
        for (const el of document.querySelectorAll('.dtd-typography')) {
          const key = Object.keys(el).find((k) => k.startsWith('__reactInternalInstance') || k.startsWith('__reactFiber'));
          let node = key ? el[key] : null;
          for (let depth = 0; node && depth < 15; ++depth, node = node.return) {
            const props = node.memoizedProps || node.pendingProps;
            const copyable = props && props.copyable;
            if (copyable && typeof copyable === 'object' && wanted(copyable.text)) return copyable.text;
          }
        }
        return '';
      });
      if (appSecret) steps.push('found_secret_fiber: ' + '...(len=' + appSecret.length + ')');
    } catch (e) {
      steps.push('fiber_secret_error: ' + e.message);
    }
    if (!appSecret) {
      const shown = (await page.locator('.dtd-typography').allInnerTexts())
        .map(clean)
        .find((text) => text.length > 15 && !text.startsWith('ding') && !text.includes('****') && /^[A-Za-z0-9_-]+$/.test(text));
      if (shown) {
        appSecret = shown;
        steps.push('found_secret_typography: ' + '...');
      }
    }
    const bodyPreview = (await page.locator('body').innerText()).slice(0, 1000);
    return JSON.stringify({ success: appKey !== '', appKey, appSecret, isExisting: true, steps, bodyPreview });
  }

  const create = page.locator('button:has-text("创建应用"), a:has-text("创建应用")');
  if ((await create.count()) === 0) {
    return JSON.stringify({ success: false, msg: 'no_create_btn', steps, bodyPreview: body.slice(0, 500) });
  }
  await create.first().click({ timeout: 5000 });
  await wait(3000);
  steps.push('clicked_create');

  const fill = async (primary, fallback, value, label) => {
    for (const [selector, step] of [[primary, label], [fallback, label + '_fallback']]) {
      const field = page.locator(selector);
      if ((await field.count()) > 0) {
        await field.first().click({ timeout: 3000 });
        await wait(300);
        await field.first().fill(value);
        await wait(500);
        steps.push(step);
        return true;
      }
    }
    return false;
  };
  if (!(await fill('#basic_appName', '.dtd-drawer input.dtd-input', 'SorvaneBot', 'filled_name'))) steps.push('name_input_not_found');
  await fill('#basic_appDesc', '.dtd-drawer textarea.dtd-input', 'AI 智能助手机器人', 'filled_desc');

  const save = page.locator('.dtd-drawer button:has-text("保存"), .dtd-drawer-footer button:has-text("保存")');
  const confirm = page.locator('button:has-text("确认创建"), button:has-text("确定"), button:has-text("提交")');
  if ((await save.count()) > 0) {
    await save.first().click({ timeout: 5000 });
    await wait(5000);
    steps.push('clicked_save');
  } else if ((await confirm.count()) > 0) {
    await confirm.first().click({ timeout: 5000 });
    await wait(5000);
    steps.push('confirmed_create');
  } else {
    steps.push('save_btn_not_found');
  }

  const after = await page.locator('body').innerText();
  const match = after.match(/AppKey[:：\s]*([A-Za-z0-9_]+)/i) || after.match(/Client\s*ID[:：\s]*([A-Za-z0-9_]+)/i);
  const appKey = match ? match[1] : '';
  if (appKey) steps.push('got_appkey: ' + appKey);
  return JSON.stringify({ success: appKey !== '', appKey, appSecret: '', isExisting: false, steps, bodyPreview: after.slice(0, 1000) });
}
