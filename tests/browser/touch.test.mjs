// Touch gestures on a phone against the real server: swiping download cards and wishlist rows,
// pulling a screen to refresh it, the click a gesture swallows, dragging the details panel, and
// no gesture at tablet width or under an overlay. Fingers go through the DevTools protocol
// (support/touch.mjs); time-bound parts run on the page's fake clock.
import assert from 'node:assert/strict';

import {
  apiAdd, cardIn, dlTest, openHome, serverRow, useDownloadServers, waitServer,
} from './downloads-support.mjs';
import { TOUCH_PHONE } from './support/browser.mjs';
import { patternBytes } from './support/file-server.mjs';
import { addWishlist, wishlistItem } from './support/seed.mjs';
import { centerOf, holdClock, touchscreen } from './support/touch.mjs';

// Finished rows enough to make "Todos" taller than the phone's screen.
const { files, server } = useDownloadServers({}, {
  seed: {
    downloads: Array.from({ length: 24 }, (_, i) => ({
      url: `http://127.0.0.1:9/seed/${i}`, status: 'completed', category: 'Outros', name: `arquivo ${i}.bin`, bytes: 64,
    })),
  },
});
const ids = {};

// The downloads every test uses, made once by the first test that asks (root hooks of a file may
// run side by side, so this cannot be one of them).
let made = null;
const setUp = () => (made ??= (async () => {
  // Runs for minutes at this pace: it stays "active" for the whole file.
  files.serve('/long.bin', { body: patternBytes(4 * 1024 * 1024, 'long'), bytesPerSecond: 16 * 1024 });
  ids.active = (await apiAdd(server, files.urlFor('/long.bin'))).ID;
  await waitServer(() => serverRow(server, ids.active), (r) => r?.Status === 'active', { what: 'long.bin active' });
  await addWishlist(server, [{ title: 'Alfa' }, { title: 'Beta' }, { title: 'Gama' }]);
})());

// dlTest whose body runs after the shared downloads are in place.
const readyTest = (name, options, fn) => dlTest(name, options, async (args) => {
  await setUp();
  await fn(args);
});

const status = async (id) => (await serverRow(server, id))?.Status ?? null;

async function showTab(page, tab) {
  await page.evaluate((t) => switchTab(t), tab);
  await page.locator(`#view-${tab}:not([hidden])`).waitFor();
}

// The body of a card, away from its buttons.
const cardBody = (page, filter, id) => centerOf(cardIn(page, filter, id).locator('.dl-name'));

// Records the requests of the page whose path and query match `re`.
function countRequests(page, re) {
  const seen = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (req.method() === 'GET' && re.test(u.pathname + u.search)) seen.push(u.pathname + u.search);
  });
  return seen;
}

// Watches the pull strip: every class list and text it takes, in order.
async function watchStrip(page) {
  await page.evaluate(() => {
    const strip = document.querySelector('#main > .ptr-strip');
    window.__strip = [];
    const note = () => window.__strip.push(strip.className + '|' + strip.textContent);
    new MutationObserver(note).observe(strip, { attributes: true, childList: true, subtree: true, characterData: true });
  });
}
const stripSeen = (page) => page.evaluate(() => window.__strip.slice());

