// The store's behaviour against the real server and a real own web directory: the default filter
// and the empty filtered result, cards that cannot be marked, outside names as text, a scan started
// elsewhere, one-card marks and a refused one, "Selecionar visíveis" limited to what is listed, the
// download of every counted mark under a console filter, scan events on listed cards, and the
// cover pass with its two ways of giving up.
import assert from 'node:assert/strict';

import { nsText, waitServer, waitToast } from './downloads-support.mjs';
import { useBrowser } from './support/browser.mjs';
import { HOSTILE_NAMES, useFileServer } from './support/file-server.mjs';
import {
  freshServer, openStore, recordTexts, scanThroughApi, seedStore, serveWebDir, storeCard, storeRows, storeTest,
} from './store-support.mjs';

useBrowser();
const files = useFileServer();

const SNES = 'Super Nintendo';
const PATCH_500 = /status of 500 .*\/api\/store\/\d+\/select/;
const COVERS_500 = /status of 500 .*\/api\/store\/boxart-status/;

// A server whose catalogue holds the titles ([title, console]) after one finished scan of a web
// directory (tree as serveWebDir's) named `fonte`.
async function scannedStore(t, tree, titles, fonte = 'Minha fonte') {
  const server = await freshServer(t);
  const dir = serveWebDir(files, tree);
  await seedStore(server, { titles, fontes: [{ nome: fonte, url: dir.url }] });
  await scanThroughApi(server);
  return { server, dir };
}

async function selectedTitles(server) {
  return [...(await storeRows(server)).values()].filter((r) => r.selected).map((r) => r.title).sort();
}

function countSelects(page) {
  const sent = [];
  page.on('request', (r) => {
    const m = /^\/api\/store\/(\d+)\/select$/.exec(new URL(r.url()).pathname);
    if (m && r.method() === 'PATCH') sent.push(Number(m[1]));
  });
  return sent;
}

storeTest('opens on "Encontrados"; an empty filter result; a card not found sends nothing; outside names are text', async ({ page, t }) => {
  const { server } = await scannedStore(t, { SNES: ['Super Mario World (USA).sfc'] },
    [['Super Mario World', SNES], [HOSTILE_NAMES[0], SNES], [HOSTILE_NAMES[1], SNES]], HOSTILE_NAMES[1]);
  const sent = countSelects(page);
  await openStore(page, server);
  assert.equal(await page.locator('#st-status').inputValue(), 'found');
  const mario = storeCard(page, 'Super Mario World');
  await mario.waitFor();
  assert.equal(await page.locator('#st-grid .st-card').count(), 1);
  assert.match(await mario.locator('.st-source').textContent(), /^minhas_fontes:/);
  assert.equal((await mario.locator('.st-source [data-no-i18n]').textContent()), `minhas_fontes:${HOSTILE_NAMES[1]}`);
  assert.equal(await page.locator('#st-line').textContent(), '1 encontrados · 2 sem resultado');

  await page.locator('#st-search').fill('zzz');
  await page.locator('#st-empty').getByText('Nada com esse filtro').waitFor();
  assert.equal(await page.locator('#st-empty p').textContent(),
    'Troque a busca, o console ou a situação. "Encontrados" é o filtro padrão.');
  assert.equal(await page.locator('#st-empty button').count(), 0);
  await page.locator('#st-search').fill('');
  await page.locator('#st-status').selectOption('');
  await page.locator('#st-grid .st-card').nth(2).waitFor();
  const titles = await page.locator('#st-grid .st-title').allTextContents();
  assert.deepEqual([...titles].sort(), [...HOSTILE_NAMES, 'Super Mario World'].sort());
  for (const name of HOSTILE_NAMES) {
    const card = storeCard(page, name);
    assert.equal(await card.locator('.st-miss').textContent(), 'Não encontrado');
    assert.equal(await card.locator('.st-title').getAttribute('title'), name);
    assert.equal(await card.getByRole('checkbox').count(), 0);
    await card.click();
  }
  // The mark that follows is the only request: the two clicks before it sent nothing.
  const reply = page.waitForResponse((r) => /\/api\/store\/\d+\/select$/.test(r.url()));
  await mario.locator('.mg-cover').click();
  await reply;
  const rows = await storeRows(server);
  assert.deepEqual(sent, [rows.get('Super Mario World').id]);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#panel-store img').count(), 0, 'no element came from a name');
});

