// The ways to add work besides a plain link: local paths, Drive folders, the route preview, the
// local import dialog and the list of links.
import assert from 'node:assert/strict';

import {
  openHome, pasteLink, serverList, waitToast, dlTest, useDownloadServers,
} from './downloads-support.mjs';

const { files, server } = useDownloadServers();

function watchPosts(page) {
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/downloads') posts.push(r.postDataJSON());
  });
  return posts;
}

// Scan entries as the folder scan documents them (name, path, size, category, valid, reason,
// origin, entry_type).
const SCAN_ENTRIES = [
  { name: 'Jogo Bom (USA).iso', path: '/home/u/Downloads/Jogo Bom (USA).iso', size: 1536, category: 'ROMs/PS2',
    valid: true, reason: 'PS2 reconhecido', origin: 'dump', entry_type: 'file' },
  { name: 'Sem Categoria.iso', path: '/home/u/Downloads/Sem Categoria.iso', size: 2048, category: '',
    valid: true, reason: 'ISO sem console', origin: '', entry_type: 'file' },
  { name: 'BLUS00001', path: '/home/u/Downloads/BLUS00001', size: 0, category: 'ROMs/PS3', valid: true,
    reason: 'pasta de jogo PS3', origin: 'dump', entry_type: 'game_directory' },
  { name: 'update.nsp', path: '/home/u/Downloads/update.nsp', size: 10, category: '', valid: false,
    reason: 'update recusado', origin: '', entry_type: 'file' },
];

function scanRoute(requests, reply = SCAN_ENTRIES) {
  return {
    'GET /api/downloads/scan-dir': (route, req) => {
      requests.push(new URL(req.url()).searchParams.get('dir'));
      return route.fulfill({ status: 200, json: reply });
    },
  };
}

const LOCAL_PATHS = [
  { typed: '~/Games', dir: '~/Games' },
  { typed: '~/x.iso', dir: '~/Downloads' },
  { typed: '/srv/jogos', dir: '/srv/jogos' },
  { typed: '/srv/v1.2/jogos', dir: '~/Downloads' },
];

