// Drawing of the downloads screen: names, cards, lists, counters, summary and total speed.
// Cards are built as markup from escaped values and patched in place, so a progress redraw
// never rebuilds a list or reloads a thumbnail.

const DL_TAB_STATUSES = {
  active: ['active', 'queued', 'resolving', 'fetching_metadata'],
  awaiting_selection: ['awaiting_selection'],
  paused: ['paused'],
  error: ['error', 'cancelled'],
  completed: ['completed'],
};
const DL_DRAWN_FILTERS = ['active', 'awaiting_selection', 'paused', 'error', 'all'];
const DL_IN_FLIGHT = ['active', 'paused', 'queued', 'resolving', 'fetching_metadata'];
const DL_PENDING = ['queued', 'resolving', 'fetching_metadata'];
const DL_LEAVE_MS = 380;
const DL_FLASH_MS = 2500;

// The page's record store may be a Map or a plain object keyed by id; these keep the screen
// independent of that choice.
function dlGet(id) {
  if (id === null || id === undefined) return undefined;
  return downloads instanceof Map ? downloads.get(Number(id)) ?? downloads.get(String(id))
                                  : downloads[id];
}
function dlAll() {
  return downloads instanceof Map ? Array.from(downloads.values()) : Object.values(downloads);
}
function dlDelete(id) {
  if (downloads instanceof Map) {
    downloads.delete(Number(id));
    downloads.delete(String(id));
  } else {
    delete downloads[id];
  }
}
function dlIdsWithStatus(status) {
  const set = downloadsByStatus instanceof Map ? downloadsByStatus.get(status)
                                               : downloadsByStatus[status];
  return set ? Array.from(set) : [];
}

function dlCategory(d) {
  return ns(d.Category) || ns(d.CategoryOverride) || '';
}

function ehJogo(d) {
  return !!d && dlCategory(d).startsWith('ROMs/');
}

function dlName(d) {
  const fn = ns(d.Filename);
  if (fn) return fn;
  const url = typeof d.URL === 'string' ? d.URL : '';
  if (url) {
    let seg = url.split('?')[0];
    seg = seg.slice(seg.lastIndexOf('/') + 1);
    try {
      seg = decodeURIComponent(seg);
    } catch (e) {
      seg = '';
    }
    return seg || url;
  }
  return 'Desconhecido';
}

function matchesQuery(d) {
  return !dlQuery || dlName(d).toLowerCase().includes(dlQuery);
}

function dirOf(p) {
  if (!p) return '';
  let s = String(p);
  if (/^smb:\/\//i.test(s)) {
    try {
      s = decodeURIComponent(s);
    } catch (e) {
      // keep the encoded form
    }
  }
  const cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return cut >= 0 ? s.slice(0, cut) : '';
}

function baseOf(p) {
  const s = String(p || '').replace(/[\\/]+$/, '');
  const cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return cut >= 0 ? s.slice(cut + 1) : s;
}

function downloadsForTab(tab) {
  let recs;
  if (tab === 'all') {
    recs = dlAll();
  } else {
    recs = [];
    for (const st of DL_TAB_STATUSES[tab] || []) {
      for (const id of dlIdsWithStatus(st)) {
        const d = dlGet(id);
        if (d) recs.push(d);
      }
    }
  }
  return recs.filter((d) => !d.Internal).sort((a, b) => Number(b.ID) - Number(a.ID));
}

function filterOfStatus(status) {
  for (const f of ['active', 'awaiting_selection', 'paused', 'error']) {
    if (DL_TAB_STATUSES[f].includes(status)) return f;
  }
  return 'all';
}

function dlIsTorrent(d) {
  return !!d.IsTorrent || ['torrent', 'magnet'].includes(ns(d.SourceKind));
}

// ---- card parts ----

