// The bulk cover search against the in-process artwork fakes: both buttons, the progress bar
// fed by the server's real "boxart_progress" events, its end, and the notice when nothing is
// missing; and the cover reload an "asset_ready" event asks for.
import assert from 'node:assert/strict';

import { COVER_404, openHome } from './downloads-support.mjs';
import { scriptedFeed, syncFeed } from './shell-support.mjs';
import { pageTest, useBrowser } from './support/browser.mjs';
import { useServer } from './support/server.mjs';

useBrowser();

const server = useServer({
  artwork: true,
  seed: {
    downloads: [
      { url: 'http://127.0.0.1:9/smw', status: 'completed', category: 'ROMs/SNES', name: 'Super Mario World (USA).sfc' },
      { url: 'http://127.0.0.1:9/tetris', status: 'completed', category: 'ROMs/GameBoy', name: 'Tetris (World).gb' },
    ],
  },
});

const coverTest = (name, fn) => pageTest(name, { allowConsole: [COVER_404] }, fn);

async function scriptImage(name) {
  const res = await server.api(`/api/test/artwork/image?name=${encodeURIComponent(name)}`, { method: 'POST' });
  assert.equal(res.status, 200);
}

// Records every text the count shows, so a quick run cannot hide its first state.
async function recordBar(page) {
  await page.evaluate(() => {
    window.__bar = [];
    const count = document.getElementById('mg-boxart-count');
    // Each record's own text: two texts set in one task still show as two.
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'characterData') window.__bar.push(r.target.data);
        else for (const n of r.addedNodes) window.__bar.push(n.textContent);
      }
    }).observe(count, { childList: true, characterData: true, subtree: true });
  });
}

async function runSearch(page, button, total) {
  await page.evaluate(() => { window.__bar = []; });
  await button.click();
  // The label of an earlier run stays until this one's reply: wait for this run's own end.
  await page.waitForFunction((t) => window.__bar.length > 0 && window.__bar[window.__bar.length - 1] === `${t}/${t}` &&
    document.getElementById('mg-boxart-label').textContent === 'Capas atualizadas', total, { polling: 50, timeout: 60000 })
    .catch(async (err) => {
      const state = await page.evaluate(() => ({ bar: window.__bar, label: document.getElementById('mg-boxart-label').textContent }));
      throw new Error(`${err.message}; the bar showed ${JSON.stringify(state)}`);
    });
  const seen = await page.evaluate(() => window.__bar);
  assert.equal(seen[0], `0/${total}`);
  assert.equal(seen[seen.length - 1], `${total}/${total}`);
  assert.ok(!(await button.isDisabled()), 'the button returns once the run ends');
}

coverTest('"Buscar capas" and the top bar button run the search to its end', async ({ page }) => {
  await page.clock.install();
  await scriptImage('Super Mario World (USA).png');
  await openHome(page, server);
  await page.locator('.sidebar [data-nav="library"]').click();
  await recordBar(page);
  // Page timers run only when the test moves the clock: the bar's 3000 ms are counted exactly.
  await page.clock.pauseAt(Date.now() + 1000);
  const before = await (await server.api('/api/test/artwork/requests')).json();
  await runSearch(page, page.locator('#mg-boxart-btn'), 2);
  const after = await (await server.api('/api/test/artwork/requests')).json();
  assert.ok(after.count > before.count, 'the search asked the artwork fakes');
  // The bar hides 3000 ms after the end.
  await page.clock.runFor(2900);
  assert.ok(await page.locator('#mg-boxart').isVisible());
  await page.clock.runFor(200);
  await page.locator('#mg-boxart').waitFor({ state: 'hidden' });

  // Only the game without a cover is asked again, from the top bar.
  await scriptImage('Tetris (World).png');
  await runSearch(page, page.locator('#boxart-missing-btn'), 1);
  await page.clock.runFor(3100);
  await page.locator('#mg-boxart').waitFor({ state: 'hidden' });

  await page.locator('#mg-boxart-btn').click();
  await page.locator('#toast-stack .toast-msg', { hasText: 'Todas as capas já estão aqui' }).waitFor();
  assert.ok(await page.locator('#mg-boxart').isHidden());
});

coverTest('an "asset_ready" event reloads the cover in the card and the details panel', async ({ page }) => {
  const feed = await scriptedFeed(page);
  await openHome(page, server);
  await page.locator('.sidebar [data-nav="library"]').click();
  const card = page.locator('#mg-content .mg-card', { hasText: 'Super Mario World' });
  await card.waitFor();
  const id = Number(await card.getAttribute('data-id'));
  await card.focus();
  await page.keyboard.press('Enter');
  await page.locator('#ddp:not([hidden])').waitFor();
  const stamp = (sel) => page.locator(sel).evaluate((img) => new URL(img.src).searchParams.get('t'));
  const ddpBefore = await stamp('#ddp-cover-img');
  feed.send({ type: 'asset_ready', download_id: id, data: { asset_type: 'boxart' } });
  await syncFeed(page, feed);
  const cardT = await stamp(`#mg-content .mg-card[data-id="${id}"] img.mg-cover-img`);
  const ddpT = await stamp('#ddp-cover-img');
  assert.ok(cardT, 'the card asks its cover again with a time stamp');
  assert.ok(ddpT && ddpT !== ddpBefore, 'the details panel reloads its cover');
});
