// Gamepad navigation on the real page and server, with a stubbed navigator.getGamepads and the
// page's clock driven by the test: connecting and disconnecting, the 180 ms repeat, the stick's
// dead zone and selects, the spatial choice of the next control, and the buttons.
import assert from 'node:assert/strict';

import { COVER_404, openHome } from './downloads-support.mjs';
import { pageTest, useBrowser } from './support/browser.mjs';
import {
  BUTTON, FRAME_MS, connectPad, disconnectPad, installGamepads, pauseClock, press, release, setAxes, tap,
} from './support/gamepad.mjs';
import { useServer } from './support/server.mjs';

useBrowser();
const server = useServer({
  seed: {
    downloads: [
      { url: 'http://127.0.0.1:9/seed/1', status: 'completed', category: 'ROMs/SNES', name: 'Jogo.sfc', bytes: 64 },
      { url: 'http://127.0.0.1:9/seed/2', status: 'completed', category: 'ROMs/SNES', name: 'Outro.sfc', bytes: 64 },
    ],
  },
});

const padTest = (name, fn) => pageTest(name, { allowConsole: [COVER_404] }, fn);

// Opens the page with the stub (initial as installGamepads') and the clock paused.
async function openWithPads(page, initial = []) {
  await installGamepads(page, initial);
  await page.clock.install();
  await openHome(page, server);
  await pauseClock(page);
}

const polling = (page) => page.evaluate(() => ({ polling: gamepadPolling, raf: gpwRaf !== null }));

// An open overlay of the test's own holding buttons at given centres ({id, x, y}, 20 × 20 px),
// in the order given; `outside` buttons go on the page, under it. Each records its focus times.
async function buttonsFixture(page, buttons, outside = []) {
  await page.evaluate(([inside, under]) => {
    window.__moves = [];
    const make = (b) => {
      const el = document.createElement('button');
      el.type = 'button';
      el.id = b.id;
      el.textContent = b.id;
      el.style.cssText = `position:absolute;left:${b.x - 10}px;top:${b.y - 10}px;width:20px;height:20px;` +
        'margin:0;padding:0;border:0;min-width:0;min-height:0;font-size:8px';
      el.addEventListener('focus', () => window.__moves.push({ id: b.id, at: performance.now() }));
      return el;
    };
    const ov = document.createElement('div');
    ov.className = 'modal-overlay open';
    ov.id = 'gp-fixture';
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh';
    inside.forEach((b) => box.appendChild(make(b)));
    ov.appendChild(box);
    const low = document.createElement('div');
    low.id = 'gp-under';
    low.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh';
    under.forEach((b) => low.appendChild(make(b)));
    document.body.appendChild(low);
    document.body.appendChild(ov);
  }, [buttons, outside]);
}

async function focusOnly(page, id) {
  await page.evaluate((i) => {
    document.querySelectorAll('.gp-focus').forEach((el) => el.classList.remove('gp-focus'));
    document.getElementById(i).focus();
    window.__moves = [];
  }, id);
}

const marked = (page) => page.evaluate(() => [...document.querySelectorAll('.gp-focus')].map((el) => el.id));

padTest('connecting shows the notice and polls; a pad present at load polls; disconnecting stops at once', async ({ page }) => {
  await openWithPads(page);
  assert.deepEqual(await polling(page), { polling: false, raf: false });
  await connectPad(page);
  await page.locator('#toast-stack .toast-info', { hasText: 'Controle conectado' }).waitFor();
  assert.deepEqual(await polling(page), { polling: true, raf: true });
  await page.clock.runFor(FRAME_MS * 3);
  assert.deepEqual(await polling(page), { polling: true, raf: true });

  await disconnectPad(page);
  assert.deepEqual(await polling(page), { polling: false, raf: false });
  const reads = await page.evaluate(() => window.__padReads);
  await page.clock.runFor(FRAME_MS * 10);
  assert.equal(await page.evaluate(() => window.__padReads), reads, 'no frame reads the pads after the disconnection');
});

