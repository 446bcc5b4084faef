// Touch gestures on phones: swiping a download card or a wishlist row runs its action, pulling
// the top of a screen down refreshes it, and dragging a sheet or the details panel down closes
// it. A decided gesture swallows the click its lifted finger would make.

const GESTO_DECIDE = 8;  // px the finger moves before anything is decided
const GESTO_HORIZONTAL = 1.2;  // a swipe moves this many times more across than down
const GESTO_SWIPE = 72;  // px a row moves before its action arms
const GESTO_PULL = 56;  // px the screen moves before a pull arms
const GESTO_SHEET = 96;  // px a sheet moves before it closes; also the most a pull shows
const GESTO_CLICK_MS = 400;  // clicks swallowed after a gesture
const GESTO_FLICK = 40;  // px of a flick that closes a sheet …
const GESTO_FLICK_SPEED = 0.6;  // … moved faster than this (px/ms)
const GESTO_LAYER_MS = 180;  // the swipe layer's and a closing sheet's exit
const GESTO_BACK_MS = 200;  // a pull's and a sheet's return

const GESTO_NO_PULL = 'input, select, textarea, button, a, [role="tablist"], .tabs, .mg-filters, .wl-filters';
const GESTO_NO_DRAG = 'button, input, select, textarea, a';

let gesto = null;
let gestoEngoleAte = 0;
let ptrOcupado = false;

function gestoCelular() {
  return isMobile() && !openOverlays().length && $id('ddp').hidden && !visorAberto();
}

// ---- Rows and their actions -----------------------------------------------------------------

// The actions of a row for each direction: {label, icon, run}, or null.
function gestoAcoes(row) {
  const id = Number(row.dataset.id);
  if (row.classList.contains('dl-row')) {
    const d = dlGet(id);
    if (!d) return null;
    let right = null;
    if (d.Status === 'active') {
      right = {label: 'Pausar', icon: 'pause', run: () => doAction(id, 'pause')};
    } else if (d.Status === 'paused') {
      right = {label: 'Retomar', icon: 'play', run: () => doAction(id, 'resume')};
    }
    return {right, left: {label: 'Remover', icon: 'trash', run: () => deleteDownload(id)}};
  }
  const it = wlItem(id);
  if (!it) return null;
  const right = it.Status === 'completed' || it.Status === 'skipped' ?
      null :
      {label: 'Baixado', icon: 'check', run: () => wlComplete(id)};
  const left = it.Status === 'skipped' ? null :
                                         {label: 'Ignorar', icon: 'ban', run: () => wlSkip(id)};
  return right || left ? {right, left} : null;
}

function gestoLinha(target) {
  if (currentScreen === 'downloads') return target.closest('#panel-downloads .dl-row[data-id]');
  if (currentScreen === 'wishlist') return target.closest('#wl-list .wl-row[data-id]');
  return null;
}

function gestoLado(acao, cls) {
  const side = document.createElement('span');
  side.className = 'swipe-act ' + cls;
  if (!acao) return side;
  side.insertAdjacentHTML('beforeend', icon(acao.icon, 'ic-sm'));
  const label = document.createElement('span');
  label.textContent = acao.label;
  side.appendChild(label);
  return side;
}

// The layer sits behind the row, over its box, showing what each direction does.
function gestoCamada(g) {
  const row = g.row;
  const layer = document.createElement('div');
  layer.className = 'swipe-layer';
  layer.setAttribute('aria-hidden', 'true');
  layer.style.top = row.offsetTop + 'px';
  layer.style.left = row.offsetLeft + 'px';
  layer.style.width = row.offsetWidth + 'px';
  layer.style.height = row.offsetHeight + 'px';
  layer.append(gestoLado(g.acoes.right, 'swipe-right'), gestoLado(g.acoes.left, 'swipe-left'));
  row.parentNode.insertBefore(layer, row);
  row.classList.add('swiping');
  return layer;
}

function gestoArrastaLinha(g, dx) {
  if (!g.layer) g.layer = gestoCamada(g);
  g.dx = dx;
  g.row.style.transform = 'translateX(' + dx + 'px)';
  g.layer.querySelector('.swipe-right').classList.toggle('armed', !!g.acoes.right && dx > GESTO_SWIPE);
  g.layer.querySelector('.swipe-left').classList.toggle('armed', !!g.acoes.left && dx < -GESTO_SWIPE);
}

