async (page, iconPath, previewPath) => {
  const steps = [];
  const frameElement = await page.$('iframe');
  steps.push('has_iframe: ' + (frameElement !== null));
  const root = (frameElement && (await frameElement.contentFrame())) || page;
  const input = async (id, index) => {
    const byId = root.locator(id).first();
    if ((await byId.count()) > 0) return byId;
    const any = root.locator('input[type="file"]').nth(index);
    return (await any.count()) > 0 ? any : null;
  };
  const upload = async (id, index, path, name) => {
    try {
      const target = await input(id, index);
      if (!target) {
        steps.push(name + '_input_not_found');
        return;
      }
      await target.setInputFiles(path);
      await page.waitForTimeout(3000);
      steps.push(name + '_uploaded');
    } catch (e) {
      steps.push(name + '_upload_error: ' + e.message);
    }
  };
  await upload('#innerMsgRobot_iconMediaId', 0, iconPath, 'icon');
  await upload('#innerMsgRobot_previewMediaId', 1, previewPath, 'preview');
  return JSON.stringify({ success: true, steps });
}