for (const c of [
  { name: 'a pad present at load', initial: [true], index: 0 },
  { name: 'a pad behind an empty slot', initial: [false, true], index: 1 },
]) {
  padTest(`${c.name} is polled with no event and drives the focus`, async ({ page }) => {
    await openWithPads(page, c.initial);
    assert.deepEqual(await polling(page), { polling: true, raf: true });
    assert.equal(await page.locator('#toast-stack .toast').count(), 0, 'no notice without a connection event');
    await buttonsFixture(page, [{ id: 'g1', x: 100, y: 100 }, { id: 'g2', x: 100, y: 200 }]);
    await focusOnly(page, 'g1');
    await press(page, BUTTON.DOWN, c.index);
    await page.clock.runFor(FRAME_MS);
    assert.deepEqual(await marked(page), ['g2']);
  });
}

padTest('a held D-pad moves at once, then every 180 ms; a new press moves at once', async ({ page }) => {
  await openWithPads(page, [true]);
  const column = Array.from({ length: 8 }, (_, i) => ({ id: `c${i}`, x: 200, y: 60 + i * 40 }));
  await buttonsFixture(page, column);
  await focusOnly(page, 'c0');
  const moves = () => page.evaluate(() => window.__moves);
  const now = () => page.evaluate(() => performance.now());

  await press(page, BUTTON.DOWN);
  await page.clock.runFor(FRAME_MS);
  let seen = await moves();
  assert.deepEqual(seen.map((m) => m.id), ['c1'], 'the first move comes with the next frame');
  for (let k = 1; k <= 3; k++) {
    const last = seen[seen.length - 1].at;
    await page.clock.runFor(last + 179 - (await now()));
    assert.equal((await moves()).length, k, `no move ${179} ms after move ${k}`);
    // The move comes with the first frame at or after +180 ms.
    await page.clock.runFor(last + 180 + FRAME_MS - 1 - (await now()));
    seen = await moves();
    assert.equal(seen.length, k + 1, `move ${k + 1} follows 180 ms after move ${k}`);
    const gap = seen[k].at - last;
    assert.ok(gap >= 180 && gap < 180 + FRAME_MS, `repeat after ${gap} ms`);
  }
  assert.deepEqual(await marked(page), ['c4']);

  await release(page, BUTTON.DOWN);
  await page.clock.runFor(FRAME_MS);
  await press(page, BUTTON.DOWN);
  await page.clock.runFor(FRAME_MS);
  assert.deepEqual(await marked(page), ['c5'], 'a press after a release moves at once');
});

padTest('the stick moves beyond 0.5 only; Left and Right change a focused select', async ({ page }) => {
  await openWithPads(page, [true]);
  await buttonsFixture(page, [{ id: 's0', x: 300, y: 100 }, { id: 's1', x: 300, y: 200 }, { id: 's2', x: 300, y: 300 }]);
  await focusOnly(page, 's1');
  for (const c of [
    { axes: [0, 0.4], want: 's1', moves: 0 },
    { axes: [0.45, -0.4], want: 's1', moves: 0 },
    { axes: [0, 0.6], want: 's2', moves: 1 },
    { axes: [0.2, -0.6], want: 's1', moves: 1 },
  ]) {
    await page.evaluate(() => { window.__moves = []; });
    await setAxes(page, c.axes);
    await page.clock.runFor(FRAME_MS);
    await setAxes(page, [0, 0]);
    await page.clock.runFor(FRAME_MS);
    assert.equal(await page.evaluate(() => window.__moves.length), c.moves, `stick ${c.axes}`);
    assert.equal(await page.evaluate(() => document.activeElement.id), c.want, `stick ${c.axes}`);
  }

  await page.evaluate(() => {
    const sel = document.createElement('select');
    sel.id = 'gp-select';
    sel.style.cssText = 'position:absolute;left:400px;top:100px;width:120px;height:30px';
    for (const v of ['um', 'dois', 'três']) sel.add(new Option(v, v));
    window.__changes = [];
    sel.addEventListener('change', () => window.__changes.push(sel.value));
    document.querySelector('#gp-fixture > div').appendChild(sel);
  });
  // The D-pad reaches the select; from then on Left and Right are its own.
  await tap(page, BUTTON.RIGHT);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'gp-select');
  for (const [button, want] of [[BUTTON.RIGHT, 'dois'], [BUTTON.RIGHT, 'três'], [BUTTON.RIGHT, 'três'], [BUTTON.LEFT, 'dois']]) {
    await tap(page, button);
    assert.equal(await page.locator('#gp-select').inputValue(), want);
  }
  assert.deepEqual(await page.evaluate(() => window.__changes), ['dois', 'três', 'dois'],
    'one change per step, none at the end of the list');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'gp-select', 'the focus stays on the select');
});

