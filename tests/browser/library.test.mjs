// The library's behaviour on the real server with seeded rows: every finished download beyond
// the newest 200, through reloads and reconnections; keys, filters, tabs, the name sort and the
// viewer's opening.
import assert from 'node:assert/strict';

import { COVER_404, openHome, waitServer } from './downloads-support.mjs';
import { pageTest, useBrowser } from './support/browser.mjs';
import { useServer } from './support/server.mjs';

useBrowser();

const completed = (i, category, name) =>
  ({ url: `http://127.0.0.1:9/seed/${i}`, status: 'completed', category, name, bytes: 16 + i });

const many = useServer({
  seed: {
    downloads: [
      ...Array.from({ length: 450 }, (_, i) => completed(i, 'ROMs/SNES', `Jogo ${i}.sfc`)),
      ...Array.from({ length: 60 }, (_, i) =>
        ({ url: `http://127.0.0.1:9/seed/p${i}`, status: 'paused', name: `pausado ${i}.bin` })),
    ],
  },
});

const SORT_NAMES = ['Abaixo.sfc', 'Zelda - A Link.sfc', 'Ábaco.sfc', 'Doom 2.zip', 'Zelda (USA).sfc',
  'Abacate.sfc', 'Doom.zip'];
const mixed = useServer({
  seed: {
    downloads: [
      ...SORT_NAMES.map((n, i) => completed(i, 'ROMs/SNES', n)),
      ...Array.from({ length: 5 }, (_, i) => completed(10 + i, 'ROMs/SNES', `Jogo ${i}.sfc`)),
      completed(20, 'ROMs/NES', 'Contra (USA).nes'),
      completed(21, 'ROMs/NES', 'Metroid (USA).nes'),
      completed(22, 'Outros', 'manual.pdf'),
      completed(23, 'Redes Sociais/Instagram', 'clip.mp4'),
    ],
  },
});

// A restarting server refuses the feed for a moment.
const WS_REFUSED = /WebSocket connection to .* failed/;
const libTest = (name, fn) => pageTest(name, { allowConsole: [COVER_404, WS_REFUSED] }, fn);

async function openLibrary(page, server) {
  await openHome(page, server);
  await page.locator('.sidebar [data-nav="library"]').click();
  await page.locator('#panel-completed:not([hidden])').waitFor();
}

async function libraryCount(page, n) {
  await page.waitForFunction((want) =>
    document.getElementById('mg-summary').textContent.startsWith(want.toLocaleString('pt-BR') + ' itens') &&
    document.getElementById('cnt-completed').textContent === String(want) &&
    document.querySelectorAll('#mg-content [data-mg-idx]').length === want, n, { polling: 50 });
}

// Waits until a paging of the finished rows that began after `since` has been applied.
async function pagedAfter(page, since) {
  await page.waitForFunction((n) => window.__libPagings > n && !libPaging, since, { polling: 50 });
}

// The page's cover requests still open: a server stopped under them would fail them.
function openCoverRequests(page) {
  const open = new Set();
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/boxart/')) open.add(r);
  });
  page.on('requestfinished', (r) => open.delete(r));
  page.on('requestfailed', (r) => open.delete(r));
  return open;
}

async function countPagings(page) {
  await page.addInitScript(() => {
    window.__libPagings = 0;
    const orig = window.fetch;
    window.fetch = async function(...args) {
      const res = await orig.apply(this, args);
      if (String(args[0]).includes('status=completed')) window.__libPagings++;
      return res;
    };
  });
}

