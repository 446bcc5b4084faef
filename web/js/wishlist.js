// Wishlist screen ("Minha Lista"): the titles the user wants, their automatic search, the
// candidates dialog, the batch of every pending title and the manual add dialog.

let wishlistItems = [];
let wlFilters = {q: '', status: '', console: '', crono: ''};
// Consoles and series seen since the page loaded; they only grow.
const wlConsoles = new Set();
const wlCronos = new Set();
// Ids whose automatic search is running.
const wlSearching = new Set();
let wlLastStats = null;
let candidatesModalWishlistID = null;
let candidatesList = [];
let wlBatchTimer = null;
let wlSearchTimer = null;
let wlRenderPending = false;

const WL_LIMIT = 5000;
const WL_SEARCH_MS = 150;
const WL_BATCH_HIDE_OK_MS = 8000;
const WL_BATCH_HIDE_FAIL_MS = 3000;
const CAND_MIN_SCORE_PCT = 60;

function nsv(v) {
  return ns(v) || '';
}

function wlItem(id) {
  id = Number(id);
  return wishlistItems.find(function(it) {
    return Number(it.ID) === id;
  });
}

function wlState(it) {
  return wlSearching.has(Number(it.ID)) ? 'searching' : it.Status;
}

// ---- Loading and statistics -----------------------------------------------------------------

async function loadWishlist() {
  const [items, stats] = await Promise.all([
    api('GET', '/wishlist?limit=' + WL_LIMIT).catch(function(err) {
      console.warn('lista: ' + err.message);
      return null;
    }),
    api('GET', '/wishlist/stats').catch(function(err) {
      console.warn('lista: ' + err.message);
      return null;
    }),
  ]);
  if (!Array.isArray(items)) return;
  wishlistItems = items;
  updateWishlistStats(stats || undefined);
  wlFillFilters();
  renderWishlist();
}

function reloadWishlistStats() {
  return api('GET', '/wishlist/stats').then(updateWishlistStats).catch(function() {});
}

function updateWishlistStats(stats) {
  if (stats && typeof stats === 'object') wlLastStats = stats;
  const s = wlLastStats || {};
  const held = wishlistItems.length > 0;
  const done = Number(s.completed) || 0;
  const total = Number(s.total) || 0;
  const pending = held ? wishlistItems.filter(function(it) {
    return it.Status === 'pending' || it.Status === 'downloading';
  }).length : Number(s.pending) || 0;
  const skipped = held ? String(wishlistItems.filter(function(it) {
    return it.Status === 'skipped';
  }).length) : '…';
  const pct = Math.round(Number(s.pct) || 0);
  const set = function(id, text) {
    const el = $id(id);
    if (el) el.textContent = text;
  };
  set('wl-progress-text', fmtCount(done) + '/' + fmtCount(total) + ' baixados · ' + pct + '%');
  const fill = $id('wl-progress-fill');
  if (fill) fill.style.width = Math.max(0, Math.min(100, pct)) + '%';
  set('wl-t-total', fmtCount(total));
  set('wl-t-done', fmtCount(done));
  set('wl-t-pending', fmtCount(pending));
  set('wl-t-skipped', skipped);
  set('wl-sub', total === 0 ? 'Nenhum título ainda.' :
                              fmtCount(total) + ' ' + plural(total, 'título', 'títulos') + ' · ' +
                                  fmtCount(pending) + ' ' + plural(pending, 'pendente', 'pendentes'));
  setCount($id('cnt-wishlist'), total);
}

// ---- Filters --------------------------------------------------------------------------------

function wlFillSelect(sel, first, values, current) {
  const list = Array.from(values).sort(NAME_COLLATOR.compare);
  sel.textContent = '';
  sel.appendChild(new Option(first, ''));
  for (const v of list) sel.appendChild(new Option(v, v));
  sel.value = list.indexOf(current) >= 0 ? current : '';
}

function wlFillFilters() {
  for (const it of wishlistItems) {
    if (nsv(it.Console)) wlConsoles.add(nsv(it.Console));
    if (nsv(it.Cronologia)) wlCronos.add(nsv(it.Cronologia));
  }
  wlFillSelect($id('wl-console'), 'Todos os consoles', wlConsoles, wlFilters.console);
  wlFillSelect($id('wl-crono'), 'Todas as séries', wlCronos, wlFilters.crono);
  wlFilters.console = $id('wl-console').value;
  wlFilters.crono = $id('wl-crono').value;
}

