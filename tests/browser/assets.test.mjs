// The static files of the interface as the server hands them out: install manifest, icons of
// their declared sizes, fonts with their licence, the worker script, and a page head whose
// every reference resolves.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageTest, useBrowser } from './support/browser.mjs';
import { useServer } from './support/server.mjs';
import { openHome as openAt } from './look-support.mjs';

useBrowser();
const server = useServer();

async function get(path) {
  const res = await fetch(new URL(path, server.url));
  return { status: res.status, type: res.headers.get('content-type') || '', body: Buffer.from(await res.arrayBuffer()) };
}

// Width and height from a PNG's IHDR chunk.
function pngSize(buf) {
  assert.equal(buf.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'PNG signature');
  assert.equal(buf.subarray(12, 16).toString('latin1'), 'IHDR');
  return [buf.readUInt32BE(16), buf.readUInt32BE(20)];
}

// The sizes of the images in an ICO directory (0 in a byte means 256).
function icoSizes(buf) {
  assert.deepEqual([buf.readUInt16LE(0), buf.readUInt16LE(2)], [0, 1], 'ICO header');
  const n = buf.readUInt16LE(4);
  return Array.from({ length: n }, (_, i) => {
    const w = buf[6 + i * 16] || 256;
    const h = buf[7 + i * 16] || 256;
    return [w, h];
  });
}

const MANIFEST = {
  name: 'Moxel Downloader',
  short_name: 'Moxel',
  description: 'Downloader inteligente local — ROMs, filmes, torrents e auto-busca com entrega ao RomM.',
  id: '/',
  start_url: '/',
  scope: '/',
  display: 'standalone',
  orientation: 'any',
  background_color: '#050505',
  theme_color: '#050505',
  lang: 'pt-BR',
  categories: ['utilities', 'productivity'],
  icons: [
    { src: 'icon-192.png', sizes: '192x192', type: 'image/png', purpose: 'any' },
    { src: 'icon-512.png', sizes: '512x512', type: 'image/png', purpose: 'any' },
    { src: 'icon-maskable-512.png', sizes: '512x512', type: 'image/png', purpose: 'maskable' },
  ],
};

test('manifest.json is served as JSON and holds every field of the install manifest', async () => {
  const r = await get('/manifest.json');
  assert.equal(r.status, 200);
  assert.match(r.type, /^application\/(manifest\+)?json/);
  assert.deepEqual(JSON.parse(r.body.toString('utf8')), MANIFEST);
});

const IMAGES = [
  { path: '/favicon-32.png', size: [32, 32] },
  { path: '/apple-touch-icon.png', size: [180, 180] },
  { path: '/icon-192.png', size: [192, 192] },
  { path: '/icon-512.png', size: [512, 512] },
  { path: '/icon-maskable-512.png', size: [512, 512] },
  { path: '/moxel-mark.png', size: [64, 64] },
];

test('every icon has its declared pixel size, the manifest\'s included', async () => {
  for (const img of IMAGES) {
    const r = await get(img.path);
    assert.equal(r.status, 200, img.path);
    assert.equal(r.type, 'image/png', img.path);
    assert.deepEqual(pngSize(r.body), img.size, img.path);
  }
  for (const icon of MANIFEST.icons) {
    const r = await get(`/${icon.src}`);
    assert.equal(r.type, icon.type, icon.src);
    assert.equal(pngSize(r.body).join('x'), icon.sizes, icon.src);
  }
  const ico = await get('/favicon.ico');
  assert.equal(ico.status, 200);
  assert.match(ico.type, /^image\/(x-icon|vnd\.microsoft\.icon)$/);
  assert.deepEqual(icoSizes(ico.body).sort((a, b) => a[0] - b[0]), [[16, 16], [32, 32]]);
});

// Corner and centre pixels: the maskable and iOS icons are cut by the platform, so they must
// fill their square; the others carry the tile's own rounded corners.
const PIXELS = [
  { path: '/icon-maskable-512.png', corner: 255 },
  { path: '/apple-touch-icon.png', corner: 255 },
  { path: '/icon-512.png', corner: 0 },
  { path: '/icon-192.png', corner: 0 },
  { path: '/favicon-32.png', corner: 0 },
  { path: '/moxel-mark.png', corner: 0 },
];