function dlThumbSource(d) {
  const cat = dlCategory(d);
  const kind = visorTipo(d);
  const id = Number(d.ID);
  if ((d.Status === 'completed' && cat.startsWith('ROMs/')) ||
      (cat.startsWith('Redes Sociais/') && kind !== 'imagem')) {
    return {cls: 'thumb-boxart', src: '/api/boxart/' + id};
  }
  if (kind === 'imagem') return {cls: 'thumb-file', src: '/api/downloads/' + id + '/arquivo'};
  return {cls: 'thumb-none', src: ''};
}

function dlThumbImg(src) {
  return '<img class="thumb-img" src="' + escHtml(src) +
         '" alt="" loading="lazy" decoding="async" onerror="thumbFallback(this)">';
}

function thumbHtml(d) {
  const cat = dlCategory(d);
  const t = dlThumbSource(d);
  return '<div class="dl-thumb ' + t.cls + ' kind-' + escHtml(kindOf(cat)) + '">' +
         '<span class="thumb-ph" aria-hidden="true">' + categoryIcon(cat) + '</span>' +
         (t.src ? dlThumbImg(t.src) : '') + '</div>';
}

// A failed image leaves the placeholder under it; the thumbnail's class stays, so later
// patches do not retry the image until a cover refresh asks for it.
function thumbFallback(img) {
  if (img && img.parentNode) img.remove();
}

function statusHint(d) {
  const st = d.Status;
  const sk = ns(d.SourceKind);
  const spin = '<span class="spinner" aria-hidden="true"></span>';
  let ic = '';
  let text = '';
  if (st === 'queued') {
    ic = icon('clock', 'ic-sm');
    text = 'Na fila. Começa quando liberar uma vaga.';
  } else if (st === 'resolving') {
    ic = spin;
    text = !sk || sk === 'http' ? 'Lendo o link…' : 'Lendo o link do ' + sourceLabel(sk) + '…';
  } else if (st === 'fetching_metadata') {
    ic = spin;
    text = 'Baixando os metadados do torrent…';
  } else if (st === 'awaiting_selection') {
    ic = icon('list-checks', 'ic-sm');
    text = (d.TotalBytes > 0 ? fmtBytes(d.TotalBytes) + '. ' : 'Torrent pronto. ') +
           'Escolha o que baixar.';
  } else if (st === 'active' && !(d.DownloadSpeed > 0)) {
    ic = spin;
    text = d.Connections > 0 ? 'Abrindo a transferência (' + Number(d.Connections) + ' conexões)…'
                             : 'Conectando ao servidor…';
  } else {
    return '';
  }
  return '<div class="dl-hint">' + ic + '<span>' + escHtml(text) + '</span></div>';
}

// keep: the stat shows a path or a name, so the translator leaves its text and title alone.
function dlStat(cls, inner, title, keep) {
  return '<span class="stat ' + cls + '"' + (keep ? ' data-no-i18n' : '') +
         (title ? ' title="' + escHtml(title) + '"' : '') +
         '>' + inner + '</span>';
}

function dlFolderStat(dir) {
  return dlStat('stat-dir', icon('folder', 'ic-sm') + '<span class="mono" data-no-i18n>' +
                escHtml(baseOf(dir) || dir) + '</span>', dir, true);
}

