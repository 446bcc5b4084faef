// The shell: screens, connection display, notices, menus, dialogs, overlays and the phone sheets.

const DL_FILTERS = ['active', 'awaiting_selection', 'paused', 'error', 'all', 'recent'];

const SCREEN_PANEL = {
  downloads: 'panel-downloads',
  library: 'panel-completed',
  wishlist: 'panel-wishlist',
  store: 'panel-store',
  explorar: 'panel-explorar',
  fontes: 'panel-fontes',
  settings: 'panel-settings',
};

const SCREEN_TITLE = {
  downloads: 'Downloads',
  library: 'Biblioteca',
  wishlist: 'Minha Lista',
  store: 'Loja',
  explorar: 'Explorar',
  fontes: 'Minhas fontes',
  settings: 'Configurações',
};

const SCREEN_ORDER = ['downloads', 'library', 'wishlist', 'store', 'explorar', 'fontes'];

// Screens reached through "Mais" on the phone's bottom bar.
const MORE_SCREENS = ['store', 'explorar', 'fontes', 'settings'];

// Each entry calls its screen's close operation by name when it runs, so screens that load later
// in the page are found.
const MODAL_CLOSE = {
  'torrent-modal': function() {
    closeTorrentModal();
  },
  'drive-modal': function() {
    closeDriveModal();
  },
  'local-import-modal': function() {
    closeLocalModal();
  },
  'candidates-modal': function() {
    closeCandidatesModal();
  },
  'bulk-import-modal': function() {
    closeBulkImportModal();
  },
  'manual-add-modal': function() {
    closeManualAddModal();
  },
  'confirm-modal': function() {
    confirmFinish(false);
  },
  'add-sheet': function() {
    closePasteSheet();
  },
  'more-sheet': function() {
    closeMoreSheet();
  },
  'lib-filter-sheet': function() {
    closeLibFilterSheet();
  },
};

// These hold a choice the user would lose, so a stray click on the veil leaves them open.
const VEIL_KEEPS = ['torrent-modal', 'drive-modal', 'local-import-modal'];

const CONN_TITLES = {
  live: 'Ao vivo',
  reconnecting: 'Reconectando',
  offline: 'Sem conexão'
};

const TOAST_ICONS = {
  success: 'circle-check',
  error: 'circle-alert',
  warning: 'triangle-alert',
  info: 'info',
};

const MOBILE_QUERY = '(max-width: 767px)';

let tabsLoaded = new Set();
let dlFilter = 'active';
let currentScreen = 'downloads';
let connState = 'reconnecting';
let connNextAt = 0;

let connBannerTimer = null;
let openMenuState = null;
const modalOpeners = new Map();
let confirmResolve = null;

function isMobile() {
  return window.matchMedia(MOBILE_QUERY).matches;
}

function $id(id) {
  return document.getElementById(id);
}

// ---- Server name ----------------------------------------------------------------------------

const SERVER_LOCAL_HOSTS = ['127.0.0.1', 'localhost', '::1', '[::1]'];

const serverInfo = (function() {
  const host = location.hostname;
  const local = SERVER_LOCAL_HOSTS.indexOf(host) >= 0;
  return {
    local: local,
    name: local ? (isMobile() ? 'Este aparelho' : 'Este computador') : host,
    port: location.port ? ':' + location.port : '',
    hostPort: location.host,
  };
})();

function showServerName() {
  const set = function(id, text) {
    const el = $id(id);
    if (el) el.textContent = text;
  };
  // A host's name is kept as written; "Este computador" is the page's own words.
  ['server-name', 'more-server-name'].forEach(function(id) {
    const el = $id(id);
    if (el) el.toggleAttribute('data-no-i18n', !serverInfo.local);
  });
  set('server-name', serverInfo.name);
  set('server-port', serverInfo.port);
  set('more-server-name', serverInfo.name);
  set('more-server-host', serverInfo.hostPort);
}

// ---- Screens --------------------------------------------------------------------------------

