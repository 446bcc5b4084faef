// The download details panel: the link, renaming, removal with or without the file, and focus.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { patternBytes } from './support/file-server.mjs';
import {
  apiAdd, cardIn, chooseCardAction, nsText, openDetails, openHome, serverList, serverRow, waitServer,
  waitToast, dlTest, useDownloadServers,
} from './downloads-support.mjs';

const { files, server } = useDownloadServers();

// A file of its own per test, so the finished names never collide.
async function completed(name) {
  files.serve(`/${name}`, { body: patternBytes(64 * 1024, name) });
  const url = files.urlFor(`/${name}`);
  const rec = await apiAdd(server, url);
  return waitServer(() => serverRow(server, rec.ID), (r) => r.Status === 'completed',
                    { what: `${url} completed`, timeout: 30000 });
}

const LINKS = [
  { url: 'javascript:window.__pwned=1', anchor: false },
  { url: 'JavaScript:window.__pwned=1//http://x', anchor: false },
  { url: 'data:text/html,<script>window.__pwned=1</script>', anchor: false },
  { url: 'http://127.0.0.1:9/arquivo.bin', anchor: true },
  { url: 'https://127.0.0.1:9/arquivo.bin', anchor: true },
  { url: 'magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x', anchor: true },
];

dlTest('only web and magnet links become anchors, without opener or referrer', async ({ page, t }) => {
  const ids = [];
  // The magnet link holds a slot of the queue until it is removed, failed test or not.
  t.after(() => Promise.all(ids.map((id) => server.api(`/api/downloads/${id}`, { method: 'DELETE' }))));
  for (const l of LINKS) ids.push((await apiAdd(server, l.url)).ID);
  await openHome(page, server);
  await page.getByRole('tab', { name: /Todos/ }).click();
  for (const [i, l] of LINKS.entries()) {
    await cardIn(page, 'all', ids[i]).waitFor();
    await openDetails(page, cardIn(page, 'all', ids[i]));
    const shown = await page.locator('#ddp-link').evaluate((box) => {
      const a = box.querySelector('a');
      return {
        text: box.textContent,
        anchor: !!a,
        href: a ? a.getAttribute('href') : null,
        rel: a ? a.rel : null,
        target: a ? a.target : null,
      };
    });
    assert.equal(shown.text, l.url, l.url);
    assert.equal(shown.anchor, l.anchor, l.url);
    if (l.anchor) {
      assert.equal(shown.href, new URL(l.url).href);
      assert.deepEqual(shown.rel.split(' ').sort(), ['noopener', 'noreferrer']);
      assert.equal(shown.target, '_blank');
    }
    await page.locator('#ddp-close').click();
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

// The real edit: the server renames the finished file and files it under the new category's
// folder; the card and the row show the new name, and the bytes are the downloaded ones.
dlTest('"Salvar" renames and re-files the finished file on disk', async ({ page }) => {
  const rec = await completed('renomear.bin');
  const before = rec.DestPath.String;
  assert.ok(existsSync(before), `finished file at ${before}`);
  await openHome(page, server);
  await page.getByRole('tab', { name: /Todos/ }).click();
  await openDetails(page, cardIn(page, 'all', rec.ID));
  await page.locator('#ddp-filename').fill('  Jogo Renomeado.bin ');
  await page.locator('#ddp-cat').selectOption('ROMs/SNES');
  const patched = page.waitForResponse((r) =>
    r.request().method() === 'PATCH' && new URL(r.url()).pathname === `/api/downloads/${rec.ID}`);
  await page.locator('#ddp-save').click();
  const reply = await patched;
  assert.equal(reply.status(), 200);
  assert.deepEqual(reply.request().postDataJSON(), { filename: 'Jogo Renomeado.bin', category: 'ROMs/SNES' });
  await waitToast(page, (m) => m.msg === 'Salvo');
  await page.waitForFunction((id) =>
    document.querySelector(`#list-all > .dl-row[data-id="${id}"] .dl-name`)?.textContent === 'Jogo Renomeado.bin',
  rec.ID);
  assert.equal((await page.locator('#ddp-save').textContent()).trim(), 'Salvar');
  assert.equal(await page.locator('#ddp-save').isDisabled(), false);

  const row = await serverRow(server, rec.ID);
  assert.equal(nsText(row.Filename), 'Jogo Renomeado.bin');
  assert.equal(nsText(row.Category), 'ROMs/SNES');
  const after = nsText(row.DestPath);
  // Under the games folder, in the system's own folder.
  const { jogos } = await (await server.api('/api/pastas/destino')).json();
  assert.equal(after, join(jogos, 'snes', 'Jogo Renomeado.bin'));
  assert.equal(existsSync(before), false, 'the old name is gone');
  assert.deepEqual(readFileSync(after), patternBytes(64 * 1024, 'renomear.bin'));
});

const REMOVALS = [
  { check: false, keepsFile: true },
  { check: true, keepsFile: false },
];

for (const c of REMOVALS) {
  dlTest(`removing a completed download ${c.keepsFile ? 'keeps' : 'deletes'} its file`, async ({ page }) => {
    const row = await completed(`remover-${c.check ? 'com' : 'sem'}-arquivo.bin`);
    const path = row.DestPath.String;
    assert.ok(existsSync(path), `finished file at ${path}`);
    await openHome(page, server);
    await page.getByRole('tab', { name: /Todos/ }).click();
    await chooseCardAction(page, cardIn(page, 'all', row.ID), 'Remover');
    await page.locator('#confirm-modal.open').waitFor();
    assert.equal(await page.locator('#confirm-title').textContent(), `Remover ${row.Filename.String.replace(/\.bin$/, '')}?`);
    assert.equal((await page.locator('#confirm-check-label').textContent()).trim(), 'Apagar também o arquivo (64.0 KB)');
    assert.equal(await page.locator('#confirm-check').isChecked(), false);
    if (c.check) await page.locator('#confirm-check').check();
    const del = page.waitForRequest((r) => r.method() === 'DELETE');
    await page.locator('#confirm-ok').click();
    const url = new URL((await del).url());
    assert.equal(url.searchParams.get('keep_file'), c.keepsFile ? '1' : null);
    await waitToast(page, (m) => m.msg.startsWith('Removido: '));
    await page.waitForSelector(`#list-all > .dl-row[data-id="${row.ID}"]`, { state: 'detached' });
    assert.equal(await serverRow(server, row.ID), null);
    assert.equal(existsSync(path), c.keepsFile);
  });
}

dlTest('a failed download is removed without a question', async ({ page }) => {
  const rec = await apiAdd(server, files.urlFor('/missing-remove.bin'));
  await waitServer(() => serverRow(server, rec.ID), (r) => r.Status === 'error', { what: 'failed row' });
  await openHome(page, server);
  await page.getByRole('tab', { name: /Erros/ }).click();
  await openDetails(page, cardIn(page, 'error', rec.ID));
  const del = page.waitForRequest((r) => r.method() === 'DELETE');
  await page.locator('#ddp-remove').click();
  assert.equal(new URL((await del).url()).search, '');
  await waitToast(page, (m) => m.msg === 'Removido: missing-remove');
  assert.equal(await page.locator('#confirm-modal.open').count(), 0);
  assert.ok(await page.locator('#ddp').isHidden(), 'the panel of the removed download closes');
  assert.ok(!(await serverList(server)).some((r) => r.ID === rec.ID));
});

dlTest('Tab stays inside the panel and Escape gives the focus back', async ({ page }) => {
  const rec = await apiAdd(server, files.urlFor('/missing-focus.bin'));
  await waitServer(() => serverRow(server, rec.ID), (r) => r.Status === 'error', { what: 'failed row' });
  await openHome(page, server);
  await page.getByRole('tab', { name: /Erros/ }).click();
  const opener = await openDetails(page, cardIn(page, 'error', rec.ID));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ddp-close');
  for (const key of ['Tab', 'Shift+Tab']) {
    const seen = new Set();
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press(key);
      const where = await page.evaluate(() => ({
        inside: document.getElementById('ddp').contains(document.activeElement),
        id: document.activeElement.id || document.activeElement.textContent.trim(),
      }));
      assert.ok(where.inside, `${key} #${i} left the panel for ${where.id}`);
      seen.add(where.id);
    }
    assert.ok(seen.has('ddp-close') && seen.has('ddp-save') && seen.has('ddp-filename'), [...seen].join());
  }
  await page.keyboard.press('Escape');
  await page.locator('#ddp').waitFor({ state: 'hidden' });
  assert.ok(await opener.evaluate((el) => el === document.activeElement), 'focus back on the card button');
});
