// The own sources as a new user meets them: empty, "Colar link" filling the field, a source added
// with its kind, renamed (Enter, blur, Escape), removed and brought back, and explored; a web link
// downloaded from its row. Also the pure readers of the screen and of the explorer.
import assert from 'node:assert/strict';

import { serverList, waitServer, waitToast } from './downloads-support.mjs';
import { driveLink, driveTree, ROOT } from './explorer-support.mjs';
import { pageTest, useBrowser } from './support/browser.mjs';
import { HOSTILE_NAMES, useFileServer } from './support/file-server.mjs';
import { focusWalk } from './support/focus-walk.mjs';
import { setOwnSources } from './support/seed.mjs';
import { shot } from './support/shots.mjs';
import { useServer } from './support/server.mjs';

useBrowser();
const files = useFileServer();
const server = useServer({ fakeDrive: driveTree() });

// The own sources the server keeps (GET /api/fontes).
async function stored() {
  return (await (await server.api('/api/fontes')).json()).fontes;
}

// Opens the screen on an empty list, set through the real API.
async function openFontes(page) {
  await setOwnSources(server, []);
  await page.goto(server.url);
  await page.waitForSelector('#list-active:not([aria-busy])', { state: 'attached' });
  await page.locator('.sidebar [data-nav="fontes"]').click();
  await page.locator('#panel-fontes:not([hidden])').waitFor();
}

pageTest('the own sources walk: add from the clipboard, rename, remove and undo, explore',
  async ({ page, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await openFontes(page);
    await page.locator('#fo-empty').getByText('Nenhuma fonte cadastrada ainda').waitFor();
    await shot(page, 'fontes', 'empty');
    await focusWalk(page, { within: '#panel-fontes', start: '#fo-paste' });

    const link = await driveLink(server, ROOT);
    await page.locator('#fo-nome').click();
    await page.evaluate((t) => navigator.clipboard.writeText(t), `  ${link}  `);
    await page.getByRole('button', { name: 'Colar link' }).click();
    // The clipboard is read asynchronously: the field fills once it answers.
    await page.waitForFunction((l) => document.getElementById('fo-url').value === l, link);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'fo-url');
    await page.locator('#fo-nome').fill('Minha pasta');
    await page.getByRole('button', { name: 'Adicionar fonte' }).click();
    await waitToast(page, (m) => m.msg === 'Fonte adicionada');
    const row = page.locator('#fo-list .fo-row').first();
    assert.equal(await row.locator('.fo-name').textContent(), 'Minha pasta');
    assert.equal(await row.locator('.tag').textContent(), 'Drive');
    assert.equal(await page.locator('#cnt-fontes').textContent(), '1');
    assert.deepEqual(await stored(), [{ nome: 'Minha pasta', url: link }]);
    await shot(page, 'fontes', 'added');
    await focusWalk(page, { within: '#panel-fontes', start: '#fo-list button' });

    const rename = async () => {
      await row.getByRole('button', { name: 'Mais ações' }).click();
      await page.locator('.menu .menu-item', { hasText: 'Editar nome' }).click();
      const field = row.getByRole('textbox', { name: 'Nome da fonte' });
      await field.waitFor();
      return field;
    };
    let field = await rename();
    await shot(page, 'fontes', 'rename');
    await field.fill('Pasta do Drive');
    await page.keyboard.press('Enter');
    await waitToast(page, (m) => m.msg === 'Nome salvo');
    assert.equal((await stored())[0].nome, 'Pasta do Drive');
    field = await rename();
    await field.fill('Pelo blur');
    await page.locator('#fo-nome').focus();
    await page.waitForFunction(() => document.querySelector('#fo-list .fo-name')?.textContent === 'Pelo blur');
    field = await rename();
    await field.fill('Nada disso');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.querySelector('#fo-list .fo-name')?.textContent === 'Pelo blur');
    assert.equal((await stored())[0].nome, 'Pelo blur');

    await row.getByRole('button', { name: 'Mais ações' }).click();
    await page.locator('.menu .menu-item', { hasText: 'Remover' }).click();
    await waitToast(page, (m) => m.msg === 'Fonte removida: Pelo blur');
    assert.deepEqual(await stored(), []);
    await page.locator('#toast-stack .toast', { hasText: 'Fonte removida' }).getByRole('button', { name: 'Desfazer' }).click();
    await page.locator('#fo-list .fo-name', { hasText: 'Pelo blur' }).waitFor();
    assert.deepEqual(await stored(), [{ nome: 'Pelo blur', url: link }]);

    await page.locator('#fo-list').getByRole('button', { name: 'Explorar' }).click();
    await page.locator('#panel-explorar:not([hidden])').waitFor();
    await page.locator('.ex-folder-name', { hasText: 'SNES' }).waitFor();
    assert.equal(await page.locator('#ex-title').textContent(), 'Pelo blur');
  });