function screenOfTab(tab) {
  if (DL_FILTERS.indexOf(tab) >= 0) return 'downloads';
  if (tab === 'completed') return 'library';
  return tab;
}

function switchTab(tab) {
  if (tab === 'library') tab = 'completed';
  if (tab === 'downloads') tab = dlFilter;
  const screen = screenOfTab(tab);
  const panelId = SCREEN_PANEL[screen];
  if (!panelId || !$id(panelId)) return;

  const prevTab = activeTab;
  const prevScreen = currentScreen;
  activeTab = tab;
  currentScreen = screen;

  if (screen === 'downloads') {
    if (tab !== prevTab || screen !== prevScreen) renderAll();
    dlFilter = tab;
    const row = $id('dl-tabs');
    if (row) {
      row.querySelectorAll('[data-tab]').forEach(function(b) {
        const on = b.dataset.tab === tab;
        b.classList.toggle('active', on);
        b.setAttribute('aria-selected', on ? 'true' : 'false');
      });
    }
    DL_FILTERS.forEach(function(f) {
      const v = $id('view-' + f);
      if (v) v.hidden = f !== tab;
    });
    if (row) {
      placeTabs(row);
      revealTab(row);
    }
  }

  Object.keys(SCREEN_PANEL).forEach(function(s) {
    const p = $id(SCREEN_PANEL[s]);
    if (!p) return;
    const on = s === screen;
    p.classList.toggle('active', on);
    p.hidden = !on;
  });

  document.querySelectorAll('.sidebar [data-nav]').forEach(function(a) {
    const on = a.dataset.nav === screen;
    a.classList.toggle('current', on);
    if (on)
      a.setAttribute('aria-current', 'page');
    else
      a.removeAttribute('aria-current');
  });
  const bottomKey = MORE_SCREENS.indexOf(screen) >= 0 ? 'more' : screen;
  document.querySelectorAll('.bottom-nav [data-nav]').forEach(function(a) {
    const on = a.dataset.nav === bottomKey;
    a.classList.toggle('current', on);
    if (on)
      a.setAttribute('aria-current', 'page');
    else
      a.removeAttribute('aria-current');
  });

  const title = SCREEN_TITLE[screen];
  const top = $id('top-title');
  if (top) top.textContent = title;
  document.title = screen === 'downloads' ? 'Moxel Downloader' : title + ' · Moxel Downloader';

  if (screen !== prevScreen) {
    const main = $id('main');
    if (main) main.scrollTop = 0;
  }
  closeMoreSheet();

  const first = !tabsLoaded.has(tab);
  if (first) tabsLoaded.add(tab);
  if (tab === 'wishlist') {
    if (first && wishlistItems.length === 0)
      quiet(loadWishlist());
    else
      renderWishlist();
  } else if (tab === 'recent') {
    if (first) quiet(loadRecentDownloads());
  } else if (tab === 'store') {
    quiet(loadStoreStats());
    quiet(loadStore());
  } else if (tab === 'fontes') {
    if (first) {
      quiet(loadFontes());
      quiet(loadSources());
    }
  }
  if (screen === 'settings') openSettingsScreen();
  if (screen === 'explorar') exOnShow();
  if (screen === 'library') {
    renderMeusGames();
    startGamepadPoll();
    requestAnimationFrame(function() {
      if (!gamepadPolling) return;
      const cover = document.querySelector('#panel-completed [data-mg-idx]');
      if (cover) cover.focus();
    });
  }
}

// Swallows a rejected promise from a loader whose failure the screen already reports itself.
function quiet(p) {
  if (p && typeof p.catch === 'function') p.catch(function() {});
}

// ---- Tabs -----------------------------------------------------------------------------------

const tabsObserved = new WeakSet();
const tabsResize = typeof ResizeObserver === 'function' ? new ResizeObserver(function(entries) {
  entries.forEach(function(e) {
    placeTabs(e.target);
  });
}) :
                                                          null;

