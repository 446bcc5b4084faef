// The explorer's long poll against the real server: while a folder is still being read, a reply
// with no news is asked again only after 250 ms, never in a tight loop.
import assert from 'node:assert/strict';

import { driveLink, driveTree, exTest, holdFolder, openExplorerScreen, releaseFolders, ROOT, SLOW_FILES } from './explorer-support.mjs';
import { useBrowser } from './support/browser.mjs';
import { useServer } from './support/server.mjs';

useBrowser();
const server = useServer({ fakeDrive: driveTree({ slow: true }) });

exTest('a reply with an unchanged version is asked again only after 250 ms', async ({ page }) => {
  await page.clock.install();
  await holdFolder(server, `${ROOT}/Lenta`, { embed: true });
  try {
    await openExplorerScreen(page, server);
    const link = await driveLink(server, ROOT);
    await page.evaluate((l) => openExplorer(l, 'Raiz'), link);
    await page.locator('.ex-folder-name', { hasText: 'Lenta' }).waitFor();
    // Counts the folder requests sent and answered, and whether the last answer was news.
    await page.evaluate(() => {
      const orig = api;
      Object.assign(window, { __asked: 0, __answered: 0, __unchanged: false });
      api = async function(method, path, ...rest) {
        if (!String(path).startsWith('/drive/pasta')) return orig.call(this, method, path, ...rest);
        const sent = Number(new URLSearchParams(path.split('?')[1]).get('versao')) || 0;
        window.__asked++;
        try {
          const reply = await orig.call(this, method, path, ...rest);
          window.__unchanged = Number(reply.version) === sent;
          return reply;
        } finally {
          window.__answered++;
        }
      };
    });
    await page.locator('.ex-folder-open', { hasText: 'Lenta' }).click();
    await page.locator('#ex-reading', { hasText: 'Lendo a pasta: 50 até agora. O resto vai aparecendo.' }).waitFor();
    // Pauses a moment from the page's now; on a loaded machine that moment may be past before the
    // call lands, so a wider moment is tried.
    for (let ahead = 20; ; ahead *= 2) {
      try {
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + ahead);
        break;
      } catch (e) {
        if (!/to the past/.test(String(e)) || ahead > 2000) throw e;
      }
    }
    const counts = () => page.evaluate(() => ({ asked: __asked, answered: __answered, unchanged: __unchanged }));
    // Paused in the 250 ms wait: let it end, so one request is out.
    if ((await counts()).asked === (await counts()).answered) await page.clock.runFor(250);
    const out = await counts();
    assert.equal(out.asked, out.answered + 1, JSON.stringify(out));
    // The server holds it while the folder is still being read, then answers with no news.
    await page.waitForFunction((n) => __answered === n && __unchanged, out.asked, { timeout: 10000 });
    await page.clock.runFor(249);
    assert.equal((await counts()).asked, out.asked, 'asked again before 250 ms');
    await page.clock.runFor(1);
    await page.waitForFunction((n) => __asked === n + 1, out.asked);
  } finally {
    await releaseFolders(server);
    await page.clock.resume();
  }
  await page.locator('#ex-content .ex-card').nth(SLOW_FILES - 1).waitFor();
});
