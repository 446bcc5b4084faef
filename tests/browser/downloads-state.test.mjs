// Filters, counters and the page's copy of the rows on the downloads screen, and names from
// outside (Content-Disposition, torrent paths, error texts, links) shown literally everywhere.
import assert from 'node:assert/strict';

import { makeTorrent } from './support/bencode.mjs';
import { HOSTILE_NAMES } from './support/file-server.mjs';
import { TINY_PNG } from './support/images.mjs';
import {
  apiAdd, cardIn, openDetails, openHome, serverList, serverRow, uploadTorrent, waitServer, waitToast,
  dlTest, useDownloadServers,
} from './downloads-support.mjs';
import { scriptedFeed } from './shell-support.mjs';

// Slow enough that the active rows stay active for the whole file.
const { files, server } = useDownloadServers({ slowSeconds: 90 });

async function settle(id, pred, what) {
  return waitServer(() => serverRow(server, id), pred, { what, timeout: 30000 });
}

const FILTER_OF = {
  active: ['active', 'queued', 'resolving', 'fetching_metadata'],
  awaiting_selection: ['awaiting_selection'],
  paused: ['paused'],
  error: ['error', 'cancelled'],
};

function visibleRows(page, filter) {
  return page.locator(`#list-${filter} > .dl-row:not(.leaving)`);
}

dlTest('the six tab counters match the rows of every state', async ({ page }) => {
  // One row per state, each brought there by the server itself. The quick ones go first: the
  // slow transfers hold the queue's slots.
  const failed = await apiAdd(server, files.urlFor('/missing-count.bin'));
  const done = await apiAdd(server, files.urlFor('/small.bin'));
  await settle(failed.ID, (r) => r.Status === 'error', 'error row');
  await settle(done.ID, (r) => r.Status === 'completed', 'completed row');
  const awaiting = await uploadTorrent(server, 'count.torrent', makeTorrent([
    { path: 'a.iso', size: 4096 }, { path: 'b.iso', size: 2048 }], 'Contagem'));
  await settle(awaiting.ID, (r) => r.Status === 'awaiting_selection', 'awaiting row');
  const cancelled = await apiAdd(server, files.urlFor('/slow.bin') + '?count-cancel');
  await settle(cancelled.ID, (r) => r.Status === 'active', 'active row');
  await server.api(`/api/downloads/${cancelled.ID}/cancel`, { method: 'POST' });
  const paused = await apiAdd(server, files.urlFor('/slow.bin') + '?count-pause');
  await settle(paused.ID, (r) => r.Status === 'active', 'active row');
  await server.api(`/api/downloads/${paused.ID}/pause`, { method: 'POST' });
  await settle(paused.ID, (r) => r.Status === 'paused', 'paused row');
  const running = await apiAdd(server, files.urlFor('/slow.bin') + '?count-run');
  await settle(running.ID, (r) => r.Status === 'active', 'active row');

  await openHome(page, server);
  const rows = await serverList(server);
  const recent = await (await server.api('/api/downloads/recent')).json();
  const expected = {};
  for (const [f, sts] of Object.entries(FILTER_OF)) {
    expected[f] = rows.filter((r) => !r.Internal && sts.includes(r.Status)).length;
  }
  expected.all = rows.filter((r) => !r.Internal).length;
  expected.recent = recent.length;
  expected.completed = rows.filter((r) => !r.Internal && r.Status === 'completed').length;
  for (const f of ['active', 'awaiting_selection', 'paused', 'error']) {
    assert.ok(expected[f] >= 1, `the server holds a row for "${f}"`);
  }
  const shown = await page.evaluate(() => Object.fromEntries(
    ['active', 'awaiting_selection', 'paused', 'error', 'all', 'recent', 'completed'].map((f) =>
      [f, Number(document.getElementById('cnt-' + f).textContent || '0')])));
  assert.deepEqual(shown, expected);
  // Each list holds exactly its counter's rows (no name filter is set).
  for (const f of ['active', 'awaiting_selection', 'paused', 'error', 'all']) {
    assert.equal(await visibleRows(page, f).count(), expected[f], `rows of "${f}"`);
  }
  // The attention mark follows the waiting torrent; the error mark counts failures only.
  assert.ok(await page.locator('#cnt-awaiting_selection').evaluate((e) => e.classList.contains('is-attention')));
  assert.ok(await page.locator('#cnt-error').evaluate((e) => e.classList.contains('is-error')));
  // Free the queue for the tests that follow.
  await server.api(`/api/downloads/${running.ID}/cancel`, { method: 'POST' });
  await server.api(`/api/downloads/${paused.ID}/cancel`, { method: 'POST' });
});

