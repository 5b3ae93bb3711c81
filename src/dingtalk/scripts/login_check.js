async (page) => {
  await page.waitForLoadState('domcontentloaded');
  await page.waitForTimeout(3000);
  const url = page.url();
  const body = await page.locator('body').innerText();
  const isChallenge = url.includes('challenge') || body.includes('选择你加入的组织');
  let isLoginPage = (url.includes('login') && !isChallenge) ||
    ['扫码登录', '账号密码登录', '请使用钉钉扫码'].some((word) => body.includes(word));
  const isLoggedIn = ['创建应用', '应用列表', '我的应用'].some((word) => body.includes(word)) ||
    url.includes('app/list') || url.includes('#/index');
  if (isChallenge || isLoggedIn) isLoginPage = false;
  return JSON.stringify({ url, isLoginPage, isLoggedIn, isChallenge, bodyPreview: body.slice(0, 500) });
}
