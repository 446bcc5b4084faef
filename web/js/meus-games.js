// Library screen: every finished download as a wall of covers or a table, by kind and console,
// and the bulk cover search.

let mgKind = 'all';
let mgView = 'grid';
let mgQuery = '';
let mgFocusedIdx = -1;
let mgBoxartTotal = 0;
let mgBoxartDone = 0;
let mgSearchTimer = null;
let mgBoxartHideTimer = null;
// While the bulk cover search is being asked for: its first "boxart_progress" events may arrive
// before the reply, and the latest of them is kept here until the reply gives the total.
let mgBoxartAsking = false;
let mgBoxartEarly = null;
// The items as drawn, in order: data-mg-idx indexes this list.
let mgShown = [];
// The set of categories the console filter was built from.
let mgConsoleKey = null;

const MG_SEARCH_MS = 120;
const MG_BOXART_HIDE_MS = 3000;
const MG_KINDS = ['all', 'game', 'film', 'series', 'doc', 'read', 'social'];

const CONSOLE_NAMES = {
  'ROMs/NES': 'Nintendinho (NES)',
  'ROMs/SNES': 'Super Nintendo',
  'ROMs/N64': 'Nintendo 64',
  'ROMs/GameBoy': 'Game Boy',
  'ROMs/GBC': 'Game Boy Color',
  'ROMs/GBA': 'Game Boy Advance',
  'ROMs/NDS': 'Nintendo DS',
  'ROMs/3DS': 'Nintendo 3DS',
  'ROMs/GameCube': 'GameCube',
  'ROMs/Wii': 'Wii',
  'ROMs/WiiU': 'Wii U',
  'ROMs/Switch': 'Switch',
  'ROMs/PSX': 'PlayStation 1',
  'ROMs/PS2': 'PlayStation 2',
  'ROMs/PS3': 'PlayStation 3',
  'ROMs/PSP': 'PSP',
  'ROMs/PSVITA': 'PS Vita',
  'ROMs/MasterSystem': 'Master System',
  'ROMs/Genesis': 'Mega Drive',
  'ROMs/SegaCD': 'Sega CD',
  'ROMs/Saturn': 'Saturn',
  'ROMs/Dreamcast': 'Dreamcast',
  'ROMs/XBOX': 'Xbox',
  'ROMs/X360': 'Xbox 360',
  'ROMs/3DO': '3DO',
  'ROMs/Atari': 'Atari',
  'ROMs/Arcade': 'Arcade',
  'Jogos/PC': 'PC (Windows)',
  'Jogos/Android': 'Android',
};

const CONSOLE_SHORT = {
  'ROMs/NES': 'NES',
  'ROMs/SNES': 'SNES',
  'ROMs/N64': 'N64',
  'ROMs/GameBoy': 'GB',
  'ROMs/GBC': 'GBC',
  'ROMs/GBA': 'GBA',
  'ROMs/NDS': 'NDS',
  'ROMs/3DS': '3DS',
  'ROMs/PSX': 'PS1',
  'ROMs/PS2': 'PS2',
  'ROMs/PSP': 'PSP',
  'ROMs/Genesis': 'MD',
  'ROMs/GameCube': 'GCN',
  'Jogos': 'PC',
  'Músicas': 'Música',
  'ROMs/Wii': 'Wii',
  'ROMs/WiiU': 'Wii U',
  'ROMs/Dreamcast': 'DC',
  'ROMs/Arcade': 'Arcade',
  'ROMs/XBOX': 'Xbox',
  'ROMs/X360': '360',
  'Jogos/PC': 'PC',
  'Jogos/Android': 'Android',
  'Filmes': 'Filme',
  'Séries': 'Série',
  'Documentários': 'Doc',
  'Livros': 'Livro',
  'PDFs': 'PDF',
  'Emuladores': 'Emu',
};

function cleanTitle(name) {
  const src = name === null || name === undefined ? '' : String(name);
  const t = src.replace(/\.[A-Za-z0-9]{2,5}$/, '')
                .replace(/\s*(\[[^\]]*\]|\([^)]*\))/g, '')
                .replace(/[_\s]+/g, ' ')
                .trim();
  return t || src;
}

