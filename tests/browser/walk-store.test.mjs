// The store as a new user meets it: an empty catalogue, the first scan over the own web directory
// with its live strip, one item marked, and the marked item downloaded to the end.
import assert from 'node:assert/strict';

import { serverRow, waitServer, waitToast } from './downloads-support.mjs';
import { useBrowser } from './support/browser.mjs';
import { useFileServer } from './support/file-server.mjs';
import { focusWalk } from './support/focus-walk.mjs';
import { shot } from './support/shots.mjs';
import { freshServer, openStore, recordTexts, seedStore, serveWebDir, storeCard, storeRows, storeTest } from './store-support.mjs';

useBrowser();
const files = useFileServer();

storeTest('the store walk: scan the list, mark one item and download it', async ({ page, t }) => {
  const server = await freshServer(t);
  const dir = serveWebDir(files, {
    SNES: ['Super Mario World (USA).sfc', 'Chrono Trigger (USA).sfc'],
    'Mega Drive': ['Sonic the Hedgehog (USA).md'],
  }, { slowSeconds: 3 });
  await seedStore(server, {
    titles: [['Super Mario World', 'Super Nintendo'], ['Chrono Trigger', 'Super Nintendo'], ['Sonic the Hedgehog', 'Mega Drive']],
  });
  await openStore(page, server);
  const empty = page.locator('#st-empty');
  await empty.getByText('Catálogo vazio').waitFor();
  assert.equal(await page.locator('#st-sub').textContent(), 'Nenhum item escaneado.');
  assert.equal(await page.locator('#st-status').inputValue(), 'found');
  await shot(page, 'store', 'empty');
  await focusWalk(page, { within: '#panel-store', start: '#st-boxart-btn' });

  // The source is added only now: its slow listing, started by the addition, holds the scan.
  await seedStore(server, { fontes: [{ nome: 'Minha fonte', url: dir.url }] });
  const strip = await recordTexts(page, '#st-scan-text');
  await empty.getByRole('button', { name: 'Escanear tudo' }).click();
  await page.locator('#st-scan:not([hidden])').waitFor();
  assert.equal(await page.locator('#st-scan-btn').isHidden(), true);
  assert.equal(await page.locator('#st-rescan-btn').isDisabled(), true);
  await waitToast(page, (m) => m.msg === 'Escaneamento concluído: 3 encontrados', { timeout: 30000 });
  await page.locator('#st-scan').waitFor({ state: 'hidden' });
  const shown = await strip();
  assert.equal(shown[0], 'Iniciando');
  assert.ok(shown.some((s) => /^Escaneando 0\/3 · (Super Mario World|Chrono Trigger|Sonic the Hedgehog)$/.test(s)),
    `the strip named a title: ${JSON.stringify(shown)}`);
  assert.ok(shown.some((s) => /^Escaneando [12]\/3/.test(s)), `the strip counted: ${JSON.stringify(shown)}`);
  assert.equal(await page.locator('#st-scan-btn').isVisible(), true);

  await page.locator('#st-grid .st-card').nth(2).waitFor();
  assert.equal(await page.locator('#st-sub').textContent(), '3 encontrados · itens da Minha Lista achados nas fontes');
  assert.equal(await page.locator('#cnt-store').textContent(), '3');
  const mario = storeCard(page, 'Super Mario World');
  assert.match(await mario.locator('.st-source').textContent(), /^minhas_fontes:Minha fonte · \d+%$/);
  assert.equal(await mario.locator('.st-meta').textContent(), 'Super Nintendo (SNES)');
  await shot(page, 'store', 'results');
  await focusWalk(page, { within: '#panel-store', start: '#st-boxart-btn' });

  await mario.locator('.mg-cover').click();
  await page.locator('#st-selbar:not([hidden])').waitFor();
  assert.equal(await page.locator('#st-selbar-text').textContent(), '1 selecionados · 0 B');
  assert.equal(await mario.getByRole('checkbox', { name: 'Selecionar Super Mario World' }).isChecked(), true);
  await waitServer(() => storeRows(server), (rows) => rows.get('Super Mario World').selected, { what: 'the mark' });

  const download = page.locator('#st-download-btn');
  await download.click();
  await page.locator('#confirm-modal.open').waitFor();
  assert.equal(await page.locator('#confirm-title').textContent(), 'Baixar 1 item?');
  assert.equal(await page.locator('#confirm-text').textContent(), 'Total de 0 B. Os downloads entram na fila de Downloads.');
  assert.equal(await page.locator('#confirm-ok-text').textContent(), 'Baixar selecionados');
  await page.waitForFunction(() => document.activeElement?.id === 'confirm-cancel');
  await shot(page, 'store', 'confirm');
  await focusWalk(page, { within: '#confirm-modal', start: '#confirm-cancel', overlay: true });
  // The button is busy, then hidden, once the request runs: the moment the dialog closes counts.
  await page.evaluate(() => document.addEventListener('focusin', (e) => { window.__lastFocus = e.target.id; }));
  await page.locator('#confirm-ok').click();
  assert.equal(await page.evaluate(() => window.__lastFocus), 'st-download-btn', 'the focus went back to its opener');
  await waitToast(page, (m) => m.msg === 'Baixando 1 arquivo');
  assert.equal(await page.locator('#toast-stack .toast', { hasText: 'Baixando 1 arquivo' }).getByRole('button', { name: 'Ver' }).count(), 1);

  const row = (await storeRows(server)).get('Super Mario World');
  assert.equal(row.scan_status, 'downloaded');
  const id = row.download_id.Int64;
  const done = await waitServer(() => serverRow(server, id), (r) => r?.Status === 'completed', { what: 'the store download' });
  assert.equal(done.URL, dir.fileUrl('SNES', 'Super Mario World (USA).sfc'));
  await page.locator('#st-line', { hasText: '2 encontrados · 1 já baixados' }).waitFor();
  await shot(page, 'store', 'downloaded');
});
