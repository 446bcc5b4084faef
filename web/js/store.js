// Store screen. The screen arrives later; the shell and the event client call these names.
let storeItems = [];
let scanProgress = null;

function loadStore() {
  return Promise.resolve();
}

function loadStoreStats() {
  return Promise.resolve();
}

function renderStoreGrid() {}

function renderScanProgress() {}