libTest('450 finished rows stay in the library through reloads and reconnections', async ({ page }) => {
  await countPagings(page);
  const covers = openCoverRequests(page);
  await page.clock.install();
  await openLibrary(page, many);
  await libraryCount(page, 450);

  // Another client deletes an old row; the 5-minute reload drops it.
  const del = await many.api('/api/downloads/1', { method: 'DELETE' });
  assert.equal(del.status, 200);
  let since = await page.evaluate(() => window.__libPagings);
  await page.clock.fastForward(300000);
  await pagedAfter(page, since);
  await libraryCount(page, 449);
  assert.equal(await page.locator('#mg-content [data-id="1"]').count(), 0);

  // The server restarts: the reconnection reloads the list, and the library keeps every row.
  since = await page.evaluate(() => window.__libPagings);
  // The redrawn cards' covers (404s: none was fetched) are answered before the server stops.
  await waitServer(() => covers.size, (n) => n === 0, { what: 'the cover requests answered' });
  await many.restart();
  // The page retries on its own clock: move it a second at a time until the feed is back.
  await waitServer(async () => {
    await page.clock.runFor(1000);
    return page.evaluate(() => connState);
  }, (state) => state === 'live', { what: 'the feed back after the restart' });
  await pagedAfter(page, since);
  await libraryCount(page, 449);

  // A row removed from the page leaves at once.
  await page.getByRole('button', { name: 'Lista' }).click();
  const row = page.locator('#mg-content tr[data-id="2"]');
  await row.getByRole('button', { name: 'Mais ações' }).click();
  await page.locator('.menu .menu-item', { hasText: 'Remover' }).click();
  await page.locator('#confirm-ok').click();
  await libraryCount(page, 448);
});

libTest('arrow keys, Enter and Space, and a filter change clearing the mark', async ({ page }) => {
  await openLibrary(page, mixed);
  await page.waitForFunction(() => document.querySelectorAll('#mg-content [data-mg-idx]').length === 16);
  const cols = await page.evaluate(() =>
    getComputedStyle(document.getElementById('mg-grid')).gridTemplateColumns.split(' ').length);
  assert.ok(cols > 1, 'the grid has several columns at 1280 px');
  const focused = () => page.evaluate(() => Number(document.activeElement?.dataset.mgIdx ?? -1));
  await page.locator('#mg-content [data-mg-idx="0"]').focus();
  const steps = [
    ['ArrowRight', 1], ['ArrowLeft', 0], ['ArrowLeft', 0], ['ArrowDown', cols], ['ArrowUp', 0],
    ['ArrowUp', 0], ['ArrowRight', 1], ['ArrowDown', Math.min(15, 1 + cols)],
  ];
  for (const [key, want] of steps) {
    await page.keyboard.press(key);
    assert.equal(await focused(), want, `${key} → ${want}`);
    assert.equal(await page.evaluate(() => mgFocusedIdx), want);
  }
  for (let i = 0; i < 6; i++) await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 15, 'Down stops at the last item');
  assert.equal(await page.locator('#mg-content .is-focused').count(), 1);

  // Enter and Space open the details panel, also for an item the viewer could show.
  for (const key of ['Enter', ' ']) {
    await page.keyboard.press(key);
    await page.locator('#ddp:not([hidden])').waitFor();
    await page.evaluate(() => closeDownloadDetails());
    await page.locator('#ddp').waitFor({ state: 'hidden' });
    await page.locator('#mg-content [data-mg-idx="15"]').focus();
  }

  // In the list, Down moves by one.
  await page.getByRole('button', { name: 'Lista' }).click();
  assert.equal(await page.evaluate(() => mgFocusedIdx), -1, 'changing the view clears the mark');
  await page.locator('#mg-content [data-mg-idx="0"]').focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 1);
  await page.locator('#mg-sort').selectOption('size');
  assert.equal(await page.evaluate(() => mgFocusedIdx), -1, 'changing a filter clears the mark');
  assert.equal(await page.locator('#mg-content .is-focused').count(), 0);
});

libTest('a viewable item opens the viewer, from the grid and from the card\'s "Ver"', async ({ page }) => {
  await openLibrary(page, mixed);
  const clip = page.locator('#mg-content .mg-card', { hasText: 'clip' });
  await clip.click();
  await page.locator('#visor:not([hidden])').waitFor();
  assert.equal(await page.locator('#visor-title').textContent(), 'clip');
  assert.equal(await page.locator('#ddp').isHidden(), true, 'not the details panel');
  await page.locator('#visor-close').click();
  await page.locator('#visor').waitFor({ state: 'hidden' });
  // The downloads card's "Ver" does the same.
  await page.locator('.sidebar [data-nav="downloads"]').click();
  await page.getByRole('tab', { name: /Todos/ }).click();
  const card = page.locator('#list-all .dl-card', { hasText: 'clip.mp4' });
  await card.getByRole('button', { name: 'Ver' }).click();
  await page.locator('#visor:not([hidden])').waitFor();
  assert.equal(await page.locator('#visor-title').textContent(), 'clip');
  await page.locator('#visor-close').click();
});