// Centres relative to the current control `c` at (400, 300); `dir` is pressed once.
const SCORING = [
  { name: 'along plus twice across beats the nearest', dir: 'RIGHT',
    items: [['near', 100, 30], ['straight', 150, 0]], want: 'straight' },
  { name: 'within 4 px along is ignored', dir: 'RIGHT',
    items: [['tooClose', 4, 0], ['far', 60, 0]], want: 'far' },
  { name: 'just beyond 4 px counts', dir: 'RIGHT',
    items: [['justBeyond', 5, 0], ['far', 60, 0]], want: 'justBeyond' },
  { name: 'a tie goes to the first in page order', dir: 'RIGHT',
    items: [['first', 100, 20], ['second', 100, -20]], want: 'first' },
  { name: 'a tie goes to the first in page order, reversed', dir: 'RIGHT',
    items: [['second', 100, -20], ['first', 100, 20]], want: 'second' },
  { name: 'up weighs the sideways distance twice', dir: 'UP',
    items: [['above', 0, -50], ['aside', 10, -40]], want: 'above' },
  { name: 'left and down', dir: 'LEFT',
    items: [['behind', 40, 0], ['left', -80, 10], ['down', 0, 80]], want: 'left' },
  { name: 'down', dir: 'DOWN',
    items: [['left', -80, 10], ['down', 0, 80], ['up', 0, -20]], want: 'down' },
  { name: 'nothing that way keeps the mark', dir: 'LEFT',
    items: [['right', 80, 0]], want: 'c' },
  { name: 'a closer control outside the overlay is never chosen', dir: 'RIGHT',
    items: [['inside', 200, 0]], outside: [['under', 20, 0]], want: 'inside' },
];

padTest('the next control: the least distance along plus twice across, inside the overlay', async ({ page }) => {
  await openWithPads(page, [true]);
  for (const c of SCORING) {
    const at = ([id, dx, dy]) => ({ id, x: 400 + dx, y: 300 + dy });
    await buttonsFixture(page, [{ id: 'c', x: 400, y: 300 }, ...c.items.map(at)], (c.outside ?? []).map(at));
    await focusOnly(page, 'c');
    await tap(page, BUTTON[c.dir]);
    assert.equal(await page.evaluate(() => document.activeElement.id), c.want, c.name);
    await page.evaluate(() => {
      document.getElementById('gp-fixture').remove();
      document.getElementById('gp-under').remove();
    });
  }
});

padTest('A clicks once per press and focuses a field; with nothing marked it marks the first control', async ({ page }) => {
  await openWithPads(page, [true]);
  await buttonsFixture(page, [{ id: 'b1', x: 100, y: 100 }, { id: 'b2', x: 300, y: 100 }]);
  await page.evaluate(() => {
    window.__clicks = [];
    for (const id of ['b1', 'b2']) document.getElementById(id).addEventListener('click', () => window.__clicks.push(id));
    const field = document.createElement('input');
    field.id = 'gp-field';
    field.style.cssText = 'position:absolute;left:500px;top:90px;width:120px;height:20px';
    field.addEventListener('click', () => window.__clicks.push('field'));
    document.querySelector('#gp-fixture > div').appendChild(field);
    document.activeElement.blur();
  });
  await tap(page, BUTTON.A);
  assert.deepEqual(await marked(page), ['b1'], 'the first control of the overlay takes the mark');
  assert.deepEqual(await page.evaluate(() => window.__clicks), []);

  await press(page, BUTTON.A);
  await page.clock.runFor(FRAME_MS * 5);
  await release(page, BUTTON.A);
  await page.clock.runFor(FRAME_MS);
  assert.deepEqual(await page.evaluate(() => window.__clicks), ['b1'], 'a held A clicks once');

  await tap(page, BUTTON.RIGHT);
  await tap(page, BUTTON.RIGHT);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'gp-field');
  await page.evaluate(() => document.activeElement.blur());
  await tap(page, BUTTON.A);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'gp-field', 'A focuses the field');
  assert.deepEqual(await page.evaluate(() => window.__clicks), ['b1'], 'a field is focused, not clicked');
});

