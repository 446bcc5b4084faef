// Opening the wishlist screen on the real server, with the wishlist endpoints stood in while the
// server does not serve them (support/wishlist-fake.mjs).
import { standInMissingEndpoints } from './shell-support.mjs';
import { useWishlistEndpoints } from './support/wishlist-fake.mjs';

export async function openWishlist(page, server, fakeOptions = {}, before = null) {
  await standInMissingEndpoints(page);
  const fake = await useWishlistEndpoints(page, server, fakeOptions);
  if (before) await before(fake);
  await page.goto(server.url);
  await page.waitForSelector('#list-active:not([aria-busy])', { state: 'attached' });
  await page.waitForSelector('#conn-dot-top[data-state="live"]', { state: 'attached' });
  await page.locator('.sidebar [data-nav="wishlist"]').click();
  await page.locator('#panel-wishlist:not([hidden])').waitFor();
  return fake;
}

export function wlRow(page, title) {
  return page.locator('#wl-list .wl-row', { has: page.locator('.wl-title', { hasText: title }) });
}

// A title found nowhere is the documented 404 "no_match" reply; the browser logs the status.
export const NO_MATCH_404 = /status of 404 .*\/api\/wishlist\/\d+\/auto-download/;
