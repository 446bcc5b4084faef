// Downloads screen: adding links, card actions and menu, removal, the name filter, the recent
// list, dropping .torrent files, the local import dialog and the list-of-links dialog.
// Handlers never carry outside text: cards are reached through delegated listeners that read
// the card's numeric id and a constant action name.

let dlQuery = '';
let listsReady = false;
let recentCache = null;
let localFiles = [];
let dragCounter = 0;
let dlSearchTimer = null;
let bulkCatsFilled = false;
let bulkCloseTimer = null;

const DL_SEARCH_MS = 120;
const ROUTE_PREVIEW_MS = 50;
const BULK_CLOSE_MS = 1200;
const RECENT_MAX = 15;

const LOCAL_CATS = [
  ['ROMs/PS3', 'PlayStation 3'],
  ['ROMs/PSVITA', 'PS Vita'],
  ['ROMs/PS2', 'PlayStation 2'],
  ['ROMs/PSX', 'PlayStation 1'],
  ['ROMs/PSP', 'PSP'],
  ['ROMs/GameCube', 'GameCube'],
  ['ROMs/Wii', 'Wii'],
];

function setBusy(btn, on) {
  if (!btn) return;
  btn.disabled = !!on;
  btn.classList.toggle('is-busy', !!on);
  if (on) {
    btn.setAttribute('aria-busy', 'true');
  } else {
    btn.removeAttribute('aria-busy');
  }
}

function plural(n, one, many) {
  return n === 1 ? one : many;
}

// A record the page already holds is newer than a reply about it (events may have arrived
// first), so its fields win.
function mergeHeld(rec) {
  const held = dlGet(rec.ID);
  const merged = held ? Object.assign({}, rec, held) : rec;
  setDownloadStatus(merged, merged.Status);
  return merged;
}

// ---- adding a link ----

async function addDownload() {
  const input = $id('url-input');
  const text = input.value.trim();
  if (!text) {
    input.focus();
    return;
  }
  if (text.startsWith('/') || text.startsWith('~/')) {
    input.value = '';
    closePasteSheet();
    openLocalModal(text.includes('.') ? '~/Downloads' : text);
    return;
  }
  if (isDriveFolder(text)) {
    input.value = '';
    closePasteSheet();
    openExplorer(text);
    return;
  }
  const btn = $id('add-btn');
  const cat = $id('cat-override');
  setBusy(btn, true);
  try {
    const r = await api('POST', '/downloads', {
      url: text,
      category_override: cat.value,
      auto_select_torrent: $id('auto-select').checked,
    });
    if (r && r.folder) {
      addFolderDownloads(r);
      input.value = '';
      closePasteSheet();
      cat.value = '';
      return;
    }
    const d = mergeHeld(r);
    input.value = '';
    cat.value = '';
    closePasteSheet();
    focusDownload(d.ID);
    if (d.Status !== 'error') {
      showToast('Download adicionado. Acompanhe o progresso na aba Ativos.', 'success');
    }
  } catch (e) {
    input.classList.add('is-invalid');
    input.setAttribute('aria-invalid', 'true');
    showToast('Não deu para adicionar: ' + e.message, 'error');
  } finally {
    setBusy(btn, false);
  }
}

function addFolderDownloads(r) {
  const list = Array.isArray(r.downloads) ? r.downloads : [];
  for (const d of list) {
    if (d && d.ID !== undefined) mergeHeld(d);
  }
  switchTab('active');
  renderAll();
  const n = Number(r.count) || 0;
  showToast('Pasta aberta: ' + n + plural(n, ' arquivo', ' arquivos') + ' na fila', 'success');
}

function routePreview() {
  setTimeout(async () => {
    const input = $id('url-input');
    const text = input.value.trim();
    if (!text) return;
    let r;
    try {
      r = await api('POST', '/route/preview', {url: text});
    } catch (e) {
      return;
    }
    const cat = r && typeof r.category === 'string' ? r.category : '';
    $id('cat-override').value = cat && cat !== 'Outros' ? cat : '';
  }, ROUTE_PREVIEW_MS);
}

