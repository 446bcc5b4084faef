// The page inside the phone apps: with a host bridge (a `MoxelApp` object, or a WebKit message
// handler named "moxel") the page hides what opens folders on the server's machine and offers the
// way back to the app's start screen, calling the host only when the user asks; without one (also
// a host object lacking `openLauncher`, or a handler of another name) nothing changes.
import assert from 'node:assert/strict';

import { PHONE } from './support/browser.mjs';
import { patternBytes } from './support/file-server.mjs';
import { downloadServed } from './support/seed.mjs';
import { cardIn, dlTest, openDetails, openHome, useDownloadServers } from './downloads-support.mjs';

const { files, server } = useDownloadServers();

// Each host records every call it gets in window.__hostCalls: [kind, arguments...].
const HOSTS = [
  { name: 'no bridge', bridge: false, install: () => {} },
  {
    name: 'a host object without openLauncher and a handler of another name',
    bridge: false,
    install: () => {
      window.MoxelApp = { fechar: (...a) => window.__hostCalls.push(['MoxelApp.fechar', ...a]) };
      window.webkit = { messageHandlers: { outro: { postMessage: (...a) => window.__hostCalls.push(['outro', ...a]) } } };
    },
  },
  {
    name: 'the MoxelApp object',
    bridge: true,
    call: ['MoxelApp.openLauncher'],
    install: () => {
      window.MoxelApp = { openLauncher: (...a) => window.__hostCalls.push(['MoxelApp.openLauncher', ...a]) };
    },
  },
  {
    name: 'the WebKit message handler "moxel"',
    bridge: true,
    call: ['moxel', 'openLauncher'],
    install: () => {
      window.webkit = { messageHandlers: { moxel: { postMessage: (...a) => window.__hostCalls.push(['moxel', ...a]) } } };
    },
  },
];

let finished = null;

// One finished download, shared by the cases: its card and its details panel offer "Abrir pasta".
async function finishedDownload() {
  if (finished) return finished;
  finished = (await downloadServed(files, server, 'ponte.bin', patternBytes(4096, 'ponte'))).ID;
  return finished;
}

const hostCalls = (page) => page.evaluate(() => window.__hostCalls);
const display = (page, sel) => page.locator(sel).evaluateAll((els) => els.map((e) => getComputedStyle(e).display));

for (const host of HOSTS) {
  dlTest(`the phone bridge with ${host.name}`, async ({ page }) => {
    const id = await finishedDownload();
    await page.addInitScript(`window.__hostCalls = []; (${host.install})();`);
    await openHome(page, server);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('in-app')), host.bridge);

    // The card and the details panel of the finished download.
    await page.evaluate(() => switchTab('all'));
    const card = cardIn(page, 'all', id);
    await card.waitFor();
    assert.equal(await card.locator('[data-act="folder"]').count(), 1, 'the card draws the button');
    assert.equal(await card.locator('[data-act="folder"]').isVisible(), !host.bridge);
    await openDetails(page, card);
    assert.equal(await page.locator('#ddp-folder').isVisible(), !host.bridge);
    await page.keyboard.press('Escape');
    await page.locator('#ddp').waitFor({ state: 'hidden' });

    // The settings' games and emulators folder fields, and anything else marked for the desktop.
    const rows = await display(page, '.hide-in-app');
    assert.ok(rows.length >= 2, 'the settings mark their folder rows');
    assert.deepEqual(rows.map((d) => d === 'none'), rows.map(() => host.bridge));

    // The sidebar's server chip.
    const chip = page.locator('#server-chip');
    const attrs = await chip.evaluate((e) => [e.getAttribute('role'), e.getAttribute('tabindex'), e.getAttribute('title')]);
    assert.deepEqual(attrs, host.bridge
      ? ['button', '0', 'Trocar entre este aparelho e um servidor']
      : [null, null, null]);
    assert.deepEqual(await hostCalls(page), [], 'nothing is called at load');
    await chip.click();
    const afterClick = await hostCalls(page);
    await chip.focus();
    await page.keyboard.press('Enter');
    const afterEnter = await hostCalls(page);

    // The More sheet on a phone.
    await page.setViewportSize(PHONE);
    await page.locator('.bottom-nav [data-nav="more"]').click();
    await page.locator('#more-sheet.open').waitFor();
    const trocar = page.locator('#more-switch-server');
    assert.equal(await trocar.isVisible(), host.bridge);
    if (host.bridge) {
      assert.equal(await trocar.textContent(), 'Trocar');
      await trocar.click();
    }
    const afterTrocar = await hostCalls(page);
    assert.deepEqual({ afterClick, afterEnter, afterTrocar }, host.bridge
      ? { afterClick: [host.call], afterEnter: [host.call, host.call], afterTrocar: [host.call, host.call, host.call] }
      : { afterClick: [], afterEnter: [], afterTrocar: [] });
  });
}

dlTest('inside the app the English page titles the server chip in English', { locale: 'en-US' }, async ({ page }) => {
  await page.addInitScript(() => {
    window.MoxelApp = { openLauncher: () => {} };
  });
  await openHome(page, server);
  assert.equal(await page.locator('#server-chip').getAttribute('title'), 'Switch between this device and a server');
  await page.setViewportSize(PHONE);
  await page.locator('.bottom-nav [data-nav="more"]').click();
  await page.locator('#more-sheet.open').waitFor();
  assert.equal(await page.locator('#more-switch-server').textContent(), 'Switch');
});