// Last: it removes a row from the shared server.
libTest('kind tabs, the name sort, the console filter and the social tab', async ({ page }) => {
  await openLibrary(page, mixed);
  await page.waitForFunction(() => document.querySelectorAll('#mg-content [data-mg-idx]').length === 16);
  const text = (id) => page.locator('#' + id).textContent();
  assert.equal(await text('mg-cnt-all'), '16');
  assert.equal(await text('mg-cnt-game'), '14');
  assert.equal(await text('mg-cnt-read'), '1', '"Outros" with .pdf counts under books and PDFs');
  assert.equal(await text('mg-cnt-social'), '1');
  assert.ok(await page.locator('#mg-tabs [data-kind="social"]').isVisible());

  await page.locator('#mg-sort').selectOption('name');
  const titles = await page.locator('#mg-content .mg-card-title').allTextContents();
  const sorted = titles.filter((t) => /^(Ab|Áb|Doom|Zelda)/.test(t));
  assert.deepEqual(sorted, ['Abacate', 'Ábaco', 'Abaixo', 'Doom', 'Doom 2', 'Zelda', 'Zelda - A Link']);
  const names = await page.locator('#mg-content .mg-card').evaluateAll((cs) => cs.map((c) => c.title));
  assert.ok(names.indexOf('Doom.zip') < names.indexOf('Doom 2.zip'));
  assert.ok(names.indexOf('Zelda (USA).sfc') < names.indexOf('Zelda - A Link.sfc'));

  // The console filter keeps its choice and its options across a full redraw; a new category
  // rebuilds the options and the choice stays while still offered.
  const sel = page.locator('#mg-console');
  assert.deepEqual(await sel.locator('option').allTextContents(),
    ['Todos os consoles', 'Nintendinho (NES)', 'Super Nintendo']);
  await sel.selectOption('ROMs/NES');
  assert.equal(await page.locator('#mg-content [data-mg-idx]').count(), 2);
  await page.evaluate(() => {
    window.__sel = document.getElementById('mg-console');
    window.__opt = window.__sel.options[1];
  });
  await page.evaluate(() => renderAll());
  assert.ok(await page.evaluate(() =>
    document.getElementById('mg-console') === window.__sel && window.__sel.options[1] === window.__opt));
  assert.equal(await sel.inputValue(), 'ROMs/NES');
  await page.evaluate(() => {
    setDownloadStatus({ ID: 9999, Category: 'ROMs/GBA', Filename: 'Metroid Fusion.gba', TotalBytes: 1 }, 'completed');
    renderAll();
  });
  assert.ok(await page.evaluate(() => document.getElementById('mg-console').options[1] !== window.__opt));
  assert.equal(await sel.inputValue(), 'ROMs/NES');
  assert.deepEqual(await sel.locator('option').allTextContents(),
    ['Todos os consoles', 'Game Boy Advance', 'Nintendinho (NES)', 'Super Nintendo']);
  await sel.selectOption('');

  // The social tab stays while it is the current one, even with its only item gone.
  await page.locator('#mg-tabs [data-kind="social"]').click();
  await page.getByRole('button', { name: 'Lista' }).click();
  const clip = page.locator('#mg-content tr[data-mg-idx]');
  assert.equal(await clip.count(), 1);
  await clip.getByRole('button', { name: 'Mais ações' }).click();
  await page.locator('.menu .menu-item', { hasText: 'Remover' }).click();
  await page.locator('#confirm-ok').click();
  await page.locator('#mg-empty').getByText('Nada com esse filtro').waitFor();
  assert.ok(await page.locator('#mg-tabs [data-kind="social"]').isVisible());
  await page.locator('#mg-tabs [data-kind="all"]').click();
  assert.ok(await page.locator('#mg-tabs [data-kind="social"]').isHidden());
});
