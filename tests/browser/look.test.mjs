// The visual language read back from the served page: design tokens from their source file,
// the fonts actually loading, and the components drawn with those tokens.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { fileURLToPath } from 'node:url';
import { pageTest, useBrowser } from './support/browser.mjs';
import { useServer } from './support/server.mjs';
import { openHome as openAt } from './look-support.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const TOKENS = JSON.parse(readFileSync(join(ROOT, 'scripts', 'web-tokens.json'), 'utf8'));
const COLOURS = TOKENS.groups.find((g) => g.name === 'colour').values;

useBrowser();
const server = useServer();

// "#rrggbb" or "#rrggbbaa" as [r, g, b, a].
function hexToRgba(hex) {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})?$/i.exec(hex);
  assert.ok(m, `not a hex colour: ${hex}`);
  return [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16), m[4] ? parseInt(m[4], 16) / 255 : 1];
}

// A computed "rgb(…)"/"rgba(…)" as [r, g, b, a].
function cssToRgba(css) {
  const m = /^rgba?\(([^)]+)\)$/.exec(css.trim());
  assert.ok(m, `not an rgb() colour: ${css}`);
  const parts = m[1].split(',').map((s) => Number(s.trim()));
  return parts.length === 3 ? [...parts, 1] : parts;
}

function assertColour(css, hex, what) {
  const got = cssToRgba(css);
  const want = hexToRgba(hex);
  const close = got.every((v, i) => Math.abs(v - want[i]) <= (i === 3 ? 0.01 : 0));
  assert.ok(close, `${what}: got ${css}, want ${hex}`);
}

function openHome(page) {
  return openAt(page, server.url);
}

// Appends markup built from the page's own classes and returns nothing; tests read it back.
async function addSample(page, markup) {
  await page.evaluate((m) => {
    const box = document.createElement('div');
    box.id = 'sample';
    box.style.cssText = 'position:fixed;left:0;top:0;width:600px;z-index:99';
    box.innerHTML = m;
    document.body.append(box);
  }, markup);
}

pageTest('every token of the token file reads back from the page, at the root and under the dark theme attribute', async ({ page }) => {
  await openHome(page);
  const read = await page.evaluate((groups) => {
    const probe = document.createElement('div');
    // A foreign value on the outer element proves the inner [data-theme] rule sets its own.
    probe.style.cssText = '--bg: red; --text: red';
    const inner = document.createElement('div');
    inner.setAttribute('data-theme', 'dark');
    probe.append(inner);
    document.body.append(probe);
    const out = { root: {}, themed: {} };
    const rootStyle = getComputedStyle(document.documentElement);
    const innerStyle = getComputedStyle(inner);
    for (const g of groups) {
      for (const key of Object.keys(g.values)) {
        const prop = g.prefix + key;
        out.root[prop] = rootStyle.getPropertyValue(prop).trim();
        out.themed[prop] = innerStyle.getPropertyValue(prop).trim();
      }
    }
    out.scheme = rootStyle.colorScheme;
    probe.remove();
    return out;
  }, TOKENS.groups);
  const norm = (s) => s.replace(/\s+/g, ' ');
  // A token built on another one (the type styles on the families) reads back substituted.
  const all = Object.fromEntries(TOKENS.groups.flatMap((g) => Object.entries(g.values).map(([k, v]) => [g.prefix + k, v])));
  const resolve = (v) => v.replace(/var\((--[a-z0-9-]+)\)/g, (_, name) => resolve(all[name]));
  for (const g of TOKENS.groups) {
    for (const [key, value] of Object.entries(g.values)) {
      const prop = g.prefix + key;
      assert.equal(norm(read.root[prop]), norm(resolve(value)), `${prop} at the root`);
      assert.equal(norm(read.themed[prop]), norm(resolve(value)), `${prop} under [data-theme="dark"]`);
    }
  }
  assert.equal(read.scheme, 'dark');
});

pageTest('colour tokens are valid colours and the page is painted with them', async ({ page }) => {
  await openHome(page);
  const names = Object.keys(COLOURS);
  const resolved = await page.evaluate((list) => {
    const probe = document.createElement('div');
    document.body.append(probe);
    const out = {};
    for (const n of list) {
      probe.style.color = `var(--${n})`;
      out[n] = getComputedStyle(probe).color;
    }
    probe.remove();
    const body = getComputedStyle(document.body);
    out['<body background>'] = body.backgroundColor;
    out['<body text>'] = body.color;
    return out;
  }, names);
  for (const n of names) assertColour(resolved[n], COLOURS[n], `--${n}`);
  assertColour(resolved['<body background>'], COLOURS.bg, 'body background');
  assertColour(resolved['<body text>'], COLOURS.text, 'body text');
});

