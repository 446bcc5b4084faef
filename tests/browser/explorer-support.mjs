// The Drive explorer's tests: a fake Drive tree on the test server, links to its folders, the own
// sources list stood in while the server does not serve it, and opening the screen.
import assert from 'node:assert/strict';

import { standInMissingEndpoints } from './shell-support.mjs';

export const ROOT = 'Jogos Compartilhados';

export function driveTree({ bigFiles = 0 } = {}) {
  const big = Array.from({ length: bigFiles }, (_, i) => ({ name: `g${String(i).padStart(5, '0')}.bin`, size: 1 }));
  return {
    name: ROOT,
    children: [
      { name: 'SNES', children: [
        { name: 'Super Mario World (USA).sfc', size: 2048 },
        { name: 'Zelda (USA) [!].sfc', size: 4096 },
        { name: 'Extras', children: [{ name: 'mario paint (Japan).sfc', size: 1024 }] },
      ] },
      ...(bigFiles ? [{ name: 'Grande', children: big }] : []),
      { name: 'Vazia', children: [] },
      { name: 'manual.pdf', size: 512 },
    ],
  };
}

export async function driveId(server, path) {
  const res = await server.api(`/api/test/drive/id?path=${encodeURIComponent(path)}`);
  assert.equal(res.status, 200, `no Drive id for ${path}`);
  return (await res.json()).id;
}

export async function driveLink(server, path) {
  return `https://drive.google.com/drive/folders/${await driveId(server, path)}`;
}

// The own sources the page lists, answered here while GET /api/fontes is not served.
export async function standInFontes(page, list) {
  await standInMissingEndpoints(page);
  await page.route('**/api/fontes', async (route) => {
    if (route.request().method() !== 'GET') return route.fallback();
    const real = await route.fetch();
    if (real.status() !== 404) return route.fulfill({ response: real });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ fontes: list }) });
  });
}

// The server's Drive cover lookup asks the real artwork services, which the test server cannot
// point elsewhere: the page's cover requests are answered "no cover" here and never reach it.
export const CAPA_404 = /status of 404 .*\/api\/capa\?/;

export async function openExplorerScreen(page, server) {
  await page.route((u) => u.pathname === '/api/capa', (route) => route.fulfill({ status: 404, body: '' }));
  await page.goto(server.url);
  await page.waitForSelector('#list-active:not([aria-busy])', { state: 'attached' });
  await page.waitForSelector('#conn-dot-top[data-state="live"]', { state: 'attached' });
  await page.locator('.sidebar [data-nav="explorar"]').click();
  await page.locator('#panel-explorar:not([hidden])').waitFor();
}

export const FONTES_404 = /status of 404 .*\/api\/fontes/;
