// The store grid's keys on a real scanned catalogue: the arrows move a mark by one card or by the
// row the layout shows, clamped at the ends, and centre it; Space marks the card on the server;
// Enter asks before downloading the marked items; a redraw keeps the mark.
import assert from 'node:assert/strict';

import { serverList, waitServer, waitToast } from './downloads-support.mjs';
import { useBrowser } from './support/browser.mjs';
import { useFileServer } from './support/file-server.mjs';
import { freshServer, openStore, scanThroughApi, seedStore, serveWebDir, storeRows, storeTest } from './store-support.mjs';

useBrowser();
const files = useFileServer();

const WORDS = ['Alpha', 'Bravo', 'Castle', 'Delta', 'Echo', 'Falcon', 'Golem', 'Harbor', 'Island', 'Jungle',
  'Knight', 'Lantern', 'Meteor', 'Nebula', 'Orchid', 'Pirate', 'Quasar', 'Raven', 'Summit', 'Tundra',
  'Umbra', 'Viking', 'Walrus', 'Zephyr'];
const TITLES = WORDS.map((w) => `${w} Odyssey`);
const FOUND = TITLES.slice(0, 5);

// A store of 24 titles, five of them found in a web directory, showing every status.
async function bigStore(page, t) {
  const server = await freshServer(t);
  const dir = serveWebDir(files, { SNES: FOUND.map((title) => `${title} (USA).sfc`) });
  await seedStore(server, { titles: TITLES.map((title) => [title, 'Super Nintendo']), fontes: [{ nome: 'Fonte', url: dir.url }] });
  await scanThroughApi(server);
  await openStore(page, server);
  await page.locator('#st-status').selectOption('');
  await page.waitForFunction((n) => document.querySelectorAll('#st-grid .st-card').length === n, TITLES.length);
  return server;
}

// The mark as the page shows it: the index of the one card carrying it, and the page's id.
async function mark(page) {
  return page.evaluate(() => {
    const cards = [...document.querySelectorAll('#st-grid .st-card')];
    const on = cards.map((c, i) => (c.classList.contains('is-focused') ? i : -1)).filter((i) => i >= 0);
    return { on, id: storeFocusedID, idAt: on.length ? Number(cards[on[0]].dataset.id) : null };
  });
}

// Cards on the first row, counted from the layout itself.
function cardsPerRow(page) {
  return page.evaluate(() => {
    const cards = [...document.querySelectorAll('#st-grid .st-card')];
    const top = cards[0].getBoundingClientRect().top;
    return cards.filter((c) => Math.abs(c.getBoundingClientRect().top - top) < 1).length;
  });
}

// The marked card's centre is the view's, unless the main area cannot scroll further.
function centred(page) {
  return page.evaluate(() => {
    const main = document.getElementById('main');
    const card = document.querySelector('#st-grid .st-card.is-focused');
    const m = main.getBoundingClientRect();
    const c = card.getBoundingClientRect();
    const off = (c.top + c.height / 2) - (m.top + main.clientHeight / 2);
    const atLimit = (off < 0 && main.scrollTop === 0) ||
      (off > 0 && Math.ceil(main.scrollTop + main.clientHeight) >= main.scrollHeight);
    return Math.abs(off) <= 2 || atLimit;
  });
}

async function walk(page, keys, n) {
  for (const [key, want] of keys) {
    await page.keyboard.press(key);
    const m = await mark(page);
    assert.deepEqual(m.on, [Math.max(0, Math.min(n - 1, want))], `${key} marks card ${want}`);
    assert.equal(m.id, m.idAt, 'the page\'s mark and the card agree');
    assert.ok(await centred(page), `card ${want} is centred`);
  }
}

