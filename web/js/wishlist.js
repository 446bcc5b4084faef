// Wishlist screen. The screen arrives later; the shell and the event client call these names.
let wishlistItems = [];

function updateWishlistStats(stats) {}

function loadWishlist() {
  return Promise.resolve();
}

function renderWishlist() {}

function refreshWishlistRow(id) {}

function showWishlistMatchToast(data) {}

function closeCandidatesModal() {
  closeModal('candidates-modal');
}

function closeManualAddModal() {
  closeModal('manual-add-modal');
}

function closeLibFilterSheet() {
  closeModal('lib-filter-sheet');
}
