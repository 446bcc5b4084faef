// Shared steps of the downloads-screen tests: opening the page on the real test server, a test's
// own replies where it scripts one, and waiting on page or server state.
import assert from 'node:assert/strict';

import { pageTest, useBrowser } from './support/browser.mjs';
import { useFileServer } from './support/file-server.mjs';
import { useServer } from './support/server.mjs';

// One browser, a file server (startFileServer's options) and a test server (startServer's) for
// the whole test file → {files, server}. The file server stops first, as the server's transfers
// come from it.
export function useDownloadServers(fileOptions = {}, serverOptions = {}) {
  useBrowser();
  const files = useFileServer(fileOptions);
  const server = useServer(serverOptions);
  return { files, server };
}

// A finished game without box art answers 404 at its cover address, as the box-art endpoint
// documents; the card and the details panel then show the placeholder.
export const COVER_404 = /status of 404 .*\/api\/boxart\/\d+/;

// pageTest with the cover 404 declared; options as pageTest's.
export function dlTest(name, options, fn) {
  if (typeof options === 'function') {
    fn = options;
    options = {};
  }
  return pageTest(name, { ...options, allowConsole: [COVER_404, ...(options.allowConsole ?? [])] }, fn);
}

// Answers the test's own replies in place of the server's; replies is
// {"METHOD /api/path": reply | fn(route, req)}, a plain reply answering 200 with it as JSON.
export async function routeReplies(page, replies = {}) {
  if (Object.keys(replies).length === 0) return;
  await page.route(
    (url) => Object.keys(replies).some((k) => url.pathname === k.split(' ')[1]),
    async (route, request) => {
      const entry = replies[`${request.method()} ${new URL(request.url()).pathname}`];
      if (entry === undefined) return route.fallback();
      if (typeof entry === 'function') return entry(route, request);
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(entry) });
    });
}

// Counts the page's list requests (GET /api/downloads with or without a query).
export function countListRequests(page) {
  const seen = { list: 0, byId: [] };
  page.on('request', (req) => {
    if (req.method() !== 'GET') return;
    const u = new URL(req.url());
    if (u.pathname === '/api/downloads') seen.list++;
    const m = /^\/api\/downloads\/(\d+)$/.exec(u.pathname);
    if (m) seen.byId.push(Number(m[1]));
  });
  return seen;
}

// Opens the home screen and waits until the first list is drawn and the feed is live; replies as
// routeReplies'.
export async function openHome(page, server, replies = {}) {
  await routeReplies(page, replies);
  await page.goto(server.url);
  await page.waitForSelector('#list-active:not([aria-busy])', { state: 'attached' });
  await page.waitForSelector('#conn-dot-top[data-state="live"]', { state: 'attached' });
}

export function cardIn(page, filter, id) {
  return page.locator(`#list-${filter} > .dl-row[data-id="${Number(id)}"] > .dl-card`);
}

// Chooses an item of a card's "Mais ações" menu; returns the menu button.
export async function chooseCardAction(page, card, label) {
  const more = card.getByRole('button', { name: 'Mais ações' });
  await more.click();
  await page.locator('.menu .menu-item', { hasText: label }).click();
  return more;
}

// Opens a card's details panel; returns the menu button, where the focus goes back.
export async function openDetails(page, card) {
  const more = await chooseCardAction(page, card, 'Detalhes e edição');
  await page.locator('#ddp:not([hidden])').waitFor();
  return more;
}

// Polls the server until fn(value) holds; the condition, not a fixed delay, ends the wait.
export async function waitServer(read, fn, { timeout = 20000, what = 'server state' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await read();
    if (fn(last)) return last;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export async function serverList(server) {
  const res = await server.api('/api/downloads?status=all&limit=200');
  return res.json();
}

export async function serverRow(server, id) {
  const res = await server.api(`/api/downloads/${Number(id)}`);
  return res.status === 200 ? res.json() : null;
}

// Adds a link through the API, as another device would.
export async function apiAdd(server, url, extra = {}) {
  const res = await server.api('/api/downloads', { method: 'POST', body: { url, ...extra } });
  const body = await res.json();
  assert.equal(res.status, 201, `POST /api/downloads ${url}: ${JSON.stringify(body)}`);
  return body;
}

// Sends a .torrent file to the server, as another device would; returns the new row.
export async function uploadTorrent(server, name, t) {
  const form = new FormData();
  form.append('torrent', new Blob([t.torrent]), name);
  const res = await fetch(new URL('/api/downloads/upload-torrent', server.url), { method: 'POST', body: form });
  const body = await res.json();
  assert.equal(res.status, 201, JSON.stringify(body));
  return body;
}

export function nsText(v) {
  return v && typeof v === 'object' ? (v.Valid ? v.String : null) : v ?? null;
}

// Pastes text into the link field the way a user does, firing the paste event.
export async function pasteLink(page, text) {
  const input = page.locator('#url-input');
  await input.click();
  await input.fill(text);
  await input.dispatchEvent('paste');
}

export async function toastTexts(page) {
  return page.locator('#toast-stack .toast').evaluateAll((ts) =>
    ts.map((t) => ({
      type: t.className,
      msg: t.querySelector('.toast-msg')?.textContent ?? '',
      sub: t.querySelector('.toast-sub')?.textContent ?? '',
    })));
}

// Waits for a notice for which pred(notice, arg) holds and returns it. pred runs in the page,
// so it reaches outside values only through arg.
export async function waitToast(page, pred, { timeout = 20000, arg = null } = {}) {
  const handle = await page.waitForFunction(
    ([src, a]) => {
      const test = new Function('m', 'a', `return (${src})(m, a);`);
      for (const t of document.querySelectorAll('#toast-stack .toast')) {
        const m = {
          type: t.className,
          msg: t.querySelector('.toast-msg')?.textContent ?? '',
          sub: t.querySelector('.toast-sub')?.textContent ?? '',
        };
        if (test(m, a)) return m;
      }
      return null;
    },
    [pred.toString(), arg],
    { timeout, polling: 50 });
  return handle.jsonValue();
}