storeTest('the arrows move the mark by a card or a layout row, clamped and centred; the row follows the width', async ({ page, t }) => {
  await bigStore(page, t);
  const n = TITLES.length;
  await page.evaluate(() => {
    document.activeElement.blur();
    const main = document.getElementById('main');
    main.scrollTop = main.scrollHeight;
  });
  assert.deepEqual((await mark(page)).on, []);
  const row = await cardsPerRow(page);
  assert.ok(row > 1 && n > 3 * row, `several rows of ${row} cards`);
  await walk(page, [
    ['ArrowDown', 0], ['ArrowRight', 1], ['ArrowLeft', 0], ['ArrowLeft', 0], ['ArrowUp', 0],
    ['ArrowDown', row], ['ArrowRight', row + 1], ['ArrowDown', 2 * row + 1], ['ArrowUp', row + 1],
  ], n);
  const last = n - 1;
  for (let i = 0; i <= n / row; i++) await page.keyboard.press('ArrowDown');
  assert.deepEqual((await mark(page)).on, [last], 'Down stops at the last card');
  await walk(page, [['ArrowRight', last], ['ArrowUp', last - row]], n);

  await page.setViewportSize({ width: 767, height: 800 });
  await page.waitForFunction((r) => {
    const cards = [...document.querySelectorAll('#st-grid .st-card')];
    const top = cards[0].getBoundingClientRect().top;
    return cards.filter((c) => Math.abs(c.getBoundingClientRect().top - top) < 1).length !== r;
  }, row);
  const narrow = await cardsPerRow(page);
  await walk(page, [['ArrowUp', last - row - narrow], ['ArrowDown', last - row]], n);
});

storeTest('Space marks the marked card on the server; Enter asks, then downloads; a redraw keeps the mark', async ({ page, t }) => {
  const server = await bigStore(page, t);
  const rows = await storeRows(server);
  const foundIds = FOUND.map((title) => rows.get(title).id);
  const ids = await page.evaluate(() => [...document.querySelectorAll('#st-grid .st-card')].map((c) => Number(c.dataset.id)));
  const target = ids.findIndex((id) => foundIds.includes(id));
  const targetId = ids[target];
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('ArrowRight');
  for (let i = 0; i < target; i++) await page.keyboard.press('ArrowRight');
  assert.deepEqual((await mark(page)).on, [target]);

  const patch = page.waitForRequest((r) => r.method() === 'PATCH' && r.url().endsWith(`/api/store/${targetId}/select`));
  await page.keyboard.press(' ');
  assert.deepEqual((await patch).postDataJSON(), { selected: true });
  const title = FOUND.find((x) => rows.get(x).id === targetId);
  await waitServer(() => storeRows(server), (r) => r.get(title).selected, { what: 'the mark on the server' });
  assert.equal(await page.locator(`#st-grid .st-card[data-id="${targetId}"]`).evaluate((c) => c.classList.contains('is-selected')), true);

  // A redraw (a search typed and cleared reloads the list) keeps the mark on the same card.
  await page.locator('#st-search').fill('zzz');
  await page.locator('#st-empty').waitFor();
  await page.locator('#st-search').fill('');
  await page.waitForFunction((n) => document.querySelectorAll('#st-grid .st-card').length === n, TITLES.length);
  assert.deepEqual(await mark(page), { on: [target], id: targetId, idAt: targetId });

  // Enter in a field or on a button is theirs.
  await page.locator('#st-search').press('Enter');
  assert.equal(await page.locator('#confirm-modal.open').count(), 0);
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.type = 'button';
    b.id = 'fixture-btn';
    b.textContent = 'x';
    window.__fixtureClicks = 0;
    b.addEventListener('click', () => window.__fixtureClicks++);
    document.getElementById('store-body').prepend(b);
  });
  await page.locator('#fixture-btn').focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => window.__fixtureClicks), 1, 'the button took its Enter');
  assert.equal(await page.locator('#confirm-modal.open').count(), 0);
  await page.locator('#fixture-btn').evaluate((b) => b.remove());

  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Enter');
  await page.locator('#confirm-modal.open').waitFor();
  assert.equal(await page.locator('#confirm-title').textContent(), 'Baixar 1 item?');
  assert.equal((await serverList(server)).length, 0, 'nothing is queued before the answer');
  await page.locator('#confirm-ok').click();
  await waitToast(page, (m) => m.msg === 'Baixando 1 arquivo');
  const queued = await serverList(server);
  assert.equal(queued.length, 1);
});