pageTest('full-bleed icons fill their square and the others keep transparent corners', async ({ page }) => {
  await page.goto(server.url);
  for (const { path, corner } of PIXELS) {
    const got = await page.evaluate(async (p) => {
      const bmp = await createImageBitmap(await (await fetch(p)).blob());
      const c = new OffscreenCanvas(bmp.width, bmp.height);
      const g = c.getContext('2d');
      g.drawImage(bmp, 0, 0);
      const alpha = (x, y) => g.getImageData(x, y, 1, 1).data[3];
      return { corner: alpha(0, 0), centre: alpha(bmp.width >> 1, bmp.height >> 1) };
    }, path);
    assert.deepEqual(got, { corner, centre: 255 }, path);
  }
});

test('the six fonts are served as woff2 beside their licence', async () => {
  for (const name of ['inter-400', 'inter-500', 'inter-600', 'inter-700', 'geist-mono-400', 'geist-mono-500']) {
    const r = await get(`/fonts/${name}.woff2`);
    assert.equal(r.status, 200, name);
    assert.equal(r.type, 'font/woff2', name);
    assert.equal(r.body.subarray(0, 4).toString('latin1'), 'wOF2', name);
  }
  const ofl = await get('/fonts/OFL.txt');
  assert.equal(ofl.status, 200);
  assert.match(ofl.type, /^text\/plain/);
  const text = ofl.body.toString('utf8');
  for (const line of [/Inter: Copyright \d{4} The Inter Project Authors/, /Geist Mono: Copyright \d{4} The Geist Project Authors/, /SIL OPEN FONT LICENSE Version 1\.1/]) {
    assert.match(text, line);
  }
});

test('the worker script is served as JavaScript, as browsers require to register it', async () => {
  const r = await get('/sw.js');
  assert.equal(r.status, 200);
  assert.match(r.type, /^(text|application)\/javascript/);
});

const HEAD = [
  ['meta[charset]', 'charset', (v) => v.toLowerCase() === 'utf-8'],
  ['meta[name="viewport"]', 'content', (v) => /width=device-width/.test(v) && /initial-scale=1/.test(v) && /viewport-fit=cover/.test(v)],
  ['meta[name="theme-color"]', 'content', (v) => v.toLowerCase() === '#050505'],
  ['meta[name="mobile-web-app-capable"]', 'content', (v) => v === 'yes'],
  ['meta[name="apple-mobile-web-app-capable"]', 'content', (v) => v === 'yes'],
  ['meta[name="apple-mobile-web-app-status-bar-style"]', 'content', (v) => v === 'black-translucent'],
  ['meta[name="apple-mobile-web-app-title"]', 'content', (v) => v === 'Moxel Downloader'],
  ['link[rel="manifest"]', 'href', (v) => v.endsWith('manifest.json')],
  ['link[rel="icon"][sizes="any"]', 'href', (v) => v.endsWith('favicon.ico')],
  ['link[rel="icon"][sizes="32x32"]', 'href', (v) => v.endsWith('favicon-32.png')],
  ['link[rel="apple-touch-icon"]', 'href', (v) => v.endsWith('apple-touch-icon.png')],
  ['link[rel="preload"][href$="inter-400.woff2"]', 'as', (v) => v === 'font'],
  ['link[rel="preload"][href$="inter-500.woff2"]', 'as', (v) => v === 'font'],
];

pageTest('the page head makes the page installable, and every file it names is served', async ({ page }) => {
  await page.goto(server.url);
  assert.equal(await page.title(), 'Moxel Downloader');
  for (const [sel, attr, ok] of HEAD) {
    const v = await page.evaluate(([s, a]) => document.head.querySelector(s)?.getAttribute(a) ?? null, [sel, attr]);
    assert.ok(v !== null && ok(v), `${sel} ${attr}="${v}"`);
  }
  const hrefs = await page.evaluate(() => [...document.head.querySelectorAll('link[href]')].map((l) => l.href));
  assert.ok(hrefs.length >= 7);
  for (const href of hrefs) {
    const r = await get(href);
    assert.equal(r.status, 200, href);
  }
  // The preloaded fonts are used by the style sheet, so the preload is not wasted.
  const preloadedUsed = await page.evaluate(async () => {
    await document.fonts.ready;
    const used = performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname);
    return ['/fonts/inter-400.woff2', '/fonts/inter-500.woff2'].every((p) => used.includes(p));
  });
  assert.equal(preloadedUsed, true);
});
