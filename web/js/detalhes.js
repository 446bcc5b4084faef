// Download details panel: rename, re-file, retry, open the folder, covers and removal.

let ddpCurrentID = null;
let ddpOpener = null;

const DDP_CATS = [
  'ROMs/NES', 'ROMs/SNES', 'ROMs/GBA', 'ROMs/NDS', 'ROMs/N64', 'ROMs/PSX', 'ROMs/PS2',
  'ROMs/PSP', 'ROMs/GameCube', 'ROMs/Wii', 'ROMs/Switch', 'ROMs/PS3', 'ROMs/Genesis',
  'ROMs/GameBoy', 'ROMs/GBC', 'ROMs/3DS', 'ROMs/Dreamcast', 'Filmes', 'Jogos', 'Emuladores',
  'Comprimidos', 'Outros',
];

const DDP_LINK_SCHEMES = ['http:', 'https:', 'magnet:'];

function ddpEl(id) {
  return document.getElementById(id);
}

// Any client can post any text as a link, so only web and magnet links become anchors.
function ddpLinkHref(url) {
  try {
    const u = new URL(String(url));
    return DDP_LINK_SCHEMES.includes(u.protocol.toLowerCase()) ? u.href : '';
  } catch (e) {
    return '';
  }
}

function ddpSetLink(url) {
  const box = ddpEl('ddp-link');
  box.textContent = '';
  if (!url) {
    box.textContent = 'sem link';
    return;
  }
  const href = ddpLinkHref(url);
  const el = document.createElement(href ? 'a' : 'span');
  el.className = 'mono ddp-link';
  el.setAttribute('data-no-i18n', '');
  el.textContent = url;
  if (href) {
    el.href = href;
    el.target = '_blank';
    el.rel = 'noopener noreferrer';
  }
  box.appendChild(el);
}

function ddpSetText(id, text, mono) {
  const el = ddpEl(id);
  el.textContent = text;
  el.classList.toggle('mono', !!mono);
  if (mono) el.setAttribute('data-no-i18n', '');
  else el.removeAttribute('data-no-i18n');
}

function ddpCoverSrc(id, stamp) {
  return '/api/boxart/' + Number(id) + (stamp ? '?t=' + stamp : '');
}

function ddpReloadCover() {
  const img = ddpEl('ddp-cover-img');
  if (!img || ddpCurrentID === null) return;
  img.hidden = false;
  img.src = ddpCoverSrc(ddpCurrentID, Date.now());
}

function ddpFill(d) {
  const st = d.Status;
  const done = st === 'completed';
  const name = dlName(d);
  ddpEl('ddp-title').textContent = done ? cleanTitle(name) : name;
  ddpEl('ddp-filename').value = ns(d.Filename) || '';
  const cat = ns(d.Category) || ns(d.CategoryOverride) || '';
  const sel = ddpEl('ddp-cat');
  const extra = sel.querySelector('option[data-extra]');
  if (extra) extra.remove();
  if (cat && !DDP_CATS.includes(cat)) {
    const o = document.createElement('option');
    o.value = cat;
    o.textContent = cat;
    o.setAttribute('data-extra', '');
    o.setAttribute('data-no-i18n', '');
    sel.appendChild(o);
  }
  sel.value = cat;
  ddpSetLink(d.URL);
  ddpEl('ddp-source').textContent = sourceLabel(ns(d.SourceKind));
  ddpEl('ddp-status').textContent = statusLabel(st);
  if (d.TotalBytes > 0) ddpSetText('ddp-size', fmtBytes(d.TotalBytes), true);
  else ddpSetText('ddp-size', 'desconhecido', false);
  const dest = ns(d.DestPath) || ns(d.TempPath) || d.DestDir || '';
  if (dest) ddpSetText('ddp-dest', dest, true);
  else ddpSetText('ddp-dest', 'ainda sem pasta', false);
  ddpEl('ddp-id').textContent = '#' + Number(d.ID);
  const err = ns(d.ErrorMessage);
  ddpEl('ddp-error-row').hidden = !err;
  ddpEl('ddp-error').textContent = err || '';

  ddpEl('ddp-retry').hidden = !(st === 'error' || st === 'cancelled');
  const cover = ddpEl('ddp-cover');
  cover.hidden = !done;
  ddpEl('ddp-folder').hidden = !done;
  ddpEl('ddp-refetch').hidden = !done;
  ddpEl('ddp-upload-cover').hidden = !done;
  const game = done && ehJogo(d);
  ddpEl('ddp-play').hidden = !game;
  ddpEl('ddp-folder').classList.toggle('btn-primary', done && !game);
  if (done) {
    const kind = mediaKindInfo(kindOf(cat));
    ddpEl('ddp-cover-ph').innerHTML = icon(kind.icon, 'ic-xl');
    const img = ddpEl('ddp-cover-img');
    img.hidden = false;
    img.src = ddpCoverSrc(d.ID);
    const line = ddpEl('ddp-cover-line');
    line.textContent = kind.label;
    const short = consoleShortLabel(cat);
    if (short) {
      line.appendChild(document.createTextNode(' · '));
      const s = document.createElement('span');
      s.className = 'mono';
      s.setAttribute('data-no-i18n', '');
      s.textContent = short;
      line.appendChild(s);
    }
    if (d.TotalBytes > 0) {
      line.appendChild(document.createTextNode(' · '));
      const s = document.createElement('span');
      s.className = 'num';
      s.textContent = fmtBytes(d.TotalBytes);
      line.appendChild(s);
    }
  } else {
    ddpEl('ddp-cover-img').removeAttribute('src');
  }
}

