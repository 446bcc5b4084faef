// The Drive explorer's behaviour and the folder dialog against the fake Drive: a folder of 20,000
// files drawn 240 at a time, keys, the search field's Escape, the saved view, and the dialog's
// groups, its request and a preview that arrives after the dialog closed; quick navigations and a
// whole subfolder queued.
import assert from 'node:assert/strict';

import { serverList, waitServer, waitToast } from './downloads-support.mjs';
import {
  driveId, driveLink, driveTree, exTest, holdFolder, openExplorerScreen, releaseFolders, ROOT, serveCovers, waitHeld,
} from './explorer-support.mjs';
import { useBrowser } from './support/browser.mjs';
import { focusWalk } from './support/focus-walk.mjs';
import { useServer } from './support/server.mjs';

useBrowser();
const server = useServer({ fakeDrive: driveTree({ bigFiles: 20000, mixed: true }), artwork: true });

async function openFolder(page, path, name = '') {
  const link = await driveLink(server, path);
  await serveCovers(server);
  await openExplorerScreen(page, server);
  await page.evaluate(([l, n]) => openExplorer(l, n), [link, name]);
  return link;
}

exTest('a folder of 20,000 files draws 240 cards at a time and marks them all', async ({ page }) => {
  await openFolder(page, `${ROOT}/Grande`, 'Grande');
  await page.waitForFunction(() => ex.page && ex.page.done && !ex.page.refreshing, null, { timeout: 120000, polling: 100 });
  await page.locator('#ex-content .ex-card').nth(239).waitFor();
  assert.equal(await page.locator('#ex-content .ex-card').count(), 240);
  assert.match(await page.locator('#ex-sub').textContent(), /^20\.000 arquivos/);
  await page.getByRole('button', { name: 'Mostrar mais' }).click();
  assert.equal(await page.locator('#ex-content .ex-card').count(), 480);
  await page.getByText('Marcar todos').click();
  assert.match(await page.locator('#ex-selcount').textContent(), /^20\.000 marcados/);
  assert.ok(await page.locator('#ex-mark-all').isChecked());
  await page.locator('#ex-content .ex-card .ex-thumb').first().click();
  assert.ok(await page.locator('#ex-mark-all').evaluate((b) => b.indeterminate), 'partly checked with one unmarked');
  // Enter on a card's box marks it again, as Space and a click do.
  await page.locator('#ex-content .ex-card input[data-act="mark"]').first().focus();
  await page.keyboard.press('Enter');
  assert.match(await page.locator('#ex-selcount').textContent(), /^20\.000 marcados/);
  assert.ok(await page.locator('#ex-mark-all').isChecked());
});

exTest('Backspace and Alt+Left go up only outside fields; Escape clears only the search; the view is kept', async ({ page }) => {
  await openFolder(page, ROOT, 'Raiz');
  await page.locator('.ex-folder-open', { hasText: 'SNES' }).click();
  await page.locator('.ex-folder-open', { hasText: 'Extras' }).click();
  await page.locator('.ex-card-title', { hasText: 'mario paint' }).waitFor();
  assert.equal(await page.evaluate(() => ex.trilha.length), 3);

  await page.locator('#ex-search').focus();
  await page.keyboard.press('Backspace');
  assert.equal(await page.evaluate(() => ex.trilha.length), 3, 'Backspace in a field edits the field');
  await page.locator('#ex-search').fill('zz');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#ex-search').inputValue(), '');
  assert.equal(await page.evaluate(() => ex.trilha.length), 3, 'Escape leaves the folder alone');

  await page.locator('#ex-title').click();
  await page.keyboard.press('Backspace');
  await page.waitForFunction(() => ex.trilha.length === 2);
  await page.keyboard.press('Alt+ArrowLeft');
  await page.waitForFunction(() => ex.trilha.length === 1);

  // A one-character search shows the folder.
  await page.locator('#ex-search').fill('m');
  await page.locator('.ex-folder-name', { hasText: 'SNES' }).waitFor();
  assert.equal(await page.evaluate(() => ex.hits), null);

  await page.getByRole('button', { name: 'Lista' }).click();
  await page.reload();
  await page.waitForSelector('#list-active:not([aria-busy])', { state: 'attached' });
  assert.equal(await page.evaluate(() => ex.view), 'list');
  assert.equal(await page.locator('#ex-view-list').getAttribute('aria-pressed'), 'true');
});

