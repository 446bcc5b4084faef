// The wishlist as a new user meets it: empty, the add dialog and its field error, a title found in
// the own source's web directory and downloaded until the list marks it, and a title found nowhere.
import assert from 'node:assert/strict';

import { COVER_404, dlTest, useDownloadServers, waitToast } from './downloads-support.mjs';
import { focusWalk } from './support/focus-walk.mjs';
import { waitCompleted, wishlistItem } from './support/seed.mjs';
import { shot } from './support/shots.mjs';
import { NO_MATCH_404, OWN_SOURCE, OWN_TREE, openWishlist, useOwnSource, wlRow } from './wishlist-support.mjs';

const { server } = useDownloadServers({}, { indexTree: OWN_TREE });

dlTest('the wishlist walk: add, search and download, and a title found nowhere', { allowConsole: [COVER_404, NO_MATCH_404] }, async ({ page }) => {
  await useOwnSource(server);
  await openWishlist(page, server);
  const empty = page.locator('#wl-empty');
  await empty.getByText('Sua lista está vazia').waitFor();
  await shot(page, 'wishlist', 'empty');
  await focusWalk(page, { within: '#panel-wishlist', start: '#wl-import-btn' });

  const addBtn = empty.getByRole('button', { name: 'Adicionar' });
  await addBtn.click();
  await page.locator('#manual-add-modal.open').waitFor();
  await page.waitForFunction(() => document.activeElement?.id === 'ma-title');
  await focusWalk(page, { within: '#manual-add-modal', start: '#ma-title', overlay: true });
  await page.locator('#ma-submit').click();
  assert.equal(await page.locator('#ma-title-error').textContent(), 'Escreva o título.');
  assert.equal(await page.locator('#ma-title').getAttribute('aria-invalid'), 'true');
  await shot(page, 'wishlist', 'add-error');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'ma-title');
  await page.keyboard.type('Super Mario World');
  assert.equal(await page.locator('#ma-title-error').textContent(), '');
  await page.locator('#ma-console').selectOption('Super Nintendo');
  await page.keyboard.press('Enter');
  await page.locator('#manual-add-modal:not(.open)').waitFor({ state: 'attached' });
  await waitToast(page, (m) => m.msg === 'Adicionado à lista: Super Mario World');
  const row = wlRow(page, 'Super Mario World');
  await row.waitFor();
  assert.equal(await page.locator('#wl-t-total').textContent(), '1');
  assert.equal(await page.locator('#wl-t-pending').textContent(), '1');
  assert.equal(await page.locator('#wl-sub').textContent(), '1 título · 1 pendente');
  assert.equal(await page.locator('#cnt-wishlist').textContent(), '1');
  await focusWalk(page, { within: '#panel-wishlist', start: '#wl-import-btn' });

  await row.getByRole('button', { name: 'Buscar e baixar' }).click();
  const notice = await waitToast(page, (m) => m.msg.startsWith('Baixando: '));
  assert.equal(notice.msg, 'Baixando: Super Mario World (USA)');
  assert.equal(notice.sub, 'via ' + OWN_SOURCE);
  assert.equal(await page.locator('#toast-stack .toast', { hasText: 'Baixando:' }).getByRole('button', { name: 'Ver' }).count(), 1);
  const entry = await wishlistItem(server, 'Super Mario World');
  await waitCompleted(server, entry.DownloadID.Int64, 'the found download');
  await row.locator('.badge', { hasText: 'Baixado' }).waitFor();
  await waitToast(page, (m) => m.msg === 'Lista atualizada: Super Mario World' && m.sub === 'Marcado como baixado');
  await shot(page, 'wishlist', 'downloaded');

  // A title found nowhere offers to ignore it.
  await page.locator('#wl-add-btn').click();
  await page.locator('#ma-title').fill('Jogo Que Não Existe');
  await page.locator('#ma-console').selectOption('Super Nintendo');
  await page.locator('#ma-submit').click();
  const lost = wlRow(page, 'Jogo Que Não Existe');
  await lost.waitFor();
  await lost.getByRole('button', { name: 'Buscar e baixar' }).click();
  await page.locator('#candidates-modal.open').waitFor();
  const skip = page.getByRole('button', { name: 'Ignorar este item' });
  await page.waitForFunction(() => document.activeElement?.dataset.candAct === 'skip');
  assert.equal(await page.locator('#candidates-modal-title').textContent(), 'Candidatos para: Jogo Que Não Existe');
  await shot(page, 'wishlist', 'candidates');
  await focusWalk(page, { within: '#candidates-modal', start: '[data-cand-act="skip"]', overlay: true });
  await skip.click();
  await lost.locator('.badge', { hasText: 'Ignorado' }).waitFor();
  assert.equal(await page.locator('#wl-t-skipped').textContent(), '1');
});
