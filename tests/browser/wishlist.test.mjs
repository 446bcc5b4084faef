// The wishlist's behaviour: the pending filter and the batch, undoing a removal, series groups,
// one-row redraws, picking a candidate, the region reader and outside titles shown as text.
import assert from 'node:assert/strict';

import { COVER_404, dlTest, serverList, serverRow, useDownloadServers, waitServer, waitToast } from './downloads-support.mjs';
import { HOSTILE_NAMES, patternBytes } from './support/file-server.mjs';
import { NO_MATCH_404, openWishlist, wlRow } from './wishlist-support.mjs';

const { files, server } = useDownloadServers();
const wlTest = (name, fn) => dlTest(name, { allowConsole: [COVER_404, NO_MATCH_404] }, fn);

function findOnly(title, path) {
  return (t) => t === title ? { url: files.urlFor(path), category: 'ROMs/SNES', source: 'Minha fonte' } : null;
}

wlTest('"Pendentes" shows downloading items; the batch counts only pending ones', async ({ page }) => {
  files.serve('/own/a.sfc', { body: patternBytes(2048, 'a') });
  const fake = await openWishlist(page, server, { find: findOnly('Achável', '/own/a.sfc') }, async (f) => {
    await f.seed('Achável', 'Super Nintendo');
    await f.seed('Perdido', 'Super Nintendo');
    const busy = await f.seed('Baixando já', 'Super Nintendo');
    if (busy) {
      busy.Status = 'downloading';
    }
  });
  await wlRow(page, 'Baixando já').waitFor();
  await page.locator('#wl-status').selectOption('pending');
  await page.waitForFunction(() => document.querySelectorAll('#wl-list .wl-row').length === 3);
  assert.equal(await page.locator('#wl-t-pending').textContent(), '3');
  await page.locator('#wl-status').selectOption('');

  await page.locator('#wl-all-btn').click();
  assert.equal(await page.locator('#confirm-title').textContent(), 'Baixar 2 pendentes?');
  await page.locator('#confirm-ok').click();
  await page.locator('#wl-batch-text', { hasText: 'Pronto.' }).waitFor();
  assert.equal(await page.locator('#wl-batch-text').textContent(), 'Pronto. 1 baixando, 1 sem resultado, 0 com erro.');
  const items = await fake.list();
  assert.equal(items.find((i) => i.Title === 'Achável').Status, 'downloading');
  assert.equal(items.find((i) => i.Title === 'Perdido').Status, 'pending');
});

wlTest('removing, then "Desfazer", adds the same title, console and series back', async ({ page }) => {
  const fake = await openWishlist(page, server, {}, async (f) => {
    await f.seed('Zelda', 'Super Nintendo', 'ZELDA');
  });
  const row = wlRow(page, 'Zelda');
  await row.getByRole('button', { name: 'Mais ações' }).click();
  await page.locator('.menu .menu-item', { hasText: 'Remover da lista' }).click();
  await waitToast(page, (m) => m.msg === 'Removido da lista: Zelda');
  await row.waitFor({ state: 'detached' });
  await page.locator('#toast-stack .toast', { hasText: 'Removido da lista' }).getByRole('button', { name: 'Desfazer' }).click();
  await row.waitFor();
  const items = await fake.list();
  assert.equal(items.length, 1);
  assert.equal(items[0].Title, 'Zelda');
  assert.deepEqual([items[0].Console.String, items[0].Cronologia.String], ['Super Nintendo', 'ZELDA']);
});

wlTest('series groups in collation order with "Sem série" last; one mark redraws one row', async ({ page }) => {
  await openWishlist(page, server, {}, async (f) => {
    await f.seed('Sem grupo', '');
    await f.seed('Zelda II', '', 'Zelda');
    await f.seed('Água', '', 'Água');
    await f.seed('Abacaxi', '', 'abacaxi');
    await f.seed('Zelda I', '', 'Zelda');
  });
  await page.waitForFunction(() => document.querySelectorAll('#wl-list .wl-row').length === 5);
  const heads = await page.locator('#wl-list .wl-group-title [data-no-i18n]').allTextContents();
  assert.deepEqual(heads, ['abacaxi', 'Água', 'Zelda', 'Sem série']);
  assert.deepEqual(await page.locator('#wl-list .wl-group').nth(2).locator('.wl-title').allTextContents(), ['Zelda II', 'Zelda I']);

  await page.evaluate(() => {
    window.__rows = Array.from(document.querySelectorAll('#wl-list .wl-row'));
  });
  await wlRow(page, 'Água').getByRole('button', { name: 'Marcar como baixado' }).click();
  await wlRow(page, 'Água').locator('.badge', { hasText: 'Baixado' }).waitFor();
  const kept = await page.evaluate(() => window.__rows.map((r) => r.isConnected));
  assert.deepEqual(kept.filter((k) => !k).length, 1, 'only the marked row is drawn again');
});

