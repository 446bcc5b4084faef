// Store screen ("Loja"): the wishlist's titles the scanner found in the user's sources. Starts and
// stops scans and shows their progress, marks found items, downloads the marked ones in one batch
// and fetches the items' covers. The event client writes `storeItems` and `scanProgress`.

let storeItems = [];
let storeStats = null;
let scanProgress = null;
let storeSearchTimer = null;
let boxartPollTimer = null;
// The keyboard mark: the id of the card that last held the focus, kept across redraws.
let storeFocusedID = null;
let storeRenderPending = false;
// Only the newest list request draws; a slower older reply is dropped.
let storeListSeq = 0;
let storeStatsSeq = 0;
// Bumped by every scan start, so a status read sent before it cannot end the new scan's display.
let storeScanEpoch = 0;

const STORE_SEARCH_MS = 200;
const STORE_SCAN_RECHECK_MS = 500;
const BOXART_POLL_MS = 1000;
// The cover pass is given up when its status fails this many times in a row, or when its done
// count stands still this long: the server may never report the end.
const BOXART_MAX_FAILS = 30;
const BOXART_STALL_MS = 120000;

// The one reader of the store's nullable texts: plain text, {String, Valid} or nothing.
function val(v) {
  return ns(v) || '';
}

function storeItem(id) {
  id = Number(id);
  return storeItems.find(function(it) {
    return Number(it.id) === id;
  });
}

function storeTotals() {
  return (storeStats && storeStats.totals) || {};
}

function storeFilters() {
  return {
    q: $id('st-search').value.trim(),
    console: $id('st-console').value,
    status: $id('st-status').value,
  };
}

// ---- Loading --------------------------------------------------------------------------------

async function loadStore() {
  const f = storeFilters();
  const query = new URLSearchParams();
  for (const key of ['q', 'console', 'status']) {
    if (f[key]) query.set(key, f[key]);
  }
  const qs = query.toString();
  const seq = ++storeListSeq;
  let list;
  try {
    list = await api('GET', '/store' + (qs ? '?' + qs : ''));
  } catch (err) {
    console.warn('loja: ' + err.message);
    return;
  }
  if (seq !== storeListSeq || !Array.isArray(list)) return;
  storeItems = list;
  renderStoreGrid();
  syncSelectAll();
}

async function loadStoreStats() {
  const seq = ++storeStatsSeq;
  let stats;
  try {
    stats = await api('GET', '/store/stats');
  } catch (err) {
    console.warn('loja: ' + err.message);
    return;
  }
  if (seq !== storeStatsSeq || !stats || typeof stats !== 'object') return;
  storeStats = stats;
  fillStoreConsoles();
  renderStoreTotals();
  // The empty state reads the catalogue's size.
  if (!storeItems.length) renderStoreGrid();
  await readScanStatus();
}

// Takes the progress of a scan started elsewhere; a read that shows no scan running ends the
// display, unless a scan was started here after the read was sent.
async function readScanStatus() {
  const epoch = storeScanEpoch;
  let p;
  try {
    p = await api('GET', '/store/scan/status');
  } catch (err) {
    return;
  }
  if (!p || typeof p !== 'object' || epoch !== storeScanEpoch) return;
  if (p.running) {
    scanProgress = p;
  } else if (scanProgress) {
    scanProgress = null;
  } else {
    return;
  }
  renderScanProgress();
}

function fillStoreConsoles() {
  const sel = $id('st-console');
  const current = sel.value;
  const list = Array.isArray(storeStats.by_console) ? storeStats.by_console : [];
  sel.textContent = '';
  sel.appendChild(new Option('Todos os consoles', ''));
  let kept = false;
  for (const c of list) {
    const key = String(c.console || '');
    const label = String(c.console_display || key) + ' (' + fmtCount(c.found) + ')';
    // A console's name with its count: a name, never a word to translate.
    const option = new Option(label, key);
    option.setAttribute('data-no-i18n', '');
    sel.appendChild(option);
    if (key === current) kept = true;
  }
  sel.value = kept ? current : '';
}