function wlPasses(it) {
  const f = wlFilters;
  if (f.status === 'pending') {
    if (it.Status !== 'pending' && it.Status !== 'downloading') return false;
  } else if (f.status && it.Status !== f.status) {
    return false;
  }
  if (f.console && nsv(it.Console) !== f.console) return false;
  if (f.crono && nsv(it.Cronologia) !== f.crono) return false;
  if (f.q && String(it.Title || '').toLowerCase().indexOf(f.q) < 0) return false;
  return true;
}

// ---- Drawing --------------------------------------------------------------------------------

const WL_STATUS_ICON = {
  pending: 'circle',
  downloading: 'loader',
  searching: 'loader',
  completed: 'circle-check',
  skipped: 'ban',
};

function wlRowHtml(it) {
  const st = wlState(it);
  const id = Number(it.ID);
  const title = String(it.Title || '');
  const cons = nsv(it.Console);
  const crono = nsv(it.Cronologia);
  let acts = '';
  if (st === 'searching') {
    acts = '<span class="wl-searching"><span class="spinner" aria-hidden="true"></span>' +
           '<span>Procurando…</span></span>';
  } else if (st === 'pending') {
    acts = '<button class="btn btn-sm" type="button" data-act="auto">' + icon('download', 'ic-sm') +
           '<span>Buscar e baixar</span></button>' +
           (isMobile() ? '' :
                         '<button class="btn btn-icon btn-sm" type="button" data-act="complete" ' +
                             'aria-label="Marcar como baixado" title="Marcar como baixado">' +
                             icon('check', 'ic-sm') + '</button>');
  } else if (st === 'downloading') {
    acts = '<span class="badge badge-active">Baixando</span>';
  } else if (st === 'completed') {
    acts = '<span class="badge badge-completed">Baixado</span>';
  } else if (st === 'skipped') {
    acts = '<span class="badge badge-cancelled">Ignorado</span>';
  }
  acts += '<button class="btn btn-icon btn-sm" type="button" data-act="menu" aria-label="Mais ações" ' +
          'title="Mais ações">' + icon('more-vertical', 'ic-sm') + '</button>';
  return '<div class="wl-row wl-' + escHtml(st) + '" data-id="' + id + '">' +
         '<span class="wl-status-ic" aria-hidden="true">' + icon(WL_STATUS_ICON[st] || 'circle', 'ic-sm') +
         '</span><span class="wl-title" data-no-i18n title="' + escHtml(title) + '">' + escHtml(title) +
         '</span>' + (cons ? '<span class="tag" data-no-i18n>' + escHtml(cons) + '</span>' : '') +
         (crono ? '<span class="tag wl-crono" data-no-i18n>' + escHtml(crono) + '</span>' : '') +
         '<span class="wl-acts">' + acts + '</span></div>';
}

function wlEmptyHtml(any) {
  if (any) {
    return emptyStateHtml('filter', 'Nada com esse filtro',
                          'Troque a busca, o status, o console ou a série.');
  }
  return emptyStateHtml(
      'list-checks', 'Sua lista está vazia',
      'Adicione títulos um a um. O app procura cada item nas fontes e baixa o melhor resultado.',
      '<button class="btn btn-primary btn-sm" type="button" data-wl-act="add">' + icon('plus', 'ic-sm') +
          '<span>Adicionar</span></button>' +
          '<button class="btn btn-sm" type="button" data-wl-act="import">' + icon('list-checks', 'ic-sm') +
          '<span>Importar lista de URLs</span></button>');
}

// Drawn at the browser's next idle moment: the list may hold thousands of titles.
function renderWishlist() {
  if (wlRenderPending) return;
  wlRenderPending = true;
  whenIdle(function() {
    wlRenderPending = false;
    drawWishlist();
  });
}