exTest('reopening the root while deep returns there; a result folder gets its whole path', async ({ page }) => {
  const link = await openFolder(page, ROOT, 'Raiz');
  await page.locator('.ex-folder-open', { hasText: 'SNES' }).click();
  await page.locator('.ex-card-title', { hasText: 'Zelda' }).waitFor();
  const starts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/api/drive/indice')) starts.push(r.url()); });
  await page.evaluate((l) => openExplorer(l, 'Raiz'), link);
  await page.waitForFunction(() => ex.trilha.length === 1);
  assert.equal(starts.length, 0, 'no second index start');

  await page.locator('#ex-search').fill('extras');
  const tile = page.locator('.ex-folder-open', { hasText: 'Extras' });
  await tile.waitFor({ timeout: 30000 });
  await tile.click();
  await page.locator('.ex-card-title', { hasText: 'mario paint' }).waitFor();
  assert.deepEqual(await page.locator('#ex-crumbs [data-no-i18n]').allTextContents(), ['Raiz', 'SNES', 'Extras']);

  // The whole tree read: the index line turns into the finished one.
  const index = page.locator('#ex-index[title="Tudo lido. A busca procura em todas as subpastas."]');
  await index.waitFor({ timeout: 60000 });
  assert.match(await index.textContent(), /^\d+ pastas · [\d.]+ arquivos · /);
});

exTest('after two quick navigations only the second folder is drawn', async ({ page }) => {
  await openFolder(page, ROOT, 'Raiz');
  await page.locator('.ex-folder-name', { hasText: 'Vazia' }).waitFor();
  await holdFolder(server, `${ROOT}/Misto`);
  const misto = await driveId(server, `${ROOT}/Misto`);
  try {
    const late = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/drive/pasta' &&
      new URL(r.url()).searchParams.get('id') === misto);
    await page.locator('.ex-folder-open', { hasText: 'Misto' }).click();
    await page.locator('#ex-crumbs [data-act="up"]').click();
    await page.locator('.ex-folder-open', { hasText: 'Vazia' }).click();
    await page.getByText('Pasta vazia').waitFor();
    // The held folder's reply comes after the second navigation and must not be drawn.
    await late;
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
    assert.equal(await page.locator('#ex-title').textContent(), 'Vazia');
    assert.ok(await page.getByText('Pasta vazia').isVisible());
    assert.equal(await page.evaluate(() => ex.page && ex.page.name), 'Vazia');
  } finally {
    await releaseFolders(server);
  }
});

exTest('the folder dialog: one group starts checked; a mixed folder posts its groups and the other files\' place', async ({ page }) => {
  await openExplorerScreen(page, server);
  const snes = await driveLink(server, `${ROOT}/SNES`);
  await page.evaluate((l) => openDriveFolder(l, 'Só SNES'), snes);
  await page.locator('#drive-modal.open').waitFor();
  await page.waitForFunction(() => document.activeElement?.classList.contains('modal-close'));
  await page.locator('#drive-groups .drive-group').first().waitFor();
  assert.equal(await page.locator('#drive-groups input[type=checkbox]:checked').count(), 1);
  assert.equal(await page.locator('#drive-go-text').textContent(), 'Baixar 3 arquivos');
  await focusWalk(page, { within: '#drive-modal', start: '#drive-modal .modal-close', overlay: true });
  await page.locator('#drive-cancel').click();

  const mixed = await driveLink(server, `${ROOT}/Misto`);
  await page.evaluate((l) => openDriveFolder(l, ''), mixed);
  await page.locator('#drive-groups .drive-group').nth(1).waitFor({ timeout: 10000 }).catch(async (err) => {
    throw new Error(`${err.message}\nline: ${await page.locator('#drive-line').textContent()}`);
  });
  assert.equal(await page.locator('#drive-modal-title').textContent(), 'Misto');
  assert.deepEqual(await page.locator('.drive-group-n').allTextContents(), ['1', '1']);
  const labels = await page.locator('.drive-group-label').allTextContents();
  assert.ok(labels.includes('Super Nintendo') && labels.includes('Sem console no nome da pasta'), JSON.stringify(labels));
  assert.equal(await page.locator('#drive-groups input[type=checkbox]:checked').count(), 0);
  assert.ok(await page.locator('#drive-go').isDisabled());
  // A click on a row's count toggles the row.
  await page.locator('.drive-group-n').first().click();
  assert.equal(await page.locator('#drive-groups input[type=checkbox]:checked').count(), 1);
  assert.equal(await page.locator('#drive-go-text').textContent(), 'Baixar 1 arquivo');
  await page.getByRole('button', { name: 'Todos' }).click();
  await page.locator('.drive-unknown').selectOption('Outros');
  const answered = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/downloads');
  await page.locator('#drive-go').click();
  const response = await answered;
  const body = JSON.parse(response.request().postData());
  assert.equal(body.url, mixed);
  assert.deepEqual(body.categories.sort(), ['', 'ROMs/SNES']);
  assert.equal(body.unknown_as, 'Outros');
  await page.locator('#drive-modal:not(.open)').waitFor({ state: 'attached' });
  const reply = await response.json();
  assert.equal(response.status(), 201, JSON.stringify(reply));
  const ids = (reply.downloads || []).map((d) => d.ID);
  assert.ok(ids.length > 0, JSON.stringify(reply));
  await page.waitForFunction((want) => want.every((id) => document.querySelector(`.dl-row[data-id="${id}"]`)), ids);
});