function focusDownload(id) {
  id = Number(id);
  const d = dlGet(id);
  const f = d ? filterOfStatus(d.Status) : 'active';
  switchTab(f);
  renderAll();
  const card = document.querySelector('#list-' + f + ' > .dl-row[data-id="' + id + '"] > .dl-card');
  if (!card) return;
  card.scrollIntoView({behavior: 'smooth', block: 'center'});
  card.classList.add('flash');
  setTimeout(() => {
    document.querySelectorAll('.dl-row[data-id="' + id + '"] > .dl-card.flash')
        .forEach((c) => c.classList.remove('flash'));
  }, DL_FLASH_MS);
}

// ---- card actions ----

async function doAction(id, act) {
  id = Number(id);
  if (act === 'remove') return deleteDownload(id);
  try {
    await api('POST', '/downloads/' + id + '/' + act);
  } catch (e) {
    showToast('Não deu certo: ' + e.message, 'error');
    return;
  }
  const d = dlGet(id);
  if (!d) return;
  const settled = ['completed', 'error', 'cancelled'].includes(d.Status);
  if (act === 'pause' && !settled) {
    d.DownloadSpeed = 0;
    setDownloadStatus(d, 'paused');
    updateCard(id);
    updateCounts();
  } else if (act === 'resume' && !settled) {
    setDownloadStatus(d, 'active');
    updateCard(id);
    updateCounts();
  } else if (act === 'cancel') {
    if (!settled) setDownloadStatus(d, 'cancelled');
    renderAll();
  }
}

function openDownloadMenu(id, anchor) {
  id = Number(id);
  const d = dlGet(id);
  if (!d) return;
  // The panel gives the focus back to the card's menu button, not to the vanished menu.
  const items = [{
    icon: 'pencil',
    label: 'Detalhes e edição',
    onClick: () => {
      if (anchor.isConnected) anchor.focus();
      openDownloadDetails(id);
    },
  }];
  if (d.Status === 'completed' && ehJogo(d)) {
    items.push({icon: 'gamepad', label: 'Jogar no Moxel-Station', onClick: () => jogarMoxelStation(id)});
  }
  if (d.URL) {
    items.push({icon: 'copy', label: 'Copiar link', onClick: () => copyDownloadLink(id)});
  }
  items.push({sep: true});
  items.push({icon: 'trash', label: 'Remover', danger: true, onClick: () => deleteDownload(id)});
  openMenu(anchor, items);
}

async function copyDownloadLink(id) {
  const d = dlGet(id);
  try {
    await navigator.clipboard.writeText(d.URL);
    showToast('Link copiado', 'success');
  } catch (e) {
    showToast('Não deu para copiar. Copie pelo painel de detalhes.', 'error');
  }
}

async function retryDownloadById(id) {
  id = Number(id);
  let r;
  try {
    r = await api('POST', '/downloads/' + id + '/retry');
  } catch (e) {
    showToast('Não deu para tentar de novo: ' + e.message, 'error');
    return;
  }
  showToast('Baixando de novo', 'success');
  try {
    await loadDownloads();
  } catch (e) {
    // the feed and the next reload bring the new row anyway
  }
  if (r && r.new_download_id) focusDownload(Number(r.new_download_id));
}

function safeExternalURL(u) {
  try {
    const p = new URL(String(u));
    return p.protocol === 'http:' || p.protocol === 'https:' ? p.href : '';
  } catch (e) {
    return '';
  }
}

async function jogarMoxelStation() {
  let r;
  try {
    r = await api('POST', '/moxel-station/abrir?lang=' + encodeURIComponent(MOXEL_LANG));
  } catch (e) {
    showToast('Não deu para abrir o Moxel-Station: ' + e.message, 'error');
    return;
  }
  if (r && r.aberto) {
    showToast('Abrindo o Moxel-Station', 'info');
    return;
  }
  const url = safeExternalURL(r && r.url);
  showToast('O Moxel-Station não está instalado', 'info',
            url ? {label: 'Baixar', onClick: () => window.open(url, '_blank', 'noopener,noreferrer')}
                : undefined);
}

async function openFolder(id) {
  id = Number(id);
  try {
    await api('POST', '/downloads/' + id + '/open-folder');
  } catch (e) {
    const d = dlGet(id);
    const path = d ? ns(d.DestPath) || d.DestDir || '' : '';
    if (path) showToast('Arquivo em:', 'info', undefined, {name: path});
    else showToast('Arquivo em:\nCaminho não disponível', 'info');
  }
}