// ---- Totals and selection bar ---------------------------------------------------------------

function renderStoreTotals() {
  const t = storeTotals();
  const found = Number(t.found) || 0;
  const missing = Number(t.not_found) || 0;
  const done = Number(t.downloaded) || 0;
  $id('st-sub').textContent = Number(t.total) > 0 ?
      fmtCount(found) + ' encontrados · itens da Minha Lista achados nas fontes' :
      'Nenhum item escaneado.';
  const parts = [fmtCount(found) + ' encontrados'];
  if (missing > 0) parts.push(fmtCount(missing) + ' sem resultado');
  if (done > 0) parts.push(fmtCount(done) + ' já baixados');
  $id('st-line').textContent = parts.join(' · ');
  setCount($id('cnt-store'), found);
  setCount($id('more-cnt-store'), found);
  renderSelectionBar();
}

function renderSelectionBar() {
  const t = storeTotals();
  const n = Number(t.selected) || 0;
  const bar = $id('st-selbar');
  bar.hidden = n <= 0;
  if (n > 0) {
    $id('st-selbar-text').textContent =
        fmtCount(n) + ' selecionados · ' + fmtBytes(Number(t.selected_size) || 0);
    $id('st-download-text').textContent = isMobile() ? 'Baixar' : 'Baixar selecionados';
  }
  syncSelectAll();
}

function storeFoundListed() {
  return storeItems.filter(function(it) {
    return it.scan_status === 'found';
  });
}

function syncSelectAll() {
  const box = $id('st-select-all');
  const found = storeFoundListed();
  const marked = found.filter(function(it) {
    return !!it.selected;
  }).length;
  box.checked = found.length > 0 && marked === found.length;
  box.indeterminate = marked > 0 && marked < found.length;
}

// ---- Grid -----------------------------------------------------------------------------------

function storeCardHtml(it) {
  const id = Number(it.id);
  const st = String(it.scan_status || '');
  const title = String(it.title || '');
  const cons = val(it.console_display) || val(it.console);
  const size = Number(it.file_size_bytes) || 0;
  let cls = 'st-card';
  if (st === 'not_found') cls += ' is-dim';
  if (it.selected) cls += ' is-selected';
  if (st === 'downloaded') cls += ' is-downloaded';
  if (storeFocusedID === id) cls += ' is-focused';
  let html = '<div class="' + cls + '" data-id="' + id + '" data-act="toggle">' +
             '<div class="mg-cover"><span class="mg-ph" aria-hidden="true">' +
             icon('gamepad', 'ic-lg') + '</span>';
  if (val(it.boxart_url)) {
    html += '<img class="mg-cover-img st-cover-img" src="/api/store/boxart/' + encodeURIComponent(id) +
            '" alt="" loading="lazy" decoding="async" hidden>';
  }
  if (st === 'downloaded') html += '<span class="mg-badge st-badge">Já baixado</span>';
  html += '</div><div class="mg-card-title st-title" data-no-i18n title="' + escHtml(title) + '">' +
          escHtml(title) + '</div><div class="st-meta">' +
          (cons ? '<span data-no-i18n>' + escHtml(cons) + '</span>' : '') +
          (size > 0 ? '<span class="num">' + escHtml(fmtBytes(size)) + '</span>' : '') + '</div>';
  if (st === 'found' || st === 'downloaded') {
    html += '<div class="st-source"><span data-no-i18n>' + escHtml(val(it.source_name)) +
            '</span> · <span class="num">' + Math.round((Number(it.match_score) || 0) * 100) +
            '%</span></div>';
  } else if (st === 'not_found') {
    html += '<div class="st-miss">Não encontrado</div>';
  }
  if (st === 'found') {
    html += '<input class="st-check" type="checkbox" data-act="toggle"' +
            (it.selected ? ' checked' : '') + ' aria-label="' + escHtml('Selecionar ' + title) + '">';
  }
  return html + '</div>';
}

