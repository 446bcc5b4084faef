// Browsers offer to install the page as an app only when a worker with a fetch handler controls
// it. That is all this worker is for: every request goes to the server as it came, and nothing
// is cached, because a cached answer of a live dashboard would show stale downloads.

self.addEventListener('install', () => {
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  // The browser may probe with 'only-if-cached'; such a request cannot be fetched again from
  // here outside same-origin mode, so it is left to the browser.
  if (req.cache === 'only-if-cached' && req.mode !== 'same-origin') return;
  event.respondWith(fetch(req));
});
