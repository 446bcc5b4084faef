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
  const box = $id('ddp-link');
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
  const el = $id(id);
  el.textContent = text;
  el.classList.toggle('mono', !!mono);
  if (mono) el.setAttribute('data-no-i18n', '');
  else el.removeAttribute('data-no-i18n');
}

function ddpCoverSrc(id, stamp) {
  return '/api/boxart/' + Number(id) + (stamp ? '?t=' + stamp : '');
}

function ddpReloadCover() {
  const img = $id('ddp-cover-img');
  if (!img || ddpCurrentID === null) return;
  img.hidden = false;
  img.src = ddpCoverSrc(ddpCurrentID, Date.now());
}

function ddpFill(d) {
  const st = d.Status;
  const done = st === 'completed';
  const name = dlName(d);
  $id('ddp-title').textContent = done ? cleanTitle(name) : name;
  $id('ddp-filename').value = ns(d.Filename) || '';
  const cat = ns(d.Category) || ns(d.CategoryOverride) || '';
  const sel = $id('ddp-cat');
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
  $id('ddp-source').textContent = sourceLabel(ns(d.SourceKind));
  $id('ddp-status').textContent = statusLabel(st);
  if (d.TotalBytes > 0) ddpSetText('ddp-size', fmtBytes(d.TotalBytes), true);
  else ddpSetText('ddp-size', 'desconhecido', false);
  const dest = ns(d.DestPath) || ns(d.TempPath) || d.DestDir || '';
  if (dest) ddpSetText('ddp-dest', dest, true);
  else ddpSetText('ddp-dest', 'ainda sem pasta', false);
  $id('ddp-id').textContent = '#' + Number(d.ID);
  const err = ns(d.ErrorMessage);
  $id('ddp-error-row').hidden = !err;
  $id('ddp-error').textContent = err || '';

  $id('ddp-retry').hidden = !(st === 'error' || st === 'cancelled');
  const cover = $id('ddp-cover');
  cover.hidden = !done;
  $id('ddp-folder').hidden = !done;
  $id('ddp-refetch').hidden = !done;
  $id('ddp-upload-cover').hidden = !done;
  const game = done && ehJogo(d);
  $id('ddp-play').hidden = !game;
  $id('ddp-folder').classList.toggle('btn-primary', done && !game);
  if (done) {
    const kind = mediaKindInfo(kindOf(cat));
    $id('ddp-cover-ph').innerHTML = icon(kind.icon, 'ic-xl');
    const img = $id('ddp-cover-img');
    img.hidden = false;
    img.src = ddpCoverSrc(d.ID);
    const line = $id('ddp-cover-line');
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
    $id('ddp-cover-img').removeAttribute('src');
  }
}

function openDownloadDetails(id) {
  id = Number(id);
  const d = dlGet(id);
  if (!d) return;
  closeMenu();
  const panel = $id('ddp');
  ddpCurrentID = id;
  const focused = document.activeElement;
  if (!panel.contains(focused)) ddpOpener = focused;
  ddpFill(d);
  const save = $id('ddp-save');
  save.disabled = false;
  save.querySelector('span').textContent = 'Salvar';
  $id('ddp-veil').hidden = false;
  panel.hidden = false;
  panel.classList.add('open');
  $id('ddp-veil').classList.add('open');
  $id('ddp-close').focus();
}

function closeDownloadDetails() {
  const panel = $id('ddp');
  if (panel.hidden) return;
  panel.hidden = true;
  panel.classList.remove('open');
  $id('ddp-veil').hidden = true;
  $id('ddp-veil').classList.remove('open');
  ddpCurrentID = null;
  const back = ddpOpener;
  ddpOpener = null;
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

function ddpFocusables() {
  return Array.from($id('ddp').querySelectorAll(
                        'button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])'))
      .filter((el) => !el.disabled && el.getClientRects().length > 0 &&
                      getComputedStyle(el).visibility !== 'hidden');
}

// Keeps Tab inside the panel. Escape is a step of the page's Escape cascade (atalhos.js), which
// lets a viewer opened over the panel close first; while that viewer shows, Tab is its own.
function ddpOnKey(ev) {
  const panel = $id('ddp');
  if (panel.hidden) return;
  if (ev.key !== 'Tab' || visorAberto()) return;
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
  const btn = $id('ddp-save');
  const label = btn.querySelector('span');
  btn.disabled = true;
  label.textContent = 'Salvando…';
  try {
    await api('PATCH', '/downloads/' + id, {
      filename: $id('ddp-filename').value.trim(),
      category: $id('ddp-cat').value,
    });
    showToast('Salvo', 'success');
    try {
      await loadDownloads();
    } catch (e) {
      // the saved row arrives with the next reload
    }
    if (ddpCurrentID === id) {
      const d = dlGet(id);
      if (d) $id('ddp-title').textContent = d.Status === 'completed' ? cleanTitle(dlName(d))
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
  $id('ddp-close').addEventListener('click', closeDownloadDetails);
  $id('ddp-cancel').addEventListener('click', closeDownloadDetails);
  $id('ddp-veil').addEventListener('click', closeDownloadDetails);
  $id('ddp-save').addEventListener('click', submitDownloadEdit);
  $id('ddp-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    submitDownloadEdit();
  });
  $id('ddp-retry').addEventListener('click', retryDownload);
  $id('ddp-folder').addEventListener('click', () => openFolder(ddpCurrentID));
  $id('ddp-play').addEventListener('click', () => jogarMoxelStation(ddpCurrentID));
  $id('ddp-refetch').addEventListener('click', refetchCover);
  const picker = $id('ddp-cover-input');
  $id('ddp-upload-cover').addEventListener('click', () => picker.click());
  picker.addEventListener('change', () => {
    const f = picker.files && picker.files[0];
    picker.value = '';
    uploadCover(f);
  });
  $id('ddp-remove').addEventListener('click', () => deleteDownload(ddpCurrentID));
  $id('ddp-cover-img').addEventListener('error', (ev) => {
    ev.currentTarget.hidden = true;
  });
  document.addEventListener('keydown', ddpOnKey, true);
})();