function progressStatsHtml(d) {
  const out = [];
  const total = Number(d.TotalBytes) || 0;
  const done = Number(d.CompletedBytes) || 0;
  if (!DL_PENDING.includes(d.Status)) {
    if (total > 0) {
      out.push(dlStat('stat-pct', '<span class="num">' + pct(done, total) + '%</span>'));
      out.push(dlStat('stat-size', '<span class="num">' + escHtml(fmtBytes(done)) +
                                   '</span> de <span class="num">' + escHtml(fmtBytes(total)) +
                                   '</span>'));
    } else if (done > 0) {
      out.push(dlStat('stat-size', '<span class="num">' + escHtml(fmtBytes(done)) +
                                   '</span> baixados'));
    }
  }
  if (d.Status === 'active' && d.DownloadSpeed > 0) {
    out.push(dlStat('stat-down', icon('arrow-down', 'ic-sm') + '<span class="num">' +
                                 escHtml(fmtSpeed(d.DownloadSpeed)) + '</span>'));
    if (dlIsTorrent(d) || d.UploadSpeed > 0) {
      out.push(dlStat('stat-up', icon('arrow-up', 'ic-sm') + '<span class="num">' +
                                 escHtml(fmtSpeed(d.UploadSpeed || 0)) + '</span>'));
    }
    const eta = fmtETA(total, done, d.DownloadSpeed);
    if (eta) out.push(dlStat('stat-eta', 'restam <span class="num">' + escHtml(eta) + '</span>'));
    if (d.Connections > 0) {
      out.push(dlStat('stat-conns', '<span class="num">' + Number(d.Connections) +
                                    '</span> conexões'));
    }
    if (d.Seeders > 0) {
      out.push(dlStat('stat-seeders', '<span class="num">' + Number(d.Seeders) +
                                      '</span> seeders'));
    }
  }
  if (d.DestDir) out.push(dlFolderStat(d.DestDir));
  return out.join('');
}

function progressHtml(d) {
  const total = Number(d.TotalBytes) || 0;
  const done = Number(d.CompletedBytes) || 0;
  const frac = total > 0 ? Math.min(1, done / total) : 0;
  const paused = d.Status === 'paused';
  const connecting = d.Status === 'active' && !(d.DownloadSpeed > 0);
  const pending = d.Status === 'resolving' || d.Status === 'fetching_metadata';
  const indet = d.Status !== 'queued' && !paused && (connecting || pending || total <= 0);
  const stats = progressStatsHtml(d);
  return '<div class="dl-progress"><div class="progress' + (paused ? ' is-paused' : '') +
         (indet ? ' is-indeterminate' : '') + '" role="progressbar" aria-valuemin="0"' +
         ' aria-valuemax="100" aria-valuenow="' + pct(done, total) + '" style="--p:' +
         frac.toFixed(4) + '"><div class="progress-fill"></div></div>' +
         (stats ? '<div class="dl-stats">' + stats + '</div>' : '') + '</div>';
}

function smbItem(d) {
  const e = d.smbEnvio;
  if (!e || typeof e !== 'object') return '';
  const alvo = e.pasta ? 'a pasta escolhida' : 'a pasta compartilhada';
  if (e.status === 'enviando') {
    const total = Number(e.total) || 0;
    const p = total > 0 ? Math.floor((Number(e.done) || 0) * 100 / total) : 0;
    return dlStat('stat-smb', icon('upload', 'ic-sm') + '<span>' +
                              escHtml((e.pasta ? 'Copiando' : 'Enviando') + ' para ' + alvo +
                                      ' ' + p + '%') + '</span>');
  }
  if (e.status === 'erro') {
    return dlStat('stat-smb is-warning', icon('triangle-alert', 'ic-sm') + '<span>' +
                                         escHtml('Não foi para ' + alvo) + '</span>');
  }
  if (e.status === 'feito') {
    return dlStat('stat-smb is-success', icon('check', 'ic-sm') + '<span>' +
                                      (e.pasta ? 'Na pasta escolhida' : 'Na pasta compartilhada') +
                                      '</span>');
  }
  return '';
}

function doneInfoHtml(d) {
  const out = [];
  if (d.TotalBytes > 0) {
    out.push(dlStat('stat-size', '<span class="num">' + escHtml(fmtBytes(d.TotalBytes)) +
                                 '</span>'));
  }
  const dir = dirOf(ns(d.DestPath)) || d.DestDir || '';
  if (dir) out.push(dlFolderStat(dir));
  out.push(smbItem(d));
  const inner = out.join('');
  return inner ? '<div class="dl-info">' + inner + '</div>' : '';
}