async function deleteDownload(id) {
  id = Number(id);
  const d = dlGet(id);
  if (!d) return;
  const name = cleanTitle(dlName(d));
  let keep = false;
  if (d.Status !== 'error' && d.Status !== 'cancelled') {
    const done = d.Status === 'completed';
    const folder = dirOf(ns(d.DestPath)) || d.DestDir || '';
    let text;
    let check;
    if (done) {
      text = 'O item sai da lista. O arquivo continua em ' +
             (folder ? '<span class="mono" data-no-i18n>' + escHtml(folder) + '</span>'
                     : 'sua pasta') +
             ', a não ser que você marque abaixo.';
      check = 'Apagar também o arquivo' +
              (d.TotalBytes > 0
                   ? ' (<span class="num">' + escHtml(fmtBytes(d.TotalBytes)) + '</span>)'
                   : '');
    } else {
      text = 'O download para e sai da lista. O que já foi baixado é descartado.';
    }
    const res = await confirmDialog({
      title: 'Remover ' + name + '?',
      text: text,
      ok: 'Remover',
      okIcon: 'trash',
      danger: true,
      check: check,
    });
    if (!res || !res.ok) return;
    keep = done && !res.checked;
  }
  try {
    await api('DELETE', '/downloads/' + id + (keep ? '?keep_file=1' : ''));
  } catch (e) {
    showToast('Não deu para remover: ' + e.message, 'error');
    return;
  }
  if (ddpCurrentID === id) closeDownloadDetails();
  forgetDownload(id);
  if (recentCache) recentCache = recentCache.filter((r) => Number(r.ID) !== id);
  renderAll();
  renderRecent();
  showToast('Removido: ' + name, 'success');
}

// One listener for every card: the card's id and a constant action name are all it reads.
function onCardClick(ev) {
  const card = ev.target.closest('.dl-card');
  if (!card) return;
  const id = Number(card.dataset.id);
  const btn = ev.target.closest('[data-act]');
  if (btn && card.contains(btn)) {
    const act = btn.dataset.act;
    if (act === 'pause' || act === 'resume' || act === 'cancel') doAction(id, act);
    else if (act === 'select') openTorrentModal(id);
    else if (act === 'retry') retryDownloadById(id);
    else if (act === 'view') abrirVisor(id);
    else if (act === 'play') jogarMoxelStation(id);
    else if (act === 'folder') openFolder(id);
    else if (act === 'menu') openDownloadMenu(id, btn);
    return;
  }
  if (isMobile() && !ev.target.closest('button, a, input, select, textarea, label')) {
    openDownloadDetails(id);
  }
}

function onEmptyClick(ev) {
  const btn = ev.target.closest('[data-empty-act]');
  if (!btn) return;
  const act = btn.dataset.emptyAct;
  if (act === 'paste') openPaste();
  else if (act === 'torrent') $id('torrent-input').click();
  else if (act === 'local') openLocalModal();
}

// ---- recent list ----

async function loadRecentDownloads() {
  let list;
  try {
    list = await api('GET', '/downloads/recent');
  } catch (e) {
    return;
  }
  recentCache = Array.isArray(list) ? list.filter((d) => d && d.ID !== undefined) : [];
  let added = false;
  for (const d of recentCache) {
    if (!dlGet(d.ID)) {
      setDownloadStatus(d, d.Status);
      added = true;
    }
  }
  if (added && listsReady) renderAll();
  renderRecent();
}

// ---- name filter ----

function onSearchInput() {
  clearTimeout(dlSearchTimer);
  dlSearchTimer = setTimeout(() => {
    dlQuery = $id('dl-search').value.trim().toLowerCase();
    renderAll();
    renderRecent();
  }, DL_SEARCH_MS);
}

// ---- dropping .torrent files on the window ----

function dragHasFiles(ev) {
  const types = ev.dataTransfer ? Array.from(ev.dataTransfer.types || []) : [];
  return types.includes('Files');
}

function showDrop(on) {
  const o = $id('drop-overlay');
  if (!o) return;
  o.hidden = !on;
  o.classList.toggle('open', on);
}

function onDragEnter(ev) {
  if (!dragHasFiles(ev)) return;
  dragCounter++;
  showDrop(true);
}

function onDragLeave(ev) {
  if (dragCounter <= 0) return;
  dragCounter--;
  if (dragCounter === 0) showDrop(false);
}

function onDragOver(ev) {
  ev.preventDefault();
}

function onDrop(ev) {
  ev.preventDefault();
  dragCounter = 0;
  showDrop(false);
  const files = ev.dataTransfer ? Array.from(ev.dataTransfer.files || []) : [];
  if (files.length) uploadTorrentFiles(files);
}

