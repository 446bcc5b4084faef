// .torrent files sent by the button and dropped on the window, and the file selection dialog,
// against the real test server.
import assert from 'node:assert/strict';

import { makeTorrent } from './support/bencode.mjs';
import { useBrowser } from './support/browser.mjs';
import { useServer } from './support/server.mjs';
import { cardIn, countListRequests, openHome, waitServer, waitToast, dlTest } from './downloads-support.mjs';

useBrowser();
const server = useServer();

// Two equal largest files and a small one.
function gameTorrent(name) {
  return makeTorrent([
    { path: 'Disco 1/jogo-a.iso', size: 96 * 1024 },
    { path: 'Disco 2/jogo-b.iso', size: 96 * 1024 },
    { path: 'leia.txt', size: 2 * 1024 },
  ], name);
}

async function sendByButton(page, name, t) {
  const chooser = page.waitForEvent('filechooser');
  await page.locator('#torrent-btn').click();
  await (await chooser).setFiles({ name, mimeType: 'application/x-bittorrent', buffer: t.torrent });
}

async function sendByDrop(page, name, t) {
  const dt = await page.evaluateHandle(({ b64, fileName }) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const d = new DataTransfer();
    d.items.add(new File([bytes], fileName, { type: 'application/x-bittorrent' }));
    return d;
  }, { b64: t.torrent.toString('base64'), fileName: name });
  await page.dispatchEvent('#main', 'dragenter', { dataTransfer: dt });
  const overlay = page.locator('#drop-overlay');
  await overlay.waitFor({ state: 'visible' });
  assert.equal((await overlay.locator('.drop-title').textContent()).trim(), 'Solte para adicionar');
  await page.dispatchEvent('#main', 'drop', { dataTransfer: dt });
  await overlay.waitFor({ state: 'hidden' });
}

async function uploadedId(page, send, name, t) {
  const reply = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/downloads/upload-torrent');
  await send(page, name, t);
  const res = await reply;
  assert.equal(res.status(), 201);
  return (await res.json()).ID;
}

const SENDERS = [
  ['button', sendByButton],
  ['drop', sendByDrop],
];

for (const [how, send] of SENDERS) {
  dlTest(`a .torrent sent by ${how} waits in "Escolher arquivos" and starts with the chosen files`,
           async ({ page }) => {
    await openHome(page, server);
    const seen = countListRequests(page);
    const t = gameTorrent(`Jogo por ${how}`);
    const id = await uploadedId(page, send, `jogo-${how}.torrent`, t);

    const card = cardIn(page, 'awaiting_selection', id);
    await card.waitFor();
    assert.equal(await page.locator('#view-awaiting_selection').isVisible(), true);
    const notice = await waitToast(page, (m) => m.msg.startsWith('Torrent adicionado: '));
    assert.equal(notice.msg, `Torrent adicionado: jogo-${how}.torrent`);
    assert.equal(notice.sub, 'Esperando a lista de arquivos');
    const counter = page.locator('#cnt-awaiting_selection');
    assert.ok(Number(await counter.textContent()) >= 1);
    assert.ok(await counter.evaluate((c) => c.classList.contains('is-attention')));

    // The dialog lists each file's folder, name and size, and the total.
    await card.getByRole('button', { name: 'Escolher arquivos' }).click();
    const dialog = page.locator('#torrent-modal.open');
    await dialog.waitFor();
    const rows = await dialog.locator('.file-row').evaluateAll((rs) => rs.map((r) => ({
      dir: r.querySelector('.file-dir').textContent,
      name: r.querySelector('.file-name').textContent,
      size: r.querySelector('.file-size').textContent,
    })));
    assert.deepEqual(rows.map((r) => r.dir + r.name).sort(),
                     t.files.map((f) => f.path).sort());
    assert.deepEqual(rows.find((r) => r.name === 'leia.txt'), { dir: '', name: 'leia.txt', size: '2.0 KB' });
    assert.equal((await dialog.locator('.file-total').textContent()).trim(), 'Total: 194.0 KB');

    // "Maior" picks both equal largest files and nothing else.
    await dialog.getByRole('button', { name: 'Nenhum' }).click();
    assert.equal((await page.locator('#torrent-count').textContent()), '0 arquivos · 0 B');
    assert.ok(await page.locator('#torrent-go').isDisabled());
    await dialog.getByRole('button', { name: 'Maior' }).click();
    const checked = await dialog.locator('.file-row').evaluateAll((rs) => rs
      .filter((r) => r.querySelector('input').checked)
      .map((r) => r.querySelector('.file-name').textContent).sort());
    assert.deepEqual(checked, ['jogo-a.iso', 'jogo-b.iso']);
    assert.equal(await page.locator('#torrent-count').textContent(), '2 arquivos · 192.0 KB');

    // Confirming starts it: the card leaves the filter without a list reload.
    const listsBefore = seen.list;
    await page.locator('#torrent-go').click();
    await waitToast(page, (m) => m.msg === 'Baixando os arquivos escolhidos');
    await dialog.waitFor({ state: 'detached' });
    await page.waitForSelector(`#list-awaiting_selection > .dl-row[data-id="${id}"]`, { state: 'detached' });
    assert.equal(seen.list, listsBefore, 'no list reload after the selection');

    const chosen = await waitServer(async () => (await server.api(`/api/downloads/${id}/files`)).json(),
                                    (fs) => Array.isArray(fs), { what: 'file list' });
    const byName = Object.fromEntries(chosen.map((f) => [f.Path.split('/').pop(), f.Selected]));
    assert.deepEqual(byName, { 'jogo-a.iso': true, 'jogo-b.iso': true, 'leia.txt': false });
  });
}

dlTest('"Por extensão" offers at most seven extensions, most frequent first', async ({ page }) => {
  await openHome(page, server);
  // Counts per extension: bin 3, cue 2 and iso 2 (cue seen first), then one each in order of
  // appearance; the eighth and ninth (no extension, jpg) do not fit.
  const names = ['a.cue', 'a.iso', 'b.bin', 'c.bin', 'b.iso', 'd.bin', 'b.cue', 'x.txt', 'y.nfo',
                 'z.sfv', 'w.md5', 'LEIAME', 'v.jpg'];
  const t = makeTorrent(names.map((n, i) => ({ path: n, size: 1024 + i })), 'Extensoes');
  const id = await uploadedId(page, sendByButton, 'ext.torrent', t);
  await cardIn(page, 'awaiting_selection', id).getByRole('button', { name: 'Escolher arquivos' }).click();
  await page.locator('#torrent-modal.open').waitFor();
  await page.getByRole('button', { name: 'Por extensão' }).click();
  const items = await page.locator('.menu .menu-item').allTextContents();
  assert.deepEqual(items.map((s) => s.trim()),
                   ['bin (3)', 'cue (2)', 'iso (2)', 'txt (1)', 'nfo (1)', 'sfv (1)', 'md5 (1)']);
  await page.locator('.menu .menu-item', { hasText: 'cue (2)' }).click();
  const checked = await page.locator('#torrent-list .file-row').evaluateAll((rs) => rs
    .filter((r) => r.querySelector('input').checked)
    .map((r) => r.querySelector('.file-name').textContent).sort());
  assert.deepEqual(checked, ['a.cue', 'b.cue']);
  await page.locator('#torrent-cancel').click();
  await page.locator('#torrent-modal.open').waitFor({ state: 'detached' });
});
