// Gamepad navigation for a television setup: the first connected controller in the standard
// mapping moves a focus mark between the visible controls of the page, the open overlay or the
// details panel, and its buttons activate, go back and change screens. Controllers are read only
// through navigator.getGamepads(), sampled once per display frame while one is connected.

const GPW_A = 0;
const GPW_B = 1;
const GPW_LB = 4;
const GPW_RB = 5;
const GPW_START = 9;
const GPW_DPAD = {12: 'up', 13: 'down', 14: 'left', 15: 'right'};
const GPW_STICK_DEAD = 0.5;
const GPW_REPEAT_MS = 180;
// A candidate must lie further than this along the wanted direction.
const GPW_MIN_ALONG = 4;

const GPW_SELECTOR = [
  '[role="tab"]',
  '.tab',
  '[data-nav]',
  'button:not(:disabled)',
  'a[href]',
  'input:not([type="hidden"]):not(:disabled)',
  'select:not(:disabled)',
  'textarea:not(:disabled)',
  '[tabindex]:not([tabindex^="-"])',
  '[data-mg-idx]',
  '.st-card',
  '.wl-row',
  '.dl-card',
  '.file-row',
  '.local-row',
].join(', ');

// Inputs a press toggles or runs rather than types into.
const GPW_CLICK_INPUTS = ['checkbox', 'radio', 'button', 'submit', 'reset', 'file'];

let gamepadPolling = false;
let gpwRaf = null;
let gpwPrev = [];
let gpwAxisRepeat = 0;
let gpwLastTab = null;

function gpwPad() {
  if (!navigator.getGamepads) return null;
  const pads = navigator.getGamepads() || [];
  for (let i = 0; i < pads.length; i++) {
    if (pads[i] && pads[i].connected) return pads[i];
  }
  return null;
}

function gpwPressed(pad, i) {
  const b = pad.buttons && pad.buttons[i];
  return !!(b && (typeof b === 'object' ? b.pressed : b > GPW_STICK_DEAD));
}

function startGamepadPoll() {
  if (gpwRaf !== null || !gpwPad()) return;
  gpwPrev = [];
  gpwAxisRepeat = 0;
  gpwLastTab = activeTab;
  gpwRaf = requestAnimationFrame(gpwFrame);
  gamepadPolling = true;
}

// The gamepad stays active on every screen.
function stopGamepadPoll() {}

function gpwHalt() {
  if (gpwRaf !== null) cancelAnimationFrame(gpwRaf);
  gpwRaf = null;
  gamepadPolling = false;
}

function gpwFrame() {
  gpwRaf = null;
  const pad = gpwPad();
  if (!pad) {
    gamepadPolling = false;
    return;
  }
  // The next frame is asked first, so a screen opened by this frame (the library starts the
  // polling) finds the polling running.
  gpwRaf = requestAnimationFrame(gpwFrame);
  if (activeTab !== gpwLastTab) {
    gpwLastTab = activeTab;
    gpwClearOutline();
  }
  const down = function(i) {
    return gpwPressed(pad, i) && !gpwPrev[i];
  };
  if (down(GPW_A)) gpwActivate();
  if (down(GPW_B)) gpwBack();
  if (down(GPW_LB)) gpwScreen(-1);
  if (down(GPW_RB)) gpwScreen(1);
  if (down(GPW_START)) switchTab('settings');
  gpwDirection(pad);
  gpwPrev = (pad.buttons || []).map(function(b, i) {
    return gpwPressed(pad, i);
  });
}

function gpwHeldDirection(pad) {
  for (const i of Object.keys(GPW_DPAD)) {
    if (gpwPressed(pad, Number(i))) return GPW_DPAD[i];
  }
  const x = Number((pad.axes || [])[0]) || 0;
  const y = Number((pad.axes || [])[1]) || 0;
  if (Math.abs(x) <= GPW_STICK_DEAD && Math.abs(y) <= GPW_STICK_DEAD) return null;
  if (Math.abs(x) >= Math.abs(y)) return x > 0 ? 'right' : 'left';
  return y > 0 ? 'down' : 'up';
}

function gpwDirection(pad) {
  const dir = gpwHeldDirection(pad);
  if (!dir) {
    gpwAxisRepeat = 0;
    return;
  }
  const now = performance.now();
  if (now < gpwAxisRepeat) return;
  gpwAxisRepeat = now + GPW_REPEAT_MS;
  const cur = gpwCurrent(gpwItems());
  if (cur && cur.tagName === 'SELECT' && (dir === 'left' || dir === 'right')) {
    gpwStepSelect(cur, dir === 'right' ? 1 : -1);
    return;
  }
  gpwMove(dir);
}

function gpwStepSelect(sel, delta) {
  const i = Math.max(0, Math.min(sel.options.length - 1, sel.selectedIndex + delta));
  if (i === sel.selectedIndex) return;
  sel.selectedIndex = i;
  sel.dispatchEvent(new Event('change', {bubbles: true}));
}

// ---- The item set ---------------------------------------------------------------------------

