// .torrent uploads and the dialog that chooses which files of a torrent to fetch.

const TORRENT_EXT_MENU_MAX = 7;

async function uploadTorrentFile(file) {
  if (!/\.torrent$/i.test(file.name)) {
    showToast('Apenas arquivos .torrent são suportados', 'error');
    return;
  }
  const form = new FormData();
  form.append('torrent', file, file.name);
  form.append('category_override', document.getElementById('cat-override').value);
  let d;
  try {
    const res = await fetch('/api/downloads/upload-torrent', {method: 'POST', body: form});
    let data = {};
    try {
      data = await res.json();
    } catch (e) {
      data = {};
    }
    if (!res.ok) {
      throw new Error(data && typeof data.error === 'string' && data.error ? data.error
                                                                           : res.statusText);
    }
    d = data;
  } catch (e) {
    showToast('Erro ao enviar torrent: ' + e.message, 'error');
    return;
  }
  if (d && d.ID !== undefined) mergeHeld(d);
  switchTab('awaiting_selection');
  renderAll();
  showToast('Torrent adicionado: ' + file.name + '\nEsperando a lista de arquivos', 'success');
}

async function uploadTorrentFiles(files) {
  for (const f of files) await uploadTorrentFile(f);
}

// ---- file selection dialog ----

function torrentFolderPart(path) {
  const i = String(path).lastIndexOf('/');
  return i >= 0 ? path.slice(0, i + 1) : '';
}

function torrentBasePart(path) {
  const i = String(path).lastIndexOf('/');
  return i >= 0 ? path.slice(i + 1) : String(path);
}

function torrentExt(path) {
  const m = /\.([A-Za-z0-9]{1,6})$/.exec(torrentBasePart(path));
  return m ? m[1].toLowerCase() : 'sem extensão';
}

async function openTorrentModal(id) {
  id = Number(id);
  let rows;
  try {
    rows = await api('GET', '/downloads/' + id + '/files');
  } catch (e) {
    showToast('Não deu para ler os arquivos do torrent: ' + e.message, 'error');
    return;
  }
  torrentModalDL = id;
  torrentFiles = (Array.isArray(rows) ? rows : []).map((r) => ({
    IndexN: Number(r.IndexN),
    Path: String(r.Path || ''),
    SizeBytes: Number(r.SizeBytes) || 0,
    Selected: !!r.Selected,
  }));
  const d = dlGet(id);
  const fn = d ? ns(d.Filename) : null;
  const sub = document.getElementById('torrent-sub');
  sub.textContent = '';
  if (fn) {
    const s = document.createElement('span');
    s.className = 'mono';
    s.setAttribute('data-no-i18n', '');
    s.textContent = fn;
    sub.appendChild(s);
  } else {
    sub.textContent = 'Torrent #' + id;
  }
  const total = torrentFiles.reduce((a, f) => a + f.SizeBytes, 0);
  document.getElementById('torrent-total').textContent = fmtBytes(total);
  renderTorrentFiles();
  setBusy(document.getElementById('torrent-go'), false);
  openModal('torrent-modal', '#torrent-go');
}

function closeTorrentModal() {
  closeMenu();
  torrentModalDL = null;
  torrentFiles = [];
  closeModal('torrent-modal');
}

function renderTorrentFiles() {
  const list = document.getElementById('torrent-list');
  list.innerHTML = torrentFiles.map((f, i) =>
      '<label class="file-row" data-i="' + i + '"><input type="checkbox" class="file-check"' +
      ' data-i="' + i + '"' + (f.Selected ? ' checked' : '') + '>' +
      '<span class="file-path" data-no-i18n><span class="file-dir mono">' +
      escHtml(torrentFolderPart(f.Path)) + '</span><b class="file-name">' +
      escHtml(torrentBasePart(f.Path)) + '</b></span>' +
      '<span class="file-size num">' + escHtml(fmtBytes(f.SizeBytes)) + '</span></label>')
      .join('');
  updateTorrentFooter();
}

function syncTorrentChecks() {
  document.querySelectorAll('#torrent-list .file-check').forEach((cb) => {
    cb.checked = !!torrentFiles[Number(cb.dataset.i)].Selected;
  });
  updateTorrentFooter();
}