function gestoSoltaLinha(g) {
  const row = g.row;
  const layer = g.layer;
  let acao = null;
  if (g.dx > GESTO_SWIPE) acao = g.acoes.right;
  else if (g.dx < -GESTO_SWIPE) acao = g.acoes.left;
  row.classList.add('swipe-back');
  row.style.transform = '';
  setTimeout(function() {
    row.classList.remove('swiping', 'swipe-back');
    if (layer) layer.remove();
  }, GESTO_LAYER_MS);
  if (acao) acao.run();
}

// ---- Pull to refresh ------------------------------------------------------------------------

// The refresh of each screen that has one.
const GESTO_ATUALIZA = {
  downloads: function() {
    return Promise.all([loadDownloads(), dlFilter === 'recent' ? loadRecentDownloads() : null]);
  },
  library: function() {
    return loadDownloads();
  },
  wishlist: function() {
    return loadWishlist();
  },
  store: function() {
    return Promise.all([loadStoreStats(), loadStore()]);
  },
  fontes: function() {
    return Promise.all([loadFontes(), loadSources()]);
  },
  settings: function() {
    return Promise.all([loadSettings(), loadHealth()]);
  },
};

function ptrStrip() {
  return document.querySelector('#main > .ptr-strip');
}

function ptrTexto(text) {
  $id('ptr-text').textContent = text;
}

function gestoPuxa(g, dy) {
  const strip = ptrStrip();
  const h = Math.min(GESTO_SHEET, Math.max(0, dy / 2));
  g.h = h;
  strip.classList.add('pulling');
  strip.style.height = h + 'px';
  const armed = h >= GESTO_PULL;
  if (armed !== strip.classList.contains('armed') || !$id('ptr-text').textContent) {
    strip.classList.toggle('armed', armed);
    ptrTexto(armed ? 'Solte para atualizar' : 'Puxe para atualizar');
  }
}

function ptrVolta(strip) {
  strip.classList.remove('pulling', 'armed', 'refreshing');
  strip.style.height = '';
  setTimeout(function() {
    if (strip.classList.contains('pulling') || strip.classList.contains('refreshing')) return;
    ptrTexto('');
    ptrOcupado = false;
  }, GESTO_BACK_MS);
}

async function gestoSoltaPuxada(g) {
  const strip = ptrStrip();
  if (!(g.h >= GESTO_PULL)) {
    ptrVolta(strip);
    return;
  }
  ptrOcupado = true;
  strip.classList.remove('pulling', 'armed');
  strip.classList.add('refreshing');
  strip.style.height = GESTO_PULL + 'px';
  ptrTexto('Atualizando');
  try {
    await g.atualiza();
  } catch (e) {
    // a failed refresh leaves the screen as it was; its loader reports what it must
  }
  ptrVolta(strip);
}

// ---- Sheets ---------------------------------------------------------------------------------

// The sheet a touch may drag down: an open overlay's sheet by its grip or header, or the details
// panel by its header.
function gestoFolha(target) {
  if (!isMobile() || target.closest(GESTO_NO_DRAG)) return null;
  const ddp = $id('ddp');
  if (!ddp.hidden && ddp.contains(target) && target.closest('.ddp-head')) {
    return {el: ddp, close: closeDownloadDetails};
  }
  const ov = target.closest('.modal-overlay.open');
  const all = openOverlays();
  if (!ov || ov !== all[all.length - 1] || !target.closest('.sheet-grip, .modal-head')) return null;
  const el = target.closest('.modal');
  return el ? {el: el, close: closeTopOverlay} : null;
}

