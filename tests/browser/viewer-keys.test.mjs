// The viewer under the page's global keys and the gamepad, on the real server with real finished
// downloads: Escape reaches the viewer before the details panel behind it, Left and Right step
// except on the player's own controls, a controller that opens the viewer stays inside it and
// leaves it with B; and a new user's road in English from a pasted link to the video and back to
// Portuguese.
import assert from 'node:assert/strict';

import {
  cardIn, dlTest, nsText, openDetails, openHome, serverList, useDownloadServers, waitServer,
} from './downloads-support.mjs';
import {
  BUTTON, connectPad, installGamepads, pauseClock, tap,
} from './support/gamepad.mjs';
import { downloadServed, mediaFixture, waitCompleted } from './support/seed.mjs';

const { files, server } = useDownloadServers();

const ids = {};
// Made once by the first test that asks ("Todos", newest first, reads: photo, clip, tone).
let made = null;
const setUp = () => (made ??= (async () => {
  for (const name of ['tone.m4a', 'clip.mp4', 'photo.png']) {
    ids[name] = (await downloadServed(files, server, name, mediaFixture(name))).ID;
  }
})());

const viewerTest = (name, options, fn) => dlTest(name, options, async (args) => {
  await setUp();
  await fn(args);
});

const viewer = (page) => page.evaluate(() => ({
  open: !document.getElementById('visor').hidden,
  id: visor.lista[visor.pos] ?? null,
  panel: !document.getElementById('ddp').hidden,
  entry: Boolean(history.state && history.state.visor),
  inViewer: Boolean(document.activeElement?.closest('#visor')),
}));

async function openAll(page) {
  await openHome(page, server);
  await page.getByRole('tab', { name: /Todos/ }).click();
  await cardIn(page, 'all', ids['photo.png']).waitFor();
}

viewerTest('Escape closes the viewer before the details panel behind it; Left and Right step, not on the player\'s controls',
  {}, async ({ page }) => {
    await openAll(page);
    await openDetails(page, cardIn(page, 'all', ids['photo.png']));
    await page.evaluate((id) => abrirVisor(id), ids['clip.mp4']);
    await page.waitForFunction(() => document.activeElement?.id === 'visor-close');
    assert.deepEqual(await viewer(page),
      { open: true, id: ids['clip.mp4'], panel: true, entry: true, inViewer: true });

    await page.keyboard.press('Escape');
    assert.deepEqual(await viewer(page),
      { open: false, id: ids['clip.mp4'], panel: true, entry: false, inViewer: false },
      'the first Escape closes only the viewer and takes its history entry back');
    await page.keyboard.press('Escape');
    assert.equal((await viewer(page)).panel, false, 'the second one closes the panel');

    await cardIn(page, 'all', ids['photo.png']).getByRole('button', { name: 'Ver' }).click();
    await page.waitForFunction(() => document.activeElement?.id === 'visor-close');
    const steps = [
      ['ArrowRight', ids['clip.mp4']],
      ['ArrowRight', ids['tone.m4a']],
      ['ArrowRight', ids['tone.m4a']], // past the end nothing moves
      ['ArrowLeft', ids['clip.mp4']],
    ];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      assert.equal((await viewer(page)).id, want, `${key} → ${want}`);
    }
    // With the video's own controls holding the focus the arrows are theirs (seeking).
    await page.locator('#visor-stage video').focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowLeft');
    assert.equal((await viewer(page)).id, ids['clip.mp4']);

    await page.keyboard.press('Escape');
    const after = await viewer(page);
    assert.equal(after.open, false);
    assert.equal(after.entry, false);
    assert.equal(await page.evaluate(() => document.activeElement?.closest('.dl-row')?.dataset.id),
      String(ids['clip.mp4']), 'the focus goes to the card of the item last shown');
  });

viewerTest('a controller opens the viewer from a library cover, stays on the viewer\'s controls and leaves with B', {},
  async ({ page }) => {
    await installGamepads(page, [true]);
    await page.clock.install();
    await openHome(page, server);
    await pauseClock(page);
    await connectPad(page);
    await tap(page, BUTTON.RB);
    assert.equal(await page.evaluate(() => currentScreen), 'library');
    const covers = await page.locator('#mg-content [data-mg-idx]').count();
    assert.equal(covers, 3);
    await tap(page, BUTTON.A);
    await page.locator('#visor:not([hidden])').waitFor();
    const opened = await viewer(page);
    assert.equal(opened.open, true);
    const cover = await page.evaluate(() => document.querySelector('#mg-content [data-mg-idx="0"]').dataset.id);
    assert.equal(String(opened.id), cover, 'A on the first cover shows that cover\'s file');

    // Every direction keeps the focus on a control of the viewer, never on a cover behind it.
    for (const dir of [BUTTON.RIGHT, BUTTON.DOWN, BUTTON.LEFT, BUTTON.UP, BUTTON.RIGHT, BUTTON.RIGHT]) {
      await tap(page, dir);
      const v = await viewer(page);
      assert.equal(v.open, true);
      assert.equal(v.inViewer, true, `direction button ${dir} left the focus in the viewer`);
    }
    await tap(page, BUTTON.B);
    const closed = await viewer(page);
    assert.equal(closed.open, false, 'B closes the viewer');
    assert.equal(closed.entry, false);
    assert.equal(await page.evaluate(() => currentScreen), 'library', 'and nothing more');
  });

viewerTest('a new user in English: paste, add, watch it finish, view the video, and switch to Portuguese',
  { locale: 'en-US' }, async ({ page, context }) => {
    const name = 'first-clip.mp4';
    files.serve(`/${name}`, { body: mediaFixture('clip.mp4') });
    const link = files.urlFor(`/${name}`);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(server.url).origin });
    await openHome(page, server);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');

    await page.evaluate((t) => navigator.clipboard.writeText(t), link);
    await page.locator('#dl-summary').click();
    await page.keyboard.press('Control+V');
    await page.waitForFunction((t) => document.getElementById('url-input').value === t, link);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'url-input');
    await page.keyboard.press('Enter');

    const added = await waitServer(() => serverList(server), (list) => list.some((d) => d.URL === link),
      { what: 'the pasted link in the list' });
    const row = await waitCompleted(server, added.find((d) => d.URL === link).ID, name);
    const onDisk = nsText(row.Filename);
    await page.locator('#toast-stack .toast', { hasText: `Download complete: ${onDisk}` }).waitFor();

    await page.getByRole('tab', { name: /All/ }).click();
    await cardIn(page, 'all', row.ID).getByRole('button', { name: 'See' }).click();
    await page.locator('#visor:not([hidden])').waitFor();
    await page.waitForFunction(() => document.querySelector('#visor-stage video')?.readyState >= 1);
    assert.equal(await page.locator('#visor-title').getAttribute('title'), onDisk, 'the name as on disk');
    await page.keyboard.press('Escape');
    assert.equal((await viewer(page)).open, false);

    await page.locator('.sidebar [data-nav="settings"]').click();
    await Promise.all([
      page.waitForEvent('load'),
      page.locator('#st-idioma').selectOption('pt'),
    ]);
    await page.waitForFunction(() => typeof downloadsLoaded !== 'undefined' && downloadsLoaded);
    assert.deepEqual(await page.evaluate(() => ({
      lang: document.documentElement.lang,
      placeholder: document.getElementById('url-input').placeholder,
    })), { lang: 'pt-BR', placeholder: 'Cole um link ou magnet' });
  });
