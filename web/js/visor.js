// Media viewer: finished videos, pictures and audio over the whole page, streamed from the file
// endpoint with ranges. Files come from anywhere, so the viewer only ever puts one inside a
// <video>, <audio> or <img> at the page's own file address (never a frame, an object or a
// navigation); the server's nosniff, sandbox and attachment headers do the rest.

const VISOR_EXT = {
  mp4: 'video',
  m4v: 'video',
  webm: 'video',
  mov: 'video',
  jpg: 'imagem',
  jpeg: 'imagem',
  png: 'imagem',
  webp: 'imagem',
  gif: 'imagem',
  avif: 'imagem',
  m4a: 'audio',
  mp3: 'audio',
  ogg: 'audio',
  opus: 'audio',
  wav: 'audio',
  flac: 'audio',
  aac: 'audio',
};

function visorTipo(d) {
  if (!d || d.Status !== 'completed') return '';
  const m = /\.([A-Za-z0-9]{2,5})$/.exec(ns(d.DestPath) || '');
  if (!m) return '';
  const ext = m[1].toLowerCase();
  return Object.prototype.hasOwnProperty.call(VISOR_EXT, ext) ? VISOR_EXT[ext] : '';
}

// lista: the ids that can be stepped through; pos: the one shown; zoom, x, y: the picture's
// scale (1 to 6) and pan in pixels.
const visor = {lista: [], pos: 0, zoom: 1, x: 0, y: 0};

const VISOR_ZOOM_MAX = 6;
const VISOR_WHEEL_STEP = 1.15;
const VISOR_DOUBLE_ZOOM = 2.5;
const VISOR_TAP_MS = 500;
const VISOR_TAP_GAP_MS = 300;
const VISOR_TAP_SLOP = 8;
const VISOR_SWIPE_MS = 500;
const VISOR_SWIPE_MIN = 50;
const VISOR_SWIPE_RATIO = 1.5;
// A transparent 1 × 1 GIF: the video shows no browser placeholder while its first frame loads.
const VISOR_POSTER = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';

const VISOR_NAO_ABRE = 'Esse arquivo não abre aqui.';
const VISOR_FALHOU = 'Não deu para abrir. O arquivo pode ter sido movido ou apagado.';

let visorEls = null;
// Pointers down on the stage (id -> {x, y}) and the gesture they make.
const visorPointers = new Map();
let visorGesto = null;
let visorUltimoToque = null;
// History steps back the viewer asked for itself; their pop events are not the user's.
let visorVoltas = 0;

// The viewer is open exactly while its element shows; the keys, the gamepad and the gestures ask
// this too.
function visorAberto() {
  const el = $id('visor');
  return !!el && !el.hidden;
}

// The file address of a download, checked to stay on this page's own server; '' when the id is
// not a plain positive integer.
function visorEndereco(id, baixar) {
  const n = Number(id);
  if (!Number.isSafeInteger(n) || n <= 0) return '';
  const addr = '/api/downloads/' + n + '/arquivo' + (baixar ? '?baixar=1' : '');
  return new URL(addr, location.href).origin === location.origin ? addr : '';
}

function visorEl(tag, cls, id) {
  const el = document.createElement(tag);
  el.className = cls;
  if (id) el.id = id;
  return el;
}

// A control showing only an icon, named by its title and label.
function visorBotao(tag, cls, id, ic, label) {
  const b = visorEl(tag, 'btn btn-icon ' + cls, id);
  if (tag === 'button') b.type = 'button';
  b.title = label;
  b.setAttribute('aria-label', label);
  b.insertAdjacentHTML('beforeend', icon(ic));
  return b;
}