function gestoSoltaFolha(g, dy, dt) {
  const el = g.folha.el;
  const flick = dy > GESTO_FLICK && dt > 0 && dy / dt > GESTO_FLICK_SPEED;
  el.classList.remove('sheet-dragging');
  if (dy > GESTO_SHEET || flick) {
    el.classList.add('sheet-leaving');
    el.style.transform = 'translateY(100%)';
    setTimeout(function() {
      g.folha.close();
      el.classList.remove('sheet-leaving');
      el.style.transform = '';
    }, GESTO_LAYER_MS);
    return;
  }
  el.classList.add('sheet-back');
  el.style.transform = '';
  setTimeout(function() {
    el.classList.remove('sheet-back');
  }, GESTO_BACK_MS);
}

// ---- Touch events ---------------------------------------------------------------------------

function gestoInicio(ev) {
  gesto = null;
  if (ev.touches.length !== 1) return;
  const t = ev.touches[0];
  const target = ev.target instanceof Element ? ev.target : null;
  if (!target) return;
  const base = {x0: t.clientX, y0: t.clientY, t0: performance.now(), tipo: null, dx: 0};
  const folha = gestoFolha(target);
  if (folha) {
    gesto = Object.assign(base, {folha: folha});
    return;
  }
  const main = $id('main');
  if (!main.contains(target) || !gestoCelular()) return;
  const row = gestoLinha(target);
  const acoes = row ? gestoAcoes(row) : null;
  const atualiza = GESTO_ATUALIZA[currentScreen];
  gesto = Object.assign(base, {
    row: acoes ? row : null,
    acoes: acoes,
    topo: main.scrollTop <= 0,
    puxa: !!atualiza && !ptrOcupado && !target.closest(GESTO_NO_PULL),
    atualiza: atualiza,
  });
}

function gestoDecide(g, dx, dy) {
  if (g.folha) return dy > 0 && Math.abs(dy) >= Math.abs(dx) ? 'folha' : 'nada';
  if (g.row && Math.abs(dx) > GESTO_HORIZONTAL * Math.abs(dy)) return 'linha';
  if (dy > 0 && g.topo && g.puxa) return 'puxa';
  return 'nada';
}

function gestoMove(ev) {
  const g = gesto;
  if (!g || ev.touches.length !== 1) return;
  const t = ev.touches[0];
  const dx = t.clientX - g.x0;
  const dy = t.clientY - g.y0;
  if (!g.tipo) {
    if (Math.max(Math.abs(dx), Math.abs(dy)) < GESTO_DECIDE) return;
    g.tipo = gestoDecide(g, dx, dy);
    if (g.tipo === 'nada') return;
    const sel = window.getSelection();
    if (sel) sel.removeAllRanges();
    if (g.tipo === 'folha') g.folha.el.classList.add('sheet-dragging');
  }
  if (g.tipo === 'nada') return;
  ev.preventDefault();
  if (g.tipo === 'linha') gestoArrastaLinha(g, dx);
  else if (g.tipo === 'puxa') gestoPuxa(g, dy);
  else g.folha.el.style.transform = 'translateY(' + Math.max(0, dy) + 'px)';
}

function gestoFim(ev) {
  const g = gesto;
  gesto = null;
  if (!g || !g.tipo || g.tipo === 'nada') return;
  gestoEngoleAte = performance.now() + GESTO_CLICK_MS;
  const t = ev.changedTouches[0];
  const dy = t ? t.clientY - g.y0 : 0;
  if (g.tipo === 'linha') gestoSoltaLinha(g);
  else if (g.tipo === 'puxa') gestoSoltaPuxada(g);
  else gestoSoltaFolha(g, Math.max(0, dy), performance.now() - g.t0);
}

function gestoCancela() {
  const g = gesto;
  gesto = null;
  if (!g || !g.tipo) return;
  if (g.tipo === 'linha') {
    g.dx = 0;
    gestoSoltaLinha(g);
  } else if (g.tipo === 'puxa') {
    ptrVolta(ptrStrip());
  } else if (g.tipo === 'folha') {
    gestoSoltaFolha(g, 0, 0);
  }
}

document.addEventListener('touchstart', gestoInicio, {passive: true});
document.addEventListener('touchmove', gestoMove, {passive: false});
document.addEventListener('touchend', gestoFim);
document.addEventListener('touchcancel', gestoCancela);
document.addEventListener('click', function(ev) {
  if (performance.now() >= gestoEngoleAte) return;
  ev.preventDefault();
  ev.stopPropagation();
}, true);
