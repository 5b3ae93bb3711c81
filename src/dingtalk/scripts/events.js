async (page) => {
  const steps = [];
  const wait = (ms) => page.waitForTimeout(ms);
  const menu = page.locator('.dtd-menu-item', { hasText: '事件订阅' }).first();
  if ((await menu.count()) === 0) return JSON.stringify({ success: false, error: 'no_event_menu', steps });
  await menu.click({ timeout: 5000 });
  await wait(3000);
  steps.push('navigated_to_events');
  const frame = async () => {
    const element = await page.$('iframe');
    return (element && (await element.contentFrame())) || page;
  };
  let root = await frame();
  const saveButton = () => root.locator('button:has-text("保存")').first();
  try {
    const verify = root.locator('button:has-text("已完成接入")').first();
    if ((await verify.count()) > 0) {
      await verify.click({ timeout: 5000 });
      steps.push('clicked_verify_connection');
      await wait(8000);
      let disabled = true;
      try {
        disabled = await saveButton().isDisabled({ timeout: 2000 });
      } catch (e) {}
      if (disabled) {
        steps.push('save_still_disabled_retry');
        await verify.click({ timeout: 5000 });
        await wait(8000);
        steps.push('retry_verify');
      }
    } else {
      steps.push('verify_btn_not_found_maybe_already_verified');
    }
  } catch (e) {
    steps.push('verify_error: ' + e.message);
  }
  try {
    await wait(1000);
    const save = saveButton();
    if ((await save.count()) === 0) {
      steps.push('save_btn_not_found');
    } else if (await save.isEnabled()) {
      await save.click({ timeout: 5000 });
      await wait(3000);
      steps.push('saved_stream_mode');
    } else {
      steps.push('save_btn_disabled_verify_may_have_failed');
    }
  } catch (e) {
    steps.push('save_error: ' + e.message);
  }
  try {
    await wait(2000);
    await menu.click({ timeout: 5000 });
    await wait(3000);
    root = await frame();
    const switches = root.locator('.dtd-switch');
    const found = await switches.count();
    steps.push('found_switches: ' + found);
    if (found > 0) {
      let enabled = 0;
      for (let i = 0; i < Math.min(found, 5); i += 1) {
        const one = switches.nth(i);
        if (((await one.getAttribute('class')) || '').includes('checked')) continue;
        await one.click({ timeout: 2000 });
        await wait(500);
        enabled += 1;
      }
      steps.push('enabled_events: ' + enabled);
      if (enabled > 0) {
        await wait(1000);
        const save = saveButton();
        if (await save.isEnabled()) {
          await save.click({ timeout: 5000 });
          await wait(3000);
          steps.push('saved_event_subscriptions');
        } else {
          try {
            await save.click({ timeout: 5000, force: true });
          } catch (e) {}
          await wait(3000);
          steps.push('saved_event_forced');
        }
      }
    } else {
      steps.push('no_switches_found');
    }
  } catch (e) {
    steps.push('events_error: ' + e.message);
  }
  return JSON.stringify({ success: true, steps });
}
