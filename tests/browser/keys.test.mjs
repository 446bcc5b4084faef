// The page's global keys on the real server: a paste anywhere goes to the link field, "/" finds
// the screen's search, and Escape closes one thing at a time.
import assert from 'node:assert/strict';

import { COVER_404, chooseCardAction, openDetails, openHome } from './downloads-support.mjs';
import { driveLink, driveTree, openExplorerScreen, ROOT } from './explorer-support.mjs';
import { PHONE, pageTest, useBrowser } from './support/browser.mjs';
import { serverSettings } from './settings-support.mjs';
import { addWishlist } from './support/seed.mjs';
import { useServer } from './support/server.mjs';

useBrowser();
const GAME = 'Super Mario World (USA).sfc';
const server = useServer({
  fakeDrive: driveTree(),
  seed: {
    downloads: [
      { url: 'http://127.0.0.1:9/seed/1', status: 'completed', category: 'ROMs/SNES', name: GAME, bytes: 64 },
      { url: 'http://127.0.0.1:9/seed/2', status: 'paused', name: 'Pausado.bin', bytes: 64 },
    ],
  },
});

const keyTest = (name, options, fn) =>
  pageTest(name, { ...options, allowConsole: [COVER_404, /status of 404 .*\/api\/capa\?/] }, fn);

// Counts the page's route previews and the paste events the link field receives.
async function watchPreviews(page) {
  await page.addInitScript(() => {
    window.__previews = 0;
    const orig = window.fetch;
    window.fetch = function(input, init) {
      if (String(input).endsWith('/api/route/preview')) window.__previews++;
      return orig.call(this, input, init);
    };
  });
}

// Dispatches a paste event carrying `text` on the focused element (or `selector`); returns whether
// the page suppressed the browser's own paste.
function pasteEvent(page, text, selector = null) {
  return page.evaluate(([t, sel]) => {
    const data = new DataTransfer();
    data.setData('text/plain', t);
    const ev = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
    (sel ? document.querySelector(sel) : document.activeElement || document.body).dispatchEvent(ev);
    return ev.defaultPrevented;
  }, [text, selector]);
}

const blur = (page) => page.evaluate(() => document.activeElement && document.activeElement.blur());
const activeId = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

async function expectedCategory(link) {
  const res = await server.api('/api/route/preview', { method: 'POST', body: { url: link } });
  assert.equal(res.status, 200);
  const cat = (await res.json()).category;
  return cat && cat !== 'Outros' ? cat : '';
}

keyTest('a paste outside any field fills the link field, clears its mark, focuses it and asks the preview once', {}, async ({ page }) => {
  await watchPreviews(page);
  await openHome(page, server);
  const link = `http://127.0.0.1:9/${encodeURIComponent(GAME)}`;
  const want = await expectedCategory(link);
  assert.notEqual(want, '', 'the server routes the link to a category');
  await page.evaluate(() => {
    const f = document.getElementById('url-input');
    f.classList.add('is-invalid');
    f.setAttribute('aria-invalid', 'true');
    window.__fieldPastes = 0;
    f.addEventListener('paste', () => window.__fieldPastes++);
  });
  await blur(page);
  const preview = page.waitForResponse((r) => r.url().endsWith('/api/route/preview'));
  assert.equal(await pasteEvent(page, `  ${link}\n`), true, 'the browser paste is suppressed');
  const field = page.locator('#url-input');
  assert.equal(await field.inputValue(), link);
  assert.equal(await activeId(page), 'url-input');
  assert.equal(await field.evaluate((f) => f.classList.contains('is-invalid') || f.hasAttribute('aria-invalid')), false);
  assert.equal(await page.evaluate(() => window.__fieldPastes), 1);
  await preview;
  await page.waitForFunction((c) => document.getElementById('cat-override').value === c, want);
  assert.equal(await page.evaluate(() => window.__previews), 1);
});