// Built on the first opening, so a page that never shows a file carries none of it. Names and
// categories are the file's own: the translator leaves them alone.
function visorMontar() {
  if (visorEls) return visorEls;
  const root = $id('visor');
  root.setAttribute('role', 'dialog');
  root.setAttribute('aria-modal', 'true');
  root.setAttribute('aria-labelledby', 'visor-title');
  const bar = visorEl('div', 'visor-bar');
  const head = visorEl('div', 'visor-head');
  const title = visorEl('div', 'visor-title', 'visor-title');
  const sub = visorEl('div', 'visor-sub', 'visor-sub');
  title.setAttribute('data-no-i18n', '');
  sub.setAttribute('data-no-i18n', '');
  head.append(title, sub);
  const count = visorEl('span', 'visor-count num', 'visor-count');
  const save = visorBotao('a', 'visor-save hide-in-app', 'visor-save', 'download', 'Salvar');
  save.setAttribute('download', '');
  const close = visorBotao('button', 'visor-close', 'visor-close', 'x', 'Fechar');
  bar.append(head, count, save, close);
  const stage = visorEl('div', 'visor-stage', 'visor-stage');
  const prev = visorBotao('button', 'visor-nav visor-prev', 'visor-prev', 'chevron-left', 'Anterior');
  const next = visorBotao('button', 'visor-nav visor-next', 'visor-next', 'chevron-right', 'Próximo');
  root.append(bar, stage, prev, next);

  close.addEventListener('click', fecharVisor);
  prev.addEventListener('click', function() {
    visorPassar(-1);
  });
  next.addEventListener('click', function() {
    visorPassar(1);
  });
  stage.addEventListener('pointerdown', visorPointerDown);
  stage.addEventListener('pointermove', visorPointerMove);
  stage.addEventListener('pointerup', visorPointerUp);
  stage.addEventListener('pointercancel', visorPointerCancel);
  stage.addEventListener('wheel', visorWheel, {passive: false});
  visorEls = {root, title, sub, count, save, close, stage, prev, next};
  return visorEls;
}

// ---- Sequence -------------------------------------------------------------------------------

// The viewable items of the screen in page order: the library's grid, else the download list on
// view. An id not among them is shown alone.
function visorSequencia(id) {
  const sel = currentScreen === 'library' ? '#panel-completed [data-mg-idx][data-id]' :
                                            '#list-' + dlFilter + ' > .dl-row[data-id]:not(.leaving)';
  const ids = [];
  document.querySelectorAll(sel).forEach(function(el) {
    const n = Number(el.dataset.id);
    if (ids.indexOf(n) < 0 && visorTipo(dlGet(n))) ids.push(n);
  });
  return ids.indexOf(id) >= 0 ? ids : [id];
}

function visorCard(id) {
  const n = Number(id);
  return document.querySelector(currentScreen === 'library' ?
                                    '#panel-completed [data-mg-idx][data-id="' + n + '"]' :
                                    '#list-' + dlFilter + ' > .dl-row[data-id="' + n + '"] > .dl-card');
}

// ---- Opening and closing --------------------------------------------------------------------

function abrirVisor(id) {
  id = Number(id);
  if (!dlGet(id)) return;
  const els = visorMontar();
  const open = visorAberto();
  visor.lista = visorSequencia(id);
  visor.pos = visor.lista.indexOf(id);
  els.root.hidden = false;
  document.body.classList.add('visor-aberto');
  if (!open) history.pushState({visor: 1}, '');
  visorMostrar();
  requestAnimationFrame(function() {
    if (visorAberto()) els.close.focus();
  });
}

function fecharVisor() {
  if (!visorAberto()) return false;
  const id = visor.lista[visor.pos];
  visorParar();
  visorEls.stage.textContent = '';
  visorEls.root.hidden = true;
  document.body.classList.remove('visor-aberto');
  visorPointers.clear();
  visorGesto = null;
  visorUltimoToque = null;
  const card = visorCard(id);
  if (card) {
    const target = card.querySelector('[data-act="view"]') || card;
    target.focus({preventScroll: true});
  }
  if (history.state && history.state.visor) {
    visorVoltas++;
    history.back();
  }
  return true;
}

function visorPassar(delta) {
  if (!visorAberto()) return;
  const pos = visor.pos + Number(delta);
  if (!Number.isInteger(pos) || pos < 0 || pos >= visor.lista.length) return;
  visor.pos = pos;
  visorMostrar();
}

// A download that left the page or is no longer a finished file (removed elsewhere, its job
// reported cancelled) leaves the sequence; the one on view closes the viewer.
function visorEsquecer(id) {
  const i = visor.lista.indexOf(Number(id));
  if (i < 0 || !visorAberto()) return;
  if (i === visor.pos) {
    fecharVisor();
    return;
  }
  visor.lista.splice(i, 1);
  if (i < visor.pos) visor.pos--;
  visorControles();
}