function errorLineHtml(d) {
  const msg = ns(d.ErrorMessage);
  if (!(d.Status === 'error' || d.Status === 'cancelled') || !msg) return '';
  return '<div class="dl-error">' + icon('circle-alert', 'ic-sm') +
         '<span>' + escHtml(msg) + '</span></div>';
}

function dlActBtn(act, label, ic, cls) {
  return '<button class="btn btn-icon btn-sm' + (cls ? ' ' + cls : '') + '" type="button"' +
         ' data-act="' + act + '" title="' + label + '" aria-label="' + label + '">' + icon(ic) +
         '</button>';
}

function cardActions(d) {
  const st = d.Status;
  const out = [];
  if (st === 'awaiting_selection') {
    out.push('<button class="btn btn-primary btn-sm" type="button" data-act="select">' +
             icon('list-checks', 'ic-sm') + '<span>Escolher arquivos</span></button>');
  }
  if (st === 'error' || st === 'cancelled') {
    out.push('<button class="btn btn-sm" type="button" data-act="retry">' +
             icon('rotate-ccw', 'ic-sm') + '<span>Tentar de novo</span></button>');
  }
  if (st === 'active') out.push(dlActBtn('pause', 'Pausar', 'pause'));
  if (st === 'paused') out.push(dlActBtn('resume', 'Retomar', 'play'));
  const vt = visorTipo(d);
  if (vt) out.push(dlActBtn('view', 'Ver', vt === 'imagem' ? 'eye' : 'play'));
  if (st === 'completed' && ehJogo(d)) {
    out.push('<button class="btn btn-sm" type="button" data-act="play"' +
             ' title="Jogar no Moxel-Station">' + icon('gamepad', 'ic-sm') +
             '<span>Jogar</span></button>');
  }
  if (st === 'completed') out.push(dlActBtn('folder', 'Abrir pasta', 'folder-open'));
  if (DL_IN_FLIGHT.includes(st)) out.push(dlActBtn('cancel', 'Cancelar', 'x'));
  out.push(dlActBtn('menu', 'Mais ações', 'ellipsis'));
  return out.join('');
}

function cardHtml(d, isNew) {
  const st = String(d.Status || '');
  const name = dlName(d);
  const cat = dlCategory(d);
  const parts = [];
  parts.push('<div class="dl-name" title="' + escHtml(name) + '" data-no-i18n>' + escHtml(name) +
             '</div>');
  parts.push('<div class="dl-meta"><span class="badge badge-' + escHtml(st) + '">' +
             escHtml(statusLabel(st)) + '</span><span class="sep"> · </span>' +
             '<span class="dl-src">' + escHtml(sourceLabel(ns(d.SourceKind))) + '</span>' +
             (cat ? '<span class="sep"> · </span><span class="mono dl-cat" data-no-i18n>' +
                        escHtml(cat) + '</span>'
                  : '') +
             '</div>');
  parts.push(statusHint(d));
  if (DL_IN_FLIGHT.includes(st)) {
    parts.push(progressHtml(d));
  } else if (st === 'completed') {
    parts.push(doneInfoHtml(d));
  } else if (st === 'awaiting_selection' && d.DestDir) {
    parts.push('<div class="dl-info">' + dlFolderStat(d.DestDir) + '</div>');
  }
  parts.push(errorLineHtml(d));
  return '<article class="dl-card' + (isNew ? ' new' : '') + '" data-id="' + Number(d.ID) +
         '" data-status="' + escHtml(st) + '">' + thumbHtml(d) + '<div class="dl-body">' +
         parts.join('') + '</div><div class="dl-actions">' + cardActions(d) + '</div></article>';
}

function dlFromHtml(html) {
  const t = document.createElement('template');
  t.innerHTML = html;
  return t.content.firstElementChild;
}

function dlPartKey(el) {
  return Array.from(el.children).map((c) => c.classList[0] || c.tagName).join(' ');
}

