// The settings as a new user meets them: the side list with the scroll-spy at 1280 px, the grouped
// list and one card at a time at 767 px, and Ctrl+S in a card.
import assert from 'node:assert/strict';

import { DESKTOP, pageTest, useBrowser } from './support/browser.mjs';
import { focusWalk } from './support/focus-walk.mjs';
import { shot } from './support/shots.mjs';
import { useServer } from './support/server.mjs';
import { openSettings, serverSettings } from './settings-support.mjs';

useBrowser();
const server = useServer();

pageTest('the settings walk: sections, the phone list and Ctrl+S', async ({ page }) => {
  await openSettings(page, server);
  const nav = page.locator('#st-nav');
  assert.ok(await nav.isVisible());
  assert.deepEqual(await nav.locator('a').allTextContents(),
    ['Pastas', 'Downloads', 'Idioma', 'Chaves e tokens', 'RomM', 'Internet Archive', 'Status', 'Sobre']);
  await nav.getByText('Status').click();
  await page.waitForFunction(() => document.querySelector('#st-nav a.current')?.dataset.sec === 'sec-status');
  // The chosen section holds the mark until its smooth scroll has ended; only then does the
  // spy follow the user's own scrolling.
  await page.waitForFunction(() => stScrollTarget === null);
  // Scrolling back up moves the mark with it.
  await page.locator('#main').evaluate((m) => m.scrollTo({ top: 0 }));
  await page.waitForFunction(() => document.querySelector('#st-nav a.current')?.dataset.sec === 'sec-pastas');
  await shot(page, 'settings', 'sections');
  await focusWalk(page, { within: '#panel-settings', start: '#st-nav a' });

  // Ctrl+S in a card presses its button and the browser does not save the page.
  await page.locator('#st-max').fill('4');
  const prevented = await page.locator('#st-max').evaluate((el) => new Promise((resolve) => {
    document.addEventListener('keydown', (ev) => resolve(ev.defaultPrevented), { once: true });
    el.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true, cancelable: true }));
  }));
  assert.ok(prevented, 'the browser save is suppressed');
  await page.locator('#st-note-downloads', { hasText: 'Salvo agora' }).waitFor();
  assert.equal((await serverSettings(server)).max_concurrent_downloads, '4');
  await page.locator('#st-max').focus();
  await page.keyboard.press('Control+S');

  // A phone-sized window: the grouped list, one card, and back.
  await page.setViewportSize({ width: 767, height: 800 });
  const list = page.locator('#st-mlist');
  await list.waitFor();
  assert.deepEqual(await list.locator('.wl-group-title').allTextContents(), ['Geral', 'Integrações', 'Sistema']);
  assert.equal(await page.locator('#st-sum-downloads').textContent(), '4 ao mesmo tempo');
  assert.equal(await page.locator('#st-sum-chaves').textContent(), '0 de 3');
  await shot(page, 'settings', 'phone-list');
  const row = list.locator('[data-sec="sec-downloads"]');
  await row.click();
  assert.equal(await page.locator('#top-title').textContent(), 'Downloads');
  await page.locator('#sec-downloads').waitFor();
  assert.ok(await page.locator('#sec-pastas').isHidden());
  assert.ok(await list.isHidden());
  await shot(page, 'settings', 'phone-card');
  await focusWalk(page, { within: '#panel-settings', start: '#st-back' });
  await page.getByRole('button', { name: 'Configurações' }).click();
  assert.equal(await page.locator('#top-title').textContent(), 'Configurações');
  assert.ok(await list.isVisible());
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.sec), 'sec-downloads');
  await page.setViewportSize(DESKTOP);
});