function drawWishlist() {
  const list = $id('wl-list');
  const empty = $id('wl-empty');
  if (!list) return;
  const shown = wishlistItems.filter(wlPasses);
  $id('wl-count').textContent = wishlistItems.length ?
      fmtCount(shown.length) + ' de ' + fmtCount(wishlistItems.length) : '';
  if (!shown.length) {
    list.textContent = '';
    empty.innerHTML = wlEmptyHtml(wishlistItems.length > 0);
    empty.hidden = false;
    return;
  }
  empty.hidden = true;
  const anySeries = shown.some(function(it) {
    return nsv(it.Cronologia) !== '';
  });
  if (!anySeries) {
    list.innerHTML = shown.map(wlRowHtml).join('');
    return;
  }
  const groups = new Map();
  for (const it of shown) {
    const key = nsv(it.Cronologia);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(it);
  }
  const keys = Array.from(groups.keys()).sort(function(a, b) {
    if (a === '') return 1;
    if (b === '') return -1;
    return NAME_COLLATOR.compare(a, b);
  });
  list.innerHTML = keys.map(function(k) {
                         const rows = groups.get(k);
                         return '<div class="wl-group"><h3 class="wl-group-title"><span data-no-i18n>' +
                                escHtml(k || 'Sem série') + '</span> <span class="tab-cnt num">' +
                                rows.length + '</span></h3>' + rows.map(wlRowHtml).join('') + '</div>';
                       })
                       .join('');
}

// Redraws one row in place; the whole list when the row or the item is missing.
function refreshWishlistRow(id) {
  const it = wlItem(id);
  const row = document.querySelector('#wl-list .wl-row[data-id="' + Number(id) + '"]');
  if (!it || !row) {
    renderWishlist();
    return;
  }
  const hadFocus = row.contains(document.activeElement);
  row.outerHTML = wlRowHtml(it);
  if (hadFocus) {
    const fresh = document.querySelector('#wl-list .wl-row[data-id="' + Number(id) + '"] button');
    if (fresh) fresh.focus();
  }
}

function showWishlistMatchToast(data) {
  showToast('Lista atualizada: ' + ((data && data.title) || '') + '\nMarcado como baixado', 'success');
}

// ---- Row actions ----------------------------------------------------------------------------

async function wlComplete(id) {
  try {
    await api('POST', '/wishlist/' + Number(id) + '/complete');
  } catch (err) {
    showToast('Não deu para marcar: ' + err.message, 'error');
    return;
  }
  const it = wlItem(id);
  if (it) it.Status = 'completed';
  refreshWishlistRow(id);
  reloadWishlistStats();
}

async function wlSkip(id) {
  try {
    await api('POST', '/wishlist/' + Number(id) + '/skip');
  } catch (err) {
    showToast('Não deu para ignorar: ' + err.message, 'error');
    return;
  }
  const it = wlItem(id);
  if (it) it.Status = 'skipped';
  updateWishlistStats();
  refreshWishlistRow(id);
}

async function wlRemove(id) {
  const it = wlItem(id);
  if (!it) return;
  try {
    await api('DELETE', '/wishlist/' + Number(id));
  } catch (err) {
    showToast('Não deu para remover: ' + err.message, 'error');
    return;
  }
  wishlistItems = wishlistItems.filter(function(x) {
    return x !== it;
  });
  renderWishlist();
  reloadWishlistStats();
  const again = {title: it.Title, console: nsv(it.Console), cronologia: nsv(it.Cronologia)};
  showToast('Removido da lista: ' + it.Title, 'success', {
    label: 'Desfazer',
    onClick: function() {
      api('POST', '/wishlist', again)
          .then(function() {
            return loadWishlist();
          })
          .catch(function(err) {
            showToast('Não deu para desfazer: ' + err.message, 'error');
          });
    },
  });
}

function wlOpenMenu(id, anchor) {
  const it = wlItem(id);
  if (!it) return;
  const items = [];
  if (it.Status === 'pending') {
    items.push({icon: 'download', label: 'Buscar e baixar', onClick: () => wlAutoDownload(id)});
  }
  if (it.Status !== 'completed' && it.Status !== 'skipped') {
    items.push({icon: 'check', label: 'Marcar como baixado', onClick: () => wlComplete(id)});
  }
  if (it.Status !== 'skipped') {
    items.push({icon: 'ban', label: 'Ignorar', onClick: () => wlSkip(id)});
  }
  if (items.length) items.push({sep: true});
  items.push({icon: 'trash', label: 'Remover da lista', danger: true, onClick: () => wlRemove(id)});
  openMenu(anchor, items);
}

// ---- Search and download --------------------------------------------------------------------

