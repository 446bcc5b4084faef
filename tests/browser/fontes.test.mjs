// The automatic search sources: hidden while there are none; the switch, the notes and the move
// buttons send their updates; equal priorities end apart and the focus stays on the moved source.
import assert from 'node:assert/strict';

import { waitToast } from './downloads-support.mjs';
import { standInMissingEndpoints } from './shell-support.mjs';
import { pageTest, useBrowser } from './support/browser.mjs';
import { useServer } from './support/server.mjs';

useBrowser();
const server = useServer();

// GET /api/sources and PUT /api/sources/{name} as documented, kept here while the server answers
// them 404; `puts` records every update the page sends.
async function standInSources(page, list) {
  // Registered after the shell's stand-ins, so these answer first.
  await standInMissingEndpoints(page);
  const puts = [];
  await page.route((u) => u.pathname === '/api/sources' || u.pathname.startsWith('/api/sources/'), async (route, req) => {
    const real = await route.fetch();
    if (real.status() !== 404) return route.fulfill({ response: real });
    const name = decodeURIComponent(new URL(req.url()).pathname.split('/')[3] ?? '');
    if (req.method() === 'PUT') {
      const body = JSON.parse(req.postData());
      puts.push({ name, ...body });
      const s = list.find((x) => x.Name === name);
      if (body.enabled !== undefined) s.Enabled = body.enabled;
      if (body.notes !== undefined) s.Notes = body.notes;
      if (body.priority !== undefined) s.Priority = body.priority;
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(s) });
    }
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(list) });
  });
  return puts;
}

async function openFontes(page) {
  await page.goto(server.url);
  await page.waitForSelector('#list-active:not([aria-busy])', { state: 'attached' });
  await page.locator('.sidebar [data-nav="fontes"]').click();
  await page.locator('#panel-fontes:not([hidden])').waitFor();
}

const SOURCES_404 = /status of 404 .*\/api\/(sources|fontes)/;

pageTest('no automatic sources: the section stays hidden', { allowConsole: [SOURCES_404] }, async ({ page }) => {
  await standInSources(page, []);
  const loaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/sources');
  await openFontes(page);
  await loaded;
  await page.waitForFunction(() => Array.isArray(autoSources));
  assert.ok(await page.locator('#src-sec').isHidden());
});

pageTest('switch, notes and moves send their updates; a tie ends apart with the focus kept', { allowConsole: [SOURCES_404] }, async ({ page }) => {
  const list = [
    { Name: 'minhas', DisplayName: 'Minhas fontes', Enabled: true, Priority: 10, Notes: '' },
    { Name: 'web-a', DisplayName: 'Web A', Enabled: true, Priority: 50, Notes: '' },
    { Name: 'web-b', DisplayName: '', Enabled: false, Priority: 50, Notes: 'lenta' },
  ];
  const puts = await standInSources(page, list);
  await openFontes(page);
  const rows = page.locator('#src-list .src-row');
  await rows.nth(2).waitFor();
  assert.deepEqual(await rows.locator('b').allTextContents(), ['Minhas fontes', 'Web A', 'web-b']);
  assert.ok(await rows.first().getByRole('button', { name: 'Subir' }).isDisabled());
  assert.ok(await rows.last().getByRole('button', { name: 'Descer' }).isDisabled());

  await rows.nth(2).getByRole('switch').check();
  await waitToast(page, (m) => m.msg === 'web-b ligada');
  assert.deepEqual(puts.shift(), { name: 'web-b', enabled: true });

  await rows.nth(1).getByRole('textbox', { name: 'Notas' }).fill('rápida');
  await rows.nth(1).getByRole('textbox', { name: 'Notas' }).press('Tab');
  await page.waitForFunction(() => autoSources[1].Notes === 'rápida');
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
});
