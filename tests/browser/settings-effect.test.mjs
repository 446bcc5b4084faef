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

async function artworkTargets() {
  return (await (await server.api('/api/test/artwork/requests')).json()).targets;
}

// Downloads a small ROM named `name` as a SNES game and waits until the server has it finished.
async function finishRom(path, name) {
  files.serve(path, { body: `rom ${name}`, disposition: name });
  const row = await apiAdd(server, files.urlFor(path), { category_override: 'ROMs/SNES' });
  await waitServer(() => serverRow(server, row.ID), (r) => r?.Status === 'completed', { what: `${name} finished` });
}

async function flipCovers(page, want) {
  const box = page.locator('#st-fetch-boxart');
  assert.equal(await box.isChecked(), !want);
  await box.click();
  await waitToast(page, (m) => m.msg === (want ? 'Ligado' : 'Desligado'));
  await page.locator('#toast-stack .toast').evaluateAll((ts) => ts.forEach((t) => t.remove()));
  assert.equal((await serverSettings(server)).fetch_boxart, want ? '1' : '0');
}

pageTest('the cover switch decides whether the next finished ROM asks for its cover', async ({ page }) => {
  await openSettings(page, server);
  await flipCovers(page, false);
  await flipCovers(page, true);
  await finishRom('/alpha.sfc', 'Alpha Quest (USA).sfc');
  await waitServer(artworkTargets, (ts) => ts.some((t) => t.includes('Alpha')), { what: 'a cover request for Alpha' });

  await flipCovers(page, false);
  await finishRom('/beta.sfc', 'Beta Quest (USA).sfc');
  await flipCovers(page, true);
  await finishRom('/gamma.sfc', 'Gamma Quest (USA).sfc');
  const targets = await waitServer(artworkTargets, (ts) => ts.some((t) => t.includes('Gamma')),
    { what: 'a cover request for Gamma' });
  assert.deepEqual(targets.filter((t) => t.includes('Beta')), [], 'the ROM finished while off asked for nothing');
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
  const ids = [];
  for (let i = 1; i <= 4; i++) ids.push((await apiAdd(server, files.urlFor(`/slow.bin?copia=${i}`))).ID);
  let most = 0;
  await waitServer(async () => {
    const rows = await Promise.all(ids.map((id) => serverRow(server, id)));
    const active = rows.filter((r) => r?.Status === 'active').length;
    assert.ok(active <= 2, `${active} downloads ran at once`);
    most = Math.max(most, active);
    return rows;
  }, (rows) => rows.every((r) => r?.Status === 'completed'), { timeout: 60000, what: 'the four downloads' });
  assert.equal(most, 2, 'two ran side by side');

  await openSettings(page, server);
  assert.equal(await page.locator('#st-max').inputValue(), '2');
  assert.equal(await page.locator('#st-sum-downloads').textContent(), '2 ao mesmo tempo');
});
