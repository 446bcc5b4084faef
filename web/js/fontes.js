// Own sources screen ("Minhas fontes"): the user's own links, kept by the server, and the
// automatic search sources the wishlist and the store ask.

let fontes = [];
let autoSources = [];
let fontesLoaded = false;

// ---- Pure helpers ---------------------------------------------------------------------------

function fonteKind(url) {
  const u = String(url || '').trim().toLowerCase();
  if (u.startsWith('smb://') || u.startsWith('\\\\')) return 'Rede';
  let host = '';
  try {
    host = new URL(u).hostname;
  } catch (e) {
    host = '';
  }
  const on = function(h) {
    return host === h || host.endsWith('.' + h);
  };
  if (on('drive.google.com') || on('docs.google.com')) return 'Drive';
  if (on('mega.nz') || on('mega.io') || on('mega.co.nz')) return 'Mega';
  if (on('archive.org')) return 'Archive';
  if (on('mediafire.com')) return 'MediaFire';
  return 'HTTP';
}

function fonteUrlError(url) {
  const u = String(url || '').trim();
  if (!u) return 'Cole o link da fonte.';
  if (/^(https?|smb):\/\/[^\s/]/i.test(u)) return '';
  if (/^\\\\[^\\\s]+\\/.test(u)) return '';
  return 'Use um link que comece com https:// (ou smb:// para pasta da rede).';
}

function fonteIsWeb(url) {
  return /^https?:\/\//i.test(String(url || ''));
}

// ---- Loading and drawing --------------------------------------------------------------------

async function loadFontes() {
  let reply;
  try {
    reply = await api('GET', '/fontes');
  } catch (err) {
    fontes = [];
    renderFontes();
    showToast('Não deu para carregar as fontes: ' + err.message, 'error');
    return;
  }
  fontesLoaded = true;
  fontes = Array.isArray(reply && reply.fontes) ? reply.fontes : [];
  renderFontes();
  if (currentScreen === 'explorar' && typeof ex !== 'undefined' && !ex.raiz) exRenderStart();
}

function renderFontes() {
  const n = fontes.length;
  setCount($id('cnt-fontes'), n);
  setCount($id('more-cnt-fontes'), n);
  setCount($id('fo-count'), n);
  $id('fo-empty').hidden = n > 0;
  $id('fo-list').innerHTML = fontes.map(function(f, i) {
    const url = String(f.url || '');
    const web = fonteIsWeb(url) ? safeExternalURL(url) : '';
    const drive = isDriveFolder(url);
    return '<div class="fo-row" data-idx="' + i + '"><div class="fo-main">' +
           '<div class="fo-name-line"><b class="fo-name" data-no-i18n>' + escHtml(f.nome || '') + '</b> ' +
           '<span class="tag">' + escHtml(fonteKind(url)) + '</span></div>' +
           '<div class="fo-url mono" data-no-i18n title="' + escHtml(url) + '">' + escHtml(url) + '</div></div>' +
           '<div class="fo-acts">' +
           (web && !isMobile() ? '<a class="btn btn-icon btn-sm" href="' + escHtml(web) +
                                     '" target="_blank" rel="noopener noreferrer" aria-label="Abrir em nova aba" ' +
                                     'title="Abrir em nova aba">' + icon('external', 'ic-sm') + '</a>' : '') +
           (drive ? '<button class="btn btn-sm" type="button" data-act="explore" data-idx="' + i + '">' +
                        icon('folder-open', 'ic-sm') + '<span>Explorar</span></button>' :
                    '<button class="btn btn-sm" type="button" data-act="download" data-idx="' + i + '">' +
                        icon('download', 'ic-sm') + '<span>Baixar este link</span></button>') +
           '<button class="btn btn-icon btn-sm" type="button" data-act="menu" data-idx="' + i +
           '" aria-label="Mais ações" title="Mais ações">' + icon('more-vertical', 'ic-sm') + '</button>' +
           '</div></div>';
  }).join('');
}

async function salvarFontes(list) {
  const reply = await api('PUT', '/fontes', {fontes: list});
  fontes = Array.isArray(reply && reply.fontes) ? reply.fontes : list;
  renderFontes();
  if (typeof ex !== 'undefined' && !ex.raiz) exRenderStart();
}

// ---- Actions --------------------------------------------------------------------------------

async function baixarFonte(i) {
  const f = fontes[i];
  if (!f) return;
  if (isDriveFolder(f.url)) {
    openDriveFolder(f.url, f.nome);
    return;
  }
  let r;
  try {
    r = await api('POST', '/downloads', {url: f.url});
  } catch (err) {
    showToast('Não deu para baixar esse link: ' + err.message, 'error');
    return;
  }
  if (r && Array.isArray(r.downloads)) {
    addFolderDownloads(r);
    return;
  }
  if (r && r.ID !== undefined) {
    const kept = mergeHeld(r);
    setDownloadStatus(kept, kept.Status);
    updateCounts();
  }
  showToast('Download adicionado: ' + (f.nome || f.url), 'success', {
    label: 'Ver',
    onClick: function() {
      switchTab('active');
    },
  });
}