readyTest('download cards: a short swipe does nothing, right pauses and resumes, left asks or removes, vertical scrolls',
  { ...TOUCH_PHONE, allowConsole: [/status of 404/] }, async ({ page }) => {
    await page.clock.install();
    await openHome(page, server);
    const touch = await touchscreen(page);
    await cardIn(page, 'active', ids.active).waitFor();

    const posts = [];
    page.on('request', (r) => r.method() === 'POST' && posts.push(new URL(r.url()).pathname));
    // Held at 60 px the row follows the finger and nothing is armed; released, nothing is sent.
    await touch.swipe(await cardBody(page, 'active', ids.active), { dx: 60 }, { lift: false });
    assert.equal(await page.locator('.swipe-layer').count(), 1);
    assert.equal(await page.locator('.swipe-layer .armed').count(), 0);
    assert.equal(await page.locator('.swipe-layer .swipe-right').textContent(), 'Pausar');
    await touch.up();
    await page.locator('.swipe-layer').waitFor({ state: 'detached' });
    assert.deepEqual(posts, [], '60 px is below the action');
    assert.equal(await status(ids.active), 'active');

    // 80 px right pauses, and on the paused card resumes.
    for (const [act, from, want] of [['pause', 'active', 'paused'], ['resume', 'paused', 'active']]) {
      await page.locator(`#list-active .dl-card[data-id="${ids.active}"][data-status="${from}"]`).waitFor();
      await touch.swipe(await cardBody(page, 'active', ids.active), { dx: 80 }, { lift: false });
      assert.equal(await page.locator('.swipe-layer .swipe-right.armed').count(), 1);
      const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith(`/downloads/${ids.active}/${act}`));
      await touch.up();
      await sent;
      await waitServer(() => status(ids.active), (s) => s === want, { what: `${want} by the swipe` });
      await page.locator('.swipe-layer').waitFor({ state: 'detached' });
    }

    // Left on a running download asks first; cancelling keeps it. (The lifted finger's clicks are
    // swallowed for 400 ms: the fake clock moves past them.)
    await page.locator('.swipe-layer').waitFor({ state: 'detached' });
    // The card must show the running state the server reached before the finger lands on it.
    await page.locator(`#list-active .dl-card[data-id="${ids.active}"][data-status="active"]`).waitFor();
    await touch.swipe(await cardBody(page, 'active', ids.active), { dx: -80 });
    await page.locator('#confirm-modal.open').waitFor();
    await page.clock.runFor(400);
    await page.locator('#confirm-cancel').click();
    await page.locator('#confirm-modal.open').waitFor({ state: 'detached' });
    assert.equal(await status(ids.active), 'active');

    // Left on a failed one removes it at once.
    const failed = await apiAdd(server, files.urlFor('/missing.bin'));
    await waitServer(() => status(failed.ID), (s) => s === 'error', { what: 'missing.bin failed' });
    await showTab(page, 'error');
    await cardIn(page, 'error', failed.ID).waitFor();
    await touch.swipe(await cardBody(page, 'error', failed.ID), { dx: -80 });
    await waitServer(() => status(failed.ID), (s) => s === null, { what: 'failed download removed' });
    assert.equal(await page.locator('#confirm-modal.open').count(), 0, 'removed without asking');

    // A mostly vertical move scrolls the list and moves no card.
    await showTab(page, 'all');
    const main = page.locator('#main');
    assert.equal(await main.evaluate((m) => m.scrollTop), 0);
    const start = await cardBody(page, 'all', ids.active);
    await touch.swipe({ x: start.x, y: 600 }, { dx: 10, dy: -80 });
    await page.waitForFunction(() => document.getElementById('main').scrollTop > 0);
    assert.equal(await page.locator('.swiping, .swipe-layer').count(), 0);
    assert.equal(await status(ids.active), 'active');
  });

