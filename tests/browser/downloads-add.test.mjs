// The ways to add work besides a plain link: local paths, Drive folders, the route preview, the
// local import dialog and the list of links.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';

import {
  openHome, pasteLink, serverList, serverRow, nsText, waitToast, dlTest, useDownloadServers,
} from './downloads-support.mjs';

const { files, server } = useDownloadServers();

function watchPosts(page, path = '/api/downloads') {
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === path) posts.push(r.postDataJSON());
  });
  return posts;
}

// The folders asked of the server's folder scan, in order.
function watchScans(page) {
  const scans = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/downloads/scan-dir') scans.push(u.searchParams.get('dir'));
  });
  return scans;
}

// The test server's own home folder: "~" of its scans and imports.
function home(...parts) {
  return join(server.dir, 'home', ...parts);
}

// Writes entries into a folder of the server's home: a number is a file of that many bytes,
// 'ps3' a PS3 game folder with the structure an import accepts. Entries already there stay.
function putEntries(folder, entries) {
  for (const [name, what] of Object.entries(entries)) {
    const path = home(folder, name);
    if (existsSync(path)) continue;
    if (what === 'ps3') {
      mkdirSync(join(path, 'PS3_GAME', 'USRDIR'), { recursive: true });
      writeFileSync(join(path, 'PS3_GAME', 'PARAM.SFO'), 'sfo');
    } else {
      mkdirSync(home(folder), { recursive: true });
      writeFileSync(path, '');
      truncateSync(path, what);
    }
  }
}

// What the import dialog lists from "~/Downloads" besides the library folder the test server keeps
// there: a game the scan recognises, a disc image (of the smallest size an import accepts) whose
// system the user must confirm, a PS3 game folder, and a package the scan lists but refuses.
const DOWNLOADS = {
  'BLUS00001': 'ps3',
  'Jogo (DLC).nsp': 10,
  'Jogo Bom (USA).sfc': 1536,
  'Disco.iso': 16 * 1024 * 1024,
};

// Typed paths: a folder is scanned as typed, anything with a dot scans "~/Downloads"; a folder
// outside the home folder is refused by the server, and the dialog says so.
const LOCAL_PATHS = [
  { typed: '~/Games', dir: '~/Games', rows: 2 },
  { typed: '~/x.iso', dir: '~/Downloads', rows: 5 },
  { typed: '/srv/jogos', dir: '/srv/jogos', refused: true },
  { typed: '/srv/v1.2/jogos', dir: '~/Downloads', rows: 5 },
];

dlTest('a local path opens the import dialog instead of a download', {
  allowConsole: [/status of 500 .*\/api\/downloads\/scan-dir/],
}, async ({ page }) => {
  putEntries('Games', { 'a.sfc': 16, 'b.gba': 32 });
  putEntries('Downloads', DOWNLOADS);
  await openHome(page, server);
  const posts = watchPosts(page);
  const scans = watchScans(page);
  for (const c of LOCAL_PATHS) {
    await page.locator('#url-input').fill(c.typed);
    await page.locator('#url-input').press('Enter');
    await page.locator('#local-import-modal.open').waitFor();
    await page.locator('#local-list:not([aria-busy])').waitFor();
    assert.equal(scans.at(-1), c.dir, c.typed);
    assert.equal(await page.locator('#local-dir').inputValue(), c.dir);
    if (c.refused) {
      assert.equal(await page.locator('#local-list .local-row').count(), 0);
      assert.match(await page.locator('#local-list .local-error').textContent(),
                   new RegExp(`^Não deu para ler a pasta: directory not allowed: ${c.dir} `));
      assert.equal(await page.locator('#local-sub').textContent(), c.dir);
    } else {
      assert.equal(await page.locator('#local-list .local-row').count(), c.rows, c.typed);
      assert.equal(await page.locator('#local-sub').textContent(), `${c.dir} · ${c.rows} itens`);
    }
    assert.equal(await page.locator('#url-input').inputValue(), '');
    await page.locator('#local-cancel').click();
    await page.locator('#local-import-modal.open').waitFor({ state: 'detached' });
  }
  assert.deepEqual(posts, []);
});