keyTest('a paste does nothing in a field, over an overlay, or with blank text', {}, async ({ page }) => {
  await addWishlist(server, [{ title: 'Chrono Trigger', console: 'Super Nintendo' }]);
  await openHome(page, server);
  await page.locator('.sidebar [data-nav="wishlist"]').click();
  const search = page.locator('#wl-search');
  await search.focus();
  assert.equal(await pasteEvent(page, 'https://example.invalid/x.iso'), false, 'the field keeps its own paste');
  assert.equal(await page.locator('#url-input').inputValue(), '');
  assert.equal(await activeId(page), 'wl-search');

  await blur(page);
  assert.equal(await pasteEvent(page, ' \n\t '), false);
  assert.equal(await page.locator('#url-input').inputValue(), '');

  await page.locator('#wl-import-btn').click();
  await page.locator('#bulk-import-modal.open').waitFor();
  await blur(page);
  assert.equal(await pasteEvent(page, 'https://example.invalid/y.iso', 'body'), false);
  assert.equal(await page.locator('#url-input').inputValue(), '');
  assert.equal(await page.locator('#bulk-import-modal.open').count(), 1);
});

keyTest('on a phone a paste opens the add sheet holding the link', { viewport: PHONE }, async ({ page }) => {
  await openHome(page, server);
  await blur(page);
  assert.equal(await pasteEvent(page, ' magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567 ', 'body'), true);
  await page.locator('#add-sheet.open').waitFor();
  assert.equal(await page.locator('#add-sheet-body #url-input').inputValue(),
    'magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567');
});

keyTest('a real Ctrl+V outside a field lands in the link field, and inside the wishlist search stays there', {}, async ({ page, context }) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(server.url).origin });
  await openHome(page, server);
  const link = 'http://127.0.0.1:9/real-paste.iso';
  await page.evaluate((t) => navigator.clipboard.writeText(t), link);
  await page.locator('#dl-summary').click();
  await page.keyboard.press('Control+V');
  await page.waitForFunction((t) => document.getElementById('url-input').value === t, link);
  assert.equal(await activeId(page), 'url-input');

  await page.locator('#url-input').fill('');
  await page.locator('.sidebar [data-nav="wishlist"]').click();
  await page.locator('#wl-search').focus();
  await page.keyboard.press('Control+V');
  await page.waitForFunction((t) => document.getElementById('wl-search').value === t, link);
  assert.equal(await page.locator('#url-input').inputValue(), '');
});

const SEARCHES = [
  { nav: 'downloads', field: 'dl-search' },
  { nav: 'library', field: 'mg-search' },
  { nav: 'wishlist', field: 'wl-search' },
  { nav: 'store', field: 'st-search' },
];

keyTest('"/" focuses and selects the screen\'s search; not with Ctrl, nor inside a field', {}, async ({ page }) => {
  await openHome(page, server);
  const slash = async (nav, field) => {
    await page.locator(`#${field}`).fill('abc');
    await blur(page);
    await page.keyboard.press('/');
    assert.equal(await activeId(page), field, `"/" on ${nav}`);
    assert.deepEqual(await page.locator(`#${field}`).evaluate((f) => [f.selectionStart, f.selectionEnd, f.value]),
      [0, 3, 'abc'], `the text of ${field} is selected, not typed over`);
    await page.locator(`#${field}`).fill('');
  };
  for (const { nav, field } of SEARCHES) {
    await page.locator(`.sidebar [data-nav="${nav}"]`).click();
    await page.locator(`#${field}`).waitFor();
    await slash(nav, field);
  }
  await openExplorerScreen(page, server);
  await page.locator('#ex-link').fill(await driveLink(server, `${ROOT}/SNES`));
  await page.locator('#ex-link').press('Enter');
  await page.locator('#ex-search').waitFor();
  await slash('explorar', 'ex-search');

  await page.locator('.sidebar [data-nav="downloads"]').click();
  await blur(page);
  await page.keyboard.press('Control+/');
  assert.notEqual(await activeId(page), 'dl-search', 'Ctrl+/ is not the shortcut');
  await page.locator('#url-input').focus();
  await page.keyboard.press('/');
  assert.equal(await activeId(page), 'url-input');
  assert.equal(await page.locator('#url-input').inputValue(), '/', 'inside a field "/" is typed');
});

