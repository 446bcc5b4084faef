// The wishlist's behaviour on the real server: the pending filter and the batch over the own
// source, undoing a removal, series groups, one-row redraws, picking a candidate, the region
// reader and outside titles shown as text.
import assert from 'node:assert/strict';

import { COVER_404, apiAdd, dlTest, serverList, useDownloadServers, waitServer, waitToast } from './downloads-support.mjs';
import { HOSTILE_NAMES, patternBytes } from './support/file-server.mjs';
import { addWishlist, clearWishlist, waitCompleted, wishlistItem, wishlistItems } from './support/seed.mjs';
import { NO_MATCH_404, OWN_TREE, openWishlist, useOwnSource, wlRow } from './wishlist-support.mjs';

const { files, server } = useDownloadServers({}, { indexTree: OWN_TREE });
// Each test starts from an empty list on the shared server.
const wlTest = (name, fn) => dlTest(name, { allowConsole: [COVER_404, NO_MATCH_404] }, async (ctx) => {
  await clearWishlist(server);
  return fn(ctx);
});

// The automatic search's documented "no_match" reply with a scripted candidate list: the
// own-source search only ever answers candidates it queues itself.
async function noMatchWith(page, candidates) {
  const asked = [];
  await page.route((u) => /^\/api\/wishlist\/\d+\/auto-download$/.test(u.pathname), (route, req) => {
    asked.push(req.url());
    return route.fulfill({ status: 404, json: { error: 'no_match', candidates } });
  });
  return asked;
}

wlTest('"Pendentes" shows downloading items; the batch counts only pending ones', async ({ page }) => {
  await useOwnSource(server);
  // A download that stays running for the whole test keeps its entry "downloading".
  files.serve('/busy.bin', { body: patternBytes(256 * 1024, 'busy'), bytesPerSecond: 1024 });
  await addWishlist(server, [
    { title: 'Super Mario World', console: 'Super Nintendo' },
    { title: 'Perdido Para Sempre', console: 'Super Nintendo' },
    { title: 'Baixando Agora', console: 'Super Nintendo' },
  ]);
  const busy = await wishlistItem(server, 'Baixando Agora');
  const running = await apiAdd(server, files.urlFor('/busy.bin'), { category_override: 'ROMs/SNES', wishlist_id: busy.ID });
  try {
    assert.equal((await wishlistItem(server, 'Baixando Agora')).Status, 'downloading');
    await openWishlist(page, server);
    await wlRow(page, 'Baixando Agora').waitFor();
    await page.locator('#wl-status').selectOption('pending');
    await page.waitForFunction(() => document.querySelectorAll('#wl-list .wl-row').length === 3);
    assert.equal(await page.locator('#wl-t-pending').textContent(), '3');
    await page.locator('#wl-status').selectOption('');

    await page.locator('#wl-all-btn').click();
    assert.equal(await page.locator('#confirm-title').textContent(), 'Baixar 2 pendentes?');
    await page.locator('#confirm-ok').click();
    await page.locator('#wl-batch-text', { hasText: 'Pronto.' }).waitFor({ timeout: 60000 });
    assert.equal(await page.locator('#wl-batch-text').textContent(), 'Pronto. 1 baixando, 1 sem resultado, 0 com erro.');
    const found = await wishlistItem(server, 'Super Mario World');
    assert.ok(found.DownloadID.Valid, 'the found title is tied to its download');
    await waitCompleted(server, found.DownloadID.Int64, 'the found title');
    assert.equal((await wishlistItem(server, 'Perdido Para Sempre')).Status, 'pending');
    assert.equal((await wishlistItem(server, 'Baixando Agora')).Status, 'downloading');
  } finally {
    await server.api(`/api/downloads/${running.ID}`, { method: 'DELETE' });
  }
});