storeTest('a scan started elsewhere shows at once; "Parar" stops it', async ({ page, t }) => {
  const server = await freshServer(t);
  const dir = serveWebDir(files, { SNES: ['Super Mario World (USA).sfc', 'Chrono Trigger (USA).sfc'] }, { slowSeconds: 8 });
  await seedStore(server, { titles: [['Super Mario World', SNES], ['Chrono Trigger', SNES]], fontes: [{ nome: 'Minha fonte', url: dir.url }] });
  const started = await server.api('/api/store/scan', { method: 'POST', body: { console: '', limit: 0, force_rescan: false } });
  assert.equal(started.status, 200);
  const events = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => {
    if (String(f.payload).includes('store_scan_progress')) events.push(Date.now());
  }));
  await openStore(page, server);
  await page.locator('#st-scan:not([hidden])').waitFor();
  assert.match(await page.locator('#st-scan-text').textContent(), /^Escaneando 0\/2 · (Super Mario World|Chrono Trigger)$/);
  assert.equal(await page.locator('#st-scan-counts').textContent(), '0 encontrados · 0 sem resultado');
  assert.equal(await page.locator('#st-stop-btn').isVisible(), true);
  assert.equal(await page.locator('#st-scan-btn').isHidden(), true);
  assert.equal(events.length, 0, 'the status read showed it, no progress event did');

  await page.locator('#st-stop-btn').click();
  await waitToast(page, (m) => m.msg === 'Escaneamento parado');
  await page.locator('#st-scan').waitFor({ state: 'hidden', timeout: 30000 });
  assert.equal(await page.locator('#st-scan-btn').isVisible(), true);
  assert.equal(await page.locator('#st-rescan-btn').isEnabled(), true);
});

storeTest('marking one card repaints only that card; a refused mark flips back', { allowConsole: [PATCH_500] }, async ({ page, t }) => {
  const { server } = await scannedStore(t, { SNES: ['Super Mario World (USA).sfc', 'Chrono Trigger (USA).sfc', 'Secret of Mana (USA).sfc'] },
    [['Super Mario World', SNES], ['Chrono Trigger', SNES], ['Secret of Mana', SNES]]);
  await openStore(page, server);
  await page.locator('#st-grid .st-card').nth(2).waitFor();
  await page.evaluate(() => { window.__cards = Array.from(document.querySelectorAll('#st-grid .st-card')); });

  await storeCard(page, 'Chrono Trigger').locator('.st-title').click();
  await page.locator('#st-selbar:not([hidden])').waitFor();
  assert.equal(await page.locator('#st-selbar-text').textContent(), '1 selecionados · 0 B');
  await waitServer(() => selectedTitles(server), (s) => s.join() === 'Chrono Trigger', { what: 'the mark' });
  assert.equal(await page.locator('#st-select-all').evaluate((b) => b.indeterminate), true);
  assert.deepEqual(await page.evaluate(() => window.__cards.map((c) => c.isConnected)), [true, true, true]);
  assert.equal(await page.evaluate(() => window.__cards.filter((c) => c.classList.contains('is-selected')).length), 1);

  await page.route((u) => /^\/api\/store\/\d+\/select$/.test(u.pathname),
    (route) => route.fulfill({ status: 500, json: { error: 'disco cheio' } }));
  const mana = storeCard(page, 'Secret of Mana');
  const refused = page.waitForResponse((r) => /\/select$/.test(r.url()) && r.status() === 500);
  await mana.getByRole('checkbox', { name: 'Selecionar Secret of Mana' }).click();
  await refused;
  await page.waitForFunction(() => {
    const card = Array.from(document.querySelectorAll('#st-grid .st-card'))
      .find((c) => c.querySelector('.st-title').textContent === 'Secret of Mana');
    return !card.classList.contains('is-selected') && !card.querySelector('.st-check').checked;
  });
  await page.locator('#st-selbar-text', { hasText: '1 selecionados' }).waitFor();
  assert.deepEqual(await selectedTitles(server), ['Chrono Trigger']);

  await page.getByRole('button', { name: 'Limpar' }).click();
  await page.locator('#st-selbar').waitFor({ state: 'hidden' });
  assert.deepEqual(await selectedTitles(server), []);
  // The bar follows the totals and the cards the list: two replies, in either order.
  await page.waitForFunction(() => document.querySelectorAll('#st-grid .st-card.is-selected').length === 0);
});