function storeEmptyHtml() {
  const f = storeFilters();
  if (f.q || f.console || Number(storeTotals().total) > 0) {
    return emptyStateHtml('filter', 'Nada com esse filtro',
                          'Troque a busca, o console ou a situação. "Encontrados" é o filtro padrão.');
  }
  return emptyStateHtml(
      'bag', 'Catálogo vazio',
      'Escaneie para buscar os itens da Minha Lista nas fontes. Listas grandes levam alguns minutos.',
      '<button class="btn btn-primary btn-sm" type="button" data-st-act="scan">' +
          icon('scan-search', 'ic-sm') + '<span>Escanear tudo</span></button>');
}

// Drawn at the browser's next idle moment: the catalogue may hold hundreds of items.
function renderStoreGrid() {
  if (storeRenderPending) return;
  storeRenderPending = true;
  whenIdle(function() {
    storeRenderPending = false;
    drawStoreGrid();
  });
}

function drawStoreGrid() {
  const grid = $id('st-grid');
  const empty = $id('st-empty');
  const hadFocus = grid.contains(document.activeElement);
  if (!storeItems.length) {
    grid.textContent = '';
    empty.innerHTML = storeEmptyHtml();
    empty.hidden = false;
    return;
  }
  empty.hidden = true;
  grid.innerHTML = storeItems.map(storeCardHtml).join('');
  if (hadFocus && storeFocusedID !== null) {
    const card = storeCard(storeFocusedID);
    const target = card && card.querySelector('.st-check');
    if (target) target.focus();
  }
}

function storeCard(id) {
  return document.querySelector('#st-grid .st-card[data-id="' + Number(id) + '"]');
}

function markStoreFocus(id) {
  if (storeFocusedID === id) return;
  const old = storeFocusedID !== null ? storeCard(storeFocusedID) : null;
  if (old) old.classList.remove('is-focused');
  storeFocusedID = id;
  const card = storeCard(id);
  if (card) card.classList.add('is-focused');
}

// ---- Marking --------------------------------------------------------------------------------

// Flips the mark of one item on its card and in the totals, without drawing the grid again.
function setStoreMark(it, on) {
  const t = storeTotals();
  if (!!it.selected !== on) {
    const size = Number(it.file_size_bytes) || 0;
    t.selected = Math.max(0, (Number(t.selected) || 0) + (on ? 1 : -1));
    t.selected_size = Math.max(0, (Number(t.selected_size) || 0) + (on ? size : -size));
  }
  it.selected = on;
  const card = storeCard(it.id);
  if (card) {
    card.classList.toggle('is-selected', on);
    const box = card.querySelector('.st-check');
    if (box) box.checked = on;
  }
  renderSelectionBar();
}

async function toggleStoreSelect(id) {
  const it = storeItem(id);
  if (!it || it.scan_status !== 'found') return;
  const on = !it.selected;
  setStoreMark(it, on);
  try {
    await api('PATCH', '/store/' + Number(id) + '/select', {selected: on});
  } catch (err) {
    setStoreMark(it, !on);
  }
  quiet(loadStoreStats());
}

// Marks or unmarks the listed found items: those the user sees, not every item of the console.
async function selectVisibleStore(on) {
  const f = storeFilters();
  const ids = storeFoundListed().map(function(it) {
    return Number(it.id);
  });
  try {
    await api('POST', '/store/select-all', {console: f.console, selected: on, ids: ids});
  } catch (err) {
    showToast('Não deu para marcar: ' + err.message, 'error');
  }
  quiet(loadStore());
  quiet(loadStoreStats());
}

async function clearStoreSelection() {
  try {
    await api('POST', '/store/select-all', {console: '', selected: false});
  } catch (err) {
    showToast('Não deu para limpar: ' + err.message, 'error');
  }
  quiet(loadStore());
  quiet(loadStoreStats());
}

