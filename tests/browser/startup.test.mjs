// Start-up against the real server with nothing standing in and no console error allowed: on a
// fresh folder, and with an unfinished download, a finished picture (its thumbnail is the file
// itself) and a finished game whose cover was uploaded, the page meets no failed request and no
// error reply.
import assert from 'node:assert/strict';

import { serverRow } from './downloads-support.mjs';
import { pageTest, useBrowser } from './support/browser.mjs';
import { useFileServer } from './support/file-server.mjs';
import { TINY_PNG } from './support/images.mjs';
import { downloadServed, uploadBoxart } from './support/seed.mjs';
import { useServer } from './support/server.mjs';

useBrowser();
const files = useFileServer();
const fresh = useServer();
const busy = useServer({
  seed: { downloads: [{ url: 'http://127.0.0.1:9/parado.iso', status: 'paused', name: 'parado.iso' }] },
});

// Every request of the page that failed or got an error reply, and the API paths answered.
function watchRequests(page) {
  const seen = { bad: [], answered: [] };
  page.on('requestfailed', (r) => seen.bad.push(`${r.method()} ${r.url()}: ${r.failure()?.errorText}`));
  page.on('response', (r) => {
    const u = new URL(r.url());
    if (r.status() >= 400) seen.bad.push(`${r.status()} ${r.request().method()} ${r.url()}`);
    if (u.pathname.startsWith('/api/')) seen.answered.push(`${r.status()} ${u.pathname}`);
  });
  return seen;
}

// Opens the page and waits until start-up is over: the list drawn, the feed live, and nothing
// more in flight.
async function startUp(page, server) {
  await page.goto(server.url);
  await page.waitForFunction(() => typeof downloadsLoaded !== 'undefined' && downloadsLoaded, null,
                             { polling: 50 });
  await page.waitForSelector('#conn-dot-top[data-state="live"]', { state: 'attached' });
  await page.waitForLoadState('networkidle');
}

pageTest('start-up on a fresh folder meets no failed request and no console error', async ({ page }) => {
  const seen = watchRequests(page);
  await startUp(page, fresh);
  assert.deepEqual(seen.bad, []);
  for (const path of ['/api/downloads', '/api/wishlist/stats', '/api/pastas/idioma']) {
    assert.ok(seen.answered.includes(`200 ${path}`), `${path} answered: ${seen.answered.join(', ')}`);
  }
});

pageTest('start-up with unfinished, picture and game rows meets no failed request', async ({ page }) => {
  const picture = await downloadServed(files, busy, 'foto.png', TINY_PNG, { contentType: 'image/png' });
  const game = await downloadServed(files, busy, 'Jogo.sfc', Buffer.alloc(4096, 0x5a));
  assert.equal(game.Category.String, 'ROMs/SNES');
  await uploadBoxart(busy, game.ID, TINY_PNG);
  const paused = (await (await busy.api('/api/downloads?status=all&limit=200')).json())
    .find((r) => r.URL === 'http://127.0.0.1:9/parado.iso');
  assert.equal(paused.Status, 'paused');
  assert.equal((await serverRow(busy, game.ID)).Status, 'completed');

  const seen = watchRequests(page);
  await startUp(page, busy);
  // The finished rows show in "Todos", where their thumbnails load.
  await page.getByRole('tab', { name: /Todos/ }).click();
  const thumbs = { [picture.ID]: `/api/downloads/${picture.ID}/arquivo`, [game.ID]: `/api/boxart/${game.ID}` };
  for (const [id, src] of Object.entries(thumbs)) {
    await page.waitForFunction(([rowId, path]) => {
      const img = document.querySelector(`#list-all > .dl-row[data-id="${rowId}"] img.thumb-img`);
      return img && new URL(img.src).pathname === path && img.complete && img.naturalWidth === 1;
    }, [id, src], { polling: 50 });
    assert.ok(seen.answered.includes(`200 ${src}`), `${src} answered: ${seen.answered.join(', ')}`);
  }
  assert.equal(await page.locator(`#list-all > .dl-row[data-id="${paused.ID}"]`).count(), 1);
  await page.waitForLoadState('networkidle');
  assert.deepEqual(seen.bad, []);
});