function renomearFonte(i) {
  const f = fontes[i];
  const row = document.querySelector('#fo-list .fo-row[data-idx="' + i + '"]');
  if (!f || !row) return;
  const name = row.querySelector('.fo-name');
  const input = document.createElement('input');
  input.className = 'input fo-rename';
  input.type = 'text';
  input.maxLength = 80;
  input.value = f.nome || '';
  input.setAttribute('aria-label', 'Nome da fonte');
  input.setAttribute('data-no-i18n', '');
  name.replaceWith(input);
  input.focus();
  input.select();
  let done = false;
  const finish = async function(save) {
    if (done) return;
    done = true;
    const value = input.value.trim();
    if (!save || !value || value === (f.nome || '')) {
      renderFontes();
      return;
    }
    const list = fontes.map(function(x, k) {
      return k === i ? {nome: value, url: x.url} : x;
    });
    try {
      await salvarFontes(list);
      showToast('Nome salvo', 'success');
    } catch (err) {
      renderFontes();
      showToast(err.message, 'error');
    }
  };
  input.addEventListener('keydown', function(ev) {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      finish(true);
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      finish(false);
    }
  });
  input.addEventListener('blur', function() {
    finish(true);
  });
}

async function removerFonte(i) {
  const f = fontes[i];
  if (!f) return;
  const before = fontes.slice();
  try {
    await salvarFontes(fontes.filter(function(x, k) {
      return k !== i;
    }));
  } catch (err) {
    showToast(err.message, 'error');
    return;
  }
  showToast('Fonte removida: ' + (f.nome || f.url), 'success', {
    label: 'Desfazer',
    onClick: function() {
      salvarFontes(before).catch(function() {});
    },
  });
}

function copyText(text) {
  return navigator.clipboard.writeText(text).then(
      () => showToast('Link copiado', 'success'),
      () => showToast('Não deu para copiar', 'error'));
}

function fonteMenu(i, anchor) {
  const f = fontes[i];
  if (!f) return;
  const items = [];
  if (isDriveFolder(f.url)) {
    items.push({icon: 'gamepad', label: 'Baixar por console', onClick: () => openDriveFolder(f.url, f.nome)});
  }
  const web = fonteIsWeb(f.url) ? safeExternalURL(f.url) : '';
  if (web) {
    items.push({icon: 'external', label: 'Abrir no navegador',
                onClick: () => window.open(web, '_blank', 'noopener,noreferrer')});
  }
  items.push({icon: 'pencil', label: 'Editar nome', onClick: () => renomearFonte(i)});
  items.push({icon: 'copy', label: 'Copiar link', onClick: () => copyText(f.url)});
  items.push({sep: true});
  items.push({icon: 'trash', label: 'Remover', danger: true, onClick: () => removerFonte(i)});
  openMenu(anchor, items);
}

function foFieldError(text) {
  const field = $id('fo-url');
  $id('fo-url-error').textContent = text;
  $id('fo-url-hint').hidden = !!text;
  if (text) {
    field.setAttribute('aria-invalid', 'true');
    field.focus();
  } else {
    field.removeAttribute('aria-invalid');
  }
}

async function adicionarFonte(ev) {
  ev.preventDefault();
  const url = $id('fo-url').value.trim();
  const bad = fonteUrlError(url);
  if (bad) {
    foFieldError(bad);
    return;
  }
  const btn = $id('fo-add');
  setBusy(btn, true);
  try {
    await salvarFontes(fontes.concat([{nome: $id('fo-nome').value, url: url}]));
  } catch (err) {
    foFieldError(err.message);
    return;
  } finally {
    setBusy(btn, false);
  }
  $id('fo-nome').value = '';
  $id('fo-url').value = '';
  showToast('Fonte adicionada', 'success');
}

async function pasteFonteUrl() {
  let text = '';
  try {
    text = (await navigator.clipboard.readText()).trim();
  } catch (e) {
    text = '';
  }
  const field = $id('fo-url');
  if (text) field.value = text;
  field.focus();
}

// ---- Automatic search sources ---------------------------------------------------------------

function sortSources() {
  autoSources.sort(function(a, b) {
    return (Number(a.Priority) || 0) - (Number(b.Priority) || 0) ||
           NAME_COLLATOR.compare(String(a.Name || ''), String(b.Name || ''));
  });
}

