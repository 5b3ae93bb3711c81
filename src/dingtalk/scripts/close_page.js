async (page) => {
  try {
    await page.close();
    return 'page_closed';
  } catch (e) {
    return 'close_failed: ' + e.message;
  }
}