keyTest('Escape: a menu closes alone; then the top overlay, then the details panel', {}, async ({ page }) => {
  await openHome(page, server);
  await page.locator('#dl-tabs [data-tab="all"]').click();
  await page.locator('#url-input').fill('http://127.0.0.1:9/kept.iso');
  const card = page.locator('#list-all > .dl-row > .dl-card', { hasText: 'Pausado.bin' });
  const more = await chooseCardAction(page, card, 'Detalhes e edição');
  await page.locator('#ddp:not([hidden])').waitFor();
  await page.locator('#ddp-close').click();
  await more.click();
  await page.locator('.menu').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.menu').count(), 0, 'the menu closed');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Mais ações');
  assert.equal(await page.locator('#url-input').inputValue(), 'http://127.0.0.1:9/kept.iso', 'nothing else moved');

  await openDetails(page, card);
  await page.evaluate(() => openBulkImportModal());
  await page.locator('#bulk-import-modal.open').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#bulk-import-modal.open').count(), 0, 'the overlay closed first');
  assert.equal(await page.locator('#ddp').isHidden(), false, 'the panel stays');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#ddp').isHidden(), true, 'then the panel');
  assert.equal(await page.locator('#url-input').inputValue(), 'http://127.0.0.1:9/kept.iso');
});

keyTest('Escape empties the link field or a search holding text, telling its listeners, and blurs it', {}, async ({ page }) => {
  await openHome(page, server);
  const field = page.locator('#url-input');
  await field.fill('http://127.0.0.1:9/x.iso');
  await field.evaluate((f) => f.classList.add('is-invalid'));
  await field.press('Escape');
  assert.equal(await field.inputValue(), '');
  assert.equal(await field.evaluate((f) => f.classList.contains('is-invalid')), false, 'its input listener ran');
  assert.notEqual(await activeId(page), 'url-input');

  await field.focus();
  await field.press('Escape');
  assert.equal(await activeId(page), 'url-input', 'an empty field keeps the focus');

  await page.locator('#dl-tabs [data-tab="all"]').click();
  const rows = page.locator('#list-all > .dl-row');
  await rows.nth(1).waitFor();
  const search = page.locator('#dl-search');
  await search.fill('pausado');
  await page.waitForFunction(() => document.querySelectorAll('#list-all > .dl-row').length === 1);
  await search.press('Escape');
  assert.equal(await search.inputValue(), '');
  assert.notEqual(await activeId(page), 'dl-search');
  await page.waitForFunction(() => document.querySelectorAll('#list-all > .dl-row').length === 2);
});

keyTest('Escape in the explorer search with text clears only the search', {}, async ({ page }) => {
  await openExplorerScreen(page, server);
  await page.locator('#ex-link').fill(await driveLink(server, `${ROOT}/SNES`));
  await page.locator('#ex-link').press('Enter');
  const search = page.locator('#ex-search');
  await search.fill('zelda');
  await search.press('Escape');
  assert.equal(await search.inputValue(), '');
  assert.equal(await activeId(page), 'ex-search', 'the explorer keeps the focus in its search');
  assert.equal(await page.locator('#ex-folder').isVisible(), true, 'the folder stays open');
});

keyTest('on a phone Escape leaves the open settings section', { viewport: PHONE }, async ({ page }) => {
  await openHome(page, server);
  await page.locator('.bottom-nav [data-nav="more"]').click();
  await page.locator('#more-sheet.open [data-nav="settings"]').click();
  await page.locator('#st-mlist [data-sec="sec-downloads"]').click();
  await page.locator('#st-back').waitFor();
  assert.equal(await page.locator('#top-title').textContent(), 'Downloads');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#st-back').isHidden(), true);
  assert.equal(await page.locator('#top-title').textContent(), 'Configurações');
  assert.equal(await page.locator('#st-mlist').isVisible(), true);
  assert.equal(await page.evaluate(() => currentScreen), 'settings', 'the screen stays');
});

keyTest('Ctrl+S in a settings card saves that card once, and the browser does not save the page', {}, async ({ page }) => {
  await openHome(page, server);
  await page.locator('.sidebar [data-nav="settings"]').click();
  const field = page.locator('#st-max');
  await field.waitFor();
  const puts = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && r.url().endsWith('/api/settings')) puts.push(r.postDataJSON());
  });
  await field.fill('3');
  const prevented = await field.evaluate((el) => new Promise((resolve) => {
    window.addEventListener('keydown', (ev) => resolve(ev.defaultPrevented), { once: true });
    el.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true, cancelable: true }));
  }));
  assert.equal(prevented, true, 'the browser save is suppressed');
  await page.locator('#sec-downloads .st-note', { hasText: 'Salvo agora' }).waitFor();
  assert.deepEqual(puts.filter((p) => p.key === 'max_concurrent_downloads'), [{ key: 'max_concurrent_downloads', value: '3' }]);
  assert.equal((await serverSettings(server)).max_concurrent_downloads, '3');
});
