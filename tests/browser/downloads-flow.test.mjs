// A new user's first session on the downloads screen, against the real test server and a
// loopback file server: add a link, watch it move live, pause, resume, finish, cancel another,
// and meet a broken link.
import assert from 'node:assert/strict';

import {
  apiAdd, cardIn, countListRequests, openHome, serverRow, waitServer, waitToast,
  dlTest, useDownloadServers,
} from './downloads-support.mjs';

const { files, server } = useDownloadServers({ slowSeconds: 10 });

async function addThroughField(page, url) {
  await page.locator('#url-input').fill(url);
  const reply = page.waitForResponse(
    (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/downloads');
  await page.getByRole('button', { name: 'Adicionar' }).click();
  return (await reply).json();
}

async function pctOf(card) {
  const t = await card.locator('.stat-pct').textContent().catch(() => null);
  return t === null ? null : Number(t.replace('%', ''));
}

dlTest('a pasted link is followed live from "Ativos" to "Últimos"', async ({ page }) => {
  await openHome(page, server);
  const seen = countListRequests(page);
  const rec = await addThroughField(page, files.urlFor('/slow.bin'));
  const card = cardIn(page, 'active', rec.ID);
  await card.waitFor();
  await waitToast(page, (m) => m.msg === 'Download adicionado. Acompanhe o progresso na aba Ativos.');

  // Live progress: the percentage and the bar move at least twice with no list request. A
  // status change redraws the whole card, so the readings start once it is transferring.
  const listsBefore = seen.list;
  const node = await page.locator(`#list-active > .dl-row[data-id="${rec.ID}"] > .dl-card[data-status="active"]`)
    .elementHandle();
  const readings = [];
  for (let i = 0; i < 3; i++) {
    const prev = readings.at(-1) ?? -1;
    await page.waitForFunction(
      ([el, p]) => {
        const s = el.querySelector('.stat-pct');
        return s && Number(s.textContent.replace('%', '')) > p;
      },
      [node, prev], { timeout: 15000 });
    readings.push(await pctOf(card));
  }
  assert.ok(readings[0] < readings[1] && readings[1] < readings[2], `readings ${readings}`);
  const fill = await card.locator('.progress').evaluate((b) => Number(b.style.getPropertyValue('--p')));
  assert.ok(fill > 0 && fill <= 1, `bar fill ${fill}`);
  assert.equal(seen.list, listsBefore, 'progress arrived without reloading the list');

  // Pause keeps the card in "Ativos", marked paused, and the server row is paused.
  await card.getByRole('button', { name: 'Pausar' }).click();
  await card.locator('.badge', { hasText: 'Pausado' }).waitFor();
  assert.equal(await cardIn(page, 'active', rec.ID).count(), 1);
  await waitServer(() => serverRow(server, rec.ID), (r) => r.Status === 'paused', { what: 'paused row' });
  await card.getByRole('button', { name: 'Retomar' }).click();
  await waitServer(() => serverRow(server, rec.ID), (r) => r.Status === 'active' || r.Status === 'completed',
                   { what: 'resumed row' });

  // Completion: the notice with the folder line, first in "Últimos", the library counter at 1.
  const done = await waitToast(page, (m) => m.msg.startsWith('Download concluído: '), { timeout: 30000 });
  const finished = await serverRow(server, rec.ID);
  assert.equal(finished.Status, 'completed');
  assert.equal(done.msg, `Download concluído: ${finished.Filename.String}`);
  assert.match(done.sub, /^Pasta: \S/);
  await page.getByRole('tab', { name: /Últimos/ }).click();
  const first = page.locator('#list-recent > .dl-row').first();
  await first.waitFor();
  assert.equal(await first.getAttribute('data-id'), String(rec.ID));
  assert.equal(await page.locator('#cnt-completed').textContent(), '1');
});

dlTest('a cancelled download slides out of "Ativos" into "Erros"', async ({ page }) => {
  await openHome(page, server);
  const rec = await addThroughField(page, files.urlFor('/slow.bin') + '?second');
  const card = cardIn(page, 'active', rec.ID);
  await card.getByRole('button', { name: 'Cancelar' }).click();
  // The row leaves through its leaving state and is gone from the list.
  await page.waitForSelector(`#list-active > .dl-row[data-id="${rec.ID}"]`, { state: 'detached' });
  await page.getByRole('tab', { name: /Erros/ }).click();
  await cardIn(page, 'error', rec.ID).locator('.badge', { hasText: 'Cancelado' }).waitFor();
  await waitServer(() => serverRow(server, rec.ID), (r) => r.Status === 'cancelled', { what: 'cancelled row' });
});

dlTest('a broken link fails live with the server message on its card', async ({ page }) => {
  await openHome(page, server);
  const seen = countListRequests(page);
  const rec = await addThroughField(page, files.urlFor('/missing.bin'));
  const listsBefore = seen.list;
  const notice = await waitToast(page, (m) => m.msg.startsWith('Falha no download: '), { timeout: 30000 });
  // Without a file name the notice names the link.
  assert.equal(notice.msg, `Falha no download: ${files.urlFor('/missing.bin')}`);
  const row = await waitServer(() => serverRow(server, rec.ID), (r) => r.Status === 'error', { what: 'error row' });
  const message = row.ErrorMessage.String;
  assert.ok(message, 'the server kept a message');
  await page.getByRole('tab', { name: /Erros/ }).click();
  const line = cardIn(page, 'error', rec.ID).locator('.dl-error');
  await line.waitFor();
  // The event carries the text itself; the card shows it without any list reload.
  assert.equal((await line.textContent()).trim(), message);
  assert.equal(notice.sub, message);
  assert.equal(seen.list, listsBefore);
});

dlTest('a download added elsewhere shows in "Ativos" at once', async ({ page }) => {
  await openHome(page, server);
  const rec = await apiAdd(server, files.urlFor('/slow.bin') + '?elsewhere');
  await cardIn(page, 'active', rec.ID).waitFor();
  await cardIn(page, 'all', rec.ID).waitFor({ state: 'attached' });
  await server.api(`/api/downloads/${rec.ID}/cancel`, { method: 'POST' });
});