function placeTabs(el) {
  if (!el) return;
  let ind = el.querySelector(':scope > .tab-ind');
  if (!ind) {
    ind = document.createElement('span');
    ind.className = 'tab-ind';
    ind.setAttribute('aria-hidden', 'true');
    el.insertBefore(ind, el.firstChild);
  }
  if (tabsResize && !tabsObserved.has(el)) {
    tabsObserved.add(el);
    tabsResize.observe(el);
  }
  const active = el.querySelector('[role="tab"].active, .tab.active');
  if (!active) {
    ind.style.setProperty('--w', '0px');
    return;
  }
  ind.style.setProperty('--x', active.offsetLeft + 'px');
  ind.style.setProperty('--w', active.offsetWidth + 'px');
}

function revealTab(el) {
  if (!el || el.scrollWidth <= el.clientWidth) return;
  const active = el.querySelector('[role="tab"].active, .tab.active');
  if (!active) return;
  const left = active.offsetLeft - 16;
  const right = active.offsetLeft + active.offsetWidth + 16;
  let target = el.scrollLeft;
  if (left < el.scrollLeft)
    target = left;
  else if (right > el.scrollLeft + el.clientWidth)
    target = right - el.clientWidth;
  if (target !== el.scrollLeft) el.scrollTo({left: Math.max(0, target), behavior: 'smooth'});
}

