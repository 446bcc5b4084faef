// The English tour on the real server: every screen that exists, a failed download with the
// server's message, the details panel and the dialogs, the screens again holding data (a torrent
// waiting for its files, the library, the wishlist and its candidates, the store after a scan, a
// Drive folder, the own sources), then the phone sheets. Afterwards the
// translator's record of missing texts holds nothing beyond brand names (i18n-allow.json), and
// no text a person reads on the page keeps a Portuguese accented letter or a common Portuguese
// word.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { COVER_404, apiAdd, uploadTorrent } from './downloads-support.mjs';
import { CAPA_404, ROOT, driveLink, driveTree } from './explorer-support.mjs';
import { openApp } from './shell-support.mjs';
import { scanThroughApi, serveWebDir } from './store-support.mjs';
import { makeTorrent } from './support/bencode.mjs';
import { PHONE, pageTest, useBrowser } from './support/browser.mjs';
import { patternBytes, useFileServer } from './support/file-server.mjs';
import { addWishlist, setOwnSources, waitCompleted } from './support/seed.mjs';
import { useServer } from './support/server.mjs';
import { NO_MATCH_404 } from './wishlist-support.mjs';

useBrowser();
const server = useServer({ fakeDrive: driveTree() });
const files = useFileServer();
const ALLOW = new Set(JSON.parse(readFileSync(new URL('./i18n-allow.json', import.meta.url), 'utf8')));

async function englishPage(page) {
  await page.addInitScript(() => {
    window.MOXEL_I18N_FALTAS = new Set();
  });
  await openApp(page, server.url);
}

// Waits for the translator's watchers to have run over the latest changes.
async function settle(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
}

// Texts and attributes a person reads, outside the parts the translator keeps as written.
async function portugueseLeft(page) {
  return page.evaluate(() => {
    const WORDS = /\b(não|você|para|pasta|arquivo|arquivos|baixar|nenhum|nada|com|sem|ainda|agora|de novo)\b/i;
    const ACCENT = /[áàâãéêíóôõúç]/i;
    const kept = '[data-no-i18n],script,style,code,pre,textarea,.mono:not([data-i18n]),.mono-sm:not([data-i18n]),.kbd,.num';
    const out = new Set();
    const look = (s, where) => {
      const v = (s || '').trim();
      if (v && (ACCENT.test(v) || (WORDS.test(v) && !v.includes('://')))) out.add(`${where}: ${v}`);
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.nodeType === 3) {
        if (!n.parentElement.closest(kept)) look(n.nodeValue, 'text');
      } else if (!n.closest('[data-no-i18n],script,style,code,pre')) {
        for (const a of ['title', 'placeholder', 'aria-label', 'alt']) look(n.getAttribute(a), a);
      }
    }
    look(document.title, 'title');
    return [...out];
  });
}

async function missing(page) {
  await settle(page);
  const faltas = await page.evaluate(() => [...MOXEL_I18N_FALTAS]);
  return faltas.map((s) => s.trim()).filter((s) => s && !ALLOW.has(s));
}

pageTest('the English tour of the desktop page leaves no Portuguese text', { locale: 'en-US' },
    async ({ page, allowConsole }) => {
      allowConsole(/404/);
      await englishPage(page);
      // A real failed download: the server's own message reaches the card and the panel.
      const id = await page.evaluate(async (url) => {
        const r = await api('POST', '/downloads', { url });
        return Number(r.ID ?? r.id ?? (Array.isArray(r) ? r[0].ID : 0));
      }, files.urlFor('/missing.bin'));
      await page.waitForFunction((i) => downloads.get(i)?.Status === 'error', id, { polling: 100 });
      for (const tab of ['active', 'awaiting_selection', 'paused', 'error', 'all', 'recent']) {
        await page.evaluate((t) => switchTab(t), tab);
        await settle(page);
      }
      await page.evaluate((i) => { switchTab('error'); openDownloadDetails(i); }, id);
      await settle(page);
      await page.evaluate(() => closeDownloadDetails());
      for (const screen of ['library', 'wishlist', 'store', 'explorar', 'fontes', 'settings']) {
        await page.evaluate((s) => switchTab(s), screen);
        await settle(page);
      }
      // The failure notice names the download; without a name yet it says "arquivo", which no
      // dictionary can tell from a file of that name. It is checked, then put away.
      assert.match(await page.locator('.toast-msg').first().textContent(), /^Download failed: /);
      await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
      const left = [];
      const look = async (step) => {
        await settle(page);
        for (const v of await portugueseLeft(page)) left.push(`${step}: ${v}`);
      };
      await look('screens');
      assert.equal(await page.locator('#server-name').textContent(), 'This computer');
      // The remove dialog of a running download (a failed one goes without asking), the local
      // import and the list of links.
      const slow = await page.evaluate(async (url) => {
        const r = await api('POST', '/downloads', { url });
        return Number(r.ID ?? r.id ?? (Array.isArray(r) ? r[0].ID : 0));
      }, files.urlFor('/slow.bin'));
      await page.waitForFunction((i) => downloads.get(i)?.Status === 'active', slow, { polling: 100 });
      await look('running download');
      await page.evaluate((i) => { switchTab('active'); deleteDownload(i); }, slow);
      await page.waitForSelector('.modal-overlay.open');
      await look('remove dialog');
      await page.evaluate(() => closeTopOverlay());
      await page.evaluate(() => openLocalModal());
      await page.waitForFunction(() => {
        const modal = document.getElementById('local-import-modal');
        return modal.classList.contains('open') && !modal.querySelector('.skel');
      });
      await look('local import');
      await page.evaluate(() => { closeLocalModal(); openBulkImportModal(); });
      await look('list of links');
      assert.deepEqual({ missing: await missing(page), left }, { missing: [], left: [] });
      // The screens' requests may still be passing through the stand-in routes.
      await page.unrouteAll({ behavior: 'ignoreErrors' });
    });