async function loadSources() {
  let list;
  try {
    list = await api('GET', '/sources');
  } catch (e) {
    list = [];
  }
  autoSources = Array.isArray(list) ? list : [];
  sortSources();
  renderSources();
}

function renderSources() {
  const sec = $id('src-sec');
  sec.hidden = autoSources.length === 0;
  const last = autoSources.length - 1;
  $id('src-list').innerHTML = autoSources.map(function(s, i) {
    const label = s.DisplayName || s.Name || '';
    return '<div class="src-row" data-idx="' + i + '">' +
           '<label class="switch"><input type="checkbox" role="switch" data-act="toggle" data-idx="' + i + '"' +
           (s.Enabled ? ' checked' : '') + '><span class="sr-only">Ativar <span data-no-i18n>' + escHtml(label) +
           '</span></span></label>' +
           '<div class="src-main"><b data-no-i18n>' + escHtml(label) + '</b><span class="src-name mono" data-no-i18n>' +
           escHtml(s.Name || '') + '</span></div>' +
           '<input class="input src-notes" type="text" placeholder="Notas" aria-label="Notas" data-no-i18n ' +
           'data-act="notes" data-idx="' + i + '" value="' + escHtml(s.Notes || '') + '">' +
           '<span class="num">p' + escHtml(String(s.Priority)) + '</span>' +
           '<button class="btn btn-sm" type="button" data-act="up" data-idx="' + i + '"' + (i === 0 ? ' disabled' : '') +
           '>Subir</button><button class="btn btn-sm" type="button" data-act="down" data-idx="' + i + '"' +
           (i === last ? ' disabled' : '') + '>Descer</button></div>';
  }).join('');
}

function sourcePath(s) {
  return '/sources/' + encodeURIComponent(s.Name);
}

async function toggleSource(i, on) {
  const s = autoSources[i];
  if (!s) return;
  try {
    await api('PUT', sourcePath(s), {enabled: on});
  } catch (err) {
    showToast('Não deu para mudar: ' + err.message, 'error');
    quiet(loadSources());
    return;
  }
  s.Enabled = on;
  showToast((s.DisplayName || s.Name) + (on ? ' ligada' : ' desligada'), 'info');
}

function saveSourceNotes(i, notes) {
  const s = autoSources[i];
  if (!s || (s.Notes || '') === notes) return;
  s.Notes = notes;
  api('PUT', sourcePath(s), {notes: notes}).catch(function() {});
}

async function moveSource(i, dir) {
  const s = autoSources[i];
  const other = autoSources[i + dir];
  if (!s || !other) return;
  const mine = Number(s.Priority) || 0;
  const theirs = Number(other.Priority) || 0;
  const newMine = mine === theirs ? mine + dir : theirs;
  const newTheirs = mine === theirs ? theirs : mine;
  try {
    await api('PUT', sourcePath(s), {priority: newMine});
    await api('PUT', sourcePath(other), {priority: newTheirs});
  } catch (err) {
    showToast('Não deu para mudar a ordem: ' + err.message, 'error');
    quiet(loadSources());
    return;
  }
  s.Priority = newMine;
  other.Priority = newTheirs;
  sortSources();
  renderSources();
  const at = autoSources.indexOf(s);
  const btn = document.querySelector('#src-list [data-act="' + (dir < 0 ? 'up' : 'down') + '"][data-idx="' + at + '"]');
  if (btn && !btn.disabled) btn.focus();
}

// ---- Wiring ---------------------------------------------------------------------------------

(function wireFontes() {
  $id('fo-list').addEventListener('click', function(ev) {
    const b = ev.target.closest('[data-act]');
    if (!b) return;
    const i = Number(b.dataset.idx);
    if (b.dataset.act === 'explore') openExplorer(fontes[i].url, fontes[i].nome);
    else if (b.dataset.act === 'download') baixarFonte(i);
    else if (b.dataset.act === 'menu') fonteMenu(i, b);
  });
  $id('fo-form').addEventListener('submit', adicionarFonte);
  $id('fo-url').addEventListener('input', function() {
    foFieldError('');
  });
  $id('fo-paste').addEventListener('click', pasteFonteUrl);
  const src = $id('src-list');
  src.addEventListener('change', function(ev) {
    const t = ev.target;
    if (t.dataset.act === 'toggle') toggleSource(Number(t.dataset.idx), t.checked);
    else if (t.dataset.act === 'notes') saveSourceNotes(Number(t.dataset.idx), t.value);
  });
  src.addEventListener('click', function(ev) {
    const b = ev.target.closest('button[data-act]');
    if (!b) return;
    moveSource(Number(b.dataset.idx), b.dataset.act === 'up' ? -1 : 1);
  });
})();

quiet(loadFontes());