storeTest('"Selecionar visíveis" marks and unmarks exactly the listed found items', async ({ page, t }) => {
  const names = ['Super Mario World', 'Super Mario Kart', 'Chrono Trigger', 'Donkey Kong Country', 'Secret of Mana'];
  const { server } = await scannedStore(t, { SNES: names.map((n) => `${n} (USA).sfc`) }, names.map((n) => [n, SNES]));
  await openStore(page, server);
  await page.locator('#st-grid .st-card').nth(4).waitFor();
  await page.locator('#st-search').fill('mario');
  await page.waitForFunction(() => document.querySelectorAll('#st-grid .st-card').length === 2);

  const sent = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/store/select-all');
  await page.locator('#st-select-all').check();
  const rows = await storeRows(server);
  assert.deepEqual((await sent).postDataJSON().ids.sort(),
    [rows.get('Super Mario Kart').id, rows.get('Super Mario World').id].sort());
  await waitServer(() => selectedTitles(server), (s) => s.length > 0, { what: 'the marks' });
  assert.deepEqual(await selectedTitles(server), ['Super Mario Kart', 'Super Mario World']);
  await page.locator('#st-selbar-text', { hasText: '2 selecionados' }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('#st-grid .st-card.is-selected').length === 2);
  assert.equal(await page.locator('#st-select-all').isChecked(), true);

  await page.locator('#st-select-all').uncheck();
  await page.locator('#st-selbar').waitFor({ state: 'hidden' });
  assert.deepEqual(await selectedTitles(server), []);
});

storeTest('"Baixar selecionados" under a console filter queues every mark it counted', async ({ page, t }) => {
  const { server } = await scannedStore(t, { SNES: ['Super Mario World (USA).sfc'], 'Mega Drive': ['Sonic the Hedgehog (USA).md'] },
    [['Super Mario World', SNES], ['Sonic the Hedgehog', 'Mega Drive']]);
  await openStore(page, server);
  await page.locator('#st-grid .st-card').nth(1).waitFor();
  await storeCard(page, 'Super Mario World').locator('.st-title').click();
  await storeCard(page, 'Sonic the Hedgehog').locator('.st-title').click();
  await page.locator('#st-selbar-text', { hasText: '2 selecionados' }).waitFor();
  await waitServer(() => selectedTitles(server), (s) => s.length === 2, { what: 'both marks' });

  const snes = nsText((await storeRows(server)).get('Super Mario World').console);
  await page.locator('#st-console').selectOption(snes);
  await page.waitForFunction(() => document.querySelectorAll('#st-grid .st-card').length === 1);
  assert.equal(await page.locator('#st-selbar-text').textContent(), '2 selecionados · 0 B');
  await page.locator('#st-download-btn').click();
  assert.equal(await page.locator('#confirm-title').textContent(), 'Baixar 2 itens?');
  const sent = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/store/download-selected');
  await page.locator('#confirm-ok').click();
  assert.deepEqual((await sent).postDataJSON(), { console: '' });
  await waitToast(page, (m) => m.msg === 'Baixando 2 arquivos');
  const rows = await storeRows(server);
  assert.deepEqual([...rows.values()].map((r) => r.scan_status), ['downloaded', 'downloaded']);
});