// The server ties the entry to its download before the download starts, so a quick one may have
// finished, and its "wishlist_match" marked the entry, before the reply that queued it arrives.
function wlMarkDownloading(it) {
  if (it.Status === 'pending') it.Status = 'downloading';
}

async function wlAutoDownload(id) {
  id = Number(id);
  const it = wlItem(id);
  if (!it || wlSearching.has(id)) return;
  wlSearching.add(id);
  refreshWishlistRow(id);
  let reply;
  let failure = null;
  try {
    reply = await api('POST', '/wishlist/' + id + '/auto-download');
    if (reply && reply.error) failure = {message: String(reply.error), data: reply};
  } catch (err) {
    failure = err;
  }
  wlSearching.delete(id);
  if (!failure) {
    wlMarkDownloading(it);
    refreshWishlistRow(id);
    announceQueued(reply.download_id, reply.candidate_title || it.Title, reply.source);
    return;
  }
  refreshWishlistRow(id);
  const data = failure.data || {};
  if (data.error === 'no_match') {
    openCandidatesModal(id, it.Title, Array.isArray(data.candidates) ? data.candidates : []);
  } else if (data.error === 'unsupported_console') {
    showToast('Console sem fonte segura: ' + (data.detail || nsv(it.Console)), 'warning');
  } else {
    showToast('Não deu para buscar: ' + (failure.message || 'sem candidatos'), 'error');
  }
}

async function announceQueued(downloadID, title, source) {
  const id = Number(downloadID) || 0;
  if (id) {
    try {
      const dl = await api('GET', '/downloads/' + id);
      if (dl && typeof dl === 'object' && dl.ID !== undefined) {
        setDownloadStatus(dl, dl.Status);
        updateCounts();
      }
    } catch (e) {
      // The first progress event loads it.
    }
  }
  const text = 'Baixando: ' + (title || '');
  showToast(text, 'success', id ? {
    label: 'Ver',
    onClick: function() {
      focusDownload(id);
    },
  } : undefined, source ? {label: 'via', name: source} : undefined);
}

// ---- Candidates -----------------------------------------------------------------------------

const CAND_REGIONS = [
  ['usa', 'USA'],
  ['europe', 'Europa'],
  ['japan', 'Japão'],
  ['brazil', 'Brasil'],
  ['world', 'Mundo'],
];

// The region of the first parenthesised group that names one; a language list ("En,Fr") gives
// none.
function candRegion(title) {
  const groups = String(title || '').match(/\(([^)]*)\)/g) || [];
  for (const g of groups) {
    const inner = g.slice(1, -1).trim().toLowerCase();
    for (const [start, label] of CAND_REGIONS) {
      if (inner.startsWith(start)) return label;
    }
    if (inner.startsWith('en')) return '';
  }
  return '';
}

function openCandidatesModal(wishlistID, title, candidates) {
  candidatesModalWishlistID = Number(wishlistID);
  candidatesList = (candidates || []).slice().sort(function(a, b) {
    return (Number(b.Score) || 0) - (Number(a.Score) || 0);
  });
  const it = wlItem(wishlistID);
  const cons = it ? nsv(it.Console) : '';
  $id('candidates-modal-title').textContent = 'Candidatos para: ' + (title || '');
  const body = $id('candidates-modal-body');
  const foot = $id('candidates-foot');
  if (!candidatesList.length) {
    $id('candidates-sub').textContent = cons;
    body.innerHTML = '<p class="cand-none"><span>Nada parecido com</span> <b data-no-i18n>“' +
                     escHtml(title || '') + '”</b>' +
                     (cons ? ' <span>em</span> <span data-no-i18n>' + escHtml(cons) + '</span>' : '') +
                     '.</p><p class="cand-none">As fontes ativas não têm resultado acima de ' +
                     CAND_MIN_SCORE_PCT + '%. Tente outro nome na lista ou cole um link direto no ' +
                     'campo do topo.</p><div class="empty-actions">' +
                     '<button class="btn btn-sm" type="button" data-cand-act="skip">' +
                     icon('ban', 'ic-sm') + '<span>Ignorar este item</span></button></div>';
    foot.textContent = '';
    foot.hidden = true;
    openModal('candidates-modal', '[data-cand-act="skip"]');
    return;
  }
  const sources = [];
  for (const c of candidatesList) {
    const s = String(c.Source || '');
    if (s && sources.indexOf(s) < 0) sources.push(s);
  }
  const n = candidatesList.length;
  $id('candidates-sub').textContent = n + ' ' + plural(n, 'resultado', 'resultados') + ' em ' +
                                       sources.join(' e ') + (cons ? ' · ' + cons : '');
  body.innerHTML = '<div class="cand-list">' + candidatesList.map(function(c, i) {
    const size = Number(c.SizeBytes) || 0;
    const region = candRegion(c.Title);
    return '<div class="cand-row" data-idx="' + i + '"><div class="cand-main">' +
           '<div class="cand-title" data-no-i18n>' + escHtml(c.Title || '') + '</div>' +
           '<div class="cand-tags">' + (i === 0 ? '<span class="tag">Melhor correspondência</span>' : '') +
           '<span class="tag" data-no-i18n>' + escHtml(c.Source || '') + '</span>' +
           (size > 0 ? '<span class="tag num">' + escHtml(fmtBytes(size)) + '</span>' : '') +
           (region ? '<span class="tag">' + escHtml(region) + '</span>' : '') +
           '<span class="cand-score num">' + Math.round((Number(c.Score) || 0) * 100) +
           '% parecido</span></div></div>' +
           '<button class="btn btn-sm' + (i === 0 ? ' btn-primary' : '') +
           '" type="button" data-cand-act="pick" data-idx="' + i + '">' + icon('download', 'ic-sm') +
           '<span>Baixar</span></button></div>';
  }).join('') + '</div>';
  foot.textContent = 'Nenhum serve? Cole um link direto no campo do topo.';
  foot.hidden = false;
  openModal('candidates-modal', '[data-cand-act="pick"]');
}