exTest('closing the dialog before its preview arrives discards it', async ({ page }) => {
  await openExplorerScreen(page, server);
  // A folder no earlier test previewed: the Drive component keeps listings for a while.
  const link = await driveLink(server, `${ROOT}/SNES/Extras`);
  // Counts settled preview requests; the dialog's own handler runs right after.
  await page.evaluate(() => {
    const orig = api;
    window.__settled = 0;
    api = async function(...args) {
      try {
        return await orig.apply(this, args);
      } finally {
        if (args[1] === '/gdrive/preview') window.__settled++;
      }
    };
  });
  // The fake Drive keeps the folder's listing, so the preview is still out when the dialog closes.
  await holdFolder(server, `${ROOT}/SNES/Extras`);
  try {
    await page.evaluate((l) => openDriveFolder(l, 'Lenta'), link);
    await page.locator('#drive-modal.open').waitFor();
    await waitHeld(server);
    await page.locator('#drive-cancel').click();
    assert.equal(await page.evaluate(() => window.__settled), 0, 'the preview was still out');
  } finally {
    await releaseFolders(server);
  }
  await page.waitForFunction(() => window.__settled === 1);
  assert.equal(await page.locator('#drive-groups .drive-group').count(), 0);
  assert.ok(!(await page.locator('#drive-modal').evaluate((m) => m.classList.contains('open'))));
  assert.equal(await page.evaluate(() => driveState), null);
  assert.equal(await page.locator('#drive-line').textContent(), 'Lendo a pasta. Em pasta grande isso leva alguns minutos.');
});

exTest('a whole subfolder is queued from its menu after the confirmation, under its console', async ({ page }) => {
  await openFolder(page, ROOT, 'Raiz');
  await page.locator('.ex-folder-open', { hasText: 'SNES' }).click();
  const tile = page.locator('.ex-folder-tile', { hasText: 'Extras' });
  await tile.locator('[data-act="fmenu"]').click();
  await page.getByRole('menuitem', { name: 'Baixar a pasta inteira' }).click();
  await page.getByRole('heading', { name: 'Baixar a pasta inteira?' }).waitFor();
  assert.equal(await page.locator('#confirm-text b[data-no-i18n]').textContent(), 'Extras');
  await page.getByRole('button', { name: 'Baixar tudo' }).click();
  await waitToast(page, (m) => m.msg === '1 arquivo foi para a fila');
  const file = await driveId(server, `${ROOT}/SNES/Extras/mario paint (Japan).sfc`);
  const rows = await waitServer(() => serverList(server), (l) => l.some((d) => d.URL.includes(file) && d.Status === 'completed'),
    { what: 'the folder\'s file downloaded' });
  const row = rows.find((d) => d.URL.includes(file));
  assert.equal(row.CategoryOverride.String, 'ROMs/SNES', JSON.stringify(row));
  assert.ok(row.DestPath.String.endsWith('/mario paint (Japan).sfc'), JSON.stringify(row));
});