function wireTabs(el, onChange) {
  if (!el) return;
  el.addEventListener('click', function(ev) {
    const tab = ev.target.closest('[role="tab"], .tab');
    if (!tab || !el.contains(tab)) return;
    el.querySelectorAll('[role="tab"], .tab').forEach(function(t) {
      const on = t === tab;
      t.classList.toggle('active', on);
      t.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    placeTabs(el);
    revealTab(el);
    if (onChange) onChange(tab.dataset.tab);
  });
}

// ---- Connection display ---------------------------------------------------------------------

function setConn(state, nextAt) {
  connState = state;
  connNextAt = nextAt || 0;
  const title = CONN_TITLES[state] || state;
  ['conn-dot-top', 'conn-dot-side', 'conn-dot-more'].forEach(function(id) {
    const dot = $id(id);
    if (!dot) return;
    dot.dataset.state = state;
    dot.title = title;
    dot.setAttribute('aria-label', title);
  });
  const offline = state === 'offline';
  const banner = $id('conn-banner');
  if (banner) banner.hidden = !offline;
  document.body.classList.toggle('is-offline', offline);
  if (offline) {
    updateConnBanner();
    if (!connBannerTimer) connBannerTimer = setInterval(updateConnBanner, 1000);
  } else if (connBannerTimer) {
    clearInterval(connBannerTimer);
    connBannerTimer = null;
  }
}

function updateConnBanner() {
  const el = $id('conn-banner-next');
  if (!el) return;
  const left = connNextAt - Date.now();
  el.textContent = left > 0 ?
      'Os números podem estar velhos. Nova tentativa em ' + Math.ceil(left / 1000) + 's.' :
      'Tentando de novo.';
}

// ---- Notices --------------------------------------------------------------------------------

// A notice: the message's first line, then its other lines as a smaller second line. That line
// translates like any message; `detail` ({label, name}) adds a name to it (a folder, a path, a
// source), which goes in a data-no-i18n piece so it shows as on disk in every language.
function showToast(message, type, action, detail) {
  const stack = $id('toast-stack');
  const kind = TOAST_ICONS[type] ? type : type === undefined || type === null ? 'success' : 'info';
  const limit = isMobile() ? 1 : 3;
  const showing = Array.from(stack.children).filter(function(t) {
    return !t.classList.contains('leaving');
  });
  for (let i = 0; i <= showing.length - limit; i++) dismissToast(showing[i]);

  const lines = String(message === undefined || message === null ? '' : message).split('\n');
  const t = document.createElement('div');
  t.className = 'toast toast-' + kind;
  t.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  t.insertAdjacentHTML('beforeend', icon(TOAST_ICONS[kind], 'toast-ic'));
  const body = document.createElement('div');
  body.className = 'toast-body';
  const msg = document.createElement('div');
  msg.className = 'toast-msg';
  msg.textContent = lines[0];
  body.appendChild(msg);
  if (lines.length > 1 || (detail && detail.name)) {
    const sub = document.createElement('div');
    sub.className = 'toast-sub mono';
    sub.setAttribute('data-i18n', '');
    const words = lines.slice(1);
    const named = !!(detail && detail.name);
    if (named && detail.label) words.push(detail.label);
    if (words.length) sub.appendChild(document.createTextNode(words.join(' ') + (named ? ' ' : '')));
    if (named) {
      const name = document.createElement('span');
      name.setAttribute('data-no-i18n', '');
      name.textContent = detail.name;
      sub.appendChild(name);
    }
    body.appendChild(sub);
  }
  t.appendChild(body);
  if (action && action.label) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-sm toast-action';
    b.textContent = action.label;
    b.addEventListener('click', function() {
      dismissToast(t);
      if (action.onClick) action.onClick();
    });
    t.appendChild(b);
  }
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'btn btn-icon btn-sm toast-close';
  close.title = 'Fechar';
  close.setAttribute('aria-label', 'Fechar');
  close.insertAdjacentHTML('beforeend', icon('x', 'ic-sm'));
  close.addEventListener('click', function() {
    dismissToast(t);
  });
  t.appendChild(close);
  stack.appendChild(t);
  t._timer = setTimeout(function() {
    dismissToast(t);
  }, action ? 8000 : 4000);
  return t;
}

function dismissToast(t) {
  if (!t || t.classList.contains('leaving')) return;
  t.classList.add('leaving');
  clearTimeout(t._timer);
  setTimeout(function() {
    t.remove();
  }, 170);
}

// ---- Action menus ---------------------------------------------------------------------------

function openMenu(anchor, items) {
  closeMenu();
  const menu = document.createElement('div');
  menu.className = 'menu';
  menu.setAttribute('role', 'menu');
  menu.tabIndex = -1;
  (items || []).forEach(function(it) {
    if (it.sep) {
      const s = document.createElement('div');
      s.className = 'menu-sep';
      s.setAttribute('role', 'separator');
      menu.appendChild(s);
      return;
    }
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'menu-item' + (it.danger ? ' danger' : '');
    b.setAttribute('role', 'menuitem');
    if (it.icon) b.insertAdjacentHTML('beforeend', icon(it.icon));
    const label = document.createElement('span');
    label.textContent = it.label;
    b.appendChild(label);
    b.addEventListener('click', function() {
      closeMenu();
      if (it.onClick) it.onClick();
    });
    menu.appendChild(b);
  });

  let root = menu;
  if (isMobile()) {
    const ov = document.createElement('div');
    ov.className = 'modal-overlay open menu-sheet';
    const sheet = document.createElement('div');
    sheet.className = 'modal sheet';
    const grip = document.createElement('div');
    grip.className = 'sheet-grip';
    grip.setAttribute('aria-hidden', 'true');
    sheet.appendChild(grip);
    sheet.appendChild(menu);
    ov.appendChild(sheet);
    ov.addEventListener('click', function(ev) {
      if (ev.target === ov) closeMenu();
    });
    document.body.appendChild(ov);
    root = ov;
  } else {
    menu.classList.add('menu-pop');
    menu.style.position = 'fixed';
    menu.style.visibility = 'hidden';
    document.body.appendChild(menu);
    const r = anchor.getBoundingClientRect();
    const h = menu.offsetHeight;
    const w = menu.offsetWidth;
    let top = r.bottom + 4;
    if (top + h > window.innerHeight - 8) top = r.top - 4 - h;
    menu.style.top = Math.max(0, top) + 'px';
    menu.style.left = Math.max(0, r.right - w) + 'px';
    menu.style.visibility = '';
  }

  const onKey = function(ev) {
    const btns = Array.from(menu.querySelectorAll('.menu-item'));
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      if (!btns.length) return;
      let i = btns.indexOf(document.activeElement);
      if (ev.key === 'ArrowDown')
        i = i < 0 ? 0 : (i + 1) % btns.length;
      else
        i = i < 0 ? btns.length - 1 : (i - 1 + btns.length) % btns.length;
      btns[i].focus();
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      closeMenu();
      anchor.focus();
    }
  };
  const onDown = function(ev) {
    if (menu.contains(ev.target) || anchor.contains(ev.target)) return;
    if (root !== menu && root.contains(ev.target)) return;
    closeMenu();
  };
  // The scroll event comes with the next frame, so it may report a scroll that ended before
  // the menu opened (a click right after scrolling the button into view). Only a move of the
  // area since the opening carries the button away from the menu.
  const main = $id('main');
  const openedTop = main ? main.scrollTop : 0;
  const openedLeft = main ? main.scrollLeft : 0;
  const onScroll = function() {
    if (main.scrollTop !== openedTop || main.scrollLeft !== openedLeft) closeMenu();
  };
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('pointerdown', onDown, true);
  if (root === menu && main) main.addEventListener('scroll', onScroll, {passive: true});

  openMenuState = {root: root, anchor: anchor, onKey: onKey, onDown: onDown, onScroll: onScroll};
  anchor.setAttribute('aria-expanded', 'true');
  menu.focus();
  return menu;
}

