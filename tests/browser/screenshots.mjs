// Makes the screenshots under docs/screens/ from the real test server:
//   MOXEL_WEB_TEST_SERVER=<build>/src/testing/moxel-web-test-server node tests/browser/screenshots.mjs
// First the downloads pictures below, then the English ones in docs/screens/en/ (a device not set to
// Portuguese; inside the phone app for the More sheet), then the screens' walks (walk-*.test.mjs) run by node --test
// with MOXEL_SCREENSHOTS set, so their shot() calls write <screen>-<step>.png; a failing walk fails
// this script. Each picture waits on the state it shows, never on a delay.
import { spawnSync } from 'node:child_process';
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

import { makeTorrent } from './support/bencode.mjs';
import { DESKTOP, PHONE, launchBrowser } from './support/browser.mjs';
import { startFileServer } from './support/file-server.mjs';
import { BUTTON, installGamepads, press, release } from './support/gamepad.mjs';
import { downloadServed, mediaFixture } from './support/seed.mjs';
import { startServer } from './support/server.mjs';
import { shot } from './support/shots.mjs';
import { centerOf, touchscreen } from './support/touch.mjs';
import {
  apiAdd, cardIn, openDetails, openHome, serverRow, uploadTorrent, waitServer,
} from './downloads-support.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const WALKS = ['library', 'wishlist', 'explorer', 'store', 'fontes', 'settings'].map((s) => `walk-${s}.test.mjs`);
process.env.MOXEL_SCREENSHOTS = '1';

const server = await startServer();
const files = await startFileServer({ slowSeconds: 600 });
const browser = await launchBrowser();
let stopped = false;

const until = (id, pred, what) => waitServer(() => serverRow(server, id), pred, { what, timeout: 30000 });

