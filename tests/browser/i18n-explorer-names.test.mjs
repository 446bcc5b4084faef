// Drive folder names that are dictionary words stay as written on the English page: the explorer's
// title, its tiles and the browser tab's title, while the page's own words around them translate.
import assert from 'node:assert/strict';

import { driveId, openExplorerScreen } from './explorer-support.mjs';
import { pageTest, useBrowser } from './support/browser.mjs';
import { useServer } from './support/server.mjs';

useBrowser();
const server = useServer({
  fakeDrive: { name: 'Filmes', children: [
    { name: 'Jogos', children: [{ name: 'a.bin', size: 1 }] },
    { name: 'b.bin', size: 2 },
  ] },
});

pageTest('an opened Drive folder named like an interface word keeps its name in English', { locale: 'en-US' },
  async ({ page }) => {
    await openExplorerScreen(page, server);
    assert.equal(await page.title(), 'Explore · Moxel Downloader', 'the screen\'s own title translates');
    const link = `https://drive.google.com/drive/folders/${await driveId(server, 'Filmes')}`;
    await page.evaluate((l) => openExplorer(l, ''), link);
    await page.locator('.ex-folder-name').first().waitFor();
    assert.equal(await page.locator('#ex-title').textContent(), 'Filmes');
    assert.deepEqual(await page.locator('.ex-folder-name').allTextContents(), ['Jogos']);
    // The header and the tab's title are written together; the translator's watcher has run by now.
    assert.equal(await page.title(), 'Filmes · Moxel Downloader');

    await page.locator('.ex-folder-open', { hasText: 'Jogos' }).click();
    await page.locator('.ex-card').first().waitFor();
    await page.waitForFunction(() => document.getElementById('ex-title').textContent === 'Jogos');
    assert.equal(await page.title(), 'Jogos · Moxel Downloader');
  });