function patchProgress(oldEl, newEl) {
  const ob = oldEl.querySelector('.progress');
  const nb = newEl.querySelector('.progress');
  const os = oldEl.querySelector('.dl-stats');
  const nsEl = newEl.querySelector('.dl-stats');
  if (!ob || !nb || !os !== !nsEl) {
    oldEl.replaceWith(newEl);
    return;
  }
  if (ob.className !== nb.className) ob.className = nb.className;
  const p = nb.style.getPropertyValue('--p');
  if (ob.style.getPropertyValue('--p') !== p) ob.style.setProperty('--p', p);
  ob.setAttribute('aria-valuenow', nb.getAttribute('aria-valuenow'));
  if (os && os.innerHTML !== nsEl.innerHTML) os.replaceWith(nsEl);
}

function patchCard(card, d) {
  const fresh = dlFromHtml(cardHtml(d, false));
  // In another language the card on the page holds translated texts: the fresh copy is translated
  // too, so that the comparisons below replace only what really changed.
  arvore(fresh);
  if (card.dataset.status !== fresh.dataset.status) {
    if (card.classList.contains('flash')) fresh.classList.add('flash');
    card.replaceWith(fresh);
    return fresh;
  }
  const ot = card.querySelector('.dl-thumb');
  const nt = fresh.querySelector('.dl-thumb');
  if (ot && nt && ot.className !== nt.className) ot.replaceWith(nt);
  const ob = card.querySelector('.dl-body');
  const nb = fresh.querySelector('.dl-body');
  if (dlPartKey(ob) !== dlPartKey(nb)) {
    ob.replaceWith(nb);
  } else {
    const olds = Array.from(ob.children);
    const news = Array.from(nb.children);
    olds.forEach((o, i) => {
      const n = news[i];
      if (o.classList.contains('dl-progress')) {
        patchProgress(o, n);
      } else if (o.outerHTML !== n.outerHTML) {
        o.replaceWith(n);
      }
    });
  }
  const oa = card.querySelector('.dl-actions');
  const na = fresh.querySelector('.dl-actions');
  if (oa.innerHTML !== na.innerHTML) oa.replaceWith(na);
  return card;
}

function dlRowOf(list, id) {
  return list.querySelector(':scope > .dl-row[data-id="' + Number(id) + '"]');
}

function renderList(list, recs, animate) {
  if (!list) return;
  const want = new Set(recs.map((d) => String(Number(d.ID))));
  const rows = new Map();
  for (const el of Array.from(list.children)) {
    if (!el.classList.contains('dl-row')) {
      el.remove();  // skeleton placeholders of the first load
      continue;
    }
    rows.set(el.dataset.id, el);
  }
  for (const [id, row] of rows) {
    if (want.has(id)) continue;
    if (!animate) {
      row.remove();
    } else if (!row.classList.contains('leaving')) {
      row.classList.add('leaving');
      row._leaveTimer = setTimeout(() => {
        if (row.classList.contains('leaving')) row.remove();
      }, DL_LEAVE_MS);
    }
  }
  let prev = null;
  for (const d of recs) {
    const id = String(Number(d.ID));
    let row = rows.get(id);
    if (row) {
      if (row.classList.contains('leaving')) {
        row.classList.remove('leaving');
        clearTimeout(row._leaveTimer);
      }
      const card = row.querySelector(':scope > .dl-card');
      if (card) patchCard(card, d);
    } else {
      row = document.createElement('div');
      row.className = 'dl-row';
      row.dataset.id = id;
      row.appendChild(dlFromHtml(cardHtml(d, animate)));
    }
    let next = prev ? prev.nextElementSibling : list.firstElementChild;
    while (next && next !== row && next.classList.contains('leaving')) {
      next = next.nextElementSibling;
    }
    if (next !== row) list.insertBefore(row, prev ? prev.nextSibling : list.firstChild);
    prev = row;
  }
}

