// The media viewer on the real server: real downloads of a picture, a video, an audio file and a
// text file (tests/browser/fixtures/media) plus one still running; the sequence of the download
// list and of the library grid, streaming with ranges, the picture's gestures, history, and the
// files it must not show.
import assert from 'node:assert/strict';
import { unlinkSync, writeFileSync } from 'node:fs';

import {
  apiAdd, cardIn, dlTest, nsText, openHome, serverRow, useDownloadServers, waitServer,
} from './downloads-support.mjs';
import { DESKTOP, TOUCH_PHONE } from './support/browser.mjs';
import { patternBytes } from './support/file-server.mjs';
import { downloadServed, mediaFixture } from './support/seed.mjs';
import { centerOf, holdClock, touchscreen } from './support/touch.mjs';

const { files, server } = useDownloadServers();

const FAILED = 'Não deu para abrir. O arquivo pode ter sido movido ou apagado.';
// A test deletes a finished file from disk: its address answers 404 from then on (the card's
// thumbnail asks for it too).
const GONE_404 = /status of 404 .*\/arquivo/;
const ids = {};
const names = {};

// The downloads every test uses, made once by the first test that asks (root hooks of a file may
// run side by side, so this cannot be one of them).
let made = null;
const setUp = () => (made ??= (async () => {
  // Added oldest first, so "Todos" (newest first) reads: photo, notes, clip, tone.
  for (const name of ['tone.m4a', 'clip.mp4', 'notes.txt', 'photo.png']) {
    const row = await downloadServed(files, server, name, mediaFixture(name));
    ids[name] = row.ID;
    names[name] = nsText(row.Filename);
  }
  // A video still arriving: viewable by name, but not finished.
  files.serve('/late.mp4', { body: patternBytes(8 * 1024 * 1024, 'late'), bytesPerSecond: 32 * 1024 });
  ids['late.mp4'] = (await apiAdd(server, files.urlFor('/late.mp4'))).ID;
  await waitServer(() => serverRow(server, ids['late.mp4']), (r) => r?.Status === 'active',
    { what: 'late.mp4 active' });
})());

// dlTest whose body runs after the shared downloads are in place.
const readyTest = (name, options, fn) => dlTest(name, options, async (args) => {
  await setUp();
  await fn(args);
});

async function openAll(page) {
  await openHome(page, server);
  await page.getByRole('tab', { name: /Todos/ }).click();
  await cardIn(page, 'all', ids['late.mp4']).waitFor();
}

async function openViewerFrom(page, id) {
  await cardIn(page, 'all', id).getByRole('button', { name: 'Ver' }).click();
  await page.locator('#visor:not([hidden])').waitFor();
}

const shown = (page) => page.evaluate(() => ({
  id: visor.lista[visor.pos],
  lista: visor.lista.slice(),
  count: document.getElementById('visor-count').textContent,
  prev: document.getElementById('visor-prev').disabled,
  next: document.getElementById('visor-next').disabled,
  title: document.getElementById('visor-title').textContent,
  tooltip: document.getElementById('visor-title').title,
  stage: document.getElementById('visor-stage').firstElementChild?.className ?? '',
}));

readyTest('the sequence is the shown list\'s viewable files, and the library\'s grid order', {}, async ({ page }) => {
  await openAll(page);
  await openViewerFrom(page, ids['photo.png']);
  assert.ok(await page.evaluate(() => document.body.classList.contains('visor-aberto')));
  // The focus lands on the close button once the viewer shows.
  await page.waitForFunction(() => document.activeElement?.id === 'visor-close');
  const want = [ids['photo.png'], ids['clip.mp4'], ids['tone.m4a']];
  // Each step: what shows, the counter and which end is disabled.
  const steps = [
    { id: ids['photo.png'], count: '1/3', prev: true, next: false, stage: 'visor-img' },
    { id: ids['clip.mp4'], count: '2/3', prev: false, next: false, stage: 'visor-video' },
    { id: ids['tone.m4a'], count: '3/3', prev: false, next: true, stage: 'visor-audio' },
  ];
  for (const [i, step] of steps.entries()) {
    if (i > 0) await page.locator('#visor-next').click();
    const s = await shown(page);
    assert.deepEqual(s.lista, want, 'the .txt and the running video never join');
    assert.deepEqual({ id: s.id, count: s.count, prev: s.prev, next: s.next, stage: s.stage }, step);
  }
  // Past the end nothing moves; back steps one.
  await page.evaluate(() => visorPassar(1));
  assert.equal((await shown(page)).id, ids['tone.m4a']);
  await page.locator('#visor-prev').click();
  const back = await shown(page);
  assert.equal(back.id, ids['clip.mp4']);
  assert.equal(back.title, 'clip');
  assert.equal(back.tooltip, names['clip.mp4'], 'the full name as the tooltip');
  await page.locator('#visor-close').click();
  assert.equal(await page.evaluate(() => fecharVisor()), false, 'closing twice reports nothing to close');

  // From the library the grid's order counts: sorted by name, the clip comes first.
  await page.locator('.sidebar [data-nav="library"]').click();
  await page.locator('#mg-sort').selectOption('name');
  await page.locator(`#mg-content [data-mg-idx][data-id="${ids['photo.png']}"]`).click();
  await page.locator('#visor:not([hidden])').waitFor();
  const lib = await shown(page);
  assert.deepEqual(lib.lista, [ids['clip.mp4'], ids['photo.png'], ids['tone.m4a']]);
  assert.equal(lib.count, '2/3');

  // A file the viewer cannot show opens alone with its notice.
  await page.locator('#visor-close').click();
  await page.evaluate((id) => abrirVisor(id), ids['notes.txt']);
  const txt = await shown(page);
  assert.deepEqual(txt.lista, [ids['notes.txt']]);
  assert.equal(txt.count, '');
  assert.equal(await page.locator('#visor-stage').textContent(), 'Esse arquivo não abre aqui.');
  assert.equal(await page.locator('#visor-stage').locator('img, video, audio, iframe, object, embed').count(), 0);
});