function consoleShortLabel(category) {
  const c = category || '';
  if (!c) return '';
  if (Object.prototype.hasOwnProperty.call(CONSOLE_SHORT, c)) return CONSOLE_SHORT[c];
  if (c.startsWith('ROMs/')) return c.slice(5);
  if (c.startsWith('Redes Sociais/')) return c.slice('Redes Sociais/'.length);
  return c;
}

const MEDIA_EXT_KIND = {
  pdf: 'pdf',
  epub: 'book',
  mobi: 'book',
  azw3: 'book',
  cbz: 'book',
  cbr: 'book',
  mkv: 'film',
  mp4: 'film',
  avi: 'film',
  webm: 'film',
  m4v: 'film',
  mp3: 'music',
  flac: 'music',
  ogg: 'music',
  m4a: 'music',
  wav: 'music',
};

function mediaKindOf(d) {
  const kind = kindOf(ns(d.Category) || ns(d.CategoryOverride) || '');
  if (kind !== 'other') return kind;
  const m = /\.([A-Za-z0-9]{2,5})$/.exec(dlName(d));
  const ext = m ? m[1].toLowerCase() : '';
  return Object.prototype.hasOwnProperty.call(MEDIA_EXT_KIND, ext) ? MEDIA_EXT_KIND[ext] : 'other';
}

function consoleName(category) {
  return Object.prototype.hasOwnProperty.call(CONSOLE_NAMES, category) ? CONSOLE_NAMES[category] :
                                                                          consoleShortLabel(category);
}

function mgKindMatches(tab, kind) {
  if (tab === 'all') return true;
  if (tab === 'read') return kind === 'book' || kind === 'pdf';
  return tab === kind;
}

function mgItems() {
  return downloadsForTab('completed').map(function(d) {
    return {d: d, kind: mediaKindOf(d)};
  });
}

function mgSize(d) {
  const n = Number(d.TotalBytes);
  return n > 0 ? n : 0;
}

