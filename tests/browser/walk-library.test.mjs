// The library as a new user meets it: empty, then a finished game arriving without a reload, the
// table view, and the phone filter sheet.
import assert from 'node:assert/strict';

import { apiAdd, dlTest, openHome, serverRow, useDownloadServers, waitServer } from './downloads-support.mjs';
import { patternBytes } from './support/file-server.mjs';
import { focusWalk } from './support/focus-walk.mjs';
import { shot } from './support/shots.mjs';

const { files, server } = useDownloadServers();

export async function openLibrary(page) {
  await page.locator('.sidebar [data-nav="library"]').click();
  await page.locator('#panel-completed:not([hidden])').waitFor();
}

dlTest('the library walk: empty, a finished game, the table and the phone sheet', async ({ page }) => {
  await openHome(page, server);
  await openLibrary(page);
  const empty = page.locator('#mg-empty');
  await empty.getByText('Nada na biblioteca ainda').waitFor();
  assert.ok(await empty.getByRole('button', { name: 'Ir para Downloads' }).isVisible());
  assert.ok(await empty.getByRole('button', { name: 'Importar da pasta Downloads' }).isVisible());
  assert.equal(await page.locator('#mg-summary').textContent(),
    'O que você baixa aparece aqui, separado por tipo.');
  await shot(page, 'library', 'empty');
  await focusWalk(page, { within: '#panel-completed', start: '#mg-boxart-btn' });

  // Another device adds a game; it lands here by the event feed alone.
  const path = '/' + encodeURIComponent('Super Mario World (USA).sfc').replace(/[()]/g, escape);
  files.serve(path, { body: patternBytes(2048, 'smw') });
  const row = await apiAdd(server, files.urlFor(path), { category_override: 'ROMs/SNES' });
  await waitServer(() => serverRow(server, row.ID), (r) => r?.Status === 'completed', { what: 'finished game' });
  const card = page.locator(`#mg-content .mg-card[data-id="${row.ID}"]`);
  await card.waitFor();
  assert.equal(await card.locator('.mg-card-title').textContent(), 'Super Mario World');
  assert.equal(await card.locator('.mg-badge').textContent(), 'SNES');
  assert.equal(await page.locator('#mg-cnt-game').textContent(), '1');
  assert.match(await page.locator('#mg-summary').textContent(), /^1 item · \S/);
  assert.equal(await page.locator('#cnt-completed').textContent(), '1');
  await shot(page, 'library', 'game');
  await focusWalk(page, { within: '#panel-completed', start: '#mg-boxart-btn' });

  await page.getByRole('button', { name: 'Lista' }).click();
  assert.equal(await page.locator('#mg-view-list').getAttribute('aria-pressed'), 'true');
  assert.deepEqual(
    (await page.locator('#mg-content thead th').allTextContents()).map((t) => t.trim()),
    ['Nome', 'Tipo', 'Console', 'Tamanho', 'ID', 'Ações']);
  assert.equal(await page.locator(`#mg-content tr[data-id="${row.ID}"] .mg-row-title`).textContent(),
    'Super Mario World');
  await shot(page, 'library', 'list');
  await focusWalk(page, { within: '#panel-completed', start: '#mg-boxart-btn' });

  // A phone-sized window: both selects go into the sheet, and "Pronto" gives them back.
  await page.setViewportSize({ width: 767, height: 800 });
  const filterBtn = page.getByRole('button', { name: 'Filtrar' });
  await filterBtn.click();
  const sheet = page.locator('#lib-filter-sheet.open');
  await sheet.waitFor();
  await page.waitForFunction(() => document.activeElement?.id === 'mg-console');
  await shot(page, 'library', 'filter-sheet');
  assert.equal(await sheet.locator('#mg-console').count(), 1);
  assert.equal(await sheet.locator('#mg-sort').count(), 1);
  assert.deepEqual(await sheet.locator('.field-label').allTextContents(), ['Console', 'Ordenar por']);
  await focusWalk(page, { within: '#lib-filter-sheet', start: '#mg-console', overlay: true });
  await sheet.getByRole('button', { name: 'Pronto' }).click();
  await page.locator('#lib-filter-sheet:not(.open)').waitFor({ state: 'attached' });
  assert.equal(await page.locator('#mg-filters #mg-console').count(), 1);
  assert.equal(await page.locator('#mg-filters #mg-sort').count(), 1);
  assert.equal(await page.locator('#lib-filter-sheet-body').innerHTML(), '');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'mg-filter-btn');
});
