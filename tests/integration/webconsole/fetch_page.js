// node fetch_page.js URL
// Opens URL in headless Chromium (Debian's, through playwright-core) and
// prints one JSON object: the page's title and body text, page and console
// errors.
const { launch, watchFailures } = require('./browser');

(async () => {
  const [url] = process.argv.slice(2);
  const browser = await launch('flproxy.');
  const context = browser.context;
  const result = { title: '', text: '', pageErrors: [], consoleErrors: [], error: '' };
  try {
    const page = await context.newPage();
    page.on('pageerror', (e) => result.pageErrors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') result.consoleErrors.push(m.text()); });
    watchFailures(page, result.consoleErrors);
    await page.goto(url);
    await page.waitForLoadState('networkidle');
    result.title = await page.title();
    result.text = await page.evaluate(() => document.body.innerText);
  } catch (e) {
    result.error = String(e);
  }
  await browser.close();
  console.log(JSON.stringify(result));
})();