// Where the gamepad acts: the viewer while it is open (its own controls, so the pad cannot wander
// behind it), else the topmost open overlay, else the details panel, else the page. The overlay
// comes before the panel because it opens over it (the panel's remove confirmation).
function gpwScope() {
  if (visorAberto()) return $id('visor');
  const overlays = openOverlays();
  if (overlays.length) return overlays[overlays.length - 1];
  const panel = $id('ddp');
  if (panel && !panel.hidden) return panel;
  return document;
}

function gpwItems() {
  return Array.from(gpwScope().querySelectorAll(GPW_SELECTOR)).filter(isShown);
}

function gpwCurrent(items) {
  const marked = items.find(function(el) {
    return el.classList.contains('gp-focus') ||
           (el.classList.contains('is-focused') && (el.matches('[data-mg-idx]') || el.matches('.st-card')));
  });
  if (marked) return marked;
  return items.indexOf(document.activeElement) >= 0 ? document.activeElement : null;
}

function gpwCentre(el) {
  const r = el.getBoundingClientRect();
  return {x: r.left + r.width / 2, y: r.top + r.height / 2};
}

function gpwMove(dir) {
  const items = gpwItems();
  if (!items.length) return;
  const cur = gpwCurrent(items);
  if (!cur) {
    gpwGive(items[0]);
    return;
  }
  const c = gpwCentre(cur);
  let best = null;
  let bestScore = Infinity;
  items.forEach(function(el) {
    if (el === cur) return;
    const p = gpwCentre(el);
    const dx = p.x - c.x;
    const dy = p.y - c.y;
    const along = dir === 'right' ? dx : dir === 'left' ? -dx : dir === 'down' ? dy : -dy;
    if (along <= GPW_MIN_ALONG) return;
    const across = dir === 'left' || dir === 'right' ? Math.abs(dy) : Math.abs(dx);
    const score = along + 2 * across;
    // Strictly smaller only: a tie keeps the first in page order.
    if (score < bestScore) {
      best = el;
      bestScore = score;
    }
  });
  if (best) gpwGive(best);
}

// ---- Marks ----------------------------------------------------------------------------------

function gpwClearOutline() {
  document.querySelectorAll('.gp-focus').forEach(function(el) {
    el.classList.remove('gp-focus');
  });
}

function gpwClearMarks() {
  gpwClearOutline();
  if (storeFocusedID !== null) {
    const card = storeCard(storeFocusedID);
    if (card) card.classList.remove('is-focused');
    storeFocusedID = null;
  }
  mgFocusedIdx = -1;
  document.querySelectorAll('#mg-content [data-mg-idx].is-focused').forEach(function(el) {
    el.classList.remove('is-focused');
  });
}

function gpwGive(el) {
  gpwClearMarks();
  if (el.matches('[data-mg-idx]')) {
    mgFocusedIdx = Number(el.dataset.mgIdx);
    mgMark(mgFocusedIdx, true);
    return;
  }
  if (el.matches('.st-card')) {
    markStoreFocus(Number(el.dataset.id));
  } else {
    el.classList.add('gp-focus');
  }
  el.focus({preventScroll: true});
  // A card that takes no focus must not leave the old focus ring behind.
  if (document.activeElement !== el && document.activeElement && document.activeElement.blur) {
    document.activeElement.blur();
  }
  el.scrollIntoView({block: 'nearest', inline: 'nearest'});
}

// ---- Buttons --------------------------------------------------------------------------------

function gpwActivate() {
  const items = gpwItems();
  const cur = gpwCurrent(items);
  if (!cur) {
    if (items.length) gpwGive(items[0]);
    return;
  }
  const typed = cur.tagName === 'TEXTAREA' || cur.tagName === 'SELECT' ||
                (cur.tagName === 'INPUT' && GPW_CLICK_INPUTS.indexOf(cur.type) < 0);
  if (typed)
    cur.focus();
  else
    cur.click();
}

function gpwBack() {
  if (visorAberto()) {
    fecharVisor();
    return;
  }
  const overlays = openOverlays();
  if (overlays.length) {
    const top = overlays[overlays.length - 1];
    const close = Array.from(top.querySelectorAll('.modal-close, [data-close], #confirm-cancel'))
                      .find(isShown);
    if (close)
      close.click();
    else
      closeTopOverlay();
    return;
  }
  if (!$id('ddp').hidden) closeDownloadDetails();
}

// A screen outside the order (settings) counts as the first.
function gpwScreen(delta) {
  const n = SCREEN_ORDER.length;
  const i = Math.max(0, SCREEN_ORDER.indexOf(currentScreen));
  switchTab(SCREEN_ORDER[(i + delta + n) % n]);
}

// ---- Connection -----------------------------------------------------------------------------

window.addEventListener('gamepadconnected', function() {
  showToast('Controle conectado', 'info');
  startGamepadPoll();
});

window.addEventListener('gamepaddisconnected', function() {
  if (!gpwPad()) gpwHalt();
});

startGamepadPoll();