function closeCandidatesModal() {
  closeModal('candidates-modal');
}

// The picked link goes to the queue with the entry's id, so the server ties the entry to this
// download before it starts; no second request runs a search of its own.
async function pickCandidate(idx) {
  const c = candidatesList[idx];
  const id = candidatesModalWishlistID;
  if (!c) return;
  closeCandidatesModal();
  let dl;
  try {
    dl = await api('POST', '/downloads', {
      url: c.URL,
      category_override: c.Console || '',
      wishlist_id: id,
    });
  } catch (err) {
    showToast('Não deu para baixar: ' + err.message, 'error');
    return;
  }
  const it = wlItem(id);
  if (it) {
    wlMarkDownloading(it);
    refreshWishlistRow(id);
  }
  announceQueued(dl && dl.ID, c.Title, c.Source);
}

function onCandidatesClick(ev) {
  const b = ev.target.closest('[data-cand-act]');
  if (!b) return;
  if (b.dataset.candAct === 'pick') {
    pickCandidate(Number(b.dataset.idx));
  } else if (b.dataset.candAct === 'skip') {
    const id = candidatesModalWishlistID;
    closeCandidatesModal();
    wlSkip(id);
  }
}

// ---- Every pending title --------------------------------------------------------------------

function wlBatchShow(text) {
  clearTimeout(wlBatchTimer);
  $id('wl-batch').hidden = false;
  $id('wl-batch-text').textContent = text;
}

function wlBatchStop(hideMs) {
  $id('wl-batch-spin').hidden = true;
  wlBatchTimer = setTimeout(function() {
    $id('wl-batch').hidden = true;
  }, hideMs);
}

async function wlAutoDownloadAll() {
  const n = wishlistItems.filter(function(it) {
    return it.Status === 'pending';
  }).length;
  if (!n) {
    showToast('Nenhum item pendente na lista', 'info');
    return;
  }
  const res = await confirmDialog({
    title: 'Baixar ' + n + ' ' + plural(n, 'pendente', 'pendentes') + '?',
    text: 'O app procura cada item nas fontes ativas e baixa o melhor resultado. Pode levar ' +
          'alguns minutos.',
    ok: 'Baixar pendentes',
    okIcon: 'download',
  });
  if (!res.ok) return;
  const btn = $id('wl-all-btn');
  setBusy(btn, true);
  $id('wl-batch-spin').hidden = false;
  $id('wl-batch-fill').style.width = '0%';
  wlBatchShow('Baixando pendentes: 0 de ' + n);
  try {
    const r = await api('POST', '/wishlist/auto-download-all', {limit: n});
    const count = function(k) {
      return Array.isArray(r && r[k]) ? r[k].length : 0;
    };
    wlBatchShow('Pronto. ' + count('ok') + ' baixando, ' + count('skipped') + ' sem resultado, ' +
                count('errors') + ' com erro.');
    $id('wl-batch-fill').style.width = '100%';
    wlBatchStop(WL_BATCH_HIDE_OK_MS);
    quiet(loadWishlist());
  } catch (err) {
    wlBatchStop(WL_BATCH_HIDE_FAIL_MS);
    showToast('Não deu para baixar os pendentes: ' + err.message, 'error');
  } finally {
    setBusy(btn, false);
  }
}