// ---- local import dialog ----

function openLocalModal(dir) {
  const folder = dir || '~/Downloads';
  $id('local-dir').value = folder;
  openModal('local-import-modal', '#local-scan-btn');
  scanLocalDir(folder);
}

function closeLocalModal() {
  closeModal('local-import-modal');
}

function localSubtitle(dir, count) {
  const sub = $id('local-sub');
  sub.textContent = '';
  const p = document.createElement('span');
  p.className = 'mono';
  p.setAttribute('data-no-i18n', '');
  p.textContent = dir;
  sub.appendChild(p);
  if (count !== undefined) {
    sub.appendChild(document.createTextNode(' · ' + count + plural(count, ' item', ' itens')));
  }
}

async function scanLocalDir(dir) {
  const folder = (dir || $id('local-dir').value.trim() || '~/Downloads');
  const list = $id('local-list');
  const btn = $id('local-scan-btn');
  localSubtitle(folder);
  list.innerHTML = '<div class="skel skel-row" aria-hidden="true"></div>'.repeat(4);
  list.setAttribute('aria-busy', 'true');
  // Marked busy but left enabled: the dialog opens with the focus on it while it scans.
  btn.classList.add('is-busy');
  btn.setAttribute('aria-busy', 'true');
  try {
    const r = await api('GET', '/downloads/scan-dir?dir=' + encodeURIComponent(folder));
    localFiles = (Array.isArray(r) ? r : []).map((e) => Object.assign({}, e, {selected: false}));
    localSubtitle(folder, localFiles.length);
    renderLocalList();
  } catch (e) {
    localFiles = [];
    list.innerHTML = '';
    const row = document.createElement('div');
    row.className = 'local-error';
    row.textContent = 'Não deu para ler a pasta: ' + e.message;
    list.appendChild(row);
    updateLocalFooter();
  } finally {
    list.removeAttribute('aria-busy');
    btn.classList.remove('is-busy');
    btn.removeAttribute('aria-busy');
  }
}

function localCatSelect(i) {
  return '<select class="select select-sm local-cat" data-i="' + i +
         '" aria-label="Confirmar categoria"><option value="">Confirmar categoria</option>' +
         LOCAL_CATS.map(([k, l]) => '<option value="' + escHtml(k) + '">' + escHtml(l) +
                                    '</option>')
             .join('') +
         '</select>';
}

// An entry the scan asks to confirm (an ISO or PKG fits several systems), or one without a
// category, is imported under the category the user picks, never under the scan's guess.
function localNeedsCategory(e) {
  return !e.category || (Array.isArray(e.pending_validations) && e.pending_validations.length > 0);
}

function renderLocalList() {
  const list = $id('local-list');
  if (!localFiles.length) {
    list.innerHTML = '<div class="local-empty">Nenhum jogo ou dump encontrado nesta pasta.</div>';
    updateLocalFooter();
    return;
  }
  list.innerHTML = localFiles.map((e, i) => {
    const valid = e.valid !== false;
    const tag = e.origin || e.entry_type || 'arquivo local';
    const cat = valid && localNeedsCategory(e) ? '' : e.category || '';
    const isDir = e.entry_type === 'game_directory';
    const reason = e.reason || '';
    return '<div class="local-row' + (valid ? '' : ' is-disabled') + (e.selected ? ' is-selected' : '') +
           '" data-i="' + i + '">' +
           '<input type="checkbox" class="local-check" data-i="' + i + '"' +
           (e.selected ? ' checked' : '') + (valid ? '' : ' disabled') + ' aria-label="' +
           escHtml(e.name || '') + '">' +
           '<div class="local-main"><b class="local-name" data-no-i18n>' + escHtml(e.name || '') +
           '</b><div class="local-reason" title="' + escHtml(reason) + '">' + escHtml(reason) +
           '</div></div>' +
           '<span class="tag mono" data-no-i18n>' + escHtml(tag) + '</span>' +
           (cat ? '<span class="tag mono" data-no-i18n>' + escHtml(cat) + '</span>'
                : valid ? localCatSelect(i) : '') +
           '<span class="local-size ' + (isDir ? '' : 'num') + '">' +
           (isDir ? 'pasta' : escHtml(fmtBytes(e.size))) + '</span></div>';
  }).join('');
  localFiles.forEach((e, i) => {
    if (e.chosenCat) {
      const sel = list.querySelector('select.local-cat[data-i="' + i + '"]');
      if (sel) sel.value = e.chosenCat;
    }
  });
  updateLocalFooter();
}

