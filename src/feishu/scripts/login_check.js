async (page) => {
  const url = page.url();
  const title = await page.title();
  const isLoggedIn = !url.includes('login') && !url.includes('passport');
  return JSON.stringify({ url, title, isLoggedIn });
}