wlTest('a picked candidate is queued once, tied to its entry, with no second search', async ({ page }) => {
  files.serve('/cand/best.sfc', { body: patternBytes(3000, 'best') });
  const candidates = [
    { Title: 'Chrono (Japan)', Console: 'ROMs/SNES', URL: files.urlFor('/cand/other.sfc'), Source: 'Fonte B', SizeBytes: 0, Score: 0.41 },
    { Title: 'Chrono Trigger (Europe)', Console: 'ROMs/SNES', URL: files.urlFor('/cand/best.sfc'), Source: 'Fonte A', SizeBytes: 3000, Score: 0.58 },
    { Title: 'Chrono Trigger (En,Fr)', Console: 'ROMs/SNES', URL: files.urlFor('/cand/lang.sfc'), Source: 'Fonte A', SizeBytes: 10, Score: 0.5 },
  ];
  const fake = await openWishlist(page, server, { candidates: () => candidates }, async (f) => {
    await f.seed('Chrono Trigger', 'Super Nintendo');
  });
  const autoCalls = [];
  page.on('request', (r) => { if (r.url().includes('/auto-download')) autoCalls.push(r.url()); });
  await wlRow(page, 'Chrono Trigger').getByRole('button', { name: 'Buscar e baixar' }).click();
  await page.locator('#candidates-modal.open').waitFor();
  assert.equal(await page.locator('#candidates-sub').textContent(), '3 resultados em Fonte A e Fonte B · Super Nintendo');
  const titles = await page.locator('.cand-row .cand-title').allTextContents();
  assert.deepEqual(titles, ['Chrono Trigger (Europe)', 'Chrono Trigger (En,Fr)', 'Chrono (Japan)']);
  const firstTags = await page.locator('.cand-row').first().locator('.tag').allTextContents();
  assert.deepEqual(firstTags, ['Melhor correspondência', 'Fonte A', fileSize(3000), 'Europa']);
  assert.deepEqual(await page.locator('.cand-row').nth(1).locator('.tag').allTextContents(), ['Fonte A', fileSize(10)]);
  assert.equal(await page.locator('.cand-row').first().locator('.cand-score').textContent(), '58% parecido');
  await page.waitForFunction(() => document.activeElement?.dataset.candAct === 'pick' && document.activeElement.dataset.idx === '0');
  const before = (await serverList(server)).length;
  await page.locator('.cand-row').first().getByRole('button', { name: 'Baixar' }).click();
  const notice = await waitToast(page, (m) => m.msg.startsWith('Baixando: '));
  assert.equal(notice.msg, 'Baixando: Chrono Trigger (Europe)');
  const entry = (await fake.list())[0];
  assert.equal(entry.Status, 'downloading');
  assert.ok(entry.DownloadID.Valid);
  await waitServer(() => serverRow(server, entry.DownloadID.Int64), (r) => r?.Status === 'completed', { what: 'picked download' });
  const after = await serverList(server);
  assert.equal(after.length, before + 1, 'exactly one download');
  assert.equal(after.filter((d) => d.URL === files.urlFor('/cand/best.sfc')).length, 1);
  assert.equal(autoCalls.length, 1, 'only the first search; picking asks no other');
});

function fileSize(n) {
  return n < 1024 ? `${n} B` : `${(n / 1024).toFixed(1)} KB`;
}

wlTest('candRegion reads the region group, not a language list', async ({ page }) => {
  await openWishlist(page, server);
  const cases = [
    ['Chrono Trigger (Europe)', 'Europa'], ['Mario (USA, Europe)', 'USA'], ['Zelda (Japan) (Rev 1)', 'Japão'],
    ['Castlevania (Brazil)', 'Brasil'], ['Tetris (World)', 'Mundo'], ['Doom (En,Fr)', ''],
    ['Doom (En,Fr) (Europe)', ''], ['Sonic (Beta) (Europe)', 'Europa'], ['Sem grupo', ''], ['(usa) minúsculo', 'USA'],
  ];
  const got = await page.evaluate((cs) => cs.map(([t]) => candRegion(t)), cases);
  assert.deepEqual(got, cases.map(([, r]) => r));
});

wlTest('outside titles and series show as text', async ({ page }) => {
  const [a, b] = HOSTILE_NAMES;
  await openWishlist(page, server, { candidates: () => [{ Title: a, Console: 'ROMs/SNES', URL: 'http://127.0.0.1:9/x', Source: b, SizeBytes: 1, Score: 0.3 }] },
    async (f) => {
      await f.seed(a, b, b);
    });
  const row = wlRow(page, a);
  await row.waitFor();
  assert.equal(await row.locator('.wl-title').textContent(), a);
  await row.getByRole('button', { name: 'Buscar e baixar' }).click();
  await page.locator('#candidates-modal.open').waitFor();
  assert.equal(await page.locator('.cand-title').textContent(), a);
  assert.equal(await page.locator('#candidates-modal-title').textContent(), 'Candidatos para: ' + a);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
});