dlTest('a Drive folder link goes to the explorer and is never posted', async ({ page }) => {
  await openHome(page, server);
  const posts = watchPosts(page);
  await page.evaluate(() => {
    window.__explored = [];
    window.openExplorer = (url) => window.__explored.push(url);
  });
  const links = [
    'https://drive.google.com/drive/folders/1AbCdEf',
    'HTTPS://DRIVE.GOOGLE.COM/drive/u/0/FOLDERS/xyz',
    'https://drive.google.com/embeddedfolderview?id=abc',
  ];
  for (const l of links) {
    await page.locator('#url-input').fill(l);
    await page.getByRole('button', { name: 'Adicionar' }).click();
    assert.equal(await page.locator('#url-input').inputValue(), '');
  }
  assert.deepEqual(await page.evaluate(() => window.__explored), links);
  assert.deepEqual(posts, []);
});

// Links the server's route preview sorts; the page takes the category it answers, "Outros"
// meaning Auto. A failed preview (the one reply the server is never made to give here) leaves
// the choice as it was.
const PREVIEWS = [
  { url: 'http://127.0.0.1:9/jogo.sfc', reply: { category: 'ROMs/SNES', source_kind: 'http' }, want: 'ROMs/SNES' },
  { url: 'http://127.0.0.1:9/dados.xyz', reply: { category: 'Outros', source_kind: 'http' }, want: '' },
  { url: 'http://127.0.0.1:9/filme.mkv', reply: { category: 'Filmes', source_kind: 'http' }, want: 'Filmes' },
  { url: 'http://127.0.0.1:9/outro.sfc', failed: true, want: 'Filmes' },
  { url: 'https://drive.google.com/file/d/1AbC/view', reply: { category: 'Outros', source_kind: 'gdrive' }, want: '' },
  { url: 'http://127.0.0.1:9/ROMs/PSX/jogo.chd', reply: { category: 'ROMs/PSX', source_kind: 'http' }, want: 'ROMs/PSX' },
];

dlTest('the route preview sets the category, "Outros" meaning Auto', {
  allowConsole: [/status of 500 .*\/api\/route\/preview/],
}, async ({ page }) => {
  await openHome(page, server);
  const asked = watchPosts(page, '/api/route/preview');
  for (const c of PREVIEWS) {
    if (c.failed) {
      await page.route((u) => u.pathname === '/api/route/preview',
                       (route) => route.fulfill({ status: 500, json: { error: 'falhou' } }), { times: 1 });
    }
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/route/preview');
    await pasteLink(page, c.url);
    const res = await answered;
    if (c.failed) {
      assert.equal(res.status(), 500);
    } else {
      assert.equal(res.status(), 200, c.url);
      assert.deepEqual(await res.json(), c.reply, c.url);
    }
    await page.waitForFunction((w) => document.getElementById('cat-override').value === w, c.want);
    assert.deepEqual(asked.at(-1), { url: c.url });
  }
  assert.equal(asked.length, PREVIEWS.length);
});