wlTest('removing, then "Desfazer", adds the same title, console and series back', async ({ page }) => {
  await addWishlist(server, [{ title: 'Zelda', console: 'Super Nintendo', cronologia: 'ZELDA' }]);
  await openWishlist(page, server);
  const row = wlRow(page, 'Zelda');
  await row.getByRole('button', { name: 'Mais ações' }).click();
  await page.locator('.menu .menu-item', { hasText: 'Remover da lista' }).click();
  await waitToast(page, (m) => m.msg === 'Removido da lista: Zelda');
  await row.waitFor({ state: 'detached' });
  await page.locator('#toast-stack .toast', { hasText: 'Removido da lista' }).getByRole('button', { name: 'Desfazer' }).click();
  await row.waitFor();
  const items = await wishlistItems(server);
  assert.equal(items.length, 1);
  assert.equal(items[0].Title, 'Zelda');
  assert.deepEqual([items[0].Console.String, items[0].Cronologia.String], ['Super Nintendo', 'ZELDA']);
});

wlTest('series groups in collation order with "Sem série" last; one mark redraws one row', async ({ page }) => {
  await addWishlist(server, [
    { title: 'Sem grupo' }, { title: 'Zelda II', cronologia: 'Zelda' }, { title: 'Água', cronologia: 'Água' },
    { title: 'Abacaxi', cronologia: 'abacaxi' }, { title: 'Zelda I', cronologia: 'Zelda' },
  ]);
  await openWishlist(page, server);
  await page.waitForFunction(() => document.querySelectorAll('#wl-list .wl-row').length === 5);
  const heads = await page.locator('#wl-list .wl-group-title [data-no-i18n]').allTextContents();
  assert.deepEqual(heads, ['abacaxi', 'Água', 'Zelda', 'Sem série']);
  // Rows keep the server's list order (newest first) within their group.
  const zeldas = (await wishlistItems(server)).filter((it) => it.Cronologia.String === 'Zelda').map((it) => it.Title);
  assert.deepEqual(zeldas, ['Zelda I', 'Zelda II']);
  assert.deepEqual(await page.locator('#wl-list .wl-group').nth(2).locator('.wl-title').allTextContents(), zeldas);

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
  await addWishlist(server, [{ title: 'Chrono Trigger', console: 'Super Nintendo' }]);
  const autoCalls = await noMatchWith(page, candidates);
  await openWishlist(page, server);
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
  // The server tied the entry to the picked download when it queued it, and completes it with it.
  const queued = (await serverList(server)).filter((d) => d.URL === files.urlFor('/cand/best.sfc'));
  assert.equal(queued.length, 1);
  const entry = await wishlistItem(server, 'Chrono Trigger');
  assert.deepEqual(entry.DownloadID, { Int64: queued[0].ID, Valid: true });
  assert.ok(['downloading', 'completed'].includes(entry.Status), entry.Status);
  await waitServer(() => wishlistItem(server, 'Chrono Trigger'), (it) => it.Status === 'completed', { what: 'the entry completed with its download' });
  const after = await serverList(server);
  assert.equal(after.length, before + 1, 'exactly one download');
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
  await addWishlist(server, [{ title: a, console: 'Super Nintendo', cronologia: b }, { title: 'Outro', console: b }]);
  await noMatchWith(page, [{ Title: a, Console: 'ROMs/SNES', URL: 'http://127.0.0.1:9/x', Source: b, SizeBytes: 1, Score: 0.3 }]);
  await openWishlist(page, server);
  const row = wlRow(page, a);
  await row.waitFor();
  assert.equal(await row.locator('.wl-title').textContent(), a);
  assert.ok((await page.locator('#wl-list .wl-group-title [data-no-i18n]').allTextContents()).includes(b));
  assert.ok((await wlRow(page, 'Outro').textContent()).includes(b), 'the console shows literally');
  await row.getByRole('button', { name: 'Buscar e baixar' }).click();
  await page.locator('#candidates-modal.open').waitFor();
  assert.equal(await page.locator('.cand-title').textContent(), a);
  assert.ok((await page.locator('.cand-row .tag').allTextContents()).includes(b));
  assert.equal(await page.locator('#candidates-modal-title').textContent(), 'Candidatos para: ' + a);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
});
