async (page) => {
  const body = async () => page.locator('body').innerText();
  await page.waitForLoadState('domcontentloaded');
  await page.waitForTimeout(3000);
  const steps = [];
  let text = await body();
  if (text.includes('im.message.receive_v1') || text.includes('接收消息')) {
    return JSON.stringify({ success: true, msg: 'event_already_exists', steps });
  }
  if (text.includes('未配置') || !text.includes('长连接')) {
    const label = page.locator('text=订阅方式').first();
    const edit = label.locator('xpath=..').locator('svg, [class*="icon"], [class*="edit"]').first();
    if ((await edit.count()) > 0) {
      await edit.click({ timeout: 5000 });
      await page.waitForTimeout(2000);
      steps.push('edit_icon_clicked');
    } else if ((await label.count()) > 0) {
      const box = await label.boundingBox();
      if (box) {
        await page.mouse.click(box.x + box.width + 20, box.y + box.height / 2);
        await page.waitForTimeout(2000);
        steps.push('edit_area_clicked');
      }
    }
    const longConnection = page.locator('text=长连接').first();
    if ((await longConnection.count()) > 0) {
      await longConnection.click({ timeout: 3000 });
      await page.waitForTimeout(1000);
      steps.push('long_conn_selected');
    }
    const save = page.locator('button:has-text("保存")').first();
    if ((await save.count()) > 0) {
      await save.click({ timeout: 5000 });
      await page.waitForTimeout(3000);
      steps.push('websocket_saved');
    }
    await page.reload();
    await page.waitForLoadState('domcontentloaded');
    await page.waitForTimeout(4000);
    steps.push('page_reloaded');
  } else {
    steps.push('websocket_already_enabled');
  }
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await page.waitForTimeout(1000);
  const add = page.locator('button:has-text("添加事件")').first();
  if ((await add.count()) === 0) return JSON.stringify({ success: false, msg: 'no_add_event_btn', steps });
  if ((await add.getAttribute('disabled')) !== null) {
    steps.push('btn_still_disabled');
    try {
      await add.click({ force: true, timeout: 5000 });
    } catch (e) {
      return JSON.stringify({ success: false, msg: 'btn_disabled_cant_click', steps });
    }
    await page.waitForTimeout(2000);
    steps.push('force_clicked_disabled_btn');
  } else {
    await add.click({ timeout: 5000 });
    await page.waitForTimeout(2000);
    steps.push('add_btn_clicked');
  }
  try {
    await page.waitForSelector('[role="dialog"], .ud__modal, .ud__dialog', { timeout: 5000 });
    steps.push('event_dialog_appeared');
  } catch (e) {
    steps.push('no_event_dialog');
  }
  const search = page.locator('[role="dialog"] input, .ud__modal input, input[placeholder*="搜索"]').first();
  if ((await search.count()) > 0) {
    await search.fill('im.message.receive_v1');
    await page.waitForTimeout(2000);
    steps.push('search_filled');
  } else {
    const native = page.locator('input.ud__native-input').first();
    if ((await native.count()) > 0) {
      await native.fill('im.message.receive_v1');
      await page.waitForTimeout(2000);
      steps.push('alt_search_filled');
    }
  }
  const checkbox = page.locator('.ud__checkbox__input, input[type="checkbox"]').first();
  if ((await checkbox.count()) > 0) {
    const checked = await checkbox.isChecked().catch(() => false);
    if (!checked) {
      await checkbox.click({ force: true });
      steps.push('checkbox_clicked');
    } else {
      steps.push('checkbox_already_checked');
    }
    await page.waitForTimeout(500);
  } else {
    steps.push('no_checkbox_found');
    const row = page.locator('text=im.message.receive_v1').first();
    if ((await row.count()) > 0) {
      await row.click();
      await page.waitForTimeout(500);
      steps.push('result_row_clicked');
    } else {
      steps.push('no_search_result');
    }
  }
  const confirm = page.locator('button:has-text("确认添加"), button:has-text("确认")').first();
  if ((await confirm.count()) > 0) {
    await confirm.click({ timeout: 5000 });
    await page.waitForTimeout(2000);
    steps.push('confirm_clicked');
  }
  await page.waitForTimeout(1000);
  const recommended = page.locator('[role="dialog"] button:has-text("确认"), [role="dialog"] button.ud__button--filled').first();
  if ((await recommended.count()) > 0) {
    await recommended.click({ timeout: 3000 }).catch(() => {});
    await page.waitForTimeout(1000);
    steps.push('permission_dialog_confirmed');
  }
  await page.waitForTimeout(2000);
  text = await body();
  const added = text.includes('im.message.receive_v1') || text.includes('接收消息');
  return JSON.stringify({ success: added, msg: added ? 'event_added_via_ui' : 'event_add_uncertain', steps });
}