function openDownloadDetails(id) {
  id = Number(id);
  const d = dlGet(id);
  if (!d) return;
  closeMenu();
  const panel = ddpEl('ddp');
  ddpCurrentID = id;
  const focused = document.activeElement;
  if (!panel.contains(focused)) ddpOpener = focused;
  ddpFill(d);
  const save = ddpEl('ddp-save');
  save.disabled = false;
  save.querySelector('span').textContent = 'Salvar';
  ddpEl('ddp-veil').hidden = false;
  panel.hidden = false;
  panel.classList.add('open');
  ddpEl('ddp-veil').classList.add('open');
  ddpEl('ddp-close').focus();
}

function closeDownloadDetails() {
  const panel = ddpEl('ddp');
  if (panel.hidden) return;
  panel.hidden = true;
  panel.classList.remove('open');
  ddpEl('ddp-veil').hidden = true;
  ddpEl('ddp-veil').classList.remove('open');
  ddpCurrentID = null;
  const back = ddpOpener;
  ddpOpener = null;
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

function ddpFocusables() {
  return Array.from(ddpEl('ddp').querySelectorAll(
                        'button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])'))
      .filter((el) => !el.disabled && el.getClientRects().length > 0 &&
                      getComputedStyle(el).visibility !== 'hidden');
}

function ddpOnKey(ev) {
  const panel = ddpEl('ddp');
  if (panel.hidden) return;
  if (ev.key === 'Escape') {
    if (document.querySelector('.modal-overlay.open')) return;
    ev.preventDefault();
    ev.stopPropagation();
    closeDownloadDetails();
    return;
  }
  if (ev.key !== 'Tab') return;
  if (document.querySelector('.modal-overlay.open')) return;
  const items = ddpFocusables();
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  const cur = document.activeElement;
  if (!panel.contains(cur)) {
    ev.preventDefault();
    first.focus();
  } else if (ev.shiftKey && cur === first) {
    ev.preventDefault();
    last.focus();
  } else if (!ev.shiftKey && cur === last) {
    ev.preventDefault();
    first.focus();
  }
}

async function submitDownloadEdit() {
  const id = ddpCurrentID;
  if (id === null) return;
  const btn = ddpEl('ddp-save');
  const label = btn.querySelector('span');
  btn.disabled = true;
  label.textContent = 'Salvando…';
  try {
    await api('PATCH', '/downloads/' + id, {
      filename: ddpEl('ddp-filename').value.trim(),
      category: ddpEl('ddp-cat').value,
    });
    showToast('Salvo', 'success');
    try {
      await loadDownloads();
    } catch (e) {
      // the saved row arrives with the next reload
    }
    if (ddpCurrentID === id) {
      const d = dlGet(id);
      if (d) ddpEl('ddp-title').textContent = d.Status === 'completed' ? cleanTitle(dlName(d))
                                                                        : dlName(d);
    }
  } catch (e) {
    showToast('Não deu para salvar: ' + e.message, 'error');
  } finally {
    btn.disabled = false;
    label.textContent = 'Salvar';
  }
}

async function retryDownload() {
  const id = ddpCurrentID;
  if (id === null) return;
  try {
    await api('POST', '/downloads/' + id + '/retry');
  } catch (e) {
    showToast('Não deu para tentar de novo: ' + e.message, 'error');
    return;
  }
  showToast('Baixando de novo', 'success');
  closeDownloadDetails();
  loadDownloads().catch(() => {});
}

async function refetchCover() {
  const id = ddpCurrentID;
  if (id === null) return;
  try {
    await api('POST', '/downloads/' + id + '/refetch-assets');
  } catch (e) {
    showToast('Não deu para buscar a capa: ' + e.message, 'error');
    return;
  }
  showToast('Buscando a capa', 'info');
}

async function uploadCover(file) {
  const id = ddpCurrentID;
  if (id === null || !file) return;
  const form = new FormData();
  form.append('boxart', file, file.name);
  try {
    const res = await fetch('/api/downloads/' + id + '/upload-boxart', {method: 'POST', body: form});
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
  } catch (e) {
    showToast('Não deu para trocar a capa: ' + e.message, 'error');
    return;
  }
  showToast('Capa trocada', 'success');
  refreshCover(id);
}

(function wireDetails() {
  ddpEl('ddp-close').addEventListener('click', closeDownloadDetails);
  ddpEl('ddp-cancel').addEventListener('click', closeDownloadDetails);
  ddpEl('ddp-veil').addEventListener('click', closeDownloadDetails);
  ddpEl('ddp-save').addEventListener('click', submitDownloadEdit);
  ddpEl('ddp-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    submitDownloadEdit();
  });
  ddpEl('ddp-retry').addEventListener('click', retryDownload);
  ddpEl('ddp-folder').addEventListener('click', () => openFolder(ddpCurrentID));
  ddpEl('ddp-play').addEventListener('click', () => jogarMoxelStation(ddpCurrentID));
  ddpEl('ddp-refetch').addEventListener('click', refetchCover);
  const picker = ddpEl('ddp-cover-input');
  ddpEl('ddp-upload-cover').addEventListener('click', () => picker.click());
  picker.addEventListener('change', () => {
    const f = picker.files && picker.files[0];
    picker.value = '';
    uploadCover(f);
  });
  ddpEl('ddp-remove').addEventListener('click', () => deleteDownload(ddpCurrentID));
  ddpEl('ddp-cover-img').addEventListener('error', (ev) => {
    ev.currentTarget.hidden = true;
  });
  document.addEventListener('keydown', ddpOnKey, true);
})();
