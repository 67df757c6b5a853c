// Debian's Chromium, headless, through playwright-core, with a profile of
// its own that close() removes.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

async function launch(prefix, viewport) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const options = {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  };
  if (viewport) options.viewport = viewport;
  const context = await chromium.launchPersistentContext(profile, options);
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A frame's navigation that a later one replaces ends as net::ERR_ABORTED
// (the console's pages replace the sub-bar as they load): not a failure of
// the server. Anything else that fails is named with Chromium's reason.
function watchFailures(page, errors) {
  page.on('requestfailed', (r) => {
    const reason = r.failure() ? r.failure().errorText : '';
    if (r.isNavigationRequest() && reason === 'net::ERR_ABORTED') return;
    errors.push('failed ' + r.url() + ' ' + reason);
  });
}

module.exports = { launch, watchFailures };