// ---- Scanning -------------------------------------------------------------------------------

async function startStoreScan(force) {
  storeScanEpoch++;
  scanProgress = {running: true, total: 0, done: 0, found: 0, not_found: 0, errors: 0, current: ''};
  renderScanProgress();
  try {
    await api('POST', '/store/scan', {console: $id('st-console').value, limit: 0, force_rescan: !!force});
  } catch (err) {
    scanProgress = null;
    renderScanProgress();
    showToast('Não deu para escanear: ' + err.message, 'error');
    return;
  }
  setTimeout(function() {
    api('GET', '/store/scan/status')
        .then(function(p) {
          // An event may have moved the display on meanwhile; only the placeholder is replaced.
          if (!p || typeof p !== 'object' || !scanProgress || scanProgress.total > 0) return;
          scanProgress = p.running ? p : null;
          renderScanProgress();
        })
        .catch(function() {});
  }, STORE_SCAN_RECHECK_MS);
}

async function stopStoreScan() {
  try {
    await api('POST', '/store/scan/cancel');
  } catch (err) {
    showToast('Não deu para parar: ' + err.message, 'error');
    return;
  }
  showToast('Escaneamento parado', 'info');
}

function renderScanProgress() {
  const p = scanProgress;
  const running = !!(p && p.running);
  $id('st-scan').hidden = !running;
  $id('st-scan-btn').hidden = running;
  $id('st-stop-btn').hidden = !running;
  $id('st-rescan-btn').disabled = running;
  if (!running) return;
  const total = Number(p.total) || 0;
  const done = Number(p.done) || 0;
  const current = String(p.current || '');
  $id('st-scan-text').textContent = total > 0 ?
      'Escaneando ' + fmtCount(done) + '/' + fmtCount(total) + (current ? ' · ' + current : '') :
      current || 'Iniciando';
  $id('st-scan-counts').textContent =
      fmtCount(p.found) + ' encontrados · ' +
      fmtCount((Number(p.not_found) || 0) + (Number(p.errors) || 0)) + ' sem resultado';
  $id('st-scan-fill').style.setProperty('--p', total > 0 ? String(Math.min(1, done / total)) : '0');
}

// ---- Covers ---------------------------------------------------------------------------------

function storeBoxartLabel(text) {
  $id('st-boxart-text').textContent = text;
}

async function fetchStoreBoxart() {
  // Disabled, not busy: the label shows the count while the pass runs.
  $id('st-boxart-btn').disabled = true;
  storeBoxartLabel('Buscando capas');
  try {
    await api('POST', '/store/fetch-boxart', {});
  } catch (err) {
    storeBoxartEnd();
    showToast('Não deu para buscar as capas: ' + err.message, 'error');
    return;
  }
  const watch = {fails: 0, done: -1, movedAt: Date.now()};
  const poll = async function() {
    boxartPollTimer = null;
    let st = null;
    try {
      st = await api('GET', '/store/boxart-status');
    } catch (err) {
      st = null;
    }
    if (!st || typeof st !== 'object') {
      watch.fails++;
    } else {
      watch.fails = 0;
      const done = Number(st.done) || 0;
      if (done !== watch.done) {
        watch.done = done;
        watch.movedAt = Date.now();
      }
      storeBoxartLabel('Capas ' + fmtCount(done) + '/' + fmtCount(st.total));
      if (!st.running) {
        storeBoxartDone(done);
        return;
      }
    }
    if (watch.fails >= BOXART_MAX_FAILS || Date.now() - watch.movedAt >= BOXART_STALL_MS) {
      storeBoxartEnd();
      showToast('A busca de capas parou de responder.', 'info');
      return;
    }
    boxartPollTimer = setTimeout(poll, BOXART_POLL_MS);
  };
  boxartPollTimer = setTimeout(poll, BOXART_POLL_MS);
}