dlTest('the name filter narrows every list 120 ms after the last keystroke', async ({ page }) => {
  const alpha = await apiAdd(server, files.urlFor('/missing-alpha.bin'));
  const beta = await apiAdd(server, files.urlFor('/missing-beta.bin'));
  await settle(alpha.ID, (r) => r.Status === 'error', 'alpha failed');
  await settle(beta.ID, (r) => r.Status === 'error', 'beta failed');
  await page.clock.install();
  await openHome(page, server);
  await cardIn(page, 'error', alpha.ID).waitFor({ state: 'attached' });
  await page.clock.pauseAt(Date.now() + 1000);

  const has = async (f, id) => (await page.locator(`#list-${f} > .dl-row[data-id="${id}"]:not(.leaving)`).count()) === 1;
  await page.locator('#dl-search').fill('ALPHA ');
  await page.clock.runFor(119);
  for (const f of ['error', 'all']) assert.ok(await has(f, beta.ID), `"${f}" not yet filtered`);
  await page.clock.runFor(1);
  for (const f of ['error', 'all']) {
    assert.ok(await has(f, alpha.ID), `"${f}" keeps the match`);
    assert.ok(!(await has(f, beta.ID)), `"${f}" drops the other`);
  }
  // Every list drawn: nothing in another list matches either.
  assert.equal(await visibleRows(page, 'active').count(), 0);
  await page.locator('#dl-search').fill('');
  await page.clock.runFor(120);
  assert.ok(await has('error', beta.ID));
});

dlTest('a row missing from a later list reply stays in "Todos" only', async ({ page }) => {
  const gone = await apiAdd(server, files.urlFor('/missing-gone.bin'));
  await settle(gone.ID, (r) => r.Status === 'error', 'failed row');
  await page.clock.install();
  let drop = false;
  await page.route((u) => u.pathname === '/api/downloads', async (route) => {
    const res = await route.fetch();
    const list = await res.json();
    const body = drop ? list.filter((r) => r.ID !== gone.ID) : list;
    await route.fulfill({ response: res, json: body });
  });
  await openHome(page, server);
  await cardIn(page, 'error', gone.ID).waitFor({ state: 'attached' });
  const before = Number(await page.locator('#cnt-error').textContent());
  drop = true;
  const reload = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/downloads');
  await page.clock.fastForward(300000);  // the five-minute safety reload
  await reload;
  await page.waitForSelector(`#list-error > .dl-row[data-id="${gone.ID}"]`, { state: 'detached' });
  assert.equal(await cardIn(page, 'all', gone.ID).count(), 1);
  assert.equal(Number(await page.locator('#cnt-error').textContent() || '0'), before - 1);
});