function mgUpdateTabs(items) {
  const counts = {};
  for (const k of MG_KINDS) counts[k] = 0;
  for (const it of items) {
    for (const k of MG_KINDS) {
      if (mgKindMatches(k, it.kind)) counts[k]++;
    }
  }
  for (const k of MG_KINDS) setCount($id('mg-cnt-' + k), counts[k]);
  const social = document.querySelector('#mg-tabs [data-kind="social"]');
  if (social) social.hidden = counts.social === 0 && mgKind !== 'social';
  document.querySelectorAll('#mg-tabs [data-kind]').forEach(function(b) {
    const on = b.dataset.kind === mgKind;
    b.classList.toggle('active', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
  });
}

function mgUpdateSummary(items) {
  const el = $id('mg-summary');
  if (!el) return;
  if (!items.length) {
    el.textContent = 'O que você baixa aparece aqui, separado por tipo.';
    return;
  }
  let total = 0;
  for (const it of items) total += mgSize(it.d);
  el.textContent = fmtCount(items.length) + ' ' + plural(items.length, 'item', 'itens') + ' · ' +
                   fmtBytes(total);
}

// The select is rebuilt only when the set of categories present changes, so a progress redraw
// keeps the same node (and an open list stays open).
function mgUpdateConsoles(items) {
  const sel = $id('mg-console');
  if (!sel) return;
  const cats = new Set();
  for (const it of items) {
    const c = dlCategory(it.d);
    if (c.startsWith('ROMs/') || c.startsWith('Jogos')) cats.add(c);
  }
  const list = Array.from(cats).sort();
  const key = list.join('\n');
  if (key === mgConsoleKey) return;
  mgConsoleKey = key;
  const keep = sel.value;
  sel.textContent = '';
  sel.appendChild(new Option('Todos os consoles', ''));
  for (const c of list) sel.appendChild(new Option(consoleName(c), c));
  sel.value = list.indexOf(keep) >= 0 ? keep : '';
}

function mgFilter(items) {
  const cons = $id('mg-console') ? $id('mg-console').value : '';
  let out = items.filter(function(it) {
    if (!mgKindMatches(mgKind, it.kind)) return false;
    if (cons && dlCategory(it.d) !== cons) return false;
    if (mgQuery && dlName(it.d).toLowerCase().indexOf(mgQuery) < 0) return false;
    return true;
  });
  const sort = $id('mg-sort') ? $id('mg-sort').value : 'recent';
  if (sort === 'name') {
    out = out.map(function(it) {
                 return {it: it, key: cleanTitle(dlName(it.d))};
               })
              .sort(function(a, b) {
                return NAME_COLLATOR.compare(a.key, b.key);
              })
              .map(function(x) {
                return x.it;
              });
  } else if (sort === 'size') {
    out.sort(function(a, b) {
      return mgSize(b.d) - mgSize(a.d);
    });
  }
  return out;
}

function mgCoverSrc(d, stamp) {
  const cat = dlCategory(d);
  const id = Number(d.ID);
  const viewer = visorTipo(d);
  if (viewer === 'imagem' && cat.startsWith('Redes Sociais/')) {
    return '/api/downloads/' + encodeURIComponent(id) + '/arquivo';
  }
  if (cat.startsWith('ROMs/') || cat.startsWith('Redes Sociais/')) {
    return '/api/boxart/' + encodeURIComponent(id) + (stamp ? '?t=' + encodeURIComponent(stamp) : '');
  }
  return '';
}

function mgCoverImg(src) {
  return '<img class="mg-cover-img" src="' + escHtml(src) + '" alt="" loading="lazy" decoding="async">';
}

function mgPlaceholder(it, title) {
  const info = mediaKindInfo(it.kind);
  const ic = it.kind === 'film' || it.kind === 'series' || it.kind === 'doc' ? 'play' : info.icon;
  return '<span class="mg-ph" aria-hidden="true">' + icon(ic, 'ic-lg') +
         '<span class="mg-ph-title" data-no-i18n>' + escHtml(title) + '</span></span>';
}

function mgCardHtml(it, idx) {
  const d = it.d;
  const name = dlName(d);
  const title = cleanTitle(name);
  const cat = dlCategory(d);
  const badge = consoleShortLabel(cat) || mediaKindInfo(it.kind).label;
  const src = mgCoverSrc(d);
  const size = mgSize(d);
  // Everything the card shows is the file's: its name (also in the tooltip), console and size.
  return '<button class="mg-card" type="button" tabindex="-1" data-mg-idx="' + idx + '" data-id="' +
         Number(d.ID) + '" title="' + escHtml(name) + '" data-no-i18n>' +
         '<span class="mg-cover kind-' + escHtml(it.kind) + '">' + mgPlaceholder(it, title) +
         (src ? mgCoverImg(src) : '') + '<span class="mg-badge" data-no-i18n>' + escHtml(badge) +
         '</span></span>' +
         '<span class="mg-card-title" data-no-i18n>' + escHtml(title) + '</span>' +
         '<span class="mg-card-size num">' + (size ? escHtml(fmtBytes(size)) : '') + '</span>' +
         '</button>';
}

function mgRowHtml(it, idx) {
  const d = it.d;
  const name = dlName(d);
  const cat = dlCategory(d);
  const info = mediaKindInfo(it.kind);
  const rom = cat.startsWith('ROMs/');
  const size = mgSize(d);
  return '<tr class="mg-row" tabindex="-1" data-mg-idx="' + idx + '" data-id="' + Number(d.ID) +
         '">' +
         '<td class="mg-td-name"><span class="mg-thumb">' + icon(info.icon, 'ic-sm') +
         (rom ? mgCoverImg(mgCoverSrc(d)) : '') + '</span><span class="mg-row-title" data-no-i18n title="' +
         escHtml(name) + '">' + escHtml(cleanTitle(name)) + '</span></td>' +
         '<td>' + icon(info.icon, 'ic-sm') + ' <span>' + escHtml(info.label) + '</span></td>' +
         '<td data-no-i18n>' + (rom ? escHtml(consoleShortLabel(cat)) : '') + '</td>' +
         '<td class="num">' + (size ? escHtml(fmtBytes(size)) : '') + '</td>' +
         '<td class="num">#' + Number(d.ID) + '</td>' +
         '<td><button class="btn btn-icon btn-sm" type="button" tabindex="-1" data-act="menu" ' +
         'aria-label="Mais ações" title="Mais ações">' + icon('more-vertical', 'ic-sm') +
         '</button></td></tr>';
}

function mgEmptyHtml(hasItems) {
  if (hasItems) {
    return emptyStateHtml('filter', 'Nada com esse filtro', 'Troque o tipo, o console ou a busca.');
  }
  return emptyStateHtml(
      'library', 'Nada na biblioteca ainda',
      'Quando um download terminar, ele entra aqui com capa: jogos, filmes, séries, livros e PDFs.',
      '<button class="btn btn-primary btn-sm" type="button" data-mg-act="downloads">' +
          icon('download', 'ic-sm') + '<span>Ir para Downloads</span></button>' +
          (isMobile() ? '' :
                        '<button class="btn btn-sm" type="button" data-mg-act="local">' +
                            icon('hard-drive', 'ic-sm') + '<span>Importar da pasta Downloads</span></button>'));
}

function renderMeusGames() {
  const content = $id('mg-content');
  if (!content) return;
  const items = mgItems();
  mgUpdateTabs(items);
  mgUpdateSummary(items);
  mgUpdateConsoles(items);
  const shown = mgFilter(items);
  mgShown = shown;
  const empty = $id('mg-empty');
  if (!shown.length) {
    content.textContent = '';
    const key = items.length ? 'filter' : 'none';
    if (empty.dataset.drawn !== key + (isMobile() ? 'm' : 'd')) {
      empty.innerHTML = mgEmptyHtml(items.length > 0);
      empty.dataset.drawn = key + (isMobile() ? 'm' : 'd');
    }
    empty.hidden = false;
    return;
  }
  empty.hidden = true;
  if (mgView === 'list') {
    content.innerHTML = '<table class="mg-table"><thead><tr><th scope="col">Nome</th>' +
                        '<th scope="col">Tipo</th><th scope="col">Console</th>' +
                        '<th scope="col">Tamanho</th><th scope="col">ID</th>' +
                        '<th scope="col"><span class="sr-only">Ações</span></th></tr></thead><tbody>' +
                        shown.map(mgRowHtml).join('') + '</tbody></table>';
  } else {
    content.innerHTML = '<div class="lib-grid" id="mg-grid">' + shown.map(mgCardHtml).join('') +
                        '</div>';
  }
  if (mgFocusedIdx >= shown.length) mgFocusedIdx = shown.length - 1;
  mgMark(mgFocusedIdx >= 0 ? mgFocusedIdx : 0, false);
}

function mgItemEl(idx) {
  return document.querySelector('#mg-content [data-mg-idx="' + Number(idx) + '"]');
}

// One tab stop for the whole wall: the marked item (the first when none is) takes it.
function mgMark(idx, focus) {
  const content = $id('mg-content');
  content.querySelectorAll('[data-mg-idx]').forEach(function(el) {
    el.tabIndex = -1;
    el.classList.remove('is-focused');
    const more = el.querySelector('[data-act="menu"]');
    if (more) more.tabIndex = -1;
  });
  const el = mgItemEl(idx);
  if (!el) return;
  el.tabIndex = 0;
  const more = el.querySelector('[data-act="menu"]');
  if (more) more.tabIndex = 0;
  if (mgFocusedIdx === idx) el.classList.add('is-focused');
  if (focus) {
    el.classList.add('is-focused');
    el.focus({preventScroll: true});
    el.scrollIntoView({block: 'nearest', inline: 'nearest'});
  }
}

function mgColumns() {
  if (mgView === 'list') return 1;
  const grid = $id('mg-grid');
  if (!grid) return 1;
  const cols = getComputedStyle(grid).gridTemplateColumns.split(' ').filter(Boolean).length;
  return Math.max(1, cols);
}

function mgOpen(id, fromKey) {
  const d = dlGet(id);
  if (!d) return;
  if (!fromKey && visorTipo(d)) {
    abrirVisor(id);
  } else {
    openDownloadDetails(id);
  }
}

function mgOnKey(ev) {
  const item = ev.target.closest('[data-mg-idx]');
  if (!item || ev.target.closest('[data-act]')) return;
  const idx = Number(item.dataset.mgIdx);
  let next = -1;
  if (ev.key === 'Enter' || ev.key === ' ') {
    ev.preventDefault();
    mgOpen(Number(item.dataset.id), true);
    return;
  }
  if (ev.key === 'ArrowRight') next = idx + 1;
  else if (ev.key === 'ArrowLeft') next = idx - 1;
  else if (ev.key === 'ArrowDown') next = idx + mgColumns();
  else if (ev.key === 'ArrowUp') next = idx - mgColumns();
  else return;
  ev.preventDefault();
  next = Math.max(0, Math.min(mgShown.length - 1, next));
  mgFocusedIdx = next;
  mgMark(next, true);
}

function mgOnClick(ev) {
  const act = ev.target.closest('[data-mg-act]');
  if (act) {
    if (act.dataset.mgAct === 'downloads') switchTab('downloads');
    else if (act.dataset.mgAct === 'local') openLocalModal();
    return;
  }
  const item = ev.target.closest('[data-mg-idx]');
  if (!item) return;
  const id = Number(item.dataset.id);
  const more = ev.target.closest('[data-act="menu"]');
  if (more) {
    openDownloadMenu(id, more);
    return;
  }
  if (mgView === 'list') openDownloadDetails(id);
  else mgOpen(id, false);
}

function mgOnFocusIn(ev) {
  const item = ev.target.closest('[data-mg-idx]');
  if (!item) return;
  const idx = Number(item.dataset.mgIdx);
  if (idx === mgFocusedIdx && item.classList.contains('is-focused')) return;
  mgFocusedIdx = idx;
  mgMark(idx, false);
}

// A cover that fails to load leaves the placeholder.
function mgOnImgError(ev) {
  const img = ev.target;
  if (img && img.tagName === 'IMG' && img.classList.contains('mg-cover-img')) img.remove();
}

function mgRedrawFromStart() {
  mgFocusedIdx = -1;
  renderMeusGames();
}

function mgSetView(view) {
  mgView = view === 'list' ? 'list' : 'grid';
  $id('mg-view-grid').setAttribute('aria-pressed', mgView === 'grid' ? 'true' : 'false');
  $id('mg-view-list').setAttribute('aria-pressed', mgView === 'list' ? 'true' : 'false');
  mgRedrawFromStart();
}

function openLibFilterSheet() {
  const body = $id('lib-filter-sheet-body');
  if (!body.childElementCount) {
    for (const [id, label] of [['mg-console', 'Console'], ['mg-sort', 'Ordenar por']]) {
      const wrap = document.createElement('label');
      wrap.className = 'field';
      const span = document.createElement('span');
      span.className = 'field-label';
      span.textContent = label;
      wrap.appendChild(span);
      wrap.appendChild($id(id));
      body.appendChild(wrap);
    }
  }
  openModal('lib-filter-sheet', '#mg-console');
}

function closeLibFilterSheet() {
  closeModal('lib-filter-sheet');
  const body = $id('lib-filter-sheet-body');
  const filters = $id('mg-filters');
  if (!body.childElementCount) return;
  filters.appendChild($id('mg-console'));
  filters.appendChild($id('mg-sort'));
  body.textContent = '';
}

function mgBoxartButtons() {
  return [$id('mg-boxart-btn'), $id('boxart-missing-btn')];
}

async function fetchAllBoxart() {
  const btns = mgBoxartButtons();
  btns.forEach(function(b) {
    setBusy(b, true);
  });
  let reply;
  mgBoxartAsking = true;
  mgBoxartEarly = null;
  try {
    reply = await api('POST', '/downloads/fetch-all-boxart');
  } catch (err) {
    btns.forEach(function(b) {
      setBusy(b, false);
    });
    showToast('Não deu para buscar as capas: ' + err.message, 'error');
    return;
  } finally {
    mgBoxartAsking = false;
  }
  mgBoxartStart(Number(reply && reply.queued) || 0);
  const early = mgBoxartEarly;
  mgBoxartEarly = null;
  if (early) mgBoxartProgress(early.done, early.total, early.complete);
}

function mgBoxartStart(total) {
  if (!total) {
    mgBoxartButtons().forEach(function(b) {
      setBusy(b, false);
    });
    showToast('Todas as capas já estão aqui', 'info');
    return;
  }
  clearTimeout(mgBoxartHideTimer);
  mgBoxartTotal = total;
  mgBoxartDone = 0;
  $id('mg-boxart-label').textContent = 'Buscando capas';
  $id('mg-boxart').hidden = false;
  mgBoxartProgress(0, total, false);
}

function mgBoxartProgress(done, total, complete) {
  if (!mgBoxartTotal) {
    if (mgBoxartAsking) mgBoxartEarly = {done: done, total: total, complete: complete};
    return;
  }
  mgBoxartDone = done;
  if (total > 0) mgBoxartTotal = total;
  const frac = mgBoxartTotal > 0 ? Math.min(1, done / mgBoxartTotal) : 1;
  $id('mg-boxart-fill').style.width = (frac * 100).toFixed(1) + '%';
  $id('mg-boxart-count').textContent = done + '/' + mgBoxartTotal;
  if (complete || done >= mgBoxartTotal) {
    $id('mg-boxart-label').textContent = 'Capas atualizadas';
    mgBoxartButtons().forEach(function(b) {
      setBusy(b, false);
    });
    clearTimeout(mgBoxartHideTimer);
    mgBoxartHideTimer = setTimeout(function() {
      $id('mg-boxart').hidden = true;
      mgBoxartTotal = 0;
      mgBoxartDone = 0;
    }, MG_BOXART_HIDE_MS);
  }
}

function mgBoxartTick() {
  if (!mgBoxartTotal || mgBoxartDone >= mgBoxartTotal) return;
  mgBoxartProgress(mgBoxartDone + 1, mgBoxartTotal, false);
}

// Reloads one download's cover wherever it shows: library card or row, downloads screen
// thumbnails, and the details panel.
function refreshCover(id) {
  id = Number(id);
  const t = Date.now();
  const src = '/api/boxart/' + id + '?t=' + t;
  document.querySelectorAll('#mg-content [data-id="' + id + '"] .mg-cover, #mg-content [data-id="' +
                            id + '"] .mg-thumb')
      .forEach(function(box) {
        const img = box.querySelector('img.mg-cover-img');
        if (img) {
          img.src = src;
        } else {
          const badge = box.querySelector('.mg-badge');
          if (badge) badge.insertAdjacentHTML('beforebegin', mgCoverImg(src));
          else box.insertAdjacentHTML('beforeend', mgCoverImg(src));
        }
      });
  document.querySelectorAll('.dl-row[data-id="' + id + '"] .dl-thumb.thumb-boxart')
      .forEach((thumb) => {
        const img = thumb.querySelector('img.thumb-img');
        if (img) {
          img.src = src;
        } else {
          thumb.insertAdjacentHTML('beforeend', dlThumbImg(src));
        }
      });
  if (ddpCurrentID === id) ddpReloadCover();
}

(function wireLibrary() {
  const body = $id('completed-body');
  body.addEventListener('click', mgOnClick);
  body.addEventListener('keydown', mgOnKey);
  body.addEventListener('focusin', mgOnFocusIn);
  body.addEventListener('error', mgOnImgError, true);
  $id('mg-tabs').addEventListener('click', function(ev) {
    const b = ev.target.closest('[data-kind]');
    if (!b) return;
    mgKind = b.dataset.kind;
    mgRedrawFromStart();
  });
  $id('mg-console').addEventListener('change', mgRedrawFromStart);
  $id('mg-sort').addEventListener('change', mgRedrawFromStart);
  $id('mg-search').addEventListener('input', function() {
    clearTimeout(mgSearchTimer);
    mgSearchTimer = setTimeout(function() {
      mgQuery = $id('mg-search').value.trim().toLowerCase();
      mgRedrawFromStart();
    }, MG_SEARCH_MS);
  });
  $id('mg-view-grid').addEventListener('click', function() {
    mgSetView('grid');
  });
  $id('mg-view-list').addEventListener('click', function() {
    mgSetView('list');
  });
  $id('mg-filter-btn').addEventListener('click', openLibFilterSheet);
  $id('mg-filter-done').addEventListener('click', closeLibFilterSheet);
  $id('mg-boxart-btn').addEventListener('click', fetchAllBoxart);
  $id('boxart-missing-btn').addEventListener('click', fetchAllBoxart);
})();