storeTest('a scan event fills the source and score of a listed card before any reload', async ({ page, t }) => {
  const server = await freshServer(t);
  await seedStore(server, { titles: [['Super Mario World', SNES], ['Chrono Trigger', SNES]] });
  await scanThroughApi(server);
  const dir = serveWebDir(files, { SNES: ['Super Mario World (USA).sfc', 'Chrono Trigger (USA).sfc'] });
  await seedStore(server, { fontes: [{ nome: 'Minha fonte', url: dir.url }] });
  await openStore(page, server);
  const reload = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/store');
  await page.locator('#st-status').selectOption('not_found');
  await reload;
  await page.locator('#st-grid .st-card').nth(1).waitFor();

  // Reloads of the list wait until the cards have been checked.
  let release;
  const gate = new Promise((r) => { release = r; });
  await page.route((u) => u.pathname === '/api/store', async (route) => {
    await gate;
    await route.continue();
  });
  await page.locator('#st-rescan-btn').click();
  for (const title of ['Super Mario World', 'Chrono Trigger']) {
    const card = storeCard(page, title);
    await card.locator('.st-source').waitFor({ timeout: 30000 });
    assert.match(await card.locator('.st-source').textContent(), /^minhas_fontes:Minha fonte · \d+%$/);
    assert.equal(await card.getByRole('checkbox').count(), 1);
  }
  release();
  await waitToast(page, (m) => m.msg === 'Escaneamento concluído: 2 encontrados', { timeout: 30000 });
  await page.locator('#st-empty').getByText('Nada com esse filtro').waitFor();
});

storeTest('the cover button counts the pass and ends with its notice', async ({ page, t }) => {
  const { server } = await scannedStore(t, { SNES: ['Super Mario World (USA).sfc', 'Chrono Trigger (USA).sfc'] },
    [['Super Mario World', SNES], ['Chrono Trigger', SNES]]);
  await openStore(page, server);
  const label = await recordTexts(page, '#st-boxart-text');
  await page.locator('#st-boxart-btn').click();
  await waitToast(page, (m) => m.msg === 'Capas buscadas: 2 itens', { timeout: 30000 });
  const shown = await label();
  assert.equal(shown[0], 'Buscando capas');
  assert.ok(shown.includes('Capas 2/2'), JSON.stringify(shown));
  assert.equal(shown.at(-1), 'Buscar capas');
  assert.equal(await page.locator('#st-boxart-btn').isEnabled(), true);
});

const NEVER_ENDS = [
  {
    name: 'done stands still for 120 s',
    reply: (route) => route.fulfill({ status: 200, json: { running: true, done: 1, total: 3 } }),
    async advance(page, polls) {
      await nextPoll(page, polls, 1);
      await nextPoll(page, polls, 2);
      assert.equal(await page.locator('#st-boxart-text').textContent(), 'Capas 1/3');
      await waitPollTimer(page);
      await page.clock.fastForward(120000);
    },
  },
  {
    name: '30 polls fail in a row',
    reply: (route) => route.fulfill({ status: 500, json: { error: 'falhou' } }),
    async advance(page, polls) {
      for (let i = 1; i <= 30; i++) {
        assert.equal(await page.locator('#st-boxart-btn').isDisabled(), true, `poll ${i}`);
        await nextPoll(page, polls, i);
      }
    },
  },
];

// The next poll is due once the page has handled the last reply and set its timer.
async function waitPollTimer(page) {
  await page.waitForFunction(() => boxartPollTimer !== null, null, { polling: 20 });
}

async function nextPoll(page, polls, n) {
  await waitPollTimer(page);
  await page.clock.runFor(1000);
  const end = Date.now() + 10000;
  while (polls.count < n) {
    assert.ok(Date.now() < end, `poll ${n} never came`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

for (const c of NEVER_ENDS) {
  storeTest(`a cover pass that never ends stops with a notice: ${c.name}`, { allowConsole: [COVERS_500] }, async ({ page, t }) => {
    const server = await freshServer(t);
    const polls = { count: 0 };
    await page.route((u) => u.pathname === '/api/store/boxart-status', (route) => {
      polls.count++;
      return c.reply(route);
    });
    await page.clock.install();
    await openStore(page, server);
    await page.clock.pauseAt(Date.now() + 1000);
    const accepted = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/store/fetch-boxart');
    await page.locator('#st-boxart-btn').click();
    await accepted;
    await c.advance(page, polls);
    await waitToast(page, (m) => m.msg === 'A busca de capas parou de responder.');
    assert.equal(await page.locator('#st-boxart-text').textContent(), 'Buscar capas');
    assert.equal(await page.locator('#st-boxart-btn').isEnabled(), true);
    const count = polls.count;
    await page.clock.runFor(5000);
    assert.equal(polls.count, count, 'no poll after the notice');
  });
}
