// Search over the user's own source lists arrives here later. Start-up lives here because this
// script is loaded after every function start-up calls.

const SAFETY_RELOAD_MS = 300000;

async function init() {
  // The first device decides the language of the library's folder names; the server keeps it.
  api('PUT', '/pastas/idioma', {idioma: MOXEL_LANG}).catch(function() {});
  // A failed request must not keep the feed and the reload from starting: when the list did not
  // load, the feed's first open loads it.
  await Promise.allSettled([
    loadDownloads(),
    loadHealth(),
    loadRecentDownloads(),
    api('GET', '/wishlist/stats').then(updateWishlistStats).catch(function() {}),
  ]);
  connectWS();
  tabsLoaded.add('active');
  setInterval(function() {
    loadDownloads().catch(function() {});
  }, SAFETY_RELOAD_MS);
}
