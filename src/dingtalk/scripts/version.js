async (page) => {
  const steps = [];
  const wait = (ms) => page.waitForTimeout(ms);
  let next = '1.0.0';
  try {
    try {
      if ((await page.locator('.dtd-modal-wrap').count()) > 0) {
        const close = page.locator('.dtd-modal-wrap .dtd-modal-close, .dtd-modal-wrap .anticon-close').first();
        if ((await close.count()) > 0) {
          try {
            await close.click({ timeout: 3000 });
          } catch (e) {}
          await wait(1000);
          steps.push('closed_modal');
        } else {
          await page.keyboard.press('Escape');
          await wait(1000);
          steps.push('pressed_escape');
        }
      }
    } catch (e) {
      steps.push('modal_dismiss_skip');
    }
    await page.locator('.dtd-menu-item', { hasText: '版本管理与发布' }).first().click({ timeout: 5000 });
    await wait(3000);
    steps.push('navigated_to_version');
    if ((await page.locator('.dtd-modal-wrap').count()) > 0) {
      await page.keyboard.press('Escape');
      await wait(1000);
      steps.push('dismissed_modal_after_nav');
    }
    let hasDraft = false;
    try {
      const versions = [];
      for (const text of await page.locator('tbody tr').allInnerTexts()) {
        const m = text.match(/(\d+)\.(\d+)\.(\d+)/);
        if (m) versions.push({ parts: [Number(m[1]), Number(m[2]), Number(m[3])], draft: text.includes('开发中') });
      }
      steps.push('found_versions: ' + versions.length);
      if (versions.length > 0) {
        hasDraft = versions.some((v) => v.draft);
        steps.push('has_draft: ' + hasDraft);
        versions.sort((a, b) => b.parts[0] - a.parts[0] || b.parts[1] - a.parts[1] || b.parts[2] - a.parts[2]);
        const [major, minor, patch] = versions[0].parts;
        next = hasDraft ? `${major}.${minor}.${patch}` : `${major}.${minor + 1}.0`;
      }
      steps.push('next_version: ' + next);
    } catch (e) {
      steps.push('scan_error: ' + e.message);
    }
    if (hasDraft) {
      steps.push('path_a_existing_draft');
    } else {
      steps.push('path_b_create_new');
      const create = page.locator('button', { hasText: '创建新版本' }).first();
      if ((await create.count()) > 0) {
        await create.click({ timeout: 5000, force: true });
        await wait(3000);
        steps.push('clicked_create');
      } else {
        steps.push('no_create_btn');
      }
      const version = page.locator('#version');
      await version.fill('', { timeout: 5000 });
      await version.fill(next, { timeout: 5000 });
      await wait(300);
      steps.push('set_ver: ' + next);
      await page.locator('#description').fill('SorvaneBot v' + next + ' - AI智能助手机器人', { timeout: 5000 });
      await wait(300);
      steps.push('set_desc');
      const partial = page.locator('.dtd-radio-wrapper', { hasText: '部分员工' }).first();
      if ((await partial.count()) > 0) {
        await partial.click({ timeout: 3000 });
        steps.push('selected_partial');
      } else {
        await page.locator('.dtd-radio-wrapper', { hasText: '仅我可见' }).first().click({ timeout: 3000 });
        steps.push('selected_onlyme');
      }
      await page.locator('.dtd-btn-primary', { hasText: '保存' }).first().click({ timeout: 5000 });
      await wait(3000);
      steps.push('saved');
      await page.keyboard.press('Escape');
      await wait(1000);
      steps.push('closed_save_modal');
    }
    await wait(1000);
    try {
      // Exactly "查看" in the table: the banner's "查看版本详情" is another page.
      const entered = await page.evaluate(() => {
        const exact = (links) => links.find((a) => a.textContent.trim() === '查看');
        const link = exact([...document.querySelectorAll('td a')]) || exact([...document.querySelectorAll('a')]);
        if (!link) return false;
        link.click();
        return true;
      });
      if (entered) {
        await wait(3000);
        steps.push('entered_detail_via_evaluate');
      } else {
        steps.push('no_view_link_found');
      }
    } catch (e) {
      steps.push('view_click_error: ' + e.message);
    }
    await wait(1000);
    const publish = page.locator('button.dtd-btn-primary', { hasText: '发布' }).first();
    const publishAlt = page.locator('button', { hasText: '发布' }).first();
    if ((await publish.count()) > 0) {
      await publish.click({ timeout: 5000 });
      await wait(2000);
      steps.push('clicked_publish');
    } else if ((await publishAlt.count()) > 0) {
      await publishAlt.click({ timeout: 5000 });
      await wait(2000);
      steps.push('clicked_publish_alt');
    } else {
      steps.push('publish_btn_not_found');
    }
    await wait(1000);
    const confirms = [
      [page.locator('.dtd-popover .dtd-btn-dangerous, .dtd-popconfirm .dtd-btn-dangerous, .dtd-btn-dangerous').first(), 'confirmed_dangerous'],
      [page.locator('.dtd-popover button, .dtd-popconfirm button').filter({ hasText: '确认' }).first(), 'confirmed_popover'],
      [page.locator('button', { hasText: '确认' }).first(), 'confirmed_global'],
    ];
    let confirmed = false;
    for (const [button, step] of confirms) {
      if ((await button.count()) > 0) {
        await button.click({ timeout: 5000 });
        await wait(3000);
        steps.push(step);
        confirmed = true;
        break;
      }
    }
    if (!confirmed) {
      const approval = page.locator('button', { hasText: '发起审批' }).first();
      if ((await approval.count()) > 0) {
        await approval.click({ timeout: 5000 });
        await wait(2000);
        steps.push('approval_submitted');
        await page.locator('button', { hasText: '确定' }).first().click({ timeout: 5000 });
        steps.push('approval_confirmed');
      }
    }
    await wait(2000);
    const body = await page.locator('body').innerText();
    const isOnline = body.includes('已上线');
    const isAuditing = body.includes('审核中');
    steps.push('final: ' + (isOnline ? '已上线' : isAuditing ? '审核中' : 'unknown'));
    return JSON.stringify({ success: true, isOnline, isAuditing, version: next, steps });
  } catch (e) {
    steps.push('outer_error: ' + e.message);
    return JSON.stringify({ success: false, version: '1.0.0', steps });
  }
}
