// Helpers shared by the shell, feed and reconnection tests: opening the page, a scripted event
// feed in place of the server's, and counting the page's API requests.

// Opens the page and waits until start-up has loaded the download list.
export async function openApp(page, url) {
  await page.goto(url);
  await page.waitForFunction(
      () => typeof downloadsLoaded !== 'undefined' && downloadsLoaded, null, {
        polling: 50,
      });
}

export async function waitLive(page) {
  await page.waitForFunction(() => connState === 'live', null, {polling: 50});
}

// Replaces /api/events with a scripted feed. Each accepted connection gets the server's first
// message; while `refuse` is set, connections are closed at once (a failed attempt).
export async function scriptedFeed(page) {
  const ctl = {
    sockets: [],
    attempts: 0,
    refuse: false,
    current() {
      return ctl.sockets[ctl.sockets.length - 1];
    },
    send(msg) {
      ctl.current().send(typeof msg === 'string' ? msg : JSON.stringify(msg));
    },
  };
  await page.routeWebSocket('**/api/events', (ws) => {
    ctl.attempts++;
    if (ctl.refuse) {
      ws.close({code: 1011, reason: 'refused by the test'});
      return;
    }
    ctl.sockets.push(ws);
    ws.send(JSON.stringify({type: 'connected', download_id: 0, ts: new Date().toISOString()}));
  });
  return ctl;
}

// Sends a marker after other messages and waits until the page has applied it: messages on one
// socket arrive in order, so everything sent before has been handled too.
let syncSerial = 0;
export async function syncFeed(page, ctl) {
  const n = ++syncSerial;
  ctl.send({type: 'global_stat', download_id: 0, data: {__sync: n}});
  await page.waitForFunction((k) => globalStat && globalStat.__sync === k, n, {polling: 50});
}

// The library's paging through finished rows, beside the full list loads.
export function isLibraryPage(search) {
  return new URLSearchParams(search).get('status') === 'completed';
}

// Records the page's requests to /api paths: {method, path, search}.
export function apiRequests(page) {
  const seen = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (!u.pathname.startsWith('/api/')) return;
    seen.push({method: req.method(), path: u.pathname, search: u.search});
  });
  return {
    seen,
    count(method, path) {
      return seen.filter((r) => r.method === method && r.path === path).length;
    },
    // Full list loads; the library's paging through finished rows is counted apart.
    listLoads() {
      return seen.filter((r) => r.method === 'GET' && r.path === '/api/downloads' &&
                                !isLibraryPage(r.search)).length;
    },
    libraryPages() {
      return seen.filter((r) => r.method === 'GET' && r.path === '/api/downloads' &&
                                isLibraryPage(r.search)).length;
    },
  };
}

// Puts records into the page's state through its status index and redraws.
export async function seedRecords(page, records) {
  await page.evaluate((recs) => {
    for (const r of recs) setDownloadStatus(Object.assign({}, r), r.Status);
    renderAll();
  }, records);
}

export function nullable(s) {
  return {String: s, Valid: s !== ''};
}