pageTest('the six font faces load from the page\'s own fonts folder and the body uses Inter', async ({ page }) => {
  const fontRequests = [];
  page.on('requestfinished', (r) => {
    if (new URL(r.url()).pathname.startsWith('/fonts/')) fontRequests.push(new URL(r.url()).pathname);
  });
  await openHome(page);
  const faces = [
    ['Inter', 400, '/fonts/inter-400.woff2'],
    ['Inter', 500, '/fonts/inter-500.woff2'],
    ['Inter', 600, '/fonts/inter-600.woff2'],
    ['Inter', 700, '/fonts/inter-700.woff2'],
    ['Geist Mono', 400, '/fonts/geist-mono-400.woff2'],
    ['Geist Mono', 500, '/fonts/geist-mono-500.woff2'],
  ];
  for (const [family, weight, file] of faces) {
    const loaded = await page.evaluate(async ([f, w]) => {
      const got = await document.fonts.load(`${w} 16px "${f}"`, 'Ação 0123');
      return got.map((face) => ({ family: face.family.replace(/"/g, ''), weight: face.weight, status: face.status }));
    }, [family, weight]);
    assert.deepEqual(loaded, [{ family, weight: String(weight), status: 'loaded' }], `${family} ${weight}`);
    assert.ok(fontRequests.includes(file), `${file} was fetched from the server (got ${fontRequests.join(', ')})`);
  }
  // Numbers, wherever they sit, use the monospaced family with tabular figures.
  const families = await page.evaluate(() => ({
    body: getComputedStyle(document.body).fontFamily,
    nums: [...document.querySelectorAll('.num')].map((el) => {
      const s = getComputedStyle(el);
      return { id: el.id || el.className, family: s.fontFamily.split(',')[0].replace(/"/g, ''), figures: s.fontVariantNumeric };
    }),
  }));
  assert.match(families.body, /^"?Inter"?,/);
  assert.ok(families.nums.length >= 5, `the page has numbers to show (${families.nums.length})`);
  for (const n of families.nums) assert.deepEqual(n, { id: n.id, family: 'Geist Mono', figures: 'tabular-nums' });
});

pageTest('status badges, icons and the progress bar take their token values', async ({ page }) => {
  await openHome(page);
  const badgeColour = {
    active: 'success-text',
    queued: 'text-2',
    resolving: 'text-2',
    fetching_metadata: 'text-2',
    paused: 'warning',
    awaiting_selection: 'warning',
    completed: 'success-text',
    error: 'error-text',
    cancelled: 'text-3',
  };
  const pulsing = new Set(['active', 'resolving', 'fetching_metadata']);
  await addSample(
    page,
    Object.keys(badgeColour).map((s) => `<span class="badge badge-${s}" data-s="${s}">${s}</span>`).join('') +
      ['', 'ic-sm', 'ic-lg', 'ic-xl'].map((c) => `<svg class="ic ${c}" data-ic="${c}"><use href="#i-download"></use></svg>`).join('') +
      '<div class="progress" id="bar-run" style="--p:0.25"><div class="progress-fill"></div></div>' +
      '<div class="progress is-paused" id="bar-paused" style="--p:0.5"><div class="progress-fill"></div></div>' +
      '<div class="progress is-indeterminate" id="bar-indet"><div class="progress-fill"></div></div>',
  );
  const got = await page.evaluate(() => {
    const q = (s) => document.querySelector(`#sample ${s}`);
    const badges = {};
    for (const b of document.querySelectorAll('#sample .badge')) {
      badges[b.dataset.s] = {
        color: getComputedStyle(b).color,
        dotAnimation: getComputedStyle(b, '::before').animationName,
      };
    }
    const icons = {};
    for (const i of document.querySelectorAll('#sample .ic')) {
      const r = i.getBoundingClientRect();
      icons[i.dataset.ic || 'default'] = [r.width, r.height];
    }
    const fill = (id) => getComputedStyle(q(`#${id} .progress-fill`));
    return {
      badges,
      icons,
      barHeight: q('#bar-run').getBoundingClientRect().height,
      runTransform: fill('bar-run').transform,
      runTransition: [fill('bar-run').transitionDuration, fill('bar-run').transitionTimingFunction],
      runColour: fill('bar-run').backgroundColor,
      pausedColour: fill('bar-paused').backgroundColor,
      indeterminate: [fill('bar-indet').animationName, q('#bar-indet .progress-fill').getBoundingClientRect().width, q('#bar-indet').getBoundingClientRect().width],
    };
  });
  for (const [status, token] of Object.entries(badgeColour)) {
    assertColour(got.badges[status].color, COLOURS[token], `badge ${status}`);
    assert.equal(got.badges[status].dotAnimation !== 'none', pulsing.has(status), `badge ${status} pulses`);
  }
  assert.deepEqual(got.icons, { default: [16, 16], 'ic-sm': [14, 14], 'ic-lg': [20, 20], 'ic-xl': [24, 24] });
  assert.equal(got.barHeight, 4);
  assert.equal(got.runTransform, 'matrix(0.25, 0, 0, 1, 0, 0)');
  assert.deepEqual(got.runTransition, ['0.4s', 'linear']);
  assertColour(got.runColour, COLOURS.text, 'running fill');
  assertColour(got.pausedColour, COLOURS.warning, 'paused fill');
  const [anim, segment, track] = got.indeterminate;
  assert.notEqual(anim, 'none', 'an indeterminate bar moves');
  assert.ok(Math.abs(segment / track - 0.32) < 0.01, `segment is 32 % of the track (${segment}/${track})`);
});

pageTest('keyboard focus shows a 2 px outline in the focus colour, offset 2 px', async ({ page }) => {
  await openHome(page);
  const seen = [];
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press('Tab');
    seen.push(await page.evaluate(() => {
      const el = document.activeElement;
      const s = getComputedStyle(el);
      return { what: `${el.tagName.toLowerCase()} ${el.id || el.getAttribute('href') || el.textContent.trim()}`, style: s.outlineStyle, width: s.outlineWidth, offset: s.outlineOffset, color: s.outlineColor };
    }));
  }
  assert.ok(new Set(seen.map((s) => s.what)).size >= 4, `Tab moved through several controls: ${seen.map((s) => s.what).join(' | ')}`);
  for (const s of seen) {
    assert.deepEqual([s.style, s.width, s.offset], ['solid', '2px', '2px'], s.what);
    assertColour(s.color, COLOURS.focus, `${s.what} outline`);
  }
});