padTest('B closes the top overlay through its close button, then the details panel', async ({ page }) => {
  await openWithPads(page, [true]);
  await page.locator('.sidebar [data-nav="library"]').click();
  await page.locator('#mg-content [data-mg-idx]').first().waitFor();
  await page.locator('#mg-content [data-mg-idx] .mg-cover').first().click();
  await page.locator('#ddp:not([hidden])').waitFor();
  await page.evaluate(() => {
    openBulkImportModal();
    window.__closeClicks = 0;
    document.querySelector('#bulk-import-modal .modal-close').addEventListener('click', () => window.__closeClicks++);
  });
  await page.locator('#bulk-import-modal.open').waitFor();

  await tap(page, BUTTON.B);
  assert.equal(await page.locator('#bulk-import-modal.open').count(), 0, 'the overlay closed');
  assert.equal(await page.evaluate(() => window.__closeClicks), 1, 'through its close button');
  assert.equal(await page.locator('#ddp').isHidden(), false, 'the panel under it stays');

  await tap(page, BUTTON.B);
  assert.equal(await page.locator('#ddp').isHidden(), true, 'the next B closes the panel');
  await tap(page, BUTTON.B);
  assert.equal(await page.evaluate(() => currentScreen), 'library', 'B with nothing open changes nothing');
});

padTest('LB and RB walk the screens, wrapping, settings counting as the first; Start opens settings', async ({ page }) => {
  await openWithPads(page, [true]);
  const screen = () => page.evaluate(() => currentScreen);
  for (const [from, button, want] of [
    ['settings', 'LB', 'fontes'],
    ['settings', 'RB', 'library'],
    ['downloads', 'LB', 'fontes'],
    ['fontes', 'RB', 'downloads'],
    ['wishlist', 'RB', 'store'],
    ['store', 'LB', 'wishlist'],
  ]) {
    await page.locator(`.sidebar [data-nav="${from}"]`).click();
    assert.equal(await screen(), from);
    await tap(page, BUTTON[button]);
    assert.equal(await screen(), want, `${button} from ${from}`);
    assert.equal(await page.locator(`#${await page.evaluate((s) => SCREEN_PANEL[s], want)}`).isVisible(), true);
  }
  await tap(page, BUTTON.START);
  assert.equal(await screen(), 'settings');
});

padTest('a tab change clears the outline', async ({ page }) => {
  await openWithPads(page, [true]);
  await page.locator('.sidebar [data-nav="wishlist"]').click();
  await page.evaluate(() => document.activeElement.blur());
  await tap(page, BUTTON.A);
  assert.equal(await page.locator('.gp-focus').count(), 1, 'A with nothing marked marks the first control');
  await page.locator('.sidebar [data-nav="store"]').click();
  await page.clock.runFor(FRAME_MS);
  assert.equal(await page.locator('.gp-focus').count(), 0);
});

padTest('RB opens the library on its first cover; the D-pad moves the covers\' own mark, not the outline', async ({ page }) => {
  await openWithPads(page, [true]);
  await tap(page, BUTTON.RB);
  assert.equal(await page.evaluate(() => currentScreen), 'library');
  const state = () => page.evaluate(() => ({
    active: document.activeElement.dataset.mgIdx ?? null,
    marked: [...document.querySelectorAll('#mg-content [data-mg-idx].is-focused')].map((el) => el.dataset.mgIdx),
    outlines: document.querySelectorAll('.gp-focus').length,
    idx: mgFocusedIdx,
  }));
  assert.deepEqual(await state(), { active: '0', marked: ['0'], outlines: 0, idx: 0 }, 'the first cover has the focus');
  const right = await page.evaluate(() => {
    const [a, b] = [...document.querySelectorAll('#mg-content [data-mg-idx]')].map((el) => el.getBoundingClientRect());
    return b.left > a.right;
  });
  await tap(page, right ? BUTTON.RIGHT : BUTTON.DOWN);
  assert.deepEqual(await state(), { active: '1', marked: ['1'], outlines: 0, idx: 1 });
});