function updateTorrentFooter() {
  const sel = torrentFiles.filter((f) => f.Selected);
  const bytes = sel.reduce((a, f) => a + f.SizeBytes, 0);
  document.getElementById('torrent-count').textContent =
      sel.length + (sel.length === 1 ? ' arquivo' : ' arquivos') + ' · ' + fmtBytes(bytes);
  document.getElementById('torrent-go').disabled = sel.length === 0;
}

function torrentSelectWhere(pred) {
  torrentFiles.forEach((f) => {
    f.Selected = !!pred(f);
  });
  syncTorrentChecks();
}

function torrentSelectLargest() {
  const max = torrentFiles.reduce((a, f) => Math.max(a, f.SizeBytes), 0);
  torrentSelectWhere((f) => f.SizeBytes === max);
}

// Extensions present, most frequent first; ties keep the order of first appearance.
function torrentExtensions() {
  const counts = new Map();
  for (const f of torrentFiles) {
    const e = torrentExt(f.Path);
    counts.set(e, (counts.get(e) || 0) + 1);
  }
  const order = Array.from(counts.keys());
  return order.map((ext, i) => ({ext, n: counts.get(ext), i}))
      .sort((a, b) => b.n - a.n || a.i - b.i)
      .slice(0, TORRENT_EXT_MENU_MAX);
}

function openTorrentExtMenu(anchor) {
  openMenu(anchor, torrentExtensions().map((x) => ({
    icon: 'file',
    label: x.ext + ' (' + x.n + ')',
    onClick: () => torrentSelectWhere((f) => torrentExt(f.Path) === x.ext),
  })));
}

async function confirmTorrentSelection() {
  const id = torrentModalDL;
  const indices = torrentFiles.filter((f) => f.Selected).map((f) => f.IndexN);
  if (!indices.length) {
    showToast('Marque pelo menos um arquivo', 'info');
    return;
  }
  const btn = document.getElementById('torrent-go');
  setBusy(btn, true);
  try {
    await api('POST', '/downloads/' + id + '/select', {indices: indices});
  } catch (e) {
    setBusy(btn, false);
    showToast('Não deu para começar: ' + e.message, 'error');
    return;
  }
  setBusy(btn, false);
  closeTorrentModal();
  showToast('Baixando os arquivos escolhidos', 'success');
  refreshAfterSelection(id);
}

// The server sends no event when a selection starts the job, so the page asks for the row
// itself; an event that already moved the record on wins.
async function refreshAfterSelection(id) {
  let r;
  try {
    r = await api('GET', '/downloads/' + id);
  } catch (e) {
    return;
  }
  const held = dlGet(id);
  if (!r || r.ID === undefined || (held && held.Status !== 'awaiting_selection')) return;
  setDownloadStatus(held ? Object.assign(held, r) : r, r.Status);
  renderAll();
}

(function wireTorrent() {
  const input = document.getElementById('torrent-input');
  document.getElementById('torrent-btn').addEventListener('click', () => input.click());
  input.addEventListener('change', async () => {
    const files = Array.from(input.files || []);
    input.value = '';
    await uploadTorrentFiles(files);
  });
  const list = document.getElementById('torrent-list');
  list.addEventListener('change', (ev) => {
    const cb = ev.target.closest('.file-check');
    if (!cb) return;
    torrentFiles[Number(cb.dataset.i)].Selected = cb.checked;
    updateTorrentFooter();
  });
  document.getElementById('torrent-all').addEventListener('click', () => torrentSelectWhere(() => true));
  document.getElementById('torrent-none').addEventListener('click', () => torrentSelectWhere(() => false));
  document.getElementById('torrent-largest').addEventListener('click', torrentSelectLargest);
  document.getElementById('torrent-by-ext').addEventListener('click', (ev) => openTorrentExtMenu(ev.currentTarget));
  document.getElementById('torrent-go').addEventListener('click', confirmTorrentSelection);
  document.getElementById('torrent-cancel').addEventListener('click', closeTorrentModal);
})();