// The card, its record and its cover come from the real server; the progress comes from a
// scripted feed, one event at a time, so the redraws follow the test and not the transfer's pace.
dlTest('progress redraws patch one card in place and never reload its thumbnail', async ({ page }) => {
  let coverHits = 0;
  const rec = await apiAdd(server, files.urlFor('/slow.bin') + '?thumb',
                           { category_override: 'Redes Sociais/Instagram' });
  await page.route((u) => u.pathname.startsWith('/api/boxart/'), (route) => {
    coverHits++;
    return route.fulfill({ status: 200, contentType: 'image/png', body: TINY_PNG });
  });
  await settle(rec.ID, (r) => r.Status === 'active', 'transferring row');
  const feed = await scriptedFeed(page);
  await openHome(page, server);
  // A status change redraws the whole card; the redraws counted here are progress only.
  const card = page.locator(`#list-active > .dl-row[data-id="${rec.ID}"] > .dl-card[data-status="active"]`);
  await card.locator('img.thumb-img').waitFor();
  await page.waitForFunction((id) => {
    const img = document.querySelector(`#list-active .dl-row[data-id="${id}"] img.thumb-img`);
    return img && img.complete && img.naturalWidth > 0;
  }, rec.ID);
  const hitsLoaded = coverHits;
  const handle = await card.elementHandle();
  const img = await card.locator('img.thumb-img').elementHandle();
  // A size the real transfer never shows, so the wait below sees this event's own redraw and
  // not the figures the list brought.
  const total = 10 * 1024 ** 3;
  // The figures a "progress" event of the server carries, `step` twentieths of the file done.
  const progressTo = async (step) => {
    feed.send({
      type: 'progress', download_id: rec.ID,
      data: { total, completed: (total / 20) * step, speed: 51200 + step, upload_speed: 0,
              uploaded: 0, conns: 1, seeders: 0, is_torrent: false, status: 'active',
              aria2_status: 'active' },
    });
    await page.waitForFunction(([el, pct]) =>
      el.querySelector('.stat-pct')?.textContent === pct &&
      el.querySelector('.stat-size')?.textContent.endsWith(' de 10.0 GB'),
    [handle, `${5 * step}%`], { polling: 50 });
  };
  // The first scripted figures may reshape the card (the connecting hint goes, the figures line
  // comes), which draws those parts anew; the redraws counted from then on only change figures.
  await progressTo(0);
  await handle.evaluate((el) => {
    window.__redraws = 0;
    window.__progressNode = el.querySelector('.dl-progress');
    new MutationObserver(() => { window.__redraws++; })
      .observe(window.__progressNode, { childList: true, subtree: true, characterData: true });
  });
  for (let step = 1; step <= 10; step++) {
    await progressTo(step);
    assert.equal(await page.evaluate(() => window.__redraws), step, `redraws after event ${step}`);
  }
  assert.ok(await handle.evaluate((el) => el.querySelector('.dl-progress') === window.__progressNode),
            'the same progress part is still in place');
  assert.ok(await handle.evaluate((el, id) =>
    el.isConnected && el === document.querySelector(`#list-active > .dl-row[data-id="${id}"] > .dl-card`), rec.ID),
            'the same card node is still in place');
  assert.ok(await img.evaluate((el) => el.isConnected), 'the same image node is still in place');
  // The card shows in "Ativos" and "Todos": one request each at most, none per redraw.
  assert.ok(hitsLoaded >= 1 && hitsLoaded <= 2, `cover requests at load: ${hitsLoaded}`);
  assert.equal(coverHits, hitsLoaded, 'no cover request during the redraws');
  assert.equal(await card.locator('img.thumb-img').getAttribute('loading'), 'lazy');
  await server.api(`/api/downloads/${rec.ID}/cancel`, { method: 'POST' });
});