window.addEventListener('popstate', function(ev) {
  if (visorVoltas > 0) {
    visorVoltas--;
    return;
  }
  if (!(ev.state && ev.state.visor)) fecharVisor();
});

// ---- Showing one item -----------------------------------------------------------------------

// Stops and unloads whatever plays, so a closed or passed video stops downloading too.
function visorParar() {
  if (!visorEls) return;
  visorEls.stage.querySelectorAll('video, audio').forEach(function(m) {
    m.removeEventListener('error', visorFalhou);
    m.pause();
    m.removeAttribute('src');
    m.load();
  });
}

function visorControles() {
  const n = visor.lista.length;
  visorEls.count.textContent = n > 1 ? visor.pos + 1 + '/' + n : '';
  visorEls.count.hidden = n <= 1;
  visorEls.prev.disabled = visor.pos <= 0;
  visorEls.next.disabled = visor.pos >= n - 1;
}

function visorAviso(text) {
  const stage = visorEls.stage;
  visorParar();
  stage.textContent = '';
  const p = visorEl('p', 'visor-aviso');
  p.textContent = text;
  stage.appendChild(p);
}

function visorFalhou() {
  visorAviso(VISOR_FALHOU);
}

function visorTocar(m) {
  const p = m.play();
  if (p && typeof p.catch === 'function') p.catch(function() {});
}

function visorMidia(tag, cls, src) {
  const m = visorEl(tag, cls);
  m.controls = true;
  m.autoplay = true;
  m.addEventListener('error', visorFalhou);
  m.src = src;
  return m;
}

