// The English tour on the real server: every screen that exists, a failed download with the
// server's message, the details panel and the dialogs, then the phone sheets. Afterwards the
// translator's record of missing texts holds nothing beyond brand names (i18n-allow.json), and
// no text a person reads on the page keeps a Portuguese accented letter or a common Portuguese
// word.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { openApp } from './shell-support.mjs';
import { PHONE, pageTest, useBrowser } from './support/browser.mjs';
import { useFileServer } from './support/file-server.mjs';
import { useServer } from './support/server.mjs';

useBrowser();
const server = useServer();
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

pageTest('the English tour on a phone: the add sheet, the More sheet and the settings list',
    { locale: 'en-US', viewport: PHONE, contextOptions: { hasTouch: true, isMobile: true } },
    async ({ page }) => {
      await englishPage(page);
      await page.evaluate(() => openPasteSheet());
      await settle(page);
      const sheet = await portugueseLeft(page);
      await page.evaluate(() => { closeTopOverlay(); openMoreSheet(); });
      await settle(page);
      const more = await portugueseLeft(page);
      await page.evaluate(() => { closeTopOverlay(); switchTab('settings'); });
      await settle(page);
      assert.deepEqual(
          { missing: await missing(page), sheet, more, settings: await portugueseLeft(page) },
          { missing: [], sheet: [], more: [], settings: [] });
      // The screens' requests may still be passing through the stand-in routes.
      await page.unrouteAll({ behavior: 'ignoreErrors' });
    });