pageTest('pure readers: kinds, link checks, file icons, tags, regions and the name sort', async ({ page }) => {
  await openFontes(page);
  const kinds = [
    ['smb://nas/jogos', 'Rede'], ['\\\\nas\\jogos', 'Rede'], ['https://drive.google.com/drive/folders/abc', 'Drive'],
    ['https://docs.google.com/x', 'Drive'], ['https://mega.nz/folder/x', 'Mega'], ['https://archive.org/details/x', 'Archive'],
    ['https://www.mediafire.com/folder/x', 'MediaFire'], ['http://192.168.0.10/roms/', 'HTTP'],
  ];
  assert.deepEqual(await page.evaluate((ks) => ks.map(([u]) => fonteKind(u)), kinds), kinds.map(([, k]) => k));
  const HINT = 'Use um link que comece com https:// (ou smb:// para pasta da rede).';
  const urls = [
    ['smb://host', ''], ['\\\\host\\share', ''], ['HTTPS://x', ''], ['', 'Cole o link da fonte.'],
    ['smb://', HINT], ['ftp://x', HINT], ['https:// x', HINT], ['\\\\host', HINT],
  ];
  assert.deepEqual(await page.evaluate((us) => us.map(([u]) => fonteUrlError(u)), urls), urls.map(([, e]) => e));
  const icons = [
    ['filme.mkv', '', 'film'], ['som.flac', '', 'music'], ['guia.pdf', '', 'file-text'], ['livro.epub', '', 'book'],
    ['app.apk', '', 'smartphone'], ['x.torrent', 'ROMs/SNES', 'magnet'], ['jogo.zip', 'ROMs/SNES', 'gamepad'],
    ['pacote.7z', '', 'archive'], ['leia', '', 'file'],
  ];
  assert.deepEqual(await page.evaluate((is) => is.map(([n, c]) => exFileIcon(n, c)), icons), icons.map(([, , i]) => i));
  const tags = [
    ['Zelda (USA) [!] (Rev 1).sfc', 'USA · !'], ['Sonic.md', 'MD'], ['Sem extensão', ''],
    ['Nome (um grupo grande demais para etiqueta).zip', 'ZIP'],
  ];
  assert.deepEqual(await page.evaluate((ts) => ts.map(([n]) => exTags(n)), tags), tags.map(([, t]) => t));
  const names = ['Zelda - A Link.sfc', 'Abaixo.sfc', 'Doom 2.zip', 'Ábaco.sfc', 'Zelda (USA).sfc', 'Doom.zip', 'Abacate.sfc'];
  const sorted = await page.evaluate((ns) => ns.slice().sort((a, b) => NAME_COLLATOR.compare(cleanTitle(a), cleanTitle(b))), names);
  assert.deepEqual(sorted, ['Abacate.sfc', 'Ábaco.sfc', 'Abaixo.sfc', 'Doom.zip', 'Doom 2.zip', 'Zelda (USA).sfc', 'Zelda - A Link.sfc']);
  assert.equal(await page.evaluate(() => driveFolderURL('abc')), '', 'a short id makes no address');
});

pageTest('own source names and links show as text', async ({ page }) => {
  await openFontes(page);
  for (const [i, name] of HOSTILE_NAMES.entries()) {
    await page.locator('#fo-nome').fill(name);
    // A loopback port where nothing listens: the server's look at the new source stays here.
    await page.locator('#fo-url').fill('http://127.0.0.1:9/' + encodeURIComponent(name));
    await page.getByRole('button', { name: 'Adicionar fonte' }).click();
    // The first notice may still show: the row count tells this add has come back.
    await page.locator('#fo-list .fo-row').nth(i).waitFor();
  }
  await waitToast(page, (m) => m.msg === 'Fonte adicionada');
  assert.deepEqual(await page.locator('#fo-list .fo-name').allTextContents(), HOSTILE_NAMES);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#fo-list img').count(), 0);
});

pageTest('a web link source opens in a new tab or downloads from its row', async ({ page }) => {
  await openFontes(page);
  const link = files.urlFor('/small.bin');
  await setOwnSources(server, [{ nome: 'Arquivo pequeno', url: link }]);
  await page.evaluate(() => loadFontes());
  const row = page.locator('#fo-list .fo-row').first();
  assert.equal(await row.locator('.tag').textContent(), 'HTTP');
  const open = row.getByRole('link', { name: 'Abrir em nova aba' });
  assert.equal(await open.getAttribute('href'), link);
  assert.equal(await open.getAttribute('rel'), 'noopener noreferrer');

  await row.getByRole('button', { name: 'Baixar este link' }).click();
  await waitToast(page, (m) => m.msg === 'Download adicionado: Arquivo pequeno');
  assert.equal(await page.locator('#toast-stack .toast', { hasText: 'Download adicionado' }).getByRole('button', { name: 'Ver' }).count(), 1);
  await waitServer(() => serverList(server), (rows) => rows.some((r) => r.URL === link && r.Status === 'completed'),
    { what: 'the source downloaded' });
});
