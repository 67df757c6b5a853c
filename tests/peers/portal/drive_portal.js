// node drive_portal.js PORTAL_URL FOREIGN_URL STEP...
// Loads the test portal in headless Chromium (Debian's, through
// playwright-core), waits for the client's iframe to report "@READY;", then
// for each STEP "text=>prefix" sends text to the client and waits for a
// message starting with prefix. Then loads FOREIGN_URL (a page of another
// origin opening the socket itself). Prints one JSON object: the messages the
// portal saw, the iframe's console lines and the foreign page's outcome.
// With PORTAL_SCREENSHOT set, the portal page is saved there as a PNG once
// the steps are done.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

(async () => {
  const [portalUrl, foreignUrl, ...steps] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'flchrome.'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const result = { msgs: [], console: [], foreign: '', error: '' };
  try {
    const page = await context.newPage();
    page.on('console', (m) => result.console.push(m.text()));
    await page.goto(portalUrl);
    const seen = (prefix) => page.waitForFunction((p) => window.msgs.some((m) => m.startsWith(p)), prefix,
                                                  { timeout: 30000 });
    await seen('@READY;');
    for (const step of steps) {
      const [text, prefix] = step.split('=>');
      await page.evaluate((t) => window.send(t), text);
      if (prefix) await seen(prefix);
    }
    result.msgs = await page.evaluate(() => window.msgs);
    if (process.env.PORTAL_SCREENSHOT) await page.screenshot({ path: process.env.PORTAL_SCREENSHOT, fullPage: true });
    const other = await context.newPage();
    await other.goto(foreignUrl);
    await other.waitForFunction(() => window.outcome !== '', null, { timeout: 10000 });
    result.foreign = await other.evaluate(() => window.outcome);
  } catch (e) {
    result.error = String(e);
    try { result.msgs = await context.pages()[0].evaluate(() => window.msgs); } catch (e2) { }
  }
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
  console.log(JSON.stringify(result));
})();
