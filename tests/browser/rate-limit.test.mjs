// The other browser tests run against a raised per-client request limit; this one keeps the
// shipped limit (100 requests a second from one address): a page load and one reload, about 40
// requests each, must not meet a 429.
import assert from 'node:assert/strict';

import { pageTest, useBrowser } from './support/browser.mjs';
import { useServer } from './support/server.mjs';

useBrowser();
const server = useServer({ realRateLimit: true });

pageTest('a page load and one reload meet no 429 at the real limit', async ({ page }) => {
  const statuses = [];
  page.on('response', (r) => statuses.push([r.status(), r.url()]));
  page.on('requestfailed', (r) => statuses.push([r.failure()?.errorText, r.url()]));
  // Everything the page asks for on start-up, the feed's first connection included.
  const load = async (go) => {
    const feed = page.waitForEvent('websocket', (ws) => ws.url().endsWith('/api/events'));
    await go();
    await feed;
    await page.waitForLoadState('networkidle');
  };
  await load(() => page.goto(server.url));
  const first = statuses.length;
  await load(() => page.reload());
  assert.ok(first > 3 && statuses.length - first > 3, `requests: ${first}, ${statuses.length - first}`);
  assert.deepEqual(statuses.filter(([status]) => status === 429 || typeof status !== 'number'), []);
});
