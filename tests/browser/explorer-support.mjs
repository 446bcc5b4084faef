// The Drive explorer's tests: a fake Drive tree on the test server (in process), links to its
// folders, the fake's holds, covers served by the artwork fakes, and opening the screen.
import assert from 'node:assert/strict';

import { pageTest } from './support/browser.mjs';

export const ROOT = 'Jogos Compartilhados';
export const SNES_FILES = ['Super Mario World (USA).sfc', 'Zelda (USA) [!].sfc'];
export const SNES_EXTRA = 'mario paint (Japan).sfc';
// More entries than Drive's folder page carries (50): the rest come from the embedded view.
export const SLOW_FILES = 60;

// bigFiles: a folder "Grande" with that many files; slow: a folder "Lenta" of SLOW_FILES files;
// mixed: a folder "Misto" with a console subfolder and a file outside it.
export function driveTree({ bigFiles = 0, slow = false, mixed = false } = {}) {
  const files = (n, name) => Array.from({ length: n }, (_, i) => ({ name: name(i), size: 1 }));
  return {
    name: ROOT,
    children: [
      { name: 'SNES', children: [
        { name: SNES_FILES[0], size: 2048 },
        { name: SNES_FILES[1], size: 4096 },
        { name: 'Extras', children: [{ name: SNES_EXTRA, size: 1024 }] },
      ] },
      ...(bigFiles ? [{ name: 'Grande', children: files(bigFiles, (i) => `g${String(i).padStart(5, '0')}.bin`) }] : []),
      ...(mixed ? [{ name: 'Misto', children: [
        { name: 'SNES', children: [{ name: 'Top Gear (USA).sfc', size: 100 }] },
        { name: 'leia.txt', size: 10 },
      ] }] : []),
      ...(slow ? [{ name: 'Lenta', children: files(SLOW_FILES, (i) => `lenta ${String(i).padStart(2, '0')}.bin`) }] : []),
      { name: 'Vazia', children: [] },
      { name: 'manual.pdf', size: 512 },
    ],
  };
}

export async function driveId(server, path) {
  const res = await server.api(`/api/test/drive/id?path=${encodeURIComponent(path)}`);
  assert.equal(res.status, 200, `no Drive id for ${path}`);
  return (await res.json()).id;
}

export async function driveLink(server, path) {
  return `https://drive.google.com/drive/folders/${await driveId(server, path)}`;
}

async function driveControl(server, what) {
  const res = await server.api(`/api/test/drive/${what}`, { method: 'POST' });
  const text = await res.text();
  assert.equal(res.status, 200, `${what}: ${text}`);
  return JSON.parse(text);
}

// Requests of the folder wait in the fake Drive until release(); with `embed` only its embedded
// view waits, so the listing shows the entries of Drive's folder page first.
export async function holdFolder(server, path, { embed = false } = {}) {
  await driveControl(server, `hold?path=${encodeURIComponent(path)}${embed ? '&embed=1' : ''}`);
}

export async function waitHeld(server, count = 1) {
  assert.ok((await driveControl(server, `wait-held?count=${count}`)).held, `${count} held request(s)`);
}

export async function releaseFolders(server) {
  await driveControl(server, 'release');
}

// The artwork fakes (server started with `artwork: true`) hold a cover for each of these file
// names, so the cards of a console folder show covers and no cover request fails.
export async function serveCovers(server, names = [...SNES_FILES, SNES_EXTRA]) {
  for (const name of names) {
    const png = name.replace(/\.[^.]+$/, '') + '.png';
    const res = await server.api(`/api/test/artwork/image?name=${encodeURIComponent(png)}`, { method: 'POST' });
    assert.equal(res.status, 200, `cover ${png}: ${await res.text()}`);
  }
}

// A page test that also fails on any request that failed or got an error status: every endpoint
// the explorer and the dialog use is the real one.
export function exTest(name, fn) {
  return pageTest(name, {}, async (fixture) => {
    const failed = [];
    fixture.page.on('requestfailed', (r) => {
      // A long poll cut by the test's own reload is no failure.
      if (r.failure()?.errorText !== 'net::ERR_ABORTED') failed.push(`${r.method()} ${r.url()}: ${r.failure()?.errorText}`);
    });
    fixture.page.on('response', (r) => {
      if (r.status() >= 400) failed.push(`${r.request().method()} ${r.url()}: ${r.status()}`);
    });
    await fn(fixture);
    assert.deepEqual(failed, [], 'failed requests');
  });
}

export async function openExplorerScreen(page, server) {
  await page.goto(server.url);
  await page.waitForSelector('#list-active:not([aria-busy])', { state: 'attached' });
  await page.waitForSelector('#conn-dot-top[data-state="live"]', { state: 'attached' });
  await page.locator('.sidebar [data-nav="explorar"]').click();
  await page.locator('#panel-explorar:not([hidden])').waitFor();
}

// A console folder's cover requests end 404 on a server without covers for its names; the own
// sources walk allows that console line (it opens the explorer without serving covers).
export const CAPA_404 = /status of 404 .*\/api\/capa\?/;
