// Shared steps of the store tests: a fresh test server per test (the catalogue starts empty), the
// own source as a web directory the loopback file server lists, wishlist titles added through the
// real API, scans run and waited for on the server, and opening the store screen.
import assert from 'node:assert/strict';

import { dlTest, waitServer } from './downloads-support.mjs';
import { patternBytes } from './support/file-server.mjs';
import { addWishlist, setOwnSources } from './support/seed.mjs';
import { startServer } from './support/server.mjs';

// dlTest (options as its) that also fails on any request that did not get a reply.
export function storeTest(name, options, fn) {
  if (typeof options === 'function') {
    fn = options;
    options = {};
  }
  return dlTest(name, options, async (args) => {
    const failed = [];
    args.page.on('requestfailed', (r) => failed.push(`${r.method()} ${r.url()}: ${r.failure()?.errorText}`));
    await fn(args);
    assert.deepEqual(failed, [], 'every request got a reply');
  });
}

// A server of the test's own (t: the node:test context), stopped when the test ends.
export async function freshServer(t) {
  const server = await startServer();
  t.after(() => server.stop());
  return server;
}

let dirSerial = 0;

function indexPage(path, entries) {
  const links = entries.map((e) => `<a href="${e.href}">${e.text}</a>`).join('\n');
  return `<html><head><title>Index of ${path}</title></head><body><h1>Index of ${path}</h1>` +
    `<pre><a href="../">../</a>\n${links}\n</pre></body></html>`;
}

// Serves a web directory of console folders: tree is {"SNES": ["Super Mario World (USA).sfc"]}.
// The root page is paced over `slowSeconds` when given, so a scan waits for the listing. Returns
// {url, fileUrl(folder, name)}; every directory gets a fresh path, so no listing is cached.
export function serveWebDir(files, tree, { slowSeconds = 0 } = {}) {
  const base = `/fonte-${process.pid}-${++dirSerial}/`;
  const fileUrl = (folder, name) =>
    files.urlFor(`${base}${encodeURIComponent(folder)}/${encodeURIComponent(name)}`);
  const folders = Object.keys(tree);
  const root = indexPage(base, folders.map((f) => ({ href: `${encodeURIComponent(f)}/`, text: `${f}/` })));
  files.serve(base, {
    body: root,
    contentType: 'text/html',
    ...(slowSeconds ? { bytesPerSecond: Math.max(1, Math.floor(root.length / slowSeconds)) } : {}),
  });
  for (const folder of folders) {
    const dir = `${base}${encodeURIComponent(folder)}/`;
    files.serve(dir, {
      body: indexPage(dir, tree[folder].map((n) => ({ href: encodeURIComponent(n), text: n }))),
      contentType: 'text/html',
    });
    for (const name of tree[folder]) {
      files.serve(`${dir}${encodeURIComponent(name)}`, { body: patternBytes(2048, name) });
    }
  }
  return { url: files.urlFor(base), fileUrl };
}

async function ok(res, what) {
  const text = await res.text();
  assert.equal(res.status, 200, `${what}: ${text}`);
  return text ? JSON.parse(text) : null;
}

// Adds wishlist titles ([title, console]) and the own sources ([{nome, url}]) through the API.
export async function seedStore(server, { titles = [], fontes = [] }) {
  await addWishlist(server, titles.map(([title, console]) => ({ title, console })));
  if (fontes.length) await setOwnSources(server, fontes);
}

export async function scanStatus(server) {
  return ok(await server.api('/api/store/scan/status'), 'scan status');
}

export async function storeStatsOf(server) {
  return (await ok(await server.api('/api/store/stats'), 'store stats')).totals;
}

// Every catalogue row, of any status, by title.
export async function storeRows(server) {
  const rows = await ok(await server.api('/api/store'), 'store list');
  return new Map(rows.map((r) => [r.title, r]));
}

// Starts a scan through the API, as another device would, and waits until it has ended with
// every row scanned.
export async function scanThroughApi(server, body = {}) {
  await ok(await server.api('/api/store/scan', { method: 'POST', body: { console: '', limit: 0, force_rescan: false, ...body } }),
    'start scan');
  await waitServer(async () => ({ p: await scanStatus(server), t: await storeStatsOf(server) }),
    ({ p, t }) => !p.running && t.pending === 0 && t.total > 0, { timeout: 30000, what: 'the scan' });
}

// Opens the app and switches to the store; waits for its first list. Every endpoint the page
// asks for is served, so nothing stands in.
export async function openStore(page, server) {
  const listed = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/store');
  await page.goto(server.url);
  await page.waitForSelector('#list-active:not([aria-busy])', { state: 'attached' });
  await page.waitForSelector('#conn-dot-top[data-state="live"]', { state: 'attached' });
  await page.locator('.sidebar [data-nav="store"]').click();
  await page.locator('#panel-store:not([hidden])').waitFor();
  await listed;
}

export function storeCard(page, title) {
  return page.locator('#st-grid .st-card', { has: page.locator('.st-title', { hasText: title }) });
}

// Records every text an element shows from now on, so a quick scan's passing states are seen.
export async function recordTexts(page, selector) {
  await page.evaluate((sel) => {
    const el = document.querySelector(sel);
    window.__texts = window.__texts || {};
    const seen = (window.__texts[sel] = []);
    // From the records, not the element: two texts set in one task are both seen.
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'characterData') seen.push(r.target.data);
        for (const n of r.addedNodes) seen.push(n.textContent);
      }
    }).observe(el, { childList: true, characterData: true, subtree: true });
  }, selector);
  return () => page.evaluate((sel) => window.__texts[sel], selector);
}
