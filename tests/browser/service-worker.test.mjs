// The page as an installable app: with its worker running, every request still reaches the
// server. A counting proxy stands in front of the test server so that the count is taken where
// the requests arrive, not where the page thinks it sent them.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { after, before } from 'node:test';
import { pageTest, useBrowser } from './support/browser.mjs';
import { startServer } from './support/server.mjs';
import { openHome as openAt } from './look-support.mjs';
import { isLibraryPage } from './shell-support.mjs';

useBrowser();
let server;
let proxy;

// A loopback HTTP and WebSocket pass-through that counts requests by path. The page sees the
// proxy's origin; Host and Origin are rewritten so the server's same-origin guards see its own.
function startCountingProxy(target) {
  const to = new URL(target);
  const counts = new Map();
  let self;
  const rewrite = (headers) => {
    const out = { ...headers, host: to.host };
    if (out.origin === `http://${self}`) out.origin = to.origin;
    if (out.referer?.startsWith(`http://${self}/`)) out.referer = to.origin + out.referer.slice(`http://${self}`.length);
    return out;
  };
  const srv = http.createServer((req, res) => {
    // The library's paging of finished rows is counted apart from the full list loads.
    const [bare, query = ''] = req.url.split('?');
    const path = bare === '/api/downloads' && isLibraryPage(query) ? '/api/downloads#library' : bare;
    counts.set(path, (counts.get(path) || 0) + 1);
    const up = http.request({ host: to.hostname, port: to.port, method: req.method, path: req.url, headers: rewrite(req.headers) }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  srv.on('upgrade', (req, socket, head) => {
    const path = req.url.split('?')[0];
    counts.set(path, (counts.get(path) || 0) + 1);
    const up = net.connect(Number(to.port), to.hostname, () => {
      const headers = rewrite(req.headers);
      const lines = [`${req.method} ${req.url} HTTP/1.1`, ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`), '', ''];
      up.write(lines.join('\r\n'));
      if (head.length) up.write(head);
      up.pipe(socket);
      socket.pipe(up);
    });
    const drop = () => {
      up.destroy();
      socket.destroy();
    };
    up.on('error', drop);
    socket.on('error', drop);
  });
  return new Promise((resolve) => {
    srv.listen(0, '127.0.0.1', () => {
      self = `127.0.0.1:${srv.address().port}`;
      resolve({
        url: `http://${self}/`,
        count: (path) => counts.get(path) || 0,
        stop: () => new Promise((r) => {
          srv.closeAllConnections();
          srv.close(r);
        }),
      });
    });
  });
}

before(async () => {
  server = await startServer();
  proxy = await startCountingProxy(server.url);
});
after(async () => {
  await proxy?.stop();
  await server?.stop();
});

pageTest('the worker controls a reload, caches nothing, and every request still reaches the server', { serviceWorkers: 'allow' }, async ({ page, context }) => {
  await page.goto(proxy.url);
  // The page registers the worker on load; wait until it is active.
  const scope = await page.evaluate(async () => (await navigator.serviceWorker.ready).scope);
  assert.equal(scope, proxy.url);
  // On activation the worker claims the page that registered it, without a reload.
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
  // Wait for start-up's list request so the counts below compare like with like.
  await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => new URL(e.name).pathname === '/api/downloads'));

  const before = { css: proxy.count('/app.css'), list: proxy.count('/api/downloads'), page: proxy.count('/') };
  assert.deepEqual(before, { css: 1, list: 1, page: 1 });

  const viaWorker = [];
  context.on('request', (r) => {
    if (r.serviceWorker()) viaWorker.push(new URL(r.url()).pathname);
  });
  await page.reload();
  assert.equal(await page.evaluate(() => navigator.serviceWorker.controller?.state), 'activated', 'the reload is controlled by the worker');
  await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => new URL(e.name).pathname === '/api/downloads'));

  assert.deepEqual(
    { css: proxy.count('/app.css'), list: proxy.count('/api/downloads'), page: proxy.count('/') },
    { css: 2, list: 2, page: 2 },
    'the reload fetched the page, the style sheet and the list from the server again',
  );
  assert.ok(viaWorker.includes('/app.css') && viaWorker.includes('/api/downloads'), `the worker passed them on: ${viaWorker.join(', ')}`);
  assert.deepEqual(await page.evaluate(() => caches.keys()), [], 'the worker keeps no cache');

  // The same check the browser makes before it offers to install the page.
  const cdp = await context.newCDPSession(page);
  const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
  // Test contexts are private windows, where no browser installs apps; that is the one reason
  // allowed. A bad manifest, icon or worker would add its own.
  assert.deepEqual(installabilityErrors.map((e) => e.errorId), ['in-incognito']);
  const manifest = await cdp.send('Page.getAppManifest');
  assert.deepEqual(manifest.errors, []);
  assert.equal(manifest.url, `${proxy.url}manifest.json`);
});
