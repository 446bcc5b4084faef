// Keyboard shortcuts of the whole page: a paste anywhere, "/", the Escape cascade, the store
// grid's keys and the viewer's Left/Right. Keys that belong to one screen stay with it: menus
// (casca.js), the library grid (meus-games.js), the explorer (explorar.js), Ctrl+S in a settings
// card (settings.js) and Enter in the link field (downloads.js).

// Read from the grid's style; this when the style gives nothing usable.
const STORE_GAP_FALLBACK = 20;

// A paste with the focus on no field is a link for the paste bar.
document.addEventListener('paste', function(ev) {
  // The route preview's own paste event, fired on the link field below, ends here too.
  if (inEditableField(ev.target) || inEditableField(document.activeElement)) return;
  if (openOverlays().length || visorAberto()) return;
  const text = ev.clipboardData ? String(ev.clipboardData.getData('text/plain') || '').trim() : '';
  if (!text) return;
  ev.preventDefault();
  const field = $id('url-input');
  field.value = text;
  field.classList.remove('is-invalid');
  field.removeAttribute('aria-invalid');
  if (isMobile())
    openPasteSheet();
  else
    field.focus();
  firePaste(field);
});

// Focuses and selects the current screen's first visible search field.
function focusScreenSearch() {
  const panel = $id(SCREEN_PANEL[currentScreen]);
  if (!panel) return false;
  const field = Array.from(panel.querySelectorAll('[data-search]')).find(isShown);
  if (!field) return false;
  field.focus();
  field.select();
  return true;
}

// The first step that acts ends the cascade. An open menu never gets here: its own listener
// closes it and stops the key.
function escapeCascade() {
  if (fecharVisor()) return true;
  if (closeTopOverlay()) return true;
  if (!$id('ddp').hidden) {
    closeDownloadDetails();
    return true;
  }
  if (isMobile() && currentScreen === 'settings' && closeSettingsSection()) return true;
  const el = document.activeElement;
  if (el && (el.id === 'url-input' || el.matches('[data-search]')) && el.value) {
    el.value = '';
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.blur();
    return true;
  }
  return false;
}

// ---- Store grid -----------------------------------------------------------------------------

// Cards that fit on one row of the grid as it is laid out now. The small allowance keeps a row
// whose widths add up to a hair less than the grid's (sub-pixel layout) at its true length.
function storeRowLength(grid, card) {
  let gap = parseFloat(getComputedStyle(grid).columnGap);
  if (!isFinite(gap) || gap < 0) gap = STORE_GAP_FALLBACK;
  const fit = (grid.getBoundingClientRect().width + gap) / (card.getBoundingClientRect().width + gap);
  return Math.max(1, Math.floor(fit + 0.01));
}

function moveStoreMark(key) {
  const grid = $id('st-grid');
  const cards = Array.from(grid.querySelectorAll('.st-card'));
  if (!cards.length) return false;
  let i = storeFocusedID === null ? -1 : cards.findIndex(function(c) {
    return Number(c.dataset.id) === storeFocusedID;
  });
  if (i < 0) {
    i = 0;
  } else {
    const row = storeRowLength(grid, cards[0]);
    const step = {ArrowRight: 1, ArrowLeft: -1, ArrowDown: row, ArrowUp: -row}[key];
    i = Math.max(0, Math.min(cards.length - 1, i + step));
  }
  markStoreFocus(Number(cards[i].dataset.id));
  cards[i].scrollIntoView({block: 'center', inline: 'nearest'});
  return true;
}

function storeMarkedCard() {
  return storeFocusedID === null ? null : storeCard(storeFocusedID);
}

// Arrows, Enter and Space on the store screen; true when the key was used.
function storeKey(ev) {
  if (currentScreen !== 'store' || openOverlays().length || visorAberto()) return false;
  const el = document.activeElement;
  if (inEditableField(el)) return false;
  if (ev.key.startsWith('Arrow')) return moveStoreMark(ev.key);
  // Buttons and links answer Enter and Space themselves.
  if (el && el.closest('button, a[href]')) return false;
  if (ev.key === 'Enter') {
    quiet(downloadSelectedStore());
    return true;
  }
  if (ev.key === ' ' && storeMarkedCard()) {
    quiet(toggleStoreSelect(storeFocusedID));
    return true;
  }
  return false;
}

// ---- The listener ---------------------------------------------------------------------------

const ARROWS = ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'];

document.addEventListener('keydown', function(ev) {
  // A key some field or screen already used is not ours.
  if (ev.defaultPrevented || ev.isComposing) return;
  const mods = ev.ctrlKey || ev.metaKey || ev.altKey;
  let used = false;
  if (ev.key === 'Escape') {
    used = escapeCascade();
  } else if (mods) {
    return;
  } else if (visorAberto()) {
    const el = document.activeElement;
    const inPlayer = !!(el && el.closest('#visor video, #visor audio'));
    if ((ev.key === 'ArrowLeft' || ev.key === 'ArrowRight') && !inPlayer) {
      visorPassar(ev.key === 'ArrowRight' ? 1 : -1);
      used = true;
    }
  } else if (ev.key === '/') {
    used = !inEditableField(document.activeElement) && !openOverlays().length && focusScreenSearch();
  } else if (ARROWS.indexOf(ev.key) >= 0 || ev.key === 'Enter' || ev.key === ' ') {
    used = storeKey(ev);
  }
  if (!used) return;
  ev.preventDefault();
  ev.stopPropagation();
});