// The import runs on the server: a copy leaves the entry where it was, a move takes it, and an
// entry gone from the folder after the listing fails and is counted apart.
dlTest('local import lists a folder and imports the chosen entry by copy', {
  allowConsole: [/status of 400 .*\/api\/downloads\/import-local/],
}, async ({ page }) => {
  putEntries('Downloads', DOWNLOADS);
  await openHome(page, server);
  const scans = watchScans(page);
  const imports = watchPosts(page, '/api/downloads/import-local');
  const replies = [];
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/api/downloads/import-local') replies.push(r);
  });
  await page.locator('#local-import-btn').click();
  await page.locator('#local-import-modal.open').waitFor();
  await page.locator('#local-list:not([aria-busy])').waitFor();
  assert.equal(scans.at(-1), '~/Downloads');
  const rows = await page.locator('#local-list .local-row').evaluateAll((rs) => rs.map((r) => ({
    name: r.querySelector('.local-name').textContent,
    disabled: r.querySelector('input').disabled,
    size: r.querySelector('.local-size').textContent,
    select: !!r.querySelector('select.local-cat'),
  })));
  // Name order; the disc image asks for its system. The library's own folder is listed as a folder
  // that is no game.
  const { raiz } = await (await server.api('/api/pastas/destino')).json();
  assert.equal(dirname(raiz), home('Downloads'));
  assert.deepEqual(rows, [
    { name: 'BLUS00001', disabled: false, size: 'pasta', select: false },
    { name: 'Disco.iso', disabled: false, size: '16.0 MB', select: true },
    { name: 'Jogo (DLC).nsp', disabled: true, size: '10 B', select: false },
    { name: 'Jogo Bom (USA).sfc', disabled: false, size: '1.5 KB', select: false },
    { name: basename(raiz), disabled: true, size: 'pasta', select: false },
  ]);
  const go = page.locator('#local-import-btn-go');
  assert.ok(await go.isDisabled());
  const row = (name) => page.locator('#local-list .local-row', { hasText: name });

  // A row click toggles it; the footer counts files and game folders apart.
  await row('Jogo Bom').click({ position: { x: 200, y: 10 } });
  await row('BLUS00001').click({ position: { x: 200, y: 10 } });
  assert.equal(await page.locator('#local-count').textContent(), '2 selecionados · 1.5 KB + 1 pasta');
  await row('Jogo (DLC)').click({ position: { x: 200, y: 10 } });
  assert.equal(await page.locator('#local-count').textContent(), '2 selecionados · 1.5 KB + 1 pasta');
  await row('BLUS00001').locator('input').uncheck();

  assert.equal(await page.locator('#local-op').inputValue(), 'copy');
  await go.click();
  await waitToast(page, (m) => m.msg === '1 item importado');
  const game = home('Downloads', 'Jogo Bom (USA).sfc');
  assert.deepEqual(imports, [{ path: game, category_override: 'ROMs/SNES', operation: 'copy' }]);
  assert.equal(replies[0].status(), 201);
  const copied = await serverRow(server, (await replies[0].json()).ID);
  assert.equal(copied.Status, 'completed');
  assert.equal(nsText(copied.Category), 'ROMs/SNES');
  assert.ok(existsSync(nsText(copied.DestPath)), 'the copy is in the library');
  assert.ok(existsSync(game), 'a copy leaves the entry where it was');
  await page.locator('#local-import-modal.open').waitFor({ state: 'detached' });
  assert.ok(await page.locator('#panel-completed').isVisible(), 'the library opens');

  // An entry whose system is not confirmed is not posted.
  await page.locator('#local-import-btn').click();
  await page.locator('#local-list:not([aria-busy])').waitFor();
  const disc = home('Downloads', 'Disco.iso');
  await row('Disco.iso').locator('input').check();
  await go.click();
  await waitToast(page, (m) => m.msg === 'Confirme a categoria dos itens marcados (ISO e PKG)');
  assert.equal(imports.length, 1);

  // A move; the game folder vanishes after the listing, and its failure is counted with the
  // success.
  await row('Disco.iso').locator('select.local-cat').selectOption('ROMs/PS2');
  await row('BLUS00001').locator('input').check();
  rmSync(home('Downloads', 'BLUS00001'), { recursive: true });
  await page.locator('#local-op').selectOption('move');
  await go.click();
  await waitToast(page, (m) => m.msg === '1 importado(s), 1 com erro');
  assert.deepEqual(imports.slice(1), [
    { path: home('Downloads', 'BLUS00001'), category_override: 'ROMs/PS3', operation: 'move' },
    { path: disc, category_override: 'ROMs/PS2', operation: 'move' },
  ]);
  assert.deepEqual(replies.slice(1).map((r) => r.status()), [400, 201]);
  const moved = await serverRow(server, (await replies[2].json()).ID);
  assert.equal(moved.Status, 'completed');
  assert.ok(existsSync(nsText(moved.DestPath)), 'the moved entry is in the library');
  assert.equal(existsSync(disc), false, 'a move takes the entry away');
  const names = (await serverList(server)).map((r) => nsText(r.Filename));
  assert.ok(!names.some((n) => n?.startsWith('BLUS00001')), 'no row for the failed import');
});

// Folder links of a host the server cannot list here: each is rejected with the lister's reason.
const FOLDERS = (n) => Array.from({ length: n }, (_, i) => `https://mega.nz/folder/pasta${i}#chave${i}`);

// The result lines for a reply's rejections: five named, the rest counted.
function skipped(rejected) {
  const named = rejected.slice(0, 5).map((r) => `${r.url} (${r.reason})`).join(', ');
  return 'Pulados: ' + named + (rejected.length > 5 ? ` e mais ${rejected.length - 5}` : '');
}