const DL_EMPTY = {
  active: ['Nenhum download ativo', ''],
  awaiting_selection: ['Nenhum torrent esperando escolha',
                       'Quando um torrent tiver vários arquivos, ele para aqui para você ' +
                           'escolher o que baixar.'],
  paused: ['Nenhum download pausado', 'O que você pausar fica aqui até retomar.'],
  error: ['Nenhum erro',
          'Downloads que falharem ou forem cancelados aparecem aqui, com a causa.'],
  all: ['Nenhum download ainda', 'Cole um link no campo do topo para começar.'],
  recent: ['Nenhum download concluído', 'Os 15 últimos que terminarem aparecem aqui.'],
};
const DL_EMPTY_ICON = {
  active: 'download',
  awaiting_selection: 'list-checks',
  paused: 'pause',
  error: 'circle-alert',
  all: 'inbox',
  recent: 'clock',
};

function emptyHtml(f) {
  const [title, text] = DL_EMPTY[f];
  let body;
  let actions = '';
  if (f === 'active') {
    body = isMobile()
               ? '<p>Toque em + para colar um link. HTTP, Google Drive, Mega, magnet ou .torrent.</p>'
               : '<p><span>Cole um link em qualquer lugar com</span> <kbd>Ctrl</kbd> <kbd>V</kbd>' +
                     '<span>, ou arraste um arquivo .torrent para esta janela.</span></p>';
    actions = '<div class="empty-actions">' +
              '<button class="btn btn-primary btn-sm" type="button" data-empty-act="paste">' +
              icon('clipboard', 'ic-sm') + '<span>Colar link</span></button>' +
              '<button class="btn btn-sm" type="button" data-empty-act="torrent">' +
              icon('upload', 'ic-sm') + '<span>Enviar .torrent</span></button>' +
              (isMobile() ? ''
                          : '<button class="btn btn-sm" type="button" data-empty-act="local">' +
                                icon('hard-drive', 'ic-sm') +
                                '<span>Importar da pasta Downloads</span></button>') +
              '</div>';
  } else {
    body = '<p>' + text + '</p>';
  }
  return '<div class="empty-icon">' + icon(DL_EMPTY_ICON[f], 'ic-lg') + '</div>' +
         '<h3 class="empty-title">' + title + '</h3>' + body + actions;
}

// An empty state: icon, title, a paragraph of plain text and optional buttons (markup).
function emptyStateHtml(ic, title, text, actions) {
  return '<div class="empty-icon">' + icon(ic, 'ic-lg') + '</div>' + '<h3 class="empty-title">' +
         escHtml(title) + '</h3><p>' + escHtml(text) + '</p>' +
         (actions ? '<div class="empty-actions">' + actions + '</div>' : '');
}

function showEmpty(f, show) {
  const el = document.getElementById('empty-' + f);
  if (!el) return;
  if (show) {
    const key = f === 'active' ? (isMobile() ? 'm' : 'd') : 'x';
    if (el.dataset.drawn !== key) {
      el.innerHTML = emptyHtml(f);
      el.dataset.drawn = key;
    }
  }
  el.hidden = !show;
}

function renderAll() {
  updateCounts();
  for (const f of DL_DRAWN_FILTERS) {
    const recs = downloadsForTab(f).filter(matchesQuery);
    renderList(document.getElementById('list-' + f), recs, listsReady);
    showEmpty(f, recs.length === 0);
  }
  listsReady = true;
  if (activeTab === 'completed') renderMeusGames();
  updateStats();
}