// Puts data on every screen through the real endpoints: a torrent waiting for its files, a
// finished game and a finished video, the own sources (a Drive folder and a web directory), two
// wishlist titles (one the web directory holds, one found nowhere) and a store scan over them.
async function fillScreens() {
  const torrent = await uploadTorrent(server, 'coletanea.torrent', makeTorrent([
    { path: 'Coletanea/Disco 1/jogo-a.iso', size: 64 * 1024 },
    { path: 'Coletanea/Extras/manual.pdf', size: 8 * 1024 },
    { path: 'Coletanea/leia.txt', size: 1024 },
  ], 'Coletanea'));
  const finished = [];
  for (const [name, category] of [['Top Gear (USA).sfc', 'ROMs/SNES'], ['Viagem.mp4', '']]) {
    const path = '/' + encodeURIComponent(name).replace(/[()]/g, escape);
    files.serve(path, { body: patternBytes(4096, name) });
    const row = await apiAdd(server, files.urlFor(path), category ? { category_override: category } : {});
    finished.push(row.ID);
  }
  for (const id of finished) await waitCompleted(server, id);
  const dir = serveWebDir(files, { SNES: ['Super Mario World (USA).sfc', 'Chrono Trigger (USA).sfc'] });
  await setOwnSources(server, [{ nome: 'Acervo', url: await driveLink(server, ROOT) }, { nome: 'Minha fonte', url: dir.url }]);
  await addWishlist(server, [
    { title: 'Super Mario World', console: 'Super Nintendo' },
    { title: 'Chrono Trigger', console: 'Super Nintendo' },
    { title: 'Jogo Que Não Existe', console: 'Super Nintendo' },
  ]);
  await scanThroughApi(server);
  return { torrent: torrent.ID };
}

pageTest('the English tour of the screens holding data leaves no Portuguese text',
    { locale: 'en-US', allowConsole: [COVER_404, CAPA_404, NO_MATCH_404] }, async ({ page }) => {
      const { torrent } = await fillScreens();
      await englishPage(page);
      const left = [];
      const look = async (step) => {
        await settle(page);
        for (const v of await portugueseLeft(page)) left.push(`${step}: ${v}`);
      };

      await page.evaluate(() => switchTab('awaiting_selection'));
      await page.locator(`#list-awaiting_selection .dl-row[data-id="${torrent}"] [data-act="select"]`).click();
      await page.locator('#torrent-modal.open .file-row').first().waitFor();
      await look('torrent dialog');
      await page.locator('#torrent-cancel').click();

      await page.evaluate(() => switchTab('library'));
      await page.locator('#mg-content .mg-card').nth(1).waitFor();
      await look('library grid');
      await page.locator('#mg-view-list').click();
      await page.locator('#mg-content tr[data-id]').nth(1).waitFor();
      await look('library list');
      await page.locator('#mg-view-grid').click();

      await page.evaluate(() => switchTab('wishlist'));
      const lost = page.locator('#wl-list .wl-row', { has: page.locator('.wl-title', { hasText: 'Jogo Que Não Existe' }) });
      await lost.waitFor();
      await look('wishlist');
      await lost.locator('[data-act="auto"]').click();
      await page.locator('#candidates-modal.open').waitFor();
      await look('candidates dialog');
      await page.evaluate(() => closeTopOverlay());

      await page.evaluate(() => switchTab('store'));
      await page.locator('#st-grid .st-card').nth(1).waitFor();
      await look('store after a scan');

      await page.evaluate(() => switchTab('explorar'));
      await page.locator('#ex-fontes-list button', { hasText: 'Acervo' }).click();
      await page.locator('.ex-folder-name', { hasText: 'SNES' }).waitFor();
      await page.waitForFunction(() => document.getElementById('ex-sub').textContent !== '');
      await look('Drive folder');

      await page.evaluate(() => switchTab('fontes'));
      await page.locator('#fo-list .fo-row').nth(1).waitFor();
      await look('own sources');

      assert.deepEqual({ missing: await missing(page), left }, { missing: [], left: [] });
    });

pageTest('the English tour on a phone: the add sheet, the More sheet and the settings list',
    { locale: 'en-US', viewport: PHONE, contextOptions: { hasTouch: true, isMobile: true } },
    async ({ page }) => {
      await englishPage(page);
      await page.evaluate(() => openPasteSheet());
      await settle(page);
      const sheet = await portugueseLeft(page);
      await page.evaluate(() => { closeTopOverlay(); openMoreSheet(); });
      await settle(page);
      assert.equal(await page.locator('#more-server-name').textContent(), 'This device');
      const more = await portugueseLeft(page);
      await page.evaluate(() => { closeTopOverlay(); switchTab('settings'); });
      await settle(page);
      assert.deepEqual(
          { missing: await missing(page), sheet, more, settings: await portugueseLeft(page) },
          { missing: [], sheet: [], more: [], settings: [] });
      // The screens' requests may still be passing through the stand-in routes.
      await page.unrouteAll({ behavior: 'ignoreErrors' });
    });