// ---- Manual add -----------------------------------------------------------------------------

function wlTitleError(text) {
  const input = $id('ma-title');
  $id('ma-title-error').textContent = text;
  if (text) {
    input.setAttribute('aria-invalid', 'true');
  } else {
    input.removeAttribute('aria-invalid');
  }
}

function openManualAddWishlist() {
  $id('ma-title').value = '';
  $id('ma-console').value = '';
  $id('ma-crono').value = '';
  wlTitleError('');
  openModal('manual-add-modal', '#ma-title');
}

function closeManualAddModal() {
  closeModal('manual-add-modal');
}

async function submitManualAdd() {
  const title = $id('ma-title').value.trim();
  if (!title) {
    wlTitleError('Escreva o título.');
    $id('ma-title').focus();
    return;
  }
  const btn = $id('ma-submit');
  setBusy(btn, true);
  try {
    await api('POST', '/wishlist', {
      title: title,
      console: $id('ma-console').value,
      cronologia: $id('ma-crono').value.trim(),
    });
  } catch (err) {
    showToast('Não deu para adicionar: ' + err.message, 'error');
    return;
  } finally {
    setBusy(btn, false);
  }
  closeManualAddModal();
  showToast('Adicionado à lista: ' + title, 'success');
  quiet(loadWishlist());
}

// ---- Wiring ---------------------------------------------------------------------------------

(function wireWishlist() {
  const body = $id('wishlist-body');
  body.addEventListener('click', function(ev) {
    const empty = ev.target.closest('[data-wl-act]');
    if (empty) {
      if (empty.dataset.wlAct === 'add') openManualAddWishlist();
      else openBulkImportModal();
      return;
    }
    const b = ev.target.closest('.wl-row [data-act]');
    if (!b) return;
    const id = Number(b.closest('.wl-row').dataset.id);
    if (b.dataset.act === 'auto') wlAutoDownload(id);
    else if (b.dataset.act === 'complete') wlComplete(id);
    else if (b.dataset.act === 'menu') wlOpenMenu(id, b);
  });
  $id('wl-add-btn').addEventListener('click', openManualAddWishlist);
  $id('wl-add-icon').addEventListener('click', openManualAddWishlist);
  $id('wl-import-btn').addEventListener('click', () => openBulkImportModal());
  $id('wl-more-btn').addEventListener('click', function(ev) {
    openMenu(ev.currentTarget, [{
      icon: 'list-checks',
      label: 'Importar lista de URLs',
      onClick: () => openBulkImportModal(),
    }]);
  });
  $id('wl-all-btn').addEventListener('click', wlAutoDownloadAll);
  $id('wl-batch-view').addEventListener('click', function() {
    switchTab('active');
  });
  $id('wl-search').addEventListener('input', function() {
    clearTimeout(wlSearchTimer);
    wlSearchTimer = setTimeout(function() {
      wlFilters.q = $id('wl-search').value.trim().toLowerCase();
      renderWishlist();
    }, WL_SEARCH_MS);
  });
  for (const [id, key] of [['wl-status', 'status'], ['wl-console', 'console'], ['wl-crono', 'crono']]) {
    $id(id).addEventListener('change', function() {
      wlFilters[key] = $id(id).value;
      renderWishlist();
    });
  }
  $id('candidates-modal').addEventListener('click', onCandidatesClick);
  $id('ma-submit').addEventListener('click', submitManualAdd);
  $id('ma-cancel').addEventListener('click', closeManualAddModal);
  $id('manual-add-modal-body').addEventListener('keydown', function(ev) {
    if (ev.key === 'Enter' && ev.target.tagName === 'INPUT') {
      ev.preventDefault();
      submitManualAdd();
    }
  });
  $id('ma-title').addEventListener('input', function() {
    wlTitleError('');
  });
})();
