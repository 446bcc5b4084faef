// Names stay exactly as on disk in English: downloads whose names are dictionary words show
// verbatim in the card and its tooltip, in "Download complete: …", in the details panel, in the
// remove dialog and its "Removed" notice, and on the library card.
import assert from 'node:assert/strict';

import { patternBytes } from './support/file-server.mjs';
import {
  apiAdd, cardIn, dlTest, openHome, serverRow, useDownloadServers, waitServer, waitToast,
} from './downloads-support.mjs';

const { files, server } = useDownloadServers();
const NAMES = ['Filmes.png', 'Jogos.mp4', 'Pausado.txt'];

dlTest('names that are Portuguese words show as on disk in the English page', { locale: 'en-US' },
    async ({ page }) => {
      await openHome(page, server);
      // The server names the file (the clean title may drop the extension): whatever it shows,
      // a dictionary word among it stays as it is.
      const ids = [];
      const shown = [];
      for (const name of NAMES) {
        files.serve(`/${name}`, { body: patternBytes(16 * 1024, name) });
        const rec = await apiAdd(server, files.urlFor(`/${name}`));
        const row = await waitServer(() => serverRow(server, rec.ID), (r) => r.Status === 'completed',
            { what: `${name} completed`, timeout: 30000 });
        ids.push(rec.ID);
        shown.push(row.Filename.String);
        assert.ok(name.startsWith(row.Filename.String), `${name} became ${row.Filename.String}`);
        await waitToast(page, (m, a) => m.msg === `Download complete: ${a}`, { arg: row.Filename.String });
      }
      await page.evaluate(() => switchTab('all'));
      for (const [i, name] of shown.entries()) {
        const card = cardIn(page, 'all', ids[i]);
        await card.waitFor();
        const title = await card.locator('.dl-name').evaluate((e) => [e.textContent, e.title]);
        assert.ok(title[0].includes(name) && title[1].includes(name), `card of ${name}: ${title}`);
      }

      // The details panel and the remove dialog with its notice.
      const label = await page.evaluate((id) => cleanTitle(dlName(dlGet(id))), ids[0]);
      assert.ok(label.startsWith('Filmes'), label);
      await page.evaluate((id) => openDownloadDetails(id), ids[0]);
      await page.waitForFunction(() => !document.getElementById('ddp').hidden);
      assert.ok((await page.locator('#ddp').textContent()).includes(shown[0]));
      await page.evaluate(() => closeDownloadDetails());
      await page.evaluate((id) => { deleteDownload(id); }, ids[0]);
      await page.waitForSelector('.modal-overlay.open #confirm-title');
      assert.equal(await page.locator('#confirm-title').textContent(), `Remove ${label}?`);
      await page.locator('#confirm-ok').click();
      await waitToast(page, (m, a) => m.msg === `Removed: ${a}`, { arg: label });

      // The library card of a file still there.
      await page.evaluate(() => switchTab('library'));
      await page.waitForFunction((n) => [...document.querySelectorAll('#panel-completed [data-mg-idx]')]
          .some((c) => c.textContent.includes(n)), shown[1]);
      const cards = await page.evaluate(() => [...document.querySelectorAll('#panel-completed [data-mg-idx]')]
          .map((c) => c.textContent.replace(/\s+/g, ' ').trim()));
      for (const word of ['Jogos', 'Pausado']) {
        assert.ok(cards.some((c) => c.includes(word)), `${word} on a library card: ${cards.join(' | ')}`);
      }
      assert.ok(!cards.some((c) => /Games|Paused/.test(c)), cards.join(' | '));
    });

dlTest('a wishlist title and an own source named like interface words stay as written', { locale: 'en-US' },
    async ({ page }) => {
      await openHome(page, server);
      await page.evaluate(async () => {
        await api('POST', '/wishlist', { title: 'Concluído', console: '', cronologia: '' });
        await api('PUT', '/fontes', { fontes: [{ nome: 'Remover', url: 'https://example.invalid/jogos/' }] });
      });
      await page.evaluate(() => { switchTab('wishlist'); return loadWishlist(); });
      await page.waitForFunction(() => [...document.querySelectorAll('.wl-title')]
          .some((e) => e.textContent === 'Concluído'));
      assert.equal(await page.locator('.wl-title').first().getAttribute('title'), 'Concluído');
      await page.evaluate(() => { switchTab('fontes'); return loadFontes(); });
      await page.waitForFunction(() => [...document.querySelectorAll('.fo-name')]
          .some((e) => e.textContent === 'Remover'));
      const names = await page.evaluate(() => [...document.querySelectorAll('.fo-name, .wl-title')]
          .map((e) => e.textContent));
      assert.ok(!names.some((n) => /^(Remove|Finished)$/.test(n)), names.join(' | '));
    });