readyTest('wishlist rows: right marks downloaded, left skips; the layer arms past 72 px and leaves 180 ms after release',
  TOUCH_PHONE, async ({ page }) => {
    await page.clock.install();
    await openHome(page, server);
    await showTabScreen(page, 'wishlist');
    const row = (title) => page.locator('#wl-list .wl-row', { has: page.locator('.wl-title', { hasText: title }) });
    await row('Gama').waitFor();
    const touch = await touchscreen(page);
    const at = (title) => centerOf(row(title).locator('.wl-title'));

    // Held at 60 px nothing is armed; at 80 px the right action is.
    await holdClock(page);
    const from = await at('Alfa');
    await touch.swipe(from, { dx: 60 }, { lift: false });
    assert.equal(await page.locator('.swipe-layer .armed').count(), 0);
    await touch.move({ x: from.x + 80, y: from.y });
    assert.equal(await page.locator('.swipe-layer .swipe-right.armed').count(), 1);
    assert.equal(await page.locator('.swipe-layer .swipe-right').textContent(), 'Baixado');
    await touch.up();
    assert.equal(await page.locator('.swipe-layer').count(), 1, 'the layer stays while the row slides back');
    await page.clock.runFor(179);
    assert.equal(await page.locator('.swipe-layer').count(), 1);
    await page.clock.runFor(1);
    assert.equal(await page.locator('.swipe-layer').count(), 0);
    await page.clock.resume();
    await waitServer(() => wishlistItem(server, 'Alfa'), (it) => it.Status === 'completed', { what: 'Alfa completed' });

    await row('Beta').waitFor();
    await touch.swipe(await at('Beta'), { dx: -80 });
    await waitServer(() => wishlistItem(server, 'Beta'), (it) => it.Status === 'skipped', { what: 'Beta skipped' });

    // A completed row has no right action: nothing arms and nothing is sent.
    const sent = countRequests(page, /^\/api\/wishlist\/\d+\//);
    await page.locator('#wl-list .wl-row.wl-completed').waitFor();
    await touch.swipe(await at('Alfa'), { dx: 80 }, { lift: false });
    assert.equal(await page.locator('.swipe-layer .armed').count(), 0);
    assert.equal(await page.locator('.swipe-layer .swipe-right').textContent(), '');
    await touch.up();
    await page.locator('.swipe-layer').waitFor({ state: 'detached' });
    assert.deepEqual(sent, []);
    assert.equal((await wishlistItem(server, 'Alfa')).Status, 'completed');
  });

async function showTabScreen(page, screen) {
  await page.evaluate((s) => switchTab(s), screen);
  await page.locator(`#${await page.evaluate((s) => SCREEN_PANEL[s], screen)}:not([hidden])`).waitFor();
}

readyTest('pull to refresh: arms at 56 px, refreshes once and slides back; never scrolled down, on a button or on the explorer',
  TOUCH_PHONE, async ({ page }) => {
    await page.clock.install();
    await openHome(page, server);
    const lists = countRequests(page, /^\/api\/downloads\?status=all&/);
    const touch = await touchscreen(page);
    await watchStrip(page);
    await cardIn(page, 'active', ids.active).waitFor();

    await holdClock(page);
    const from = await cardBody(page, 'active', ids.active);
    await touch.pull(from, 120, { lift: false });
    assert.deepEqual((await stripSeen(page)).at(-1), 'ptr-strip pulling armed|Solte para atualizar');
    assert.equal(await page.locator('#main > .ptr-strip').evaluate((s) => s.style.height), '60px');
    const before = lists.length;
    // Releasing armed starts the refresh at once; the strip leaves "refreshing" when it is done.
    await touch.up();
    await page.locator('#main > .ptr-strip:not(.refreshing)').waitFor({ state: 'attached' });
    assert.ok((await stripSeen(page)).includes('ptr-strip refreshing|Atualizando'));
    assert.equal(lists.length, before + 1, 'one more list request');
    await page.clock.runFor(200);
    assert.equal(await page.locator('#main > .ptr-strip').evaluate((s) => [s.className, s.style.height, s.textContent].join('|')),
      'ptr-strip||');
    await page.clock.resume();

    // Scrolled down, on a button, or on the explorer: no pull.
    const none = async (from) => {
      await page.evaluate(() => { window.__strip.length = 0; });
      const n = lists.length;
      await touch.pull(from, 120);
      assert.deepEqual(await stripSeen(page), []);
      assert.equal(lists.length, n);
    };
    await showTab(page, 'all');
    await page.locator('#main').evaluate((m) => { m.scrollTop = 300; });
    await none({ x: from.x, y: 400 });
    await page.locator('#main').evaluate((m) => { m.scrollTop = 0; });
    await none(await centerOf(cardIn(page, 'all', ids.active).getByRole('button', { name: 'Mais ações' })));
    await showTabScreen(page, 'explorar');
    await none({ x: 195, y: 400 });

    // The wishlist's pull reloads the wishlist.
    await showTabScreen(page, 'wishlist');
    await page.locator('#wl-list .wl-row').first().waitFor();
    const wl = countRequests(page, /^\/api\/wishlist\?/);
    await touch.pull(await centerOf(page.locator('#wl-list .wl-title').first()), 120);
    await page.locator('#main > .ptr-strip.refreshing').waitFor({ state: 'detached' });
    assert.equal(wl.length, 1);
  });

readyTest('a swipe ending over a button does not click it, nor does a tap at once; a tap 500 ms later does',
  TOUCH_PHONE, async ({ page }) => {
    await page.clock.install();
    await openHome(page, server);
    const card = cardIn(page, 'active', ids.active);
    await card.waitFor();
    const more = card.getByRole('button', { name: 'Mais ações' });
    await more.evaluate((b) => {
      window.__clicks = [];
      b.addEventListener('click', () => window.__clicks.push(performance.now()));
    });
    const touch = await touchscreen(page);
    await holdClock(page);
    const target = await centerOf(more);
    const t0 = await page.evaluate(() => performance.now());
    await touch.swipe({ x: target.x - 50, y: target.y }, { dx: 50 });
    await touch.tap(target);
    await page.clock.runFor(500);
    await touch.tap(target);
    await page.locator('.menu').waitFor();
    const clicks = await page.evaluate(() => window.__clicks);
    assert.equal(clicks.length, 1, `clicks at ${clicks}`);
    assert.ok(clicks[0] >= t0 + 500);
    await page.clock.resume();
  });

readyTest('the details panel: dragging its header 120 px or flicking it closes it, a slow 50 px springs back, up does nothing; a sheet by its grip',
  TOUCH_PHONE, async ({ page }) => {
    await page.clock.install();
    await openHome(page, server);
    await cardIn(page, 'active', ids.active).waitFor();
    const touch = await touchscreen(page);
    const ddp = page.locator('#ddp');
    const open = async () => {
      await page.evaluate((id) => openDownloadDetails(id), ids.active);
      await page.locator('#ddp:not([hidden])').waitFor();
      // The panel slides up on its own timeline; its header is where it ends.
      await ddp.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
      return centerOf(page.locator('#ddp-title'));
    };
    await holdClock(page);

    // A table of drags: [what, delta, steps and pace, closes].
    const drags = [
      ['120 px down', { dy: 120 }, {}, true],
      ['50 px slowly', { dy: 50 }, { stepMs: 100 }, false],
      ['50 px flicked in 60 ms', { dy: 50 }, { steps: 6, stepMs: 10 }, true],
      ['100 px up', { dy: -100 }, {}, false],
    ];
    for (const [what, delta, pace, closes] of drags) {
      const from = await open();
      await touch.drag(from, delta, pace);
      await page.clock.runFor(180);
      assert.equal(await ddp.isHidden(), closes, what);
      await page.clock.runFor(20);
      assert.equal(await ddp.evaluate((el) => el.style.transform), '', `${what}: no offset left`);
      if (!closes) await page.evaluate(() => closeDownloadDetails());
    }

    // A sheet drags by its grip and closes through its own close operation.
    await page.evaluate(() => openMoreSheet());
    const sheet = page.locator('#more-sheet .modal');
    await page.locator('#more-sheet.open').waitFor();
    await sheet.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    await touch.drag(await centerOf(page.locator('#more-sheet .sheet-grip')), { dy: 120 });
    assert.equal(await page.locator('#more-sheet.open').count(), 1, 'open while it slides out');
    await page.clock.runFor(180);
    assert.equal(await page.locator('#more-sheet.open').count(), 0);
    await page.clock.resume();
  });

readyTest('nothing reacts at 768 px', { viewport: { width: 768, height: 900 }, contextOptions: TOUCH_PHONE.contextOptions },
  async ({ page }) => {
    await openHome(page, server);
    const lists = countRequests(page, /^\/api\/downloads\?status=all&/);
    await watchStrip(page);
    const touch = await touchscreen(page);
    await cardIn(page, 'active', ids.active).waitFor();
    const n = lists.length;
    await touch.swipe(await cardBody(page, 'active', ids.active), { dx: 80 });
    await touch.pull(await cardBody(page, 'active', ids.active), 120);
    assert.equal(await page.locator('.swiping, .swipe-layer').count(), 0);
    assert.deepEqual(await stripSeen(page), []);
    assert.equal(lists.length, n);
    assert.equal(await status(ids.active), 'active');
  });

readyTest('nothing reacts under an open overlay', TOUCH_PHONE, async ({ page }) => {
  await openHome(page, server);
  await watchStrip(page);
  const touch = await touchscreen(page);
  await cardIn(page, 'active', ids.active).waitFor();
  const from = await cardBody(page, 'active', ids.active);
  await page.evaluate(() => openMoreSheet());
  await page.locator('#more-sheet.open').waitFor();
  await touch.swipe(from, { dx: 80 });
  await touch.pull(from, 120);
  assert.equal(await page.locator('.swiping, .swipe-layer').count(), 0);
  assert.deepEqual(await stripSeen(page), []);
  assert.equal(await status(ids.active), 'active');
});
