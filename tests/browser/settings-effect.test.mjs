// Settings that take effect on the real server: the cover switch decides whether the next finished
// ROM asks the artwork services, and the number of parallel downloads saved in the page holds once
// the program opens again.
import assert from 'node:assert/strict';

import { apiAdd, serverRow, waitServer, waitToast } from './downloads-support.mjs';
import { pageTest, useBrowser } from './support/browser.mjs';
import { useFileServer } from './support/file-server.mjs';
import { useServer } from './support/server.mjs';
import { openSettings, serverSettings } from './settings-support.mjs';

useBrowser();
const files = useFileServer({ slowSeconds: 3, slowSize: 192 * 1024 });
const server = useServer({ artwork: true });

// What the artwork fakes were asked, lower-cased (the lookups use the file's own name).
async function artworkTargets() {
  const { targets } = await (await server.api('/api/test/artwork/requests')).json();
  return targets.map((t) => t.toLowerCase());
}

// Downloads the small ROM "<name>.sfc" as a SNES game and waits until the server has it finished.
async function finishRom(name) {
  files.serve(`/${name}.sfc`, { body: `rom ${name}` });
  const row = await apiAdd(server, files.urlFor(`/${name}.sfc`), { category_override: 'ROMs/SNES' });
  await waitServer(() => serverRow(server, row.ID), (r) => r?.Status === 'completed', { what: `${name} finished` });
}

async function flipCovers(page, want) {
  const box = page.locator('#st-fetch-boxart');
  assert.equal(await box.isChecked(), !want);
  await box.click();
  await waitToast(page, (m, text) => m.msg === text, { arg: want ? 'Ligado' : 'Desligado' });
  await page.locator('#toast-stack .toast').evaluateAll((ts) => ts.forEach((t) => t.remove()));
  assert.equal((await serverSettings(server)).fetch_boxart, want ? '1' : '0');
}

pageTest('the cover switch decides whether the next finished ROM asks for its cover', async ({ page }) => {
  await openSettings(page, server);
  await flipCovers(page, false);
  await flipCovers(page, true);
  await finishRom('alpha');
  await waitServer(artworkTargets, (ts) => ts.some((t) => t.includes('alpha')), { what: 'a cover request for alpha' });

  await flipCovers(page, false);
  await finishRom('beta');
  await flipCovers(page, true);
  await finishRom('gamma');
  const targets = await waitServer(artworkTargets, (ts) => ts.some((t) => t.includes('gamma')),
    { what: 'a cover request for gamma' });
  assert.deepEqual(targets.filter((t) => t.includes('beta')), [], 'the ROM finished while off asked for nothing');
});

pageTest('a saved number of parallel downloads holds once the program opens again', async ({ page }) => {
  await openSettings(page, server);
  await page.locator('#st-max').fill('2');
  await page.locator('#sec-downloads .st-save').click();
  await page.locator('#st-max-note', { hasText: 'Vale quando o programa abrir de novo.' }).waitFor();
  assert.equal((await serverSettings(server)).max_concurrent_downloads, '2');

  // The page leaves before the server stops, so no reconnection is attempted meanwhile.
  await page.goto('about:blank');
  await server.restart();
  files.reset();
  const ids = [];
  for (let i = 1; i <= 4; i++) ids.push((await apiAdd(server, files.urlFor(`/slow.bin?copia=${i}`))).ID);
  await waitServer(() => Promise.all(ids.map((id) => serverRow(server, id))),
    (rows) => rows.every((r) => r?.Status === 'completed'), { timeout: 60000, what: 'the four downloads' });
  assert.equal(files.peakParallel(), 2, 'two downloads, and never more, ran side by side');

  await openSettings(page, server);
  assert.equal(await page.locator('#st-max').inputValue(), '2');
  assert.equal(await page.locator('#st-sum-downloads').textContent(), '2 ao mesmo tempo');
});