const SUMMARIES = [
  { text: '', want: '' },
  { text: 'http://a/1\n\n  https://b/2  \nmagnet:?xt=1', want: '3 links válidos · 1 magnet' },
  { text: 'smb://nas/x\nnada\nhttp://com espaco', want: '1 link válido · 2 linhas inválidas (linha 2, 3)' },
  { text: Array.from({ length: 10 }, (_, i) => `ruim${i}`).join('\n'),
    want: '0 links válidos · 10 linhas inválidas (linha 1, 2, 3, 4, 5, 6, 7, 8…)' },
  { text: 'magnet:?a\nmagnet:?b\nHTTP://X/y', want: '3 links válidos · 2 magnets' },
];

dlTest('the list of links counts valid links, magnets and invalid lines', async ({ page }) => {
  await openHome(page, server);
  await page.evaluate(() => openBulkImportModal());
  await page.locator('#bulk-import-modal.open').waitFor();
  for (const c of SUMMARIES) {
    await page.locator('#bulk-text').fill(c.text);
    assert.equal(await page.locator('#bulk-summary').textContent(), c.want, JSON.stringify(c.text));
  }
});

dlTest('the list of links closes 1200 ms after all were accepted, and stays on a rejection',
         async ({ page }) => {
  await page.clock.install();
  await openHome(page, server);
  await page.clock.pauseAt(Date.now() + 1000);
  const ok = [files.urlFor('/small.bin') + '?bulk1', files.urlFor('/small.bin') + '?bulk2'];

  await page.evaluate(() => openBulkImportModal());
  await page.locator('#bulk-text').fill(ok.join('\n'));
  await page.locator('#bulk-cat').selectOption('Outros');
  const reply = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/downloads/bulk');
  await page.locator('#bulk-go').click();
  const sent = (await reply).request().postDataJSON();
  assert.deepEqual(sent, { urls: ok, category_override: 'Outros' });
  await page.waitForFunction(() => !document.getElementById('bulk-result').hidden, null, { polling: 50 });
  assert.equal(await page.locator('#bulk-result').textContent(), '2 downloads na fila.');
  await page.clock.runFor(1199);
  assert.equal(await page.locator('#bulk-import-modal.open').count(), 1);
  await page.clock.runFor(1);
  await page.locator('#bulk-import-modal.open').waitFor({ state: 'detached' });
  await waitToast(page, (m) => m.msg === '2 downloads na fila');

  const rows = await serverList(server);
  assert.equal(rows.filter((r) => r.URL.includes('?bulk')).length, 2);

  // Rejections: links the server refuses keep the dialog open with the reasons it gave.
  const REJECTIONS = [
    { lines: [files.urlFor('/small.bin') + '?bulk3', ...FOLDERS(1)], accepted: 1, rejected: 1 },
    { lines: FOLDERS(7), accepted: 0, rejected: 7 },
  ];
  for (const c of REJECTIONS) {
    await page.evaluate(() => openBulkImportModal());
    await page.locator('#bulk-text').fill(c.lines.join('\n'));
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/downloads/bulk');
    await page.locator('#bulk-go').click();
    const got = await (await answered).json();
    assert.equal(got.accepted?.length ?? 0, c.accepted, JSON.stringify(got));
    assert.equal(got.rejected?.length ?? 0, c.rejected, JSON.stringify(got));
    assert.deepEqual(got.rejected.map((r) => r.url), c.lines.slice(c.accepted));
    assert.ok(got.rejected.every((r) => r.reason), 'every rejection says why');
    await page.waitForFunction(() => !document.getElementById('bulk-result').hidden, null, { polling: 50 });
    const result = page.locator('#bulk-result');
    assert.equal(await result.evaluate((r) => r.classList.contains('is-warning')), true);
    assert.deepEqual(await result.locator('div').allTextContents(),
                     [`${c.accepted} download${c.accepted === 1 ? '' : 's'} na fila.`, skipped(got.rejected)]);
    await page.clock.runFor(5000);
    assert.equal(await page.locator('#bulk-import-modal.open').count(), 1, 'stays open');
    await page.locator('#bulk-cancel').click();
  }
});
