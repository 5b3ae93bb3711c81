async (page) => {
  const steps = [];
  const wait = (ms) => page.waitForTimeout(ms);
  const clean = (text) => text.replace('复制', '').trim();
  const wanted = (text) => typeof text === 'string' && text.length > 15 && !text.startsWith('ding') && /^[A-Za-z0-9_-]+$/.test(text);
  const menu = page.locator('.dtd-menu-item').filter({ hasText: '凭证与基础信息' });
  if ((await menu.count()) > 0) {
    await menu.first().click({ timeout: 5000 });
    await wait(3000);
    steps.push('navigated_to_cred_page');
  }

  let appKey = '';
  const typed = (await page.locator('.dtd-typography').allInnerTexts()).map(clean).find((text) => /^ding[a-z0-9]{10,}$/.test(text));
  if (typed) {
    appKey = typed;
    steps.push('typography_appkey: ' + appKey);
  } else {
    const match = (await page.locator('body').innerText()).match(/ding[a-z0-9]{10,}/);
    if (match) {
      appKey = match[0];
      steps.push('regex_appkey: ' + appKey);
    }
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
    if (appSecret) steps.push('react_fiber_secret: ' + '...(len=' + appSecret.length + ')');
  } catch (e) {
    steps.push('react_fiber_error: ' + e.message);
  }

  if (!appSecret) {
    try {
      await page.evaluate(() => {
        window.__sorvaneCopied = [];
        const original = document.execCommand.bind(document);
        document.execCommand = (command, ...rest) => {
          if (String(command).toLowerCase() === 'copy') {
            const text = String(window.getSelection() || '');
            if (text) window.__sorvaneCopied.push(text);
          }
          return original(command, ...rest);
        };
      });
      steps.push('clipboard_interceptor_installed');
      const buttons = page.locator('.dtd-typography-copy');
      const count = await buttons.count();
      if (count >= 2) {
        await buttons.nth(1).click({ timeout: 3000 });
        await wait(1000);
        steps.push('clicked_secret_copy_btn');
      } else if (count === 1) {
        await buttons.first().click({ timeout: 3000 });
        await wait(1000);
        steps.push('clicked_only_copy_btn');
      }
      const copied = await page.evaluate(() => window.__sorvaneCopied || []);
      const hit = copied.find(wanted);
      if (hit) {
        appSecret = hit;
        steps.push('clipboard_intercept_secret: ' + '...(len=' + hit.length + ')');
      } else if (copied.length > 0) {
        steps.push('clipboard_captured_but_no_match: ' + copied.length);
      }
    } catch (e) {
      steps.push('clipboard_intercept_error: ' + e.message);
    }
  }
  const bodyPreview = (await page.locator('body').innerText()).slice(0, 500);
  return JSON.stringify({ appKey, appSecret, steps, bodyPreview });
}
