// Opening the wishlist screen on the real test server, and the own-source web directory the
// wishlist searches ("Minha fonte" over a server started with OWN_TREE).
import { openHome } from './downloads-support.mjs';
import { setOwnSources } from './support/seed.mjs';

// A small real web directory (the server's indexTree): one folder per console, as a user's own
// source keeps it.
export const OWN_TREE = { files: {
  'SNES/Super Mario World (USA).sfc': 'smw '.repeat(1024),
  'SNES/Donkey Kong Country (USA).sfc': 'dkc '.repeat(1024),
} };

// The source the wishlist search answers with, as the server names it.
export const OWN_SOURCE = 'minhas_fontes:Minha fonte';

export async function useOwnSource(server) {
  await setOwnSources(server, [{ nome: 'Minha fonte', url: await server.indexTreeUrl() }]);
}

export async function openWishlist(page, server) {
  await openHome(page, server);
  await page.locator('.sidebar [data-nav="wishlist"]').click();
  await page.locator('#panel-wishlist:not([hidden])').waitFor();
}

export function wlRow(page, title) {
  return page.locator('#wl-list .wl-row', { has: page.locator('.wl-title', { hasText: title }) });
}

// A title found nowhere is the documented 404 "no_match" reply; the browser logs the status.
export const NO_MATCH_404 = /status of 404 .*\/api\/wishlist\/\d+\/auto-download/;