dlTest('a local path opens the import dialog instead of a download', async ({ page }) => {
  const scans = [];
  await openHome(page, server, scanRoute(scans));
  const posts = watchPosts(page);
  for (const c of LOCAL_PATHS) {
    await page.locator('#url-input').fill(c.typed);
    await page.locator('#url-input').press('Enter');
    await page.locator('#local-import-modal.open').waitFor();
    await page.waitForFunction((n) => document.querySelectorAll('#local-list .local-row').length === n,
                               SCAN_ENTRIES.length);
    assert.equal(scans.at(-1), c.dir, c.typed);
    assert.equal(await page.locator('#local-dir').inputValue(), c.dir);
    assert.equal(await page.locator('#local-sub').textContent(), `${c.dir} · 4 itens`);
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

// The route preview endpoint is not served by this build; these replies are the documented
// {"category", "source_kind"} and a failure.
const PREVIEWS = [
  { reply: { category: 'ROMs/SNES', source_kind: 'http' }, want: 'ROMs/SNES' },
  { reply: { category: 'Outros', source_kind: 'http' }, want: '' },
  { reply: { category: 'Filmes', source_kind: 'gdrive' }, want: 'Filmes' },
  { status: 500, reply: { error: 'falhou' }, want: 'Filmes' },
  { reply: { category: '', source_kind: 'http' }, want: '' },
];

dlTest('the route preview sets the category, "Outros" meaning Auto', {
  allowConsole: [/status of 500 .*\/api\/route\/preview/],
}, async ({ page }) => {
  let current = null;
  const asked = [];
  await openHome(page, server, {
    'POST /api/route/preview': (route, req) => {
      asked.push(req.postDataJSON());
      return route.fulfill({ status: current.status ?? 200, json: current.reply });
    },
  });
  for (const [i, c] of PREVIEWS.entries()) {
    current = c;
    const url = `http://127.0.0.1:9/rom-${i}.sfc`;
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/route/preview');
    await pasteLink(page, url);
    await answered;
    await page.waitForFunction((w) => document.getElementById('cat-override').value === w, c.want);
    assert.deepEqual(asked.at(-1), { url });
  }
});

dlTest('local import lists a folder and imports the chosen entry by copy', {
  allowConsole: [/status of 500 .*\/api\/downloads\/import-local/],
}, async ({ page }) => {
  const scans = [];
  const imports = [];
  await openHome(page, server, {
    ...scanRoute(scans),
    // Documented reply: 201 and the new download row.
    'POST /api/downloads/import-local': (route, req) => {
      const body = req.postDataJSON();
      imports.push(body);
      if (body.path.endsWith('BLUS00001')) return route.fulfill({ status: 500, json: { error: 'cópia falhou' } });
      return route.fulfill({
        status: 201,
        json: {
          ID: 9000 + imports.length, URL: 'file://' + body.path, Status: 'completed',
          Filename: { String: body.path.split('/').pop(), Valid: true },
          Category: { String: body.category_override, Valid: true },
          DestPath: { String: '/tmp/lib/' + body.path.split('/').pop(), Valid: true },
          TotalBytes: 1536, CompletedBytes: 1536, Internal: false,
        },
      });
    },
  });
  await page.locator('#local-import-btn').click();
  await page.locator('#local-import-modal.open').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('#local-list .local-row').length === 4);
  assert.equal(scans.at(-1), '~/Downloads');
  const rows = await page.locator('#local-list .local-row').evaluateAll((rs) => rs.map((r) => ({
    name: r.querySelector('.local-name').textContent,
    disabled: r.querySelector('input').disabled,
    size: r.querySelector('.local-size').textContent,
    select: !!r.querySelector('select.local-cat'),
  })));
  assert.deepEqual(rows, [
    { name: 'Jogo Bom (USA).iso', disabled: false, size: '1.5 KB', select: false },
    { name: 'Sem Categoria.iso', disabled: false, size: '2.0 KB', select: true },
    { name: 'BLUS00001', disabled: false, size: 'pasta', select: false },
    { name: 'update.nsp', disabled: true, size: '10 B', select: false },
  ]);
  const go = page.locator('#local-import-btn-go');
  assert.ok(await go.isDisabled());

  // A row click toggles it; the footer counts files and game folders apart.
  await page.locator('#local-list .local-row', { hasText: 'Jogo Bom' }).click({ position: { x: 200, y: 10 } });
  await page.locator('#local-list .local-row', { hasText: 'BLUS00001' }).click({ position: { x: 200, y: 10 } });
  assert.equal(await page.locator('#local-count').textContent(), '2 selecionados · 1.5 KB + 1 pasta');
  await page.locator('#local-list .local-row', { hasText: 'update.nsp' }).click({ position: { x: 200, y: 10 } });
  assert.equal(await page.locator('#local-count').textContent(), '2 selecionados · 1.5 KB + 1 pasta');

  // An entry without category must be confirmed first.
  await page.locator('#local-list .local-row', { hasText: 'Sem Categoria' }).locator('input').check();
  await go.click();
  await waitToast(page, (m) => m.msg === 'Confirme a categoria dos itens marcados (ISO e PKG)');
  assert.equal(imports.length, 0);
  await page.locator('#local-list .local-row', { hasText: 'Sem Categoria' }).locator('input').uncheck();
  await page.locator('#local-list .local-row', { hasText: 'BLUS00001' }).locator('input').uncheck();

  assert.equal(await page.locator('#local-op').inputValue(), 'copy');
  await go.click();
  await waitToast(page, (m) => m.msg === '1 item importado');
  assert.deepEqual(imports, [{ path: SCAN_ENTRIES[0].path, category_override: 'ROMs/PS2', operation: 'copy' }]);
  await page.locator('#local-import-modal.open').waitFor({ state: 'detached' });
  assert.ok(await page.locator('#panel-completed').isVisible(), 'the library opens');

  // Failures are counted together with the successes.
  await page.locator('#local-import-btn').click();
  await page.waitForFunction(() => document.querySelectorAll('#local-list .local-row').length === 4);
  await page.locator('#local-list .local-row', { hasText: 'Sem Categoria' }).locator('input').check();
  await page.locator('#local-list select.local-cat').selectOption('ROMs/PSVITA');
  await page.locator('#local-list .local-row', { hasText: 'BLUS00001' }).locator('input').check();
  await page.locator('#local-op').selectOption('move');
  await go.click();
  await waitToast(page, (m) => m.msg === '1 importado(s), 1 com erro');
  assert.deepEqual(imports.slice(1), [
    { path: SCAN_ENTRIES[1].path, category_override: 'ROMs/PSVITA', operation: 'move' },
    { path: SCAN_ENTRIES[2].path, category_override: 'ROMs/PS3', operation: 'move' },
  ]);
});

const REJ = (n) => Array.from({ length: n }, (_, i) => ({ url: `https://mediafire.com/folder/p${i}`, reason: `falhou ${i}` }));
const REJECTIONS = [
  {
    lines: ['http://a/1', 'https://mediafire.com/folder/p0'],
    reply: { accepted: [{ url: 'http://a/1', download_id: 4242 }], rejected: REJ(1) },
    want: ['1 download na fila.', 'Pulados: https://mediafire.com/folder/p0 (falhou 0)'],
  },
  {
    lines: REJ(7).map((r) => r.url),
    reply: { accepted: null, rejected: REJ(7) },
    want: ['0 downloads na fila.',
           'Pulados: ' + REJ(5).map((r) => `${r.url} (${r.reason})`).join(', ') + ' e mais 2'],
  },
];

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

  // Rejections: this server rejects only folder links it cannot list, which needs the outside
  // network, so these replies are the documented {"accepted", "rejected"} of the endpoint.
  for (const c of REJECTIONS) {
    await page.route((u) => u.pathname === '/api/downloads/bulk',
                     (route) => route.fulfill({ status: 200, json: c.reply }), { times: 1 });
    await page.evaluate(() => openBulkImportModal());
    await page.locator('#bulk-text').fill(c.lines.join('\n'));
    await page.locator('#bulk-go').click();
    await page.waitForFunction(() => !document.getElementById('bulk-result').hidden, null, { polling: 50 });
    const result = page.locator('#bulk-result');
    assert.equal(await result.evaluate((r) => r.classList.contains('is-warning')), true);
    assert.deepEqual(await result.locator('div').allTextContents(), c.want);
    await page.clock.runFor(5000);
    assert.equal(await page.locator('#bulk-import-modal.open').count(), 1, 'stays open');
    await page.locator('#bulk-cancel').click();
  }
});