function closeMenu() {
  const st = openMenuState;
  if (!st) return;
  openMenuState = null;
  document.removeEventListener('keydown', st.onKey, true);
  document.removeEventListener('pointerdown', st.onDown, true);
  const main = $id('main');
  if (main) main.removeEventListener('scroll', st.onScroll);
  st.root.remove();
  st.anchor.setAttribute('aria-expanded', 'false');
}

// ---- Overlays -------------------------------------------------------------------------------

function openModal(id, focusSel) {
  const ov = $id(id);
  if (!ov) return;
  if (!ov.classList.contains('open')) modalOpeners.set(id, document.activeElement);
  ov.classList.add('open');
  ov.setAttribute('aria-hidden', 'false');
  requestAnimationFrame(function() {
    let target = focusSel ? ov.querySelector(focusSel) : null;
    if (!target) target = ov.querySelector('.modal-foot .btn-primary:not(:disabled)');
    if (!target) target = ov.querySelector('.modal-close');
    if (target) target.focus();
  });
}

function closeModal(id) {
  const ov = $id(id);
  if (!ov || !ov.classList.contains('open')) return;
  ov.classList.remove('open');
  ov.setAttribute('aria-hidden', 'true');
  const back = modalOpeners.get(id);
  modalOpeners.delete(id);
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

function openOverlays() {
  return Array.from(document.querySelectorAll('.modal-overlay.open'));
}

function closeTopOverlay() {
  const all = openOverlays();
  if (!all.length) return false;
  const top = all[all.length - 1];
  if (top.id && MODAL_CLOSE[top.id])
    MODAL_CLOSE[top.id]();
  else if (top.classList.contains('menu-sheet'))
    closeMenu();
  else
    top.classList.remove('open');
  return true;
}

const FOCUSABLE =
    'button, a[href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

// Shown on screen: at least 2 × 2 px, and rendered or fixed in place. A closed overlay keeps its
// layout but is invisible, and so is everything in it.
function isShown(el) {
  const r = el.getBoundingClientRect();
  if (r.width < 2 || r.height < 2) return false;
  const style = getComputedStyle(el);
  if (style.visibility === 'hidden') return false;
  return el.offsetParent !== null || style.position === 'fixed';
}

// An editable field: an input, a text area, a select or editable content. Keys typed there are
// the field's own.
function inEditableField(el) {
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' ||
                  el.isContentEditable);
}

