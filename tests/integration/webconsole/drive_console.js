// node drive_console.js BASE_URL SHOT_DIR
// Loads the console's frameset in headless Chromium (Debian's, through
// playwright-core), walks the menus into the status, settings and log pages,
// saves a screenshot of each, and prints one JSON object: page errors, console
// errors, the pages it reached and what the log page's script could see.
const path = require('path');
const { launch, watchFailures } = require('./browser');

(async () => {
  const [base, shots] = process.argv.slice(2);
  const browser = await launch('flconsole.', { width: 1000, height: 640 });
  const context = browser.context;
  const result = { pageErrors: [], consoleErrors: [], reached: {}, logText: '', pwned: null, error: '' };
  try {
    const page = await context.newPage();
    page.on('pageerror', (e) => result.pageErrors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') result.consoleErrors.push(m.text()); });
    watchFailures(page, result.consoleErrors);
    await page.goto(base + '/');
    const content = () => page.frame({ name: 'content' });
    const nav = () => page.frame({ name: 'navibar' });
    const sub = () => page.frame({ name: 'submenu' });
    await page.waitForLoadState('networkidle');
    await page.screenshot({ path: path.join(shots, 'console-front.png') });
    // Top bar entry, then a sub-bar link; wait for the content frame's URL.
    const open = async (top, link, urlPart, shot) => {
      await nav().click(`text=${top}`);
      await page.waitForFunction((u) => top.frames['submenu'].location.href.includes('arg_1=' + u), top);
      await sub().waitForSelector(`a:text-is("${link}")`);
      await sub().click(`a:text-is("${link}")`);
      await page.waitForFunction((u) => top.frames['content'].location.href.includes(u), urlPart);
      await page.waitForLoadState('networkidle');
      result.reached[shot] = content().url();
      await page.screenshot({ path: path.join(shots, shot + '.png') });
    };
    await open('Status', 'System', 'status=System', 'console-status');
    await open('Keystead', 'General', 'cgi_config', 'console-config');
    // A request whose variable the server logs: the log page must show it as text.
    await content().evaluate(() => fetch('/cgi-bin/cgi_status?x=' +
                                         encodeURIComponent('</XMP><script>window.pwned=1</script>')).then((r) => r.text()));
    await open('Log', 'Debug', 'log=debug', 'console-log');
    result.logText = await content().evaluate(() => document.getElementById('xmp_text').parentNode.innerText);
    result.pwned = await content().evaluate(() => window.pwned === undefined ? null : window.pwned);
    await nav().click('text=Log');
    await page.waitForLoadState('networkidle');
    await page.screenshot({ path: path.join(shots, 'console-menu-log.png') });
    // Log > Clear as a user does it: confirm the question; the link carries the nonce.
    page.on('dialog', (d) => d.accept());
    await sub().click('a:text-is("Clear")');
    await page.waitForFunction(() => top.frames['content'].location.href.includes('action=Clear'));
    await page.waitForLoadState('networkidle');
    result.reached['clear'] = content().url();
    await open('Log', 'Debug', 'log=debug', 'console-log-cleared');
    result.clearedText = await content().evaluate(() => document.getElementById('xmp_text').parentNode.innerText);
  } catch (e) {
    result.error = String(e);
  }
  await browser.close();
  console.log(JSON.stringify(result));
})();
