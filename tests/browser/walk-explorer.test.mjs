// The Drive explorer as a new user meets it: the start view with the own Drive source (a web
// directory source beside it is not listed), a link that is not a Drive folder, a folder that is
// slow to read, a subfolder with the browser's back, covers, a search with paths, two files
// queued and downloaded, and the same two again.
import assert from 'node:assert/strict';

import { serverList, waitServer, waitToast } from './downloads-support.mjs';
import {
  driveLink, driveTree, exTest, holdFolder, openExplorerScreen, releaseFolders, ROOT, serveCovers, SLOW_FILES,
} from './explorer-support.mjs';
import { useBrowser } from './support/browser.mjs';
import { focusWalk } from './support/focus-walk.mjs';
import { setOwnSources } from './support/seed.mjs';
import { shot } from './support/shots.mjs';
import { useServer } from './support/server.mjs';

useBrowser();
const server = useServer({
  fakeDrive: driveTree({ slow: true }),
  artwork: true,
  indexTree: { files: { 'SNES/Outro Jogo (USA).sfc': 'abc' } },
});

exTest('the explorer walk: open, browse, search, queue and queue again', async ({ page }) => {
  const link = await driveLink(server, ROOT);
  await setOwnSources(server, [{ nome: 'Minha pasta', url: link }, { nome: 'Servidor', url: await server.indexTreeUrl() }]);
  await serveCovers(server);
  // "Lenta" shows the entries of Drive's folder page, then waits for the rest until released.
  await holdFolder(server, `${ROOT}/Lenta`, { embed: true });

  await openExplorerScreen(page, server);
  const fonte = page.getByRole('button', { name: 'Minha pasta' });
  await fonte.waitFor();
  assert.equal(await page.locator('#ex-fontes-list button').count(), 1, 'only Drive folders are listed');
  await focusWalk(page, { within: '#panel-explorar', start: '#ex-link' });

  await page.locator('#ex-link').fill('https://example.invalid/pasta');
  await page.locator('#ex-open').click();
  assert.equal(await page.locator('#ex-link-error').textContent(), 'Cole o link de uma pasta do Google Drive.');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'ex-link');

  await fonte.click();
  await page.locator('.ex-folder-name', { hasText: 'SNES' }).waitFor();
  assert.equal(await page.locator('#ex-title').textContent(), 'Minha pasta');
  await page.waitForFunction(() => document.getElementById('ex-sub').textContent.startsWith('3 pastas · 1 arquivo'));
  await shot(page, 'explorer', 'folder');
  await focusWalk(page, { within: '#panel-explorar', start: '#ex-open-drive' });

  await page.locator('.ex-folder-open', { hasText: 'Lenta' }).click();
  await page.locator('#ex-reading', { hasText: 'Lendo a pasta: 50 até agora. O resto vai aparecendo.' }).waitFor();
  await shot(page, 'explorer', 'reading');
  assert.equal(await page.locator('#ex-content .ex-card').count(), 50);
  await releaseFolders(server);
  await page.locator('#ex-content .ex-card').nth(SLOW_FILES - 1).waitFor();
  await page.waitForFunction(() => document.getElementById('ex-reading').textContent === '');
  await page.goBack();
  await page.locator('.ex-folder-name', { hasText: 'SNES' }).waitFor();

  await page.locator('.ex-folder-open', { hasText: 'SNES' }).click();
  await page.locator('.ex-card-title', { hasText: 'Super Mario World' }).waitFor();
  assert.deepEqual(await page.locator('#ex-crumbs [data-no-i18n]').allTextContents(), ['Minha pasta', 'SNES']);
  // A console folder's cards show the covers the server finds.
  await page.waitForFunction(() => {
    const covers = [...document.querySelectorAll('#ex-content .ex-cover')];
    return covers.length === 2 && covers.every((img) => img.complete && img.naturalWidth > 0);
  });
  await shot(page, 'explorer', 'covers');
  await page.goBack();
  await page.locator('.ex-folder-name', { hasText: 'SNES' }).waitFor();
  assert.ok(await page.locator('#ex-crumbs').isHidden());

  await page.locator('#ex-search').fill('mario');
  await page.locator('.ex-card-title', { hasText: 'mario paint' }).waitFor({ timeout: 30000 });
  const paths = await page.locator('#ex-content .ex-path').allTextContents();
  assert.ok(paths.includes('SNES / Extras'), JSON.stringify(paths));
  assert.ok(paths.includes('SNES'), JSON.stringify(paths));

  await page.locator('#ex-search').fill('');
  await page.locator('.ex-folder-open', { hasText: 'SNES' }).click();
  await page.locator('.ex-card-title', { hasText: 'Zelda' }).waitFor();
  for (const title of ['Super Mario World', 'Zelda']) {
    await page.locator('.ex-card', { has: page.locator('.ex-card-title', { hasText: title }) }).locator('.ex-thumb').click();
  }
  assert.match(await page.locator('#ex-selcount').textContent(), /^2 marcados · 6\.0 KB$/);
  const before = (await serverList(server)).length;
  await page.locator('#ex-sel-go').click();
  await waitToast(page, (m) => m.msg === '2 arquivos foram para a fila');
  await waitServer(() => serverList(server), (l) => l.length === before + 2 && l.slice(0, 2).every((d) => d.Status === 'completed'),
    { what: 'both files downloaded' });
  assert.ok(await page.locator('#ex-selbar').isHidden());
  await page.locator('.ex-card .badge').first().waitFor();
  await shot(page, 'explorer', 'queued');

  for (const title of ['Super Mario World', 'Zelda']) {
    await page.locator('.ex-card', { has: page.locator('.ex-card-title', { hasText: title }) }).locator('.ex-thumb').click();
  }
  await page.locator('#ex-sel-go').click();
  await waitToast(page, (m) => m.msg === 'Nada novo para baixar. 2 já estavam na fila ou baixados');
});