dlTest('names from outside show literally and run nothing', async ({ page }) => {
  await openHome(page, server);
  const injected = () => page.evaluate(() => ({
    pwned: window.__pwned,
    imgs: document.querySelectorAll('img[src="x"]').length,
  }));
  // Names from Content-Disposition and from the link's own last segment.
  // The link is given percent-encoded, as a browser's address bar would copy it.
  const segment = new URL(`/${HOSTILE_NAMES[0]}`, 'http://x').pathname;
  files.serve(segment, { body: Buffer.alloc(4096, 7) });
  const links = [files.urlFor('/hostile-1.bin'), files.urlFor('/hostile-2.bin'), files.urlFor(segment)];
  const ids = [];
  for (const link of links) {
    await page.locator('#url-input').fill(link);
    const reply = page.waitForResponse((r) => r.request().method() === 'POST' &&
                                              new URL(r.url()).pathname === '/api/downloads');
    await page.getByRole('button', { name: 'Adicionar' }).click();
    const id = (await (await reply).json()).ID;
    const row = await settle(id, (r) => r.Status === 'completed', 'hostile download');
    const want = `Download concluído: ${row.Filename.String}`;
    await waitToast(page, (m, a) => m.msg === a, { timeout: 30000, arg: want });
    ids.push(id);
  }
  const names = [];
  for (const id of ids) names.push((await serverRow(server, id)).Filename.String);
  assert.ok(names.some((n) => n.includes('<img')), `a name carries markup: ${names}`);

  // A torrent whose paths carry markup.
  const t = makeTorrent([
    { path: `${HOSTILE_NAMES[0]}/a.iso`, size: 4096 },
    { path: HOSTILE_NAMES[1], size: 2048 },
  ], 'Hostil');
  const tor = await uploadTorrent(server, 'hostil.torrent', t);
  await settle(tor.ID, (r) => r.Status === 'awaiting_selection', 'awaiting torrent');

  await page.getByRole('tab', { name: /Todos/ }).click();
  for (const [i, id] of ids.entries()) {
    const name = names[i];
    const card = cardIn(page, 'all', id);
    assert.equal(await card.locator('.dl-name').textContent(), name);
    assert.equal(await card.locator('.dl-name').getAttribute('title'), name);
    const clean = await page.evaluate((n) => cleanTitle(n), name);
    // Details panel title (clean title) and file name, then the remove dialog.
    await openDetails(page, card);
    assert.equal(await page.locator('#ddp-title').textContent(), clean);
    assert.equal(await page.locator('#ddp-filename').inputValue(), name);
    await page.locator('#ddp-remove').click();
    assert.equal(await page.locator('#confirm-title').textContent(), `Remover ${clean}?`);
    await page.locator('#confirm-cancel').click();
    await page.keyboard.press('Escape');
    await page.locator('#ddp').waitFor({ state: 'hidden' });
  }

  await page.getByRole('tab', { name: /Escolher arquivos/ }).click();
  await cardIn(page, 'awaiting_selection', tor.ID).getByRole('button', { name: 'Escolher arquivos' }).click();
  await page.locator('#torrent-modal.open').waitFor();
  const served = await (await server.api(`/api/downloads/${tor.ID}/files`)).json();
  const shown = await page.locator('#torrent-list .file-path').allTextContents();
  assert.deepEqual(shown.sort(), served.map((f) => f.Path).sort());
  assert.ok(shown.some((p) => p.includes('<img')), `a path carries markup: ${shown}`);
  await page.locator('#torrent-cancel').click();

  assert.deepEqual(await injected(), { pwned: undefined, imgs: 0 });
});

// A server error text with markup: the feed carries it as a plain string, so the real server
// stays behind the page's socket and one extra event is slipped in beside its own.
dlTest('an error text with markup shows literally in the notice and on the card', async ({ page }) => {
  const rec = await apiAdd(server, files.urlFor('/slow.bin') + '?hostile-error');
  await settle(rec.ID, (r) => r.Status === 'active', 'transferring row');
  let toPage = null;
  await page.routeWebSocket('**/api/events', (ws) => {
    ws.connectToServer();
    toPage = ws;
  });
  await openHome(page, server);
  const text = `${HOSTILE_NAMES[0]} ${HOSTILE_NAMES[1]}`;
  toPage.send(JSON.stringify({ type: 'error', download_id: rec.ID, data: { error: text } }));
  const notice = await waitToast(page, (m, a) => m.sub === a, { arg: text });
  assert.ok(notice.msg.startsWith('Falha no download: '));
  await page.getByRole('tab', { name: /Erros/ }).click();
  const line = cardIn(page, 'error', rec.ID).locator('.dl-error');
  await line.waitFor();
  assert.equal((await line.textContent()).trim(), text);
  assert.deepEqual(await page.evaluate(() => ({
    pwned: window.__pwned, imgs: document.querySelectorAll('img[src="x"]').length,
  })), { pwned: undefined, imgs: 0 });
  await server.api(`/api/downloads/${rec.ID}/cancel`, { method: 'POST' });
});