readyTest('the video streams from the page\'s own file address with ranges; audio shows its controls', {},
  async ({ page }) => {
    const partial = [];
    page.on('response', (res) => {
      if (new URL(res.url()).pathname === `/api/downloads/${ids['clip.mp4']}/arquivo`) partial.push(res.status());
    });
    await openAll(page);
    await openViewerFrom(page, ids['clip.mp4']);
    const video = page.locator('#visor-stage video');
    await page.waitForFunction(() => document.querySelector('#visor-stage video')?.readyState >= 1);
    const v = await video.evaluate((el) => ({
      src: el.src, preload: el.preload, inline: el.playsInline, controls: el.controls, autoplay: el.autoplay,
      poster: el.poster,
    }));
    const url = new URL(v.src);
    assert.equal(url.origin, new URL(server.url).origin);
    assert.equal(url.pathname + url.search, `/api/downloads/${ids['clip.mp4']}/arquivo`);
    assert.deepEqual([v.preload, v.inline, v.controls, v.autoplay], ['metadata', true, true, true]);
    assert.match(v.poster, /^data:image\/gif;base64,/);
    assert.ok(partial.includes(206), `responses to the video: ${partial}`);
    const save = new URL(await page.locator('#visor-save').getAttribute('href'), server.url);
    assert.equal(save.origin, new URL(server.url).origin);
    assert.equal(save.pathname + save.search, `/api/downloads/${ids['clip.mp4']}/arquivo?baixar=1`);
    assert.ok(await page.locator('#visor-save').evaluate((el) => el.classList.contains('hide-in-app')));

    // Stepping on stops and unloads the video.
    await page.locator('#visor-next').click();
    const audio = page.locator('#visor-stage audio');
    await audio.waitFor();
    assert.ok(await audio.evaluate((el) => el.controls && el.autoplay));
    assert.ok(await audio.isVisible());
    assert.equal(await page.locator('#visor-stage video').count(), 0);
  });

readyTest('picture gestures: wheel, double tap, pinch, pan and the swipe to the next item', TOUCH_PHONE,
  async ({ page }) => {
    await page.clock.install();
    await openAll(page);
    await openViewerFrom(page, ids['photo.png']);
    await page.waitForFunction(() => document.querySelector('#visor-stage .visor-img')?.complete);
    const state = () => page.evaluate(() => ({ zoom: visor.zoom, x: visor.x, y: visor.y, pos: visor.pos }));
    const img = page.locator('#visor-stage .visor-img');
    const mid = await centerOf(img);

    await page.mouse.move(mid.x, mid.y);
    for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -100);
    assert.ok(Math.abs((await state()).zoom - 1.15 ** 3) < 1e-9);
    for (let i = 0; i < 20; i++) await page.mouse.wheel(0, -100);
    assert.equal((await state()).zoom, 6, 'capped at 6');
    for (let i = 0; i < 30; i++) await page.mouse.wheel(0, 100);
    assert.deepEqual(await state(), { zoom: 1, x: 0, y: 0, pos: 0 });

    await holdClock(page);
    const touch = await touchscreen(page);
    await touch.doubleTap(mid);
    assert.equal((await state()).zoom, 2.5);
    // Zoomed, one finger pans the picture; a quick swipe is a pan too and does not step.
    await touch.drag(mid, { dx: -30, dy: 20 });
    assert.deepEqual(await state(), { zoom: 2.5, x: -30, y: 20, pos: 0 });
    await touch.swipe(mid, { dx: -80 });
    assert.deepEqual(await state(), { zoom: 2.5, x: -110, y: 20, pos: 0 });
    await page.clock.runFor(1000);
    await touch.doubleTap(mid);
    assert.deepEqual(await state(), { zoom: 1, x: 0, y: 0, pos: 0 }, 'back to 1, recentred');

    await page.clock.runFor(1000);
    await touch.pinch(mid, 100, 200);
    assert.equal((await state()).zoom, 2);
    await touch.pinch(mid, 200, 20);
    assert.deepEqual(await state(), { zoom: 1, x: 0, y: 0, pos: 0 }, 'a pinch in stops at 1');

    // Slow or short moves at zoom 1 stay; a quick 80 px left swipe steps to the next item.
    await page.clock.runFor(1000);
    await touch.swipe(mid, { dx: -80 }, { stepMs: 60 });
    await touch.swipe(mid, { dx: -40 });
    assert.equal((await state()).pos, 0);
    await touch.swipe(mid, { dx: -80 });
    assert.equal((await state()).pos, 1);
    assert.equal(await page.locator('#visor-count').textContent(), '2/3');
    await page.clock.resume();
  });