function focusablesIn(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE)).filter(function(el) {
    if (el.disabled) return false;
    if (el.tabIndex < 0) return false;
    if (el.type === 'hidden') return false;
    return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  });
}

// A click closes an overlay through its veil only when the press also began on the veil, so a
// text selection dragged out of a dialog does not close it.
let veilPressTarget = null;
document.addEventListener('pointerdown', function(ev) {
  veilPressTarget = ev.target;
});
document.addEventListener('click', function(ev) {
  const ov = ev.target;
  if (!ov.classList || !ov.classList.contains('modal-overlay') || !ov.id) return;
  if (veilPressTarget !== ov) return;
  if (!MODAL_CLOSE[ov.id] || VEIL_KEEPS.indexOf(ov.id) >= 0) return;
  MODAL_CLOSE[ov.id]();
});

document.addEventListener('click', function(ev) {
  const b = ev.target.closest && ev.target.closest('.modal-close[data-close]');
  if (!b) return;
  const id = b.dataset.close;
  if (MODAL_CLOSE[id])
    MODAL_CLOSE[id]();
  else
    closeModal(id);
});

document.addEventListener('keydown', function(ev) {
  if (ev.key !== 'Tab') return;
  const all = openOverlays();
  if (!all.length) return;
  const top = all[all.length - 1];
  const list = focusablesIn(top);
  if (!list.length) return;
  const i = list.indexOf(document.activeElement);
  ev.preventDefault();
  if (i < 0)
    list[0].focus();
  else if (ev.shiftKey)
    list[(i - 1 + list.length) % list.length].focus();
  else
    list[(i + 1) % list.length].focus();
});

// ---- Confirmation ---------------------------------------------------------------------------

function confirmDialog(o) {
  o = o || {};
  if (confirmResolve) confirmFinish(false);
  $id('confirm-title').textContent = o.title || '';
  $id('confirm-text').innerHTML = o.text || '';
  const row = $id('confirm-check-row');
  const box = $id('confirm-check');
  box.checked = false;
  if (o.check) {
    $id('confirm-check-label').innerHTML = o.check;
    row.hidden = false;
  } else {
    $id('confirm-check-label').textContent = '';
    row.hidden = true;
  }
  const ok = $id('confirm-ok');
  ok.classList.toggle('btn-primary', !o.danger);
  ok.classList.toggle('btn-danger', !!o.danger);
  $id('confirm-ok-text').textContent = o.ok || 'Confirmar';
  $id('confirm-ok-icon').innerHTML = o.okIcon ? icon(o.okIcon) : '';
  return new Promise(function(resolve) {
    confirmResolve = resolve;
    openModal('confirm-modal', '#confirm-cancel');
  });
}

function confirmFinish(ok) {
  const resolve = confirmResolve;
  confirmResolve = null;
  const checked = !!$id('confirm-check').checked;
  closeModal('confirm-modal');
  if (resolve) resolve({ok: ok, checked: checked});
}

$id('confirm-ok').addEventListener('click', function() {
  confirmFinish(true);
});
$id('confirm-cancel').addEventListener('click', function() {
  confirmFinish(false);
});
$id('confirm-modal').addEventListener('keydown', function(ev) {
  if (ev.key !== 'Escape') return;
  ev.preventDefault();
  ev.stopPropagation();
  confirmFinish(false);
});

// ---- Clipboard ------------------------------------------------------------------------------

function looksLikeLink(text) {
  const t = String(text || '').trim().toLowerCase();
  return (
      t.startsWith('http://') || t.startsWith('https://') || t.startsWith('magnet:?') ||
      t.startsWith('smb://'));
}

async function readClipboardLink() {
  try {
    if (!navigator.clipboard || !navigator.clipboard.readText) return '';
    const t = (await navigator.clipboard.readText()).trim();
    return looksLikeLink(t) ? t : '';
  } catch (e) {
    return '';
  }
}

function firePaste(field) {
  field.dispatchEvent(new Event('paste', {bubbles: true}));
}

