// Outside names in a shared Drive folder show as text everywhere the explorer and the folder
// dialog put them: folder tiles, file cards, breadcrumbs, search paths, the dialog's groups and its
// line naming a subfolder Drive did not open.
import assert from 'node:assert/strict';

import { driveId, exTest, openExplorerScreen } from './explorer-support.mjs';
import { useBrowser } from './support/browser.mjs';
import { HOSTILE_NAMES } from './support/file-server.mjs';
import { useServer } from './support/server.mjs';

const [A, B] = HOSTILE_NAMES;
useBrowser();
const server = useServer({
  fakeDrive: { name: A, children: [
    { name: 'pasta ' + A, children: [{ name: B, size: 10 }] },
    { name: 'quebrada ' + A, children: [{ name: 'x.bin', size: 1 }] },
    { name: A, size: 20 },
  ] },
});

exTest('hostile Drive names show literally', async ({ page }) => {
  const broken = await server.api(`/api/test/drive/fail?path=${encodeURIComponent(`${A}/quebrada ${A}`)}`, { method: 'POST' });
  assert.equal(broken.status, 200);
  await openExplorerScreen(page, server);
  const link = `https://drive.google.com/drive/folders/${await driveId(server, A)}`;
  await page.evaluate((l) => openExplorer(l, ''), link);
  await page.locator('.ex-folder-name').first().waitFor();
  assert.equal(await page.locator('#ex-title').textContent(), A);
  assert.deepEqual((await page.locator('.ex-folder-name').allTextContents()).sort(), ['pasta ' + A, 'quebrada ' + A]);
  assert.equal(await page.locator('.ex-card-title').first().getAttribute('title'), A);
  await page.locator('.ex-folder-open', { hasText: 'pasta ' }).click();
  await page.locator('.ex-card').first().waitFor();
  assert.deepEqual(await page.locator('#ex-crumbs [data-no-i18n]').allTextContents(), [A, 'pasta ' + A]);
  await page.locator('#ex-crumbs [data-act="up"]').click();
  await page.locator('#ex-search').fill('pwned');
  await page.locator('#ex-content .ex-path').first().waitFor({ timeout: 30000 });
  const paths = await page.locator('#ex-content .ex-path').allTextContents();
  assert.ok(paths.includes('pasta ' + A), JSON.stringify(paths));

  await page.evaluate((l) => openDriveFolder(l, ''), link);
  await page.locator('#drive-groups .drive-group').first().waitFor();
  assert.equal(await page.locator('#drive-modal-title').textContent(), A);
  assert.ok((await page.locator('.drive-group-ex').allTextContents()).some((t) => t.includes(A)));
  assert.ok((await page.locator('#drive-line').textContent()).includes(`O Google não abriu 1 subpasta(s): quebrada ${A}.`),
    await page.locator('#drive-line').textContent());
  assert.match(await page.locator('#drive-line').getAttribute('class'), /is-warning/);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
});
