// Reconnection against the real server: stopping it and starting it again on the same port and
// data, and a start-up whose first list request fails. The page clock is paused so the page tries
// to reconnect exactly when the test lets it.
import assert from 'node:assert/strict';

import {apiRequests, isLibraryPage, openApp, waitLive} from './shell-support.mjs';
import {pageTest, useBrowser} from './support/browser.mjs';
import {useFileServer} from './support/file-server.mjs';
import {waitCompleted} from './support/seed.mjs';
import {startServer} from './support/server.mjs';

useBrowser();
const files = useFileServer();

async function addDownload(server, path) {
  const res = await server.api('/api/downloads', {
    method: 'POST',
    body: {url: files.urlFor(path)},
  });
  assert.ok(res.status >= 200 && res.status < 300, `add failed: ${res.status}`);
  return res.json();
}

const dotTitle = (page) => page.getAttribute('#conn-dot-top', 'title');

pageTest('the page follows the server going away and coming back', async ({
                                                                     page,
                                                                     allowConsole,
                                                                   }) => {
  const server = await startServer();
  try {
    allowConsole(/WebSocket connection to .*\/api\/events.* failed/);
    allowConsole(/ERR_CONNECTION_REFUSED/);
    await page.clock.install();
    await openApp(page, server.url);
    await waitLive(page);
    assert.equal(await dotTitle(page), 'Ao vivo');
    // Survives only if the page is never reloaded.
    await page.evaluate(() => {
      window.__samePage = true;
    });
    await page.clock.pauseAt(Date.now() + 1000);

    await server.stop();
    await page.waitForFunction(() => wsRetry === 1, null, {polling: 50});
    assert.equal(await dotTitle(page), 'Reconectando');
    assert.equal(await page.isVisible('#conn-banner'), false);

    // Two more refused attempts, 1000 ms and 1500 ms apart, make three failures in a row.
    await page.clock.runFor(1000);
    await page.waitForFunction(() => wsRetry === 2, null, {polling: 50});
    await page.clock.runFor(1500);
    await page.waitForFunction(() => wsRetry === 3, null, {polling: 50});
    assert.equal(await dotTitle(page), 'Sem conexão');
    assert.equal(await page.isVisible('#conn-banner'), true);
    assert.match(await page.textContent('#conn-banner'), /Sem conexão com o servidor\./);

    // Back on the same port and data; a download arrives while the page still waits to retry.
    await server.restart();
    const added = await addDownload(server, '/small.bin');
    assert.equal(await page.evaluate((id) => downloads.has(id), added.ID), false);

    await page.clock.runFor(2250);
    await waitLive(page);
    assert.equal(await dotTitle(page), 'Ao vivo');
    assert.equal(await page.isVisible('#conn-banner'), false);
    await page.waitForFunction((id) => downloads.has(id), added.ID, {polling: 50});
    // Shown in "Todos" without reloading the page.
    await page.waitForFunction(
        (id) => document.querySelector('#list-all').textContent.includes(dlName(downloads.get(id))),
        added.ID,
        {polling: 50},
    );
    assert.equal(await page.evaluate(() => window.__samePage), true);
    // The server is stopped below: its download ends first, so the stop meets no transfer.
    await waitCompleted(server, added.ID);
  } finally {
    await server.stop();
  }
});

pageTest('a first list request answered 500 still ends live with the list filled', async ({
                                                                                     page,
                                                                                     allowConsole,
                                                                                   }) => {
  const server = await startServer();
  try {
    const added = await addDownload(server, '/small.bin');
    allowConsole(/status of 500/);
    let listCalls = 0;
    await page.route(
        (url) => url.pathname === '/api/downloads' && !isLibraryPage(url.search),
        (route) => {
          listCalls++;
          if (listCalls === 1) return route.fulfill({status: 500, body: ''});
          return route.continue();
        },
    );
    const reqs = apiRequests(page);
    await page.goto(server.url);
    await waitLive(page);
    await page.waitForFunction((id) => downloadsLoaded && downloads.has(id), added.ID, {
      polling: 50,
    });
    await page.waitForFunction(
        (id) => document.querySelector('#list-all').textContent.includes(dlName(downloads.get(id))),
        added.ID,
        {polling: 50},
    );
    assert.equal(listCalls, 2);
    assert.equal(reqs.listLoads(), 2);
    assert.equal(await dotTitle(page), 'Ao vivo');
    await waitCompleted(server, added.ID);
  } finally {
    await server.stop();
  }
});

pageTest('the list reloads every five minutes beside the feed', async ({page}) => {
  const server = await startServer();
  try {
    await page.clock.install();
    const reqs = apiRequests(page);
    await openApp(page, server.url);
    await waitLive(page);
    await page.clock.pauseAt(Date.now() + 1000);
    // Whatever the phase of the timer, every five-minute stretch holds exactly one reload.
    for (let round = 0; round < 2; round++) {
      const before = reqs.listLoads();
      const reload = page.waitForRequest(
          (r) => r.method() === 'GET' && new URL(r.url()).pathname === '/api/downloads' &&
              !isLibraryPage(new URL(r.url()).search),
      );
      await page.clock.runFor(300000);
      await reload;
      await page.waitForFunction(() => true);
      assert.equal(reqs.listLoads(), before + 1, `round ${round}`);
    }
  } finally {
    await server.stop();
  }
});