function updateCard(id) {
  const cards = document.querySelectorAll('.dl-list > .dl-row[data-id="' + Number(id) +
                                          '"] > .dl-card');
  const d = dlGet(id);
  // A card is patched where it stands (a paused card stays in "Ativos"), but the filter on view
  // always shows the records that belong to it: a torrent whose files arrive while its filter
  // is open must appear there.
  const own = d ? filterOfStatus(d.Status) : '';
  const missingFromView = !!d && activeTab === own &&
                          !document.querySelector('#list-' + own + ' > .dl-row[data-id="' +
                                                  Number(id) + '"]:not(.leaving)');
  if (!cards.length || !d || missingFromView) {
    renderAll();
  } else {
    cards.forEach((c) => patchCard(c, d));
  }
  updateStats();
}

function setCount(el, n) {
  if (!el) return;
  el.textContent = n > 0 ? String(n) : '';
}

function updateCounts() {
  const n = {};
  for (const f of ['active', 'awaiting_selection', 'paused', 'completed', 'error', 'all']) {
    n[f] = downloadsForTab(f).length;
  }
  const failed = downloadsForTab('error').filter((d) => d.Status === 'error').length;
  for (const f of DL_DRAWN_FILTERS) setCount(document.getElementById('cnt-' + f), n[f]);
  const cAwait = document.getElementById('cnt-awaiting_selection');
  if (cAwait) cAwait.classList.toggle('is-attention', n.awaiting_selection > 0);
  const cErr = document.getElementById('cnt-error');
  if (cErr) cErr.classList.toggle('is-error', failed > 0);
  setCount(document.getElementById('cnt-completed'), n.completed);
  const nav = document.getElementById('nav-cnt-downloads');
  setCount(nav, n.active);
  if (nav) {
    nav.classList.toggle('is-attention', n.awaiting_selection > 0);
    nav.classList.toggle('is-error', n.awaiting_selection === 0 && failed > 0);
  }
  const dot = document.getElementById('nav-dot-downloads');
  if (dot) {
    dot.hidden = !(n.awaiting_selection > 0 || failed > 0);
    dot.classList.toggle('is-error', n.awaiting_selection === 0 && failed > 0);
  }
  const badge = document.getElementById('bn-badge-downloads');
  if (badge) {
    setCount(badge, n.active);
    badge.hidden = n.active === 0;
  }
}

function updateStats() {
  let active = 0;
  let waiting = 0;
  let failed = 0;
  for (const d of dlAll()) {
    if (d.Internal) continue;
    if (d.Status === 'active') active++;
    else if (DL_PENDING.includes(d.Status)) waiting++;
    else if (d.Status === 'error') failed++;
  }
  if (globalStat && active === 0) globalStat = null;
  const parts = [];
  if (active) parts.push(active + ' baixando');
  if (waiting) parts.push(waiting + ' na fila');
  if (failed) parts.push(failed + ' com erro');
  const el = document.getElementById('dl-summary');
  if (el) el.textContent = parts.length ? parts.join(' · ') : 'Nada baixando agora.';
  renderGlobalSpeed();
}

function renderGlobalSpeed() {
  let down = 0;
  let up = 0;
  if (globalStat) {
    down = Number(globalStat.download_speed) || 0;
    up = Number(globalStat.upload_speed) || 0;
  } else {
    for (const d of dlAll()) {
      if (d.Internal || d.Status !== 'active') continue;
      down += Number(d.DownloadSpeed) || 0;
      up += Number(d.UploadSpeed) || 0;
    }
  }
  const de = document.getElementById('speed-down');
  const ue = document.getElementById('speed-up');
  if (de) de.textContent = fmtSpeed(down);
  if (ue) ue.textContent = fmtSpeed(up);
  const btn = document.getElementById('global-speed');
  if (btn) btn.classList.toggle('is-busy', down > 0 || up > 0);
}

function renderRecent() {
  const list = document.getElementById('list-recent');
  const cache = recentCache || [];
  const recs = cache.map((r) => dlGet(r.ID) || r).filter((d) => !d.Internal && matchesQuery(d));
  renderList(list, recs, false);
  showEmpty('recent', recs.length === 0);
  setCount(document.getElementById('cnt-recent'), cache.length);
}
