// The automatic search sources: hidden while there are none; the switch, the notes and the move
// buttons send their updates; equal priorities end apart and the focus stays on the moved source;
// a switch the server never got says so.
import assert from 'node:assert/strict';

import { waitServer, waitToast } from './downloads-support.mjs';
import { pageTest, useBrowser } from './support/browser.mjs';
import { startServer, useServer } from './support/server.mjs';

useBrowser();
const server = useServer();

// Records the source updates the page sends, [{name, ...body}], and the rows the server stored,
// by name, from its replies. (The list itself shows every catalogue source switched off with a
// fixed note in this installation, so only the replies tell what was stored.)
function sourcePuts(page) {
  const puts = [];
  const stored = {};
  page.on('request', (req) => {
    const path = new URL(req.url()).pathname;
    if (req.method() !== 'PUT' || !path.startsWith('/api/sources/')) return;
    puts.push({ name: decodeURIComponent(path.split('/')[3]), ...JSON.parse(req.postData()) });
  });
  page.on('response', async (res) => {
    if (res.request().method() !== 'PUT' || !new URL(res.url()).pathname.startsWith('/api/sources/')) return;
    const { source } = await res.json();
    stored[source.Name] = source;
  });
  return { puts, stored };
}

async function serverSources(own) {
  const list = await (await own.api('/api/sources')).json();
  return Object.fromEntries(list.map((s) => [s.Name, s]));
}

async function openFontes(page, own) {
  const loaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/sources');
  await page.goto(own.url);
  await page.waitForSelector('#list-active:not([aria-busy])', { state: 'attached' });
  await page.locator('.sidebar [data-nav="fontes"]').click();
  await page.locator('#panel-fontes:not([hidden])').waitFor();
  await loaded;
}

pageTest('no automatic sources: the section stays hidden', async ({ page }) => {
  await openFontes(page, server);
  await page.evaluate(() => loadSources());
  assert.deepEqual(await page.evaluate(() => autoSources), []);
  assert.ok(await page.locator('#src-sec').isHidden());
});

pageTest('switch, notes and moves send their updates; a tie ends apart with the focus kept; a failed switch says so',
  { allowConsole: [/WebSocket connection to .* failed/, /ERR_CONNECTION_REFUSED/] }, async ({ page }) => {
  const own = await startServer({ seed: { sources_config: [
    { name: 'minhas', display_name: 'Minhas fontes', enabled: true, priority: 10 },
    { name: 'web-a', display_name: 'Web A', enabled: true, priority: 50 },
    { name: 'web-b', display_name: '', enabled: false, priority: 50, notes: 'lenta' },
  ] } });
  try {
    const { puts, stored } = sourcePuts(page);
    await openFontes(page, own);
    const rows = page.locator('#src-list .src-row');
    await rows.nth(2).waitFor();
    assert.deepEqual(await rows.locator('b').allTextContents(), ['Minhas fontes', 'Web A', 'web-b']);
    assert.ok(await rows.first().getByRole('button', { name: 'Subir' }).isDisabled());
    assert.ok(await rows.last().getByRole('button', { name: 'Descer' }).isDisabled());

    await rows.nth(2).getByRole('switch').check();
    await waitToast(page, (m) => m.msg === 'web-b ligada');
    assert.deepEqual(puts.shift(), { name: 'web-b', enabled: true });
    await waitServer(() => stored['web-b'], (s) => s?.Enabled === true, { what: 'web-b stored on' });

    await rows.nth(1).getByRole('textbox', { name: 'Notas' }).fill('rápida');
    await rows.nth(1).getByRole('textbox', { name: 'Notas' }).press('Tab');
    await waitServer(() => stored['web-a'], (s) => s?.Notes === 'rápida', { what: 'the notes stored' });
    assert.deepEqual(puts.shift(), { name: 'web-a', notes: 'rápida' });

    // web-b and web-a share 50: moving web-b up gives it 49 and leaves web-a at 50.
    await rows.nth(2).getByRole('button', { name: 'Subir' }).click();
    await page.waitForFunction(() => autoSources[1].Name === 'web-b');
    assert.deepEqual(puts.splice(0), [{ name: 'web-b', priority: 49 }, { name: 'web-a', priority: 50 }]);
    assert.deepEqual(await rows.locator('.src-name').allTextContents(), ['minhas', 'web-b', 'web-a']);
    assert.equal(await page.evaluate(() => document.activeElement?.closest('.src-row')?.querySelector('.src-name')?.textContent), 'web-b');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Subir');

    // Different priorities swap.
    await rows.nth(1).getByRole('button', { name: 'Subir' }).click();
    await page.waitForFunction(() => autoSources[0].Name === 'web-b');
    assert.deepEqual(puts.splice(0), [{ name: 'web-b', priority: 10 }, { name: 'minhas', priority: 49 }]);
    const listed = await serverSources(own);
    assert.deepEqual(['minhas', 'web-a', 'web-b'].map((n) => listed[n].Priority), [49, 50, 10]);

    // The order read back from the server is the one shown.
    await openFontes(page, own);
    await rows.nth(2).waitFor();
    assert.deepEqual(await rows.locator('.src-name').allTextContents(), ['web-b', 'minhas', 'web-a']);

    // A switch the server never gets: its notice, and the list it could not reload hides.
    await own.stop();
    await rows.first().getByRole('switch').click();
    await waitToast(page, (m) => m.msg.startsWith('Não deu para mudar: '));
    await page.locator('#src-sec').waitFor({ state: 'hidden' });
  } finally {
    await own.stop();
  }
});
