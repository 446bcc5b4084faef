// The downloads screen's progress redraw with the English translator on, beside the same redraw in
// Portuguese (no translator). 200 active downloads get one progress event each per pass through a
// scripted event feed; a pass runs from the page's batch timer patching the first card to the end
// of the DOM change notifications that follow it, where the translator rewrites the texts the pass
// wrote (an observer made after the translator's is called after it). Each round measures both
// languages, in alternating order, on fresh pages of one real test server.
//
//   MOXEL_WEB_TEST_SERVER=<build>/src/testing/moxel-web-test-server node bench/web_i18n/redraw.mjs [--passes 60] [--rounds 3]
//
// Prints one line per language and round with the pass times (performance.measure) and the load
// average, then the ratio of the English median to the Portuguese one. Target: at most 1.5.
// Exit status: 0 target met, 1 missed, 2 could not run.
import { loadavg } from 'node:os';
import { parseArgs } from 'node:util';

import { openApp, scriptedFeed, syncFeed, waitLive } from '../../tests/browser/shell-support.mjs';
import { launchBrowser, openPage } from '../../tests/browser/support/browser.mjs';
import { startServer } from '../../tests/browser/support/server.mjs';

const TARGET = 1.5;
const ROWS = 200;
const { values: opts } = parseArgs({
  options: { passes: { type: 'string', default: '60' }, rounds: { type: 'string', default: '3' } },
});
const PASSES = Number(opts.passes);
const ROUNDS = Number(opts.rounds);

const MB = 1024 * 1024;
const LANGS = { pt: 'pt-BR', en: 'en-US' };

// Paused rows on the server: the page lists them, the scripted feed makes them active.
const seed = {
  downloads: Array.from({ length: ROWS }, (_, i) => ({
    url: `http://127.0.0.1:9/jogo-${i}.iso`, status: 'paused', name: `Jogo ${String(i).padStart(3, '0')}.iso`,
  })),
};

// Counts the passes and the cards each one patched; the wrapper stands where the batch timer
// looks the function up (a top-level function of a classic script is a property of the window).
function instrument() {
  const pass = (window.__pass = { open: false, cards: 0, sizes: [] });
  const updateCard = window.updateCard;
  window.updateCard = function(id) {
    if (!pass.open) {
      pass.open = true;
      pass.cards = 0;
      performance.mark('pass-start');
    }
    pass.cards++;
    return updateCard(id);
  };
  new MutationObserver(() => {
    if (!pass.open) return;
    pass.open = false;
    performance.measure('pass', 'pass-start');
    pass.sizes.push(pass.cards);
  }).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
}

async function measure(browser, server, ids, lang) {
  const handle = await openPage(browser, { locale: LANGS[lang] });
  const { page } = handle;
  try {
    const feed = await scriptedFeed(page);
    await openApp(page, server.url);
    await waitLive(page);
    // Resumed on "Todos", where each card is patched in place, then shown at once on "Ativos".
    await page.evaluate(() => switchTab('all'));
    for (const id of ids) feed.send({ type: 'resumed', download_id: id, data: {} });
    await syncFeed(page, feed);
    await page.evaluate(() => switchTab('active'));
    await page.waitForFunction((n) => document.querySelectorAll('#list-active > .dl-row').length === n, ROWS);
    const shown = await page.evaluate(() => [document.documentElement.lang, document.querySelector('#dl-tabs [data-tab="active"]')?.textContent.trim()]);
    await page.evaluate(instrument);
    for (let p = 1; p <= PASSES; p++) {
      for (const [i, id] of ids.entries()) {
        feed.send({
          type: 'progress', download_id: id,
          data: { total: 900 * MB + i * MB, completed: p * 7 * MB + i * 4096, speed: (1 + ((p + i) % 9)) * MB, conns: 1 + (i % 8), status: 'active' },
        });
      }
      await syncFeed(page, feed);
      await page.waitForFunction((k) => window.__pass.sizes.length >= k, p);
    }
    const { times, sizes } = await page.evaluate(() => ({
      times: performance.getEntriesByName('pass').map((e) => e.duration),
      sizes: window.__pass.sizes,
    }));
    handle.assertClean();
    // A batch cut in two by the timer would be two short passes: count only whole ones.
    const whole = times.filter((_, i) => sizes[i] === ROWS);
    return { lang, shown, times: whole, split: times.length - whole.length };
  } finally {
    await handle.close();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const p90 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.9))];
const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');

let server;
let browser;
let status = 2;
try {
  server = await startServer({ seed });
  const rows = await (await server.api(`/api/downloads?status=all&limit=${ROWS}`)).json();
  const ids = rows.map((r) => r.ID).sort((a, b) => a - b);
  if (ids.length !== ROWS) throw new Error(`the server lists ${ids.length} rows, not ${ROWS}`);
  browser = await launchBrowser();
  const all = { pt: [], en: [] };
  for (let r = 0; r < ROUNDS; r++) {
    for (const lang of r % 2 ? ['en', 'pt'] : ['pt', 'en']) {
      const before = load();
      const res = await measure(browser, server, ids, lang);
      all[lang].push(...res.times);
      console.log(`round ${r + 1} ${lang} (lang="${res.shown[0]}", tab "${res.shown[1]}"): ` +
        `${res.times.length} passes of ${ROWS} cards, median ${median(res.times).toFixed(2)} ms, ` +
        `p90 ${p90(res.times).toFixed(2)} ms${res.split ? `, ${res.split} split passes left out` : ''}; ` +
        `load average ${before} -> ${load()}`);
    }
  }
  const ratio = median(all.en) / median(all.pt);
  console.log(`all rounds: pt median ${median(all.pt).toFixed(2)} ms, en median ${median(all.en).toFixed(2)} ms, ` +
    `en/pt ${ratio.toFixed(2)} (target at most ${TARGET})`);
  status = ratio <= TARGET ? 0 : 1;
} catch (err) {
  console.error(`web_i18n: ${err.stack || err}`);
  status = 2;
} finally {
  await browser?.close();
  await server?.stop().catch(() => {});
}
process.exit(status);
