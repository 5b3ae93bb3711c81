async (page) => {
  await page.waitForLoadState('domcontentloaded');
  await page.waitForTimeout(3000);
  const revoke = page.locator('button:has-text("撤回"), a:has-text("撤回")').first();
  if ((await revoke.count()) === 0) return JSON.stringify({ revoked: false, msg: 'no_pending_review' });
  await revoke.click({ timeout: 5000 });
  await page.waitForTimeout(2000);
  const confirm = page.locator('[role="dialog"] button:has-text("确认"), [role="dialog"] button:has-text("撤回"), [role="dialog"] button.ud__button--filled').first();
  if ((await confirm.count()) === 0) return JSON.stringify({ revoked: false, msg: 'confirm_dialog_not_found' });
  await confirm.click({ timeout: 5000 });
  await page.waitForTimeout(2000);
  return JSON.stringify({ revoked: true, msg: 'version_revoked' });
}