try {
  const failed = await apiAdd(server, files.urlFor('/Jogo-que-falta.iso'));
  const paused = await apiAdd(server, files.urlFor('/slow.bin') + '?pausado');
  const running = await apiAdd(server, files.urlFor('/slow.bin') + '?ativo');
  const torrent = await uploadTorrent(server, 'coletanea.torrent', makeTorrent([
    { path: 'Coletanea/Disco 1/jogo-a.iso', size: 96 * 1024 },
    { path: 'Coletanea/Disco 2/jogo-b.iso', size: 96 * 1024 },
    { path: 'Coletanea/Extras/manual.pdf', size: 12 * 1024 },
    { path: 'Coletanea/leia.txt', size: 2 * 1024 },
  ], 'Coletanea'));
  await until(failed.ID, (r) => r.Status === 'error', 'failed row');
  await until(paused.ID, (r) => r.Status === 'active', 'active row');
  await server.api(`/api/downloads/${paused.ID}/pause`, { method: 'POST' });
  await until(paused.ID, (r) => r.Status === 'paused', 'paused row');
  await until(running.ID, (r) => r.Status === 'active' && r.CompletedBytes > 0, 'running row');

  const context = await browser.newContext({ locale: 'pt-BR', viewport: DESKTOP, serviceWorkers: 'block' });
  const page = await context.newPage();
  await openHome(page, server);
  await page.getByRole('tab', { name: /Todos/ }).click();
  await page.waitForSelector(`#list-all .dl-row[data-id="${running.ID}"] .stat-pct`);
  await shot(page, 'downloads', '1280');

  await page.getByRole('tab', { name: /Escolher arquivos/ }).click();
  await page.locator(`#list-awaiting_selection .dl-row[data-id="${torrent.ID}"] [data-act="select"]`).click();
  await page.locator('#torrent-modal.open .file-row').first().waitFor();
  await shot(page, 'torrent', 'dialog');
  await page.locator('#torrent-cancel').click();

  await page.getByRole('tab', { name: /Erros/ }).click();
  await openDetails(page, cardIn(page, 'error', failed.ID));
  await shot(page, 'details', 'panel');
  await page.keyboard.press('Escape');
  await context.close();

  const phone = await browser.newContext({ locale: 'pt-BR', viewport: PHONE, serviceWorkers: 'block' });
  const p2 = await phone.newPage();
  await openHome(p2, server);
  await p2.locator('#bn-add').click();
  await p2.locator('#add-sheet.open #url-input').waitFor();
  await shot(p2, 'phone', 'add-sheet');
  await phone.close();

  // The English page, as a device not set to Portuguese sees it.
  const en = await browser.newContext({ locale: 'en-US', viewport: DESKTOP, serviceWorkers: 'block' });
  const e1 = await en.newPage();
  await openHome(e1, server);
  await e1.getByRole('tab', { name: /^All/ }).click();
  await e1.waitForSelector(`#list-all .dl-row[data-id="${running.ID}"] .stat-pct`);
  await shot(e1, 'en/downloads', '1280');
  await cardIn(e1, 'all', running.ID).getByRole('button', { name: 'More actions' }).click();
  await e1.locator('.menu .menu-item', { hasText: 'Remove' }).click();
  await e1.locator('#confirm-modal.open').waitFor();
  await e1.waitForFunction(() => document.activeElement?.id === 'confirm-cancel');
  await shot(e1, 'en/remove', 'dialog');
  await e1.locator('#confirm-cancel').click();
  await e1.locator('#confirm-modal:not(.open)').waitFor({ state: 'attached' });
  await e1.locator('.sidebar [data-nav="settings"]').click();
  await e1.locator('#sec-idioma #st-idioma').waitFor();
  await shot(e1.locator('#sec-idioma'), 'en/settings', 'language');
  await en.close();

  // Inside the phone app, whose bridge offers "Switch" in the More sheet.
  const app = await browser.newContext({ locale: 'en-US', viewport: PHONE, serviceWorkers: 'block', hasTouch: true, isMobile: true });
  const e2 = await app.newPage();
  await e2.addInitScript(() => {
    window.MoxelApp = { openLauncher() {} };
  });
  await openHome(e2, server);
  await e2.locator('.bottom-nav [data-nav="more"]').click();
  await e2.locator('#more-sheet.open #more-switch-server:not([hidden])').waitFor();
  await shot(e2, 'en/phone', 'more-in-app');
  await app.close();

  // A controller on the library, then the viewer zoomed on a finished picture.
  await downloadServed(files, server, 'photo.png', mediaFixture('photo.png'));
  const pad = await browser.newContext({ locale: 'en-US', viewport: DESKTOP, serviceWorkers: 'block' });
  const e3 = await pad.newPage();
  await installGamepads(e3, [true]);
  await openHome(e3, server);
  await press(e3, BUTTON.RB);
  await e3.waitForFunction(() => currentScreen === 'library' &&
    document.querySelector('#mg-content [data-mg-idx].is-focused') !== null);
  await release(e3, BUTTON.RB);
  await shot(e3, 'en/library', 'gamepad');
  await e3.locator('#mg-content [data-mg-idx].is-focused').click();
  await e3.waitForFunction(() => document.querySelector('#visor:not([hidden]) #visor-stage img')?.complete);
  const stage = await centerOf(e3.locator('#visor-stage'));
  await e3.mouse.move(stage.x, stage.y);
  for (let i = 0; i < 4; i++) await e3.mouse.wheel(0, -100);
  await e3.waitForFunction(() => visor.zoom > 1.7);
  await shot(e3, 'en/viewer', 'zoomed');
  await pad.close();

  // On a phone: a card half-way through a swipe, then the pull strip armed.
  const touchPhone = await browser.newContext({
    locale: 'en-US', viewport: PHONE, serviceWorkers: 'block', hasTouch: true, isMobile: true,
  });
  const e4 = await touchPhone.newPage();
  await openHome(e4, server);
  const finger = await touchscreen(e4);
  const card = cardIn(e4, 'active', running.ID).locator('.dl-name');
  await card.waitFor();
  const at = await centerOf(card);
  await finger.swipe(at, { dx: 90 }, { lift: false });
  await e4.locator('.swipe-layer .armed').waitFor();
  await shot(e4, 'en/phone', 'swipe');
  // Back to where it started and lifted: nothing is run.
  await finger.move(at);
  await finger.up();
  await e4.locator('.swipe-layer').waitFor({ state: 'detached' });
  await finger.pull(await centerOf(card), 120, { lift: false });
  await e4.locator('#main > .ptr-strip.armed').waitFor();
  await shot(e4, 'en/phone', 'pull');
  await touchPhone.close();

  await server.api(`/api/downloads/${running.ID}/cancel`, { method: 'POST' });
  await until(running.ID, (r) => r.Status === 'cancelled', 'cancelled row');
  const off = await browser.newContext({ locale: 'pt-BR', viewport: DESKTOP, serviceWorkers: 'block' });
  const p3 = await off.newPage();
  await openHome(p3, server);
  // The server going away brings the banner after three failed attempts in a row.
  await server.stop();
  stopped = true;
  await p3.locator('#conn-banner:not([hidden])').waitFor({ timeout: 30000 });
  await shot(p3, 'offline', 'banner');
  await off.close();
} finally {
  await browser.close();
  await files.stop();
  if (!stopped) await server.stop();
}

// The walks run one file at a time, as CTest runs them, with the same server binary.
const walks = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...WALKS], { cwd: HERE, stdio: 'inherit' });
if (walks.status !== 0) {
  console.error(`screenshots: a walk failed (node --test exit ${walks.status ?? walks.signal})`);
  process.exit(1);
}