// ---- Paste field and phone sheets -----------------------------------------------------------

function openPaste() {
  if (isMobile()) {
    openPasteSheet();
    return;
  }
  const field = $id('url-input');
  field.focus();
  if (field.value.trim() !== '') return;
  readClipboardLink().then(function(link) {
    if (!link || field.value.trim() !== '') return;
    field.value = link;
    firePaste(field);
  });
}

function openPasteSheet() {
  const field = $id('url-input');
  const body = $id('add-sheet-body');
  const foot = $id('add-sheet-foot');
  const sub = $id('add-sheet-sub');
  if (!body.contains(field)) {
    const label = document.createElement('label');
    label.className = 'field-label';
    label.htmlFor = 'url-input';
    label.textContent = 'Link';
    body.appendChild(label);
    body.appendChild(field);
    body.appendChild($id('paste-opts'));
    const imp = document.createElement('button');
    imp.type = 'button';
    imp.className = 'btn btn-secondary sheet-import';
    imp.textContent = 'Importar da pasta Downloads';
    imp.addEventListener('click', function() {
      closePasteSheet();
      openLocalModal('~/Downloads');
    });
    body.appendChild(imp);
    const add = $id('add-btn');
    add.classList.add('btn-lg');
    foot.appendChild(add);
    $id('auto-select-label').classList.add('switch');
    $id('auto-select-text').textContent = 'Baixar todos os arquivos do torrent';
  }
  sub.textContent = 'HTTP, Google Drive, Mega, MediaFire, magnet ou .torrent.';
  openModal('add-sheet', '#url-input');
  if (field.value.trim() === '') {
    readClipboardLink().then(function(link) {
      if (!link || field.value.trim() !== '') return;
      field.value = link;
      sub.textContent = 'Colado da área de transferência.';
      firePaste(field);
    });
  }
  if (field.value.trim() === '') field.focus();
}

function closePasteSheet() {
  const sheet = $id('add-sheet');
  const body = $id('add-sheet-body');
  const field = $id('url-input');
  const holds = body.contains(field);
  if (!sheet.classList.contains('open') && !holds) return;
  if (holds) {
    const bar = $id('paste-bar');
    bar.insertBefore(field, bar.firstChild);
    bar.insertBefore($id('paste-opts'), field.nextSibling);
    const add = $id('add-btn');
    add.classList.remove('btn-lg');
    bar.insertBefore(add, $id('torrent-input'));
    $id('auto-select-label').classList.remove('switch');
    $id('auto-select-text').textContent = 'Auto torrent';
    body.textContent = '';
  }
  closeModal('add-sheet');
}

function openMoreSheet() {
  openModal('more-sheet', '.more-row');
}

function closeMoreSheet() {
  closeModal('more-sheet');
}

// ---- Wiring ---------------------------------------------------------------------------------

document.addEventListener('click', function(ev) {
  const el = ev.target.closest && ev.target.closest('[data-nav]');
  if (!el) return;
  ev.preventDefault();
  const nav = el.dataset.nav;
  if (nav === 'more') {
    openMoreSheet();
    return;
  }
  if (el.closest('.bottom-nav') && nav === currentScreen) {
    const main = $id('main');
    if (main) main.scrollTo({top: 0, behavior: 'smooth'});
    return;
  }
  switchTab(nav);
});

wireTabs($id('dl-tabs'), function(tab) {
  switchTab(tab);
});
$id('global-speed').addEventListener('click', function() {
  switchTab('active');
});
$id('bn-add').addEventListener('click', function() {
  openPasteSheet();
});
$id('conn-retry').addEventListener('click', function() {
  retryConnectNow();
});

window.matchMedia(MOBILE_QUERY).addEventListener('change', function(ev) {
  if (!ev.matches) closePasteSheet();
});

if (document.fonts && document.fonts.ready) {
  document.fonts.ready.then(function() {
    document.querySelectorAll('.tabs').forEach(placeTabs);
  });
}

showServerName();