function visorMostrar() {
  const els = visorEls;
  const id = visor.lista[visor.pos];
  const d = dlGet(id);
  visorParar();
  els.stage.textContent = '';
  visor.zoom = 1;
  visor.x = 0;
  visor.y = 0;
  visorControles();
  const name = d ? dlName(d) : '';
  els.title.textContent = d ? cleanTitle(name) : '';
  els.title.title = name;
  const cat = d ? dlCategory(d).replace(/^Redes Sociais\//, '') : '';
  const size = d && d.TotalBytes > 0 ? fmtBytes(d.TotalBytes) : '';
  els.sub.textContent = [cat, size].filter(Boolean).join(' · ');
  const save = visorEndereco(id, true);
  if (save)
    els.save.setAttribute('href', save);
  else
    els.save.removeAttribute('href');

  const kind = visorTipo(d);
  const src = visorEndereco(id, false);
  if (!kind || !src) {
    visorAviso(VISOR_NAO_ABRE);
    return;
  }
  if (kind === 'video') {
    const v = visorMidia('video', 'visor-video', src);
    v.preload = 'metadata';
    v.playsInline = true;
    v.setAttribute('playsinline', '');
    v.poster = VISOR_POSTER;
    els.stage.appendChild(v);
    visorTocar(v);
  } else if (kind === 'audio') {
    const box = visorEl('div', 'visor-audio');
    box.insertAdjacentHTML('beforeend', icon('music', 'visor-audio-ic'));
    const a = visorMidia('audio', '', src);
    box.appendChild(a);
    els.stage.appendChild(box);
    visorTocar(a);
  } else {
    const img = visorEl('img', 'visor-img');
    img.alt = '';
    img.draggable = false;
    img.addEventListener('error', visorFalhou);
    img.src = src;
    els.stage.appendChild(img);
    visorAplicarZoom();
  }
}

// ---- Picture gestures -----------------------------------------------------------------------

function visorImg() {
  return visorEls ? visorEls.stage.querySelector('.visor-img') : null;
}

// Keeps the picture over the stage: the pan may not carry an edge past the stage's middle.
function visorLimitar() {
  const img = visorImg();
  if (visor.zoom <= 1 || !img) {
    visor.zoom = 1;
    visor.x = 0;
    visor.y = 0;
    return;
  }
  const mx = (img.offsetWidth * visor.zoom) / 2;
  const my = (img.offsetHeight * visor.zoom) / 2;
  visor.x = Math.max(-mx, Math.min(mx, visor.x));
  visor.y = Math.max(-my, Math.min(my, visor.y));
}

function visorAplicarZoom() {
  const img = visorImg();
  if (!img) return;
  visorLimitar();
  img.style.transform =
      'translate(' + visor.x + 'px, ' + visor.y + 'px) scale(' + visor.zoom + ')';
}

function visorZoom(z) {
  visor.zoom = Math.max(1, Math.min(VISOR_ZOOM_MAX, z));
  visorAplicarZoom();
}

function visorDistancia() {
  const pts = Array.from(visorPointers.values());
  return Math.hypot(pts[0].x - pts[1].x, pts[0].y - pts[1].y);
}

// Gestures start on the picture or on the empty stage; a player's own controls keep theirs.
function visorPointerDown(ev) {
  if (ev.target.closest('video, audio, .visor-audio')) return;
  if (ev.pointerType === 'mouse' && ev.button !== 0) return;
  ev.preventDefault();
  try {
    ev.currentTarget.setPointerCapture(ev.pointerId);
  } catch (e) {
    // a pointer the browser already let go of: nothing to capture
  }
  visorPointers.set(ev.pointerId, {x: ev.clientX, y: ev.clientY});
  const now = performance.now();
  if (visorPointers.size === 2 && visorImg()) {
    visorGesto = {pinch: true, dist: visorDistancia(), zoom: visor.zoom};
  } else if (visorPointers.size === 1) {
    visorGesto = {
      x0: ev.clientX,
      y0: ev.clientY,
      lastX: ev.clientX,
      lastY: ev.clientY,
      t0: now,
      zoom: visor.zoom,
      moved: 0,
    };
  } else {
    visorGesto = null;
  }
}

function visorPointerMove(ev) {
  if (!visorPointers.has(ev.pointerId)) return;
  visorPointers.set(ev.pointerId, {x: ev.clientX, y: ev.clientY});
  const g = visorGesto;
  if (!g) return;
  if (g.pinch) {
    if (visorPointers.size === 2 && g.dist > 0) visorZoom((g.zoom * visorDistancia()) / g.dist);
    return;
  }
  g.moved = Math.max(g.moved, Math.hypot(ev.clientX - g.x0, ev.clientY - g.y0));
  if (visor.zoom > 1 && visorImg()) {
    visor.x += ev.clientX - g.lastX;
    visor.y += ev.clientY - g.lastY;
    visorAplicarZoom();
  }
  g.lastX = ev.clientX;
  g.lastY = ev.clientY;
}

function visorPointerUp(ev) {
  if (!visorPointers.delete(ev.pointerId)) return;
  const g = visorGesto;
  if (!g) return;
  if (g.pinch) {
    // The finger left on the glass starts nothing until it is lifted too.
    if (visorPointers.size === 0) visorGesto = null;
    return;
  }
  visorGesto = null;
  const now = performance.now();
  const dx = ev.clientX - g.x0;
  const dy = ev.clientY - g.y0;
  if (g.zoom === 1 && now - g.t0 < VISOR_SWIPE_MS && Math.abs(dx) > VISOR_SWIPE_MIN &&
      Math.abs(dx) > VISOR_SWIPE_RATIO * Math.abs(dy)) {
    visorUltimoToque = null;
    visorPassar(dx < 0 ? 1 : -1);
    return;
  }
  const tap = now - g.t0 < VISOR_TAP_MS && g.moved < VISOR_TAP_SLOP;
  if (!tap || !visorImg()) {
    visorUltimoToque = null;
    return;
  }
  if (visorUltimoToque !== null && g.t0 - visorUltimoToque < VISOR_TAP_GAP_MS) {
    visorUltimoToque = null;
    visor.x = 0;
    visor.y = 0;
    visorZoom(visor.zoom === 1 ? VISOR_DOUBLE_ZOOM : 1);
    return;
  }
  visorUltimoToque = now;
}

function visorPointerCancel(ev) {
  visorPointers.delete(ev.pointerId);
  if (visorPointers.size === 0) visorGesto = null;
}

function visorWheel(ev) {
  if (!visorImg() || ev.deltaY === 0) return;
  ev.preventDefault();
  visorZoom(ev.deltaY < 0 ? visor.zoom * VISOR_WHEEL_STEP : visor.zoom / VISOR_WHEEL_STEP);
}