function updateLocalFooter() {
  const sel = localFiles.filter((e) => e.selected);
  let bytes = 0;
  let dirs = 0;
  for (const e of sel) {
    if (e.entry_type === 'game_directory') dirs++;
    else bytes += Number(e.size) || 0;
  }
  let text = sel.length + ' ' + plural(sel.length, 'selecionado', 'selecionados');
  if (bytes > 0) text += ' · ' + fmtBytes(bytes);
  if (dirs > 0) text += ' + ' + dirs + plural(dirs, ' pasta', ' pastas');
  $id('local-count').textContent = text;
  $id('local-import-btn-go').disabled = sel.length === 0;
}

function toggleLocal(i, on) {
  const e = localFiles[i];
  if (!e || e.valid === false) return;
  e.selected = on === undefined ? !e.selected : !!on;
  const row = $id('local-list').querySelector('.local-row[data-i="' + i + '"]');
  if (row) {
    row.classList.toggle('is-selected', e.selected);
    const cb = row.querySelector('.local-check');
    if (cb) cb.checked = e.selected;
  }
  updateLocalFooter();
}

function onLocalListClick(ev) {
  if (ev.target.closest('select')) return;
  const row = ev.target.closest('.local-row');
  if (!row) return;
  const i = Number(row.dataset.i);
  const cb = ev.target.closest('.local-check');
  toggleLocal(i, cb ? cb.checked : undefined);
}

function onLocalListChange(ev) {
  const sel = ev.target.closest('select.local-cat');
  if (!sel) return;
  const e = localFiles[Number(sel.dataset.i)];
  if (e) e.chosenCat = sel.value;
}

async function importLocalSelected() {
  const sel = localFiles.filter((e) => e.selected);
  if (!sel.length) {
    showToast('Marque pelo menos um arquivo', 'info');
    return;
  }
  if (sel.some((e) => localNeedsCategory(e) && !e.chosenCat)) {
    showToast('Confirme a categoria dos itens marcados (ISO e PKG)', 'warning');
    return;
  }
  const btn = $id('local-import-btn-go');
  const op = $id('local-op').value;
  setBusy(btn, true);
  let ok = 0;
  let failed = 0;
  for (const e of sel) {
    try {
      const d = await api('POST', '/downloads/import-local', {
        path: e.path,
        category_override: localNeedsCategory(e) ? e.chosenCat : e.category,
        operation: op,
      });
      if (d && d.ID !== undefined) mergeHeld(d);
      ok++;
    } catch (err) {
      failed++;
    }
  }
  setBusy(btn, false);
  closeLocalModal();
  switchTab('library');
  renderAll();
  if (failed) {
    showToast(ok + ' importado(s), ' + failed + ' com erro', 'warning');
  } else {
    showToast(ok + ' ' + plural(ok, 'item importado', 'itens importados'), 'success');
  }
}

// ---- list of links ----

function bulkFillCats() {
  if (bulkCatsFilled) return;
  const sel = $id('bulk-cat');
  const opts = Array.from($id('cat-override').options).filter((o) => o.value);
  sel.innerHTML = '<option value="">Detectar categoria</option>' +
                  opts.map((o) => '<option value="' + escHtml(o.value) + '" data-no-i18n>' +
                                  escHtml(o.textContent) + '</option>')
                      .join('');
  bulkCatsFilled = true;
}

function openBulkImportModal() {
  bulkFillCats();
  clearTimeout(bulkCloseTimer);
  $id('bulk-text').value = '';
  bulkSummary();
  const res = $id('bulk-result');
  res.hidden = true;
  res.textContent = '';
  res.classList.remove('is-warning', 'is-error');
  openModal('bulk-import-modal', '#bulk-text');
}

function closeBulkImportModal() {
  clearTimeout(bulkCloseTimer);
  closeModal('bulk-import-modal');
}

function bulkLines() {
  return $id('bulk-text').value.split('\n');
}