function storeBoxartEnd() {
  clearTimeout(boxartPollTimer);
  boxartPollTimer = null;
  storeBoxartLabel('Buscar capas');
  $id('st-boxart-btn').disabled = false;
}

function storeBoxartDone(done) {
  storeBoxartEnd();
  if (activeTab === 'store') quiet(loadStore());
  showToast('Capas buscadas: ' + fmtCount(done) + ' itens', 'success');
}

// ---- Downloading the marked items -----------------------------------------------------------

async function downloadSelectedStore() {
  const t = storeTotals();
  const n = Number(t.selected) || 0;
  if (n <= 0) {
    showToast('Marque pelo menos um item', 'info');
    return;
  }
  const res = await confirmDialog({
    title: 'Baixar ' + fmtCount(n) + ' ' + plural(n, 'item', 'itens') + '?',
    text: 'Total de ' + escHtml(fmtBytes(Number(t.selected_size) || 0)) +
          '. Os downloads entram na fila de Downloads.',
    ok: 'Baixar selecionados',
    okIcon: 'download',
  });
  if (!res.ok) return;
  const btn = $id('st-download-btn');
  setBusy(btn, true);
  let r;
  try {
    // Every marked item, as the bar and the question counted them, whatever the console filter.
    r = await api('POST', '/store/download-selected', {console: ''});
  } catch (err) {
    showToast('Não deu para baixar: ' + err.message, 'error');
    return;
  } finally {
    setBusy(btn, false);
  }
  const queued = Number(r && r.queued) || 0;
  showToast('Baixando ' + fmtCount(queued) + ' ' + plural(queued, 'arquivo', 'arquivos'), 'success', {
    label: 'Ver',
    onClick: function() {
      switchTab('active');
    },
  });
  quiet(loadStore());
  quiet(loadStoreStats());
}

// ---- Wiring ---------------------------------------------------------------------------------

(function wireStore() {
  const body = $id('store-body');
  body.addEventListener('click', function(ev) {
    const empty = ev.target.closest('[data-st-act]');
    if (empty) {
      if (empty.dataset.stAct === 'scan') startStoreScan(false);
      return;
    }
    const card = ev.target.closest('.st-card[data-act="toggle"]');
    if (!card || !body.contains(card)) return;
    markStoreFocus(Number(card.dataset.id));
    toggleStoreSelect(Number(card.dataset.id));
  });
  body.addEventListener('focusin', function(ev) {
    const card = ev.target.closest && ev.target.closest('.st-card');
    if (card) markStoreFocus(Number(card.dataset.id));
  });
  // A cover shows once it loaded; one that fails leaves the placeholder.
  body.addEventListener('load', function(ev) {
    if (ev.target.classList && ev.target.classList.contains('st-cover-img')) ev.target.hidden = false;
  }, true);
  body.addEventListener('error', function(ev) {
    if (ev.target.classList && ev.target.classList.contains('st-cover-img')) ev.target.remove();
  }, true);
  $id('st-scan-btn').addEventListener('click', function() {
    startStoreScan(false);
  });
  $id('st-rescan-btn').addEventListener('click', function() {
    startStoreScan(true);
  });
  $id('st-stop-btn').addEventListener('click', stopStoreScan);
  $id('st-boxart-btn').addEventListener('click', fetchStoreBoxart);
  $id('st-clear-btn').addEventListener('click', clearStoreSelection);
  $id('st-download-btn').addEventListener('click', downloadSelectedStore);
  $id('st-select-all').addEventListener('change', function(ev) {
    selectVisibleStore(ev.target.checked);
  });
  $id('st-search').addEventListener('input', function() {
    clearTimeout(storeSearchTimer);
    storeSearchTimer = setTimeout(function() {
      quiet(loadStore());
    }, STORE_SEARCH_MS);
  });
  for (const id of ['st-console', 'st-status']) {
    $id(id).addEventListener('change', function() {
      quiet(loadStore());
    });
  }
})();
