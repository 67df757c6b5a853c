// node drive_portal.js PORTAL_URL FOREIGN_URL STEP... [-- STEP...]
// Loads the test portal in headless Chromium (Debian's, through
// playwright-core), waits for the client's iframe to report "@READY;", then
// runs the steps in order:
//   "text=>prefix"  sends text to the client and waits for a message starting
//                   with prefix that arrives after the send;
//   "text"          sends text and goes on;
//   "=>prefix"      sends nothing and waits for such a message arriving after
//                   the last send;
//   "js:..."        runs a script of the portal page (saveSetup(...)) instead
//                   of sending;
//   "!name"         a gate for the test: creates PORTAL_GATES/at-name and waits
//                   until PORTAL_GATES/go-name exists (the test has looked at
//                   the machine meanwhile).
// Then loads FOREIGN_URL (a page of another origin trying the client) in a
// second tab while the portal stays open, and waits for its outcome; the
// steps after "--" then run on the portal. Prints one JSON object: the
// messages the portal saw, the iframe's console lines and the foreign page's
// outcome. With PORTAL_SCREENSHOT set, the portal page is saved there as a
// PNG once the steps are done.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const STEP_MS = 60000;
const GATE_MS = 180000;

// Waits until a file exists.
async function gate(name) {
  const dir = process.env.PORTAL_GATES;
  if (!dir) throw new Error('gate ' + name + ' without PORTAL_GATES');
  fs.writeFileSync(path.join(dir, 'at-' + name), '');
  const go = path.join(dir, 'go-' + name);
  for (let waited = 0; !fs.existsSync(go); waited += 100) {
    if (waited > GATE_MS) throw new Error('gate ' + name + ' not opened');
    await new Promise((r) => setTimeout(r, 100));
  }
}

(async () => {
  const [portalUrl, foreignUrl, ...all] = process.argv.slice(2);
  const cut = all.indexOf('--');
  const steps = cut < 0 ? all : all.slice(0, cut);
  const after = cut < 0 ? [] : all.slice(cut + 1);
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
    // A message starting with prefix among those from index `from` on.
    const seen = (prefix, from) =>
      page.waitForFunction(([p, f]) => window.msgs.slice(f).some((m) => m.startsWith(p)), [prefix, from],
                           { timeout: STEP_MS });
    await seen('@READY;', 0);
    let mark = 0;
    const run = async (list) => {
      for (const step of list) {
        if (step.startsWith('!')) {
          await gate(step.slice(1));
          continue;
        }
        const [text, prefix] = step.split('=>');
        if (text) {
          mark = await page.evaluate(() => window.msgs.length);
          if (text.startsWith('js:')) await page.evaluate(text.slice(3));
          else await page.evaluate((t) => window.send(t), text);
        }
        if (prefix) await seen(prefix, mark);
      }
    };
    await run(steps);
    result.msgs = await page.evaluate(() => window.msgs);
    if (process.env.PORTAL_SCREENSHOT) await page.screenshot({ path: process.env.PORTAL_SCREENSHOT, fullPage: true });
    const other = await context.newPage();
    other.on('console', (m) => result.console.push('foreign: ' + m.text()));
    await other.goto(foreignUrl);
    await other.waitForFunction(() => window.done === true || (typeof window.outcome === 'string' && window.outcome !== ''),
                                null, { timeout: 60000 });
    result.foreign = await other.evaluate(() => window.outcome);
    await run(after);
    result.msgs = await page.evaluate(() => window.msgs);
  } catch (e) {
    result.error = String(e);
    try { result.msgs = await context.pages()[0].evaluate(() => window.msgs); } catch (e2) { }
  }
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
  console.log(JSON.stringify(result));
})();