readyTest('history: Back closes the viewer; closing leaves no entry and gives the focus back to the card',
  { viewport: DESKTOP }, async ({ page }) => {
    await openAll(page);
    const before = await page.evaluate(() => history.length);
    await openViewerFrom(page, ids['photo.png']);
    assert.deepEqual(await page.evaluate(() => [history.state, history.length]), [{ visor: 1 }, before + 1]);
    await page.evaluate(() => history.back());
    await page.locator('#visor').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.body.classList.contains('visor-aberto')), false);
    assert.equal(await page.evaluate(() => document.getElementById('visor-stage').childElementCount), 0);

    // The close button: the viewer's entry goes too, and the focus returns to the card shown last.
    await openViewerFrom(page, ids['photo.png']);
    await page.locator('#visor-next').click();
    await page.locator('#visor-close').click();
    await page.waitForFunction(() => !history.state?.visor);
    assert.equal(await page.evaluate(() => document.activeElement.closest('.dl-card')?.dataset.id),
      String(ids['clip.mp4']));

    // Over the details panel, closing the viewer leaves the panel open.
    await page.evaluate((id) => openDownloadDetails(id), ids['photo.png']);
    await page.locator('#ddp:not([hidden])').waitFor();
    await page.evaluate((id) => abrirVisor(id), ids['photo.png']);
    await page.locator('#visor:not([hidden])').waitFor();
    await page.locator('#visor-close').click();
    await page.locator('#visor').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#ddp').isVisible(), true);
    await page.waitForFunction(() => !history.state?.visor);
  });

readyTest('files it must not show: a web page named .png, a file gone from disk, a download removed while shown',
  { allowConsole: [GONE_404] }, async ({ page }) => {
    // The engine refuses a web page sent as a file, so the page takes the place of a finished
    // picture on disk, as anything on the machine could do.
    const hostile = await downloadServed(files, server, 'x.png', mediaFixture('photo.png'));
    writeFileSync(nsText(hostile.DestPath), mediaFixture('x.png'));
    const gone = await downloadServed(files, server, 'gone.png', mediaFixture('photo.png'));
    unlinkSync(nsText(gone.DestPath));
    await openAll(page);
    const url = page.url();
    for (const id of [hostile.ID, gone.ID]) {
      await page.evaluate((n) => abrirVisor(n), id);
      await page.locator('#visor-stage .visor-aviso').waitFor();
      assert.equal(await page.locator('#visor-stage').textContent(), FAILED);
      await page.locator('#visor-close').click();
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(page.url(), url);
    assert.equal(page.frames().length, 1, 'nothing was framed');

    // Another device removes the picture on view: the feed's word of it closes the viewer.
    const victim = await downloadServed(files, server, 'victim.png', mediaFixture('photo.png'));
    await page.evaluate(() => loadDownloads());
    await page.evaluate((n) => abrirVisor(n), victim.ID);
    await page.waitForFunction(() => document.querySelector('#visor-stage .visor-img')?.complete);
    const del = await server.api(`/api/downloads/${victim.ID}`, { method: 'DELETE' });
    assert.equal(del.status, 200);
    await page.locator('#visor').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.body.classList.contains('visor-aberto')), false);
  });

dlTest('in English the viewer shows names and categories as on disk', { locale: 'en-US', allowConsole: [GONE_404] },
  async ({ page }) => {
  const row = await downloadServed(files, server, 'Filmes.png', mediaFixture('photo.png'));
  await openHome(page, server);
  await page.getByRole('tab', { name: /All/ }).click();
  await cardIn(page, 'all', row.ID).getByRole('button', { name: 'See' }).click();
  await page.locator('#visor:not([hidden])').waitFor();
  const name = nsText(row.Filename);
  const cat = nsText(row.Category) ?? nsText(row.CategoryOverride) ?? '';
  assert.ok(name.startsWith('Filmes'), name);
  assert.equal(await page.locator('#visor-title').textContent(), await page.evaluate((n) => cleanTitle(n), name));
  assert.equal(await page.locator('#visor-title').getAttribute('title'), name);
  assert.ok((await page.locator('#visor-sub').textContent()).startsWith(cat.replace(/^Redes Sociais\//, '')));
  // The page's own words around them are English.
  assert.equal(await page.locator('#visor-close').getAttribute('aria-label'), 'Close');
  assert.equal(await page.locator('#visor-save').getAttribute('title'), 'Save');
});
