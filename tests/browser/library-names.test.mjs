// Seeded library names that look like markup show as text, in the grid, the table and the console
// badge.
import assert from 'node:assert/strict';

import { COVER_404, openHome } from './downloads-support.mjs';
import { pageTest, useBrowser } from './support/browser.mjs';
import { HOSTILE_NAMES } from './support/file-server.mjs';
import { useServer } from './support/server.mjs';

useBrowser();
// File names cannot hold "/": the second name loses its slashes.
const NAMES = [HOSTILE_NAMES[0], HOSTILE_NAMES[1].replace(/\//g, '')];
const server = useServer({
  seed: {
    downloads: NAMES.map((name, i) => ({
      url: `http://127.0.0.1:9/seed/${i}`, status: 'completed', category: i ? 'ROMs/<b>x' : 'ROMs/SNES', name,
    })),
  },
});

pageTest('hostile library names show literally', { allowConsole: [COVER_404] }, async ({ page }) => {
  await openHome(page, server);
  await page.locator('.sidebar [data-nav="library"]').click();
  await page.locator('#mg-content .mg-card').nth(1).waitFor();
  const titles = await page.locator('#mg-content .mg-card').evaluateAll((cs) => cs.map((c) => c.title));
  assert.deepEqual(titles.sort(), NAMES.slice().sort());
  assert.ok((await page.locator('#mg-content .mg-badge').allTextContents()).includes('<b>x'));
  await page.getByRole('button', { name: 'Lista' }).click();
  const rows = await page.locator('#mg-content .mg-row-title').evaluateAll((rs) => rs.map((r) => r.title));
  assert.deepEqual(rows.sort(), NAMES.slice().sort());
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('img[src="x"], #mg-content b').count(), 0);
});
