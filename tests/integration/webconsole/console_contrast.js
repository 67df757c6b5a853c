// node console_contrast.js BASE_URL SHOT_DIR NAME=PATH...
// Opens each console page in headless Chromium (Debian's, through
// playwright-core), saves a screenshot of it, and measures the contrast of
// every visible link and button from the computed styles: the text colour
// against the first opaque background behind it (WCAG 2 relative
// luminance). Prints one JSON object: per page the body text, the lowest
// ratio and every element below 4.5:1, and page errors.
const path = require('path');
const { launch } = require('./browser');

// Runs in the page.
function measure() {
  const parse = (c) => {
    const m = c.match(/rgba?\(([\d.]+), ([\d.]+), ([\d.]+)(?:, ([\d.]+))?\)/);
    return m ? [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]] : [0, 0, 0, 0];
  };
  const lum = ([r, g, b]) => {
    const ch = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
  };
  // The background the text sits on: semi-transparent layers are blended
  // over what lies behind them, up to the page's own white.
  const background = (el) => {
    const layers = [];
    for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let out = [255, 255, 255];
    for (let i = layers.length - 1; i >= 0; i--) {
      const [r, g, b, a] = layers[i];
      out = [r * a + out[0] * (1 - a), g * a + out[1] * (1 - a), b * a + out[2] * (1 - a)];
    }
    return out;
  };
  const found = [];
  const sel = 'a, button, input[type=button], input[type=submit], input[type=reset]';
  for (const el of document.querySelectorAll(sel)) {
    const r = el.getBoundingClientRect();
    const st = getComputedStyle(el);
    if (r.width === 0 || r.height === 0 || st.visibility === 'hidden' || st.display === 'none') continue;
    const text = (el.innerText || el.value || '').trim();
    if (!text) continue;  // image buttons carry no text
    const fg = parse(st.color), bg = background(el);
    const l1 = lum(fg), l2 = lum(bg);
    const ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
    found.push({ text, ratio: Math.round(ratio * 100) / 100, color: st.color, background: 'rgb(' + bg.map(Math.round).join(', ') + ')' });
  }
  return { text: document.body ? document.body.innerText : '', elements: found };
}

(async () => {
  const [base, shots, ...pages] = process.argv.slice(2);
  const browser = await launch('flcontrast.', { width: 1000, height: 640 });
  const context = browser.context;
  const result = { pages: {}, pageErrors: [], error: '' };
  try {
    const page = await context.newPage();
    page.on('pageerror', (e) => result.pageErrors.push(String(e)));
    for (const spec of pages) {
      const eq = spec.indexOf('=');
      const name = spec.slice(0, eq), url = base + spec.slice(eq + 1);
      await page.goto(url);
      await page.waitForLoadState('networkidle');
      const m = await page.evaluate(measure);
      const low = m.elements.filter((e) => e.ratio < 4.5);
      const lowest = m.elements.reduce((a, e) => Math.min(a, e.ratio), 99);
      result.pages[name] = { text: m.text, count: m.elements.length, lowest, low };
      await page.screenshot({ path: path.join(shots, name + '.png') });
    }
  } catch (e) {
    result.error = String(e);
  }
  await browser.close();
  console.log(JSON.stringify(result));
})();