function bulkSummary() {
  const out = $id('bulk-summary');
  let valid = 0;
  let magnets = 0;
  const bad = [];
  bulkLines().forEach((raw, i) => {
    const l = raw.trim();
    if (!l) return;
    if (l.startsWith('magnet:?')) {
      valid++;
      magnets++;
    } else if (/^(https?|smb):\/\/\S+$/i.test(l)) {
      valid++;
    } else {
      bad.push(i + 1);
    }
  });
  if (!valid && !bad.length) {
    out.textContent = '';
    return;
  }
  const parts = [valid + ' ' + plural(valid, 'link válido', 'links válidos')];
  if (magnets) parts.push(magnets + ' ' + plural(magnets, 'magnet', 'magnets'));
  if (bad.length) {
    parts.push(bad.length + ' ' + plural(bad.length, 'linha inválida', 'linhas inválidas') +
               ' (linha ' + bad.slice(0, 8).join(', ') + (bad.length > 8 ? '…' : '') + ')');
  }
  out.textContent = parts.join(' · ');
}

async function submitBulkImport() {
  const urls = bulkLines().map((l) => l.trim()).filter((l) => l);
  const text = $id('bulk-text');
  if (!urls.length) {
    text.focus();
    return;
  }
  const btn = $id('bulk-go');
  const res = $id('bulk-result');
  setBusy(btn, true);
  let r;
  try {
    r = await api('POST', '/downloads/bulk', {urls: urls, category_override: $id('bulk-cat').value});
  } catch (e) {
    res.hidden = false;
    res.classList.remove('is-warning');
    res.classList.add('is-error');
    res.textContent = 'Não deu para importar: ' + e.message;
    setBusy(btn, false);
    return;
  }
  setBusy(btn, false);
  const accepted = Array.isArray(r && r.accepted) ? r.accepted : [];
  const rejected = Array.isArray(r && r.rejected) ? r.rejected : [];
  const n = accepted.length;
  res.hidden = false;
  res.classList.remove('is-error');
  res.classList.toggle('is-warning', rejected.length > 0);
  res.textContent = '';
  const line = document.createElement('div');
  line.textContent = n + ' ' + plural(n, 'download na fila', 'downloads na fila') + '.';
  res.appendChild(line);
  if (rejected.length) {
    const skip = document.createElement('div');
    skip.className = 'bulk-skipped';
    skip.textContent = 'Pulados: ' +
                       rejected.slice(0, 5)
                           .map((x) => String(x.url || '') + ' (' + String(x.reason || '') + ')')
                           .join(', ') +
                       (rejected.length > 5 ? ' e mais ' + (rejected.length - 5) : '');
    res.appendChild(skip);
  }
  if (n > 0) loadDownloads().catch(() => {});
  if (!rejected.length) {
    bulkCloseTimer = setTimeout(() => {
      closeBulkImportModal();
      showToast(n + ' ' + plural(n, 'download na fila', 'downloads na fila'), 'success',
                {label: 'Ver', onClick: () => switchTab('active')});
    }, BULK_CLOSE_MS);
  }
}

// ---- wiring (the elements are in the markup before the scripts) ----

(function wireDownloads() {
  const input = $id('url-input');
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.isComposing) {
      ev.preventDefault();
      addDownload();
    }
  });
  input.addEventListener('input', () => {
    input.classList.remove('is-invalid');
    input.removeAttribute('aria-invalid');
  });
  input.addEventListener('paste', routePreview);
  $id('add-btn').addEventListener('click', addDownload);
  $id('local-import-btn').addEventListener('click', () => openLocalModal());
  $id('dl-search').addEventListener('input', onSearchInput);
  $id('panel-downloads').addEventListener('click', onCardClick);
  $id('panel-downloads').addEventListener('click', onEmptyClick);
  window.addEventListener('dragenter', onDragEnter);
  window.addEventListener('dragleave', onDragLeave);
  window.addEventListener('dragover', onDragOver);
  window.addEventListener('drop', onDrop);

  $id('local-list').addEventListener('click', onLocalListClick);
  $id('local-list').addEventListener('change', onLocalListChange);
  $id('local-scan-btn').addEventListener('click', () => scanLocalDir());
  $id('local-dir').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      scanLocalDir($id('local-dir').value.trim());
    }
  });
  $id('local-import-btn-go').addEventListener('click', importLocalSelected);
  $id('local-cancel').addEventListener('click', closeLocalModal);

  $id('bulk-text').addEventListener('input', bulkSummary);
  $id('bulk-go').addEventListener('click', submitBulkImport);
  $id('bulk-cancel').addEventListener('click', closeBulkImportModal);
})();
