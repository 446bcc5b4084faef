// Drive explorer: one shared Google Drive folder at a time, read by the server in the background,
// searched through the index of its whole tree, with files or folders marked and queued.

const EX_PAGE_STEP = 240;
const EX_INDEX_POLL_MS = 2000;
const EX_SEARCH_MS = 220;
// A reply with no news is not asked again at once: a server that answers instantly would
// otherwise be asked in a tight loop.
const EX_UNCHANGED_WAIT_MS = 250;
const DRIVE_ID_RE = /^[A-Za-z0-9_-]{10,}$/;

const ex = {
  raiz: null,
  trilha: [],
  page: null,
  seq: 0,
  sel: new Map(),
  q: '',
  hits: null,
  hitsInfo: null,
  view: (function() {
    try {
      const v = localStorage.getItem('ex-view');
      return v === 'grid' || v === 'list' ? v : 'grid';
    } catch (e) {
      return 'grid';
    }
  })(),
  sort: 'name',
  shown: EX_PAGE_STEP,
  indice: null,
  indiceTimer: null,
  buscaTimer: null,
  visible: [],
  indexing: false,
};

// The folder's web page, only for an id of Drive's own form.
function driveFolderURL(id) {
  return DRIVE_ID_RE.test(String(id || '')) ? 'https://drive.google.com/drive/folders/' + id : '';
}

function exFolderIdOf(url) {
  const s = String(url || '');
  let m = /\/folders\/([\w-]{10,})/.exec(s);
  if (m) return m[1];
  m = /[?&]id=([\w-]{10,})/.exec(s);
  return m ? m[1] : '';
}

function exTrailNames() {
  return ex.trilha.map(function(t) {
    return t.name || '';
  });
}

function exNamesQuery(names) {
  return names.map(function(n) {
    return '&n=' + encodeURIComponent(n);
  }).join('');
}

// ---- Pure helpers ---------------------------------------------------------------------------

const EX_ICON_BY_EXT = [
  [['mkv', 'mp4', 'avi', 'webm', 'm4v', 'mov'], 'film'],
  [['mp3', 'flac', 'ogg', 'm4a', 'wav'], 'music'],
  [['pdf'], 'file-text'],
  [['epub', 'mobi', 'azw3', 'cbz', 'cbr'], 'book'],
  [['apk'], 'smartphone'],
  [['torrent'], 'magnet'],
];
const EX_ARCHIVES = ['zip', 'rar', '7z', 'gz', 'tar'];

function exExt(name) {
  const m = /\.([A-Za-z0-9]{1,5})$/.exec(String(name || ''));
  return m ? m[1].toLowerCase() : '';
}

function exFileIcon(name, category) {
  // Any length here: ".torrent" is longer than the extensions a card shows.
  const m = /\.([A-Za-z0-9]+)$/.exec(String(name || ''));
  const ext = m ? m[1].toLowerCase() : '';
  for (const [exts, ic] of EX_ICON_BY_EXT) {
    if (exts.indexOf(ext) >= 0) return ic;
  }
  if (kindOf(category || '') === 'game') return 'gamepad';
  if (EX_ARCHIVES.indexOf(ext) >= 0) return 'archive';
  return 'file';
}

function exTags(name) {
  const groups = String(name || '').match(/[([][^()[\]]{1,24}[)\]]/g) || [];
  const tags = groups.slice(0, 2).map(function(g) {
    return g.slice(1, -1);
  });
  if (tags.length) return tags.join(' · ');
  return exExt(name).toUpperCase();
}

// ---- Start view -----------------------------------------------------------------------------

function exRenderStart() {
  const list = $id('ex-fontes-list');
  const drive = (typeof fontes !== 'undefined' ? fontes : []).filter(function(f) {
    return f && isDriveFolder(f.url);
  });
  $id('ex-fontes').hidden = drive.length === 0;
  list.innerHTML = drive.map(function(f) {
    return '<button class="btn ex-fonte" type="button" data-act="fonte" data-url="' + escHtml(f.url) +
           '" data-nome="' + escHtml(f.nome || '') + '">' + icon('folder', 'ic-sm') +
           '<span data-no-i18n>' + escHtml(f.nome || f.url) + '</span></button>';
  }).join('');
}

function exShowStart() {
  $id('ex-start').hidden = false;
  $id('ex-folder').hidden = true;
  exRenderStart();
}

function exOnShow() {
  if (!ex.raiz) {
    exShowStart();
    if (typeof fontes !== 'undefined' && !fontes.length) {
      quiet(loadFontes().then(exRenderStart));
    }
    return;
  }
  exPollIndexSoon();
}

function exSubmitLink(ev) {
  ev.preventDefault();
  const field = $id('ex-link');
  const text = field.value.trim();
  if (!isDriveFolder(text)) {
    $id('ex-link-error').textContent = 'Cole o link de uma pasta do Google Drive.';
    field.setAttribute('aria-invalid', 'true');
    field.focus();
    return;
  }
  $id('ex-link-error').textContent = '';
  field.removeAttribute('aria-invalid');
  field.value = '';
  openExplorer(text, '');
}

function exploreFonte(url, nome) {
  openExplorer(url, nome);
}

// ---- Opening, closing, navigating -----------------------------------------------------------

function openExplorer(url, nome) {
  const id = exFolderIdOf(url);
  if (!id) {
    showToast('Esse link não é de uma pasta do Google Drive.', 'error');
    return;
  }
  if (currentScreen !== 'explorar') switchTab('explorar');
  if (ex.raiz && ex.raiz.id === id) {
    if (ex.trilha.length > 1) exGo(0);
    return;
  }
  ex.raiz = {id: id, nome: nome || '', url: url};
  ex.trilha = [{id: id, name: nome || ''}];
  ex.indice = null;
  exResetView();
  $id('ex-start').hidden = true;
  $id('ex-folder').hidden = false;
  exLoad(false);
  exStartIndex(false);
}

function exClose() {
  ex.seq++;
  ex.raiz = null;
  ex.trilha = [];
  ex.page = null;
  ex.indice = null;
  exResetView();
  exStopIndex();
  exShowStart();
  document.title = 'Explorar · Moxel Downloader';
  $id('ex-link').focus();
}

function exResetView() {
  ex.sel.clear();
  ex.q = '';
  ex.hits = null;
  ex.hitsInfo = null;
  ex.shown = EX_PAGE_STEP;
  clearTimeout(ex.buscaTimer);
  $id('ex-search').value = '';
  exRenderSelBar();
}

function exScrollTop() {
  const main = document.getElementById('main');
  if (main) main.scrollTop = 0;
}

function exEnter(id, name, path) {
  if (path) {
    // The root keeps the name it was opened with.
    const root = ex.trilha[0];
    ex.trilha = path.map(function(p) {
      return {id: p.id, name: root && p.id === root.id ? root.name || p.name || '' : p.name || ''};
    });
    ex.trilha.push({id: id, name: name || ''});
  } else {
    ex.trilha.push({id: id, name: name || ''});
  }
  exResetView();
  history.pushState({ex: ex.trilha.length}, '', '#explorar');
  exLoad(false);
  exScrollTop();
}

function exGo(i) {
  ex.trilha = ex.trilha.slice(0, i + 1);
  exResetView();
  exLoad(false);
  exScrollTop();
}

function exUp() {
  if (!ex.raiz || ex.trilha.length <= 1) return false;
  exGo(ex.trilha.length - 2);
  return true;
}

function exRefresh() {
  exLoad(true);
  exStartIndex(true);
}

// ---- Loading --------------------------------------------------------------------------------

async function exLoad(refresh) {
  const seq = ++ex.seq;
  ex.page = null;
  exRender();
  let version = 0;
  let first = true;
  const folder = ex.trilha[ex.trilha.length - 1];
  while (seq === ex.seq) {
    const q = '/drive/pasta?id=' + encodeURIComponent(folder.id) + '&esperar=1' +
              (version ? '&versao=' + encodeURIComponent(version) : '') +
              (refresh && first ? '&atualizar=1' : '') + exNamesQuery(exTrailNames());
    first = false;
    let page;
    try {
      page = await api('GET', q);
    } catch (err) {
      if (seq !== ex.seq) return;
      ex.page = {id: folder.id, items: [], done: true, error: err.message};
      exRender();
      return;
    }
    if (seq !== ex.seq) return;
    if (!folder.name && page.name) {
      folder.name = page.name;
      if (ex.trilha.length === 1 && ex.raiz && !ex.raiz.nome) ex.raiz.nome = page.name;
    }
    const unchanged = Number(page.version) === version;
    ex.page = page;
    version = Number(page.version) || 0;
    exRender();
    if (page.done && !page.refreshing) return;
    if (unchanged) {
      await new Promise(function(resolve) {
        setTimeout(resolve, EX_UNCHANGED_WAIT_MS);
      });
    }
  }
}

// ---- Tree index -----------------------------------------------------------------------------

async function exStartIndex(restart) {
  if (!ex.raiz) return;
  const root = ex.raiz.id;
  try {
    ex.indice = await api('POST', '/drive/indice', {id: root, recomecar: !!restart});
  } catch (e) {
    return;
  }
  if (!ex.raiz || ex.raiz.id !== root) return;
  exRenderIndex();
  exPollIndexSoon();
}

function exStopIndex() {
  clearTimeout(ex.indiceTimer);
  ex.indiceTimer = null;
}

function exPollIndexSoon() {
  exStopIndex();
  if (!ex.raiz || !ex.indice || !ex.indice.running) return;
  ex.indiceTimer = setTimeout(exPollIndex, EX_INDEX_POLL_MS);
}

async function exPollIndex() {
  ex.indiceTimer = null;
  if (!ex.raiz || currentScreen !== 'explorar') return;
  const root = ex.raiz.id;
  try {
    const st = await api('GET', '/drive/indice?id=' + encodeURIComponent(root));
    if (!ex.raiz || ex.raiz.id !== root) return;
    ex.indice = st;
  } catch (e) {
    // The old status stays.
  }
  exRenderIndex();
  if (ex.hits !== null && ex.q.length >= 2) exSearch(true);
  exPollIndexSoon();
}

function exRenderIndex() {
  const el = $id('ex-index');
  const st = ex.indice;
  if (!st) {
    el.textContent = '';
    return;
  }
  const files = Number(st.files) || 0;
  if (st.running) {
    el.textContent = 'Lendo subpastas: ' + fmtCount(st.folders) + ' de ' + fmtCount(st.queued) + ' · ' +
                     fmtCount(files) + ' ' + plural(files, 'arquivo', 'arquivos');
    el.title = 'A busca já procura no que foi lido.';
    return;
  }
  const folders = Number(st.folders) || 0;
  let text = fmtCount(folders) + ' ' + plural(folders, 'pasta', 'pastas') + ' · ' + fmtCount(files) +
             ' ' + plural(files, 'arquivo', 'arquivos');
  if (Number(st.bytes) > 0) text += ' · ' + fmtBytes(Number(st.bytes));
  if (Number(st.failed) > 0) text += ' · ' + fmtCount(st.failed) + ' não abriram';
  el.textContent = text;
  el.title = 'Tudo lido. A busca procura em todas as subpastas.';
}

// ---- Search ---------------------------------------------------------------------------------

function exOnSearchInput() {
  const text = $id('ex-search').value.trim();
  clearTimeout(ex.buscaTimer);
  if (text.length < 2) {
    ex.q = '';
    if (ex.hits !== null) {
      ex.hits = null;
      ex.hitsInfo = null;
      exRender();
    }
    return;
  }
  ex.buscaTimer = setTimeout(function() {
    ex.q = text;
    exSearch(false);
  }, EX_SEARCH_MS);
}

async function exSearch(quietly) {
  if (!ex.raiz) return;
  const q = ex.q;
  let reply;
  try {
    reply = await api('GET', '/drive/busca?raiz=' + encodeURIComponent(ex.raiz.id) + '&q=' +
                                 encodeURIComponent(q) + exNamesQuery([ex.raiz.nome || '']));
  } catch (err) {
    if (!quietly && q === ex.q) showToast('A busca falhou: ' + err.message, 'error');
    return;
  }
  if (q !== ex.q) return;
  ex.hits = Array.isArray(reply.resultados) ? reply.resultados : [];
  ex.hitsInfo = reply;
  if (!quietly) ex.shown = EX_PAGE_STEP;
  exRender();
}

// ---- Drawing --------------------------------------------------------------------------------

function exRenderHeader() {
  const folder = ex.trilha[ex.trilha.length - 1] || {};
  const name = folder.name || '';
  $id('ex-title').textContent = name || 'Pasta do Google Drive';
  if (name) tituloComNome(name);
  else document.title = 'Explorar · Moxel Downloader';
  const items = ex.page && Array.isArray(ex.page.items) ? ex.page.items : null;
  let sub;
  if (items && items.length) {
    let nf = 0;
    let nfi = 0;
    let bytes = 0;
    for (const it of items) {
      if (it.folder) {
        nf++;
      } else {
        nfi++;
        bytes += Number(it.size) || 0;
      }
    }
    const parts = [];
    if (nf) parts.push(fmtCount(nf) + ' ' + plural(nf, 'pasta', 'pastas'));
    if (nfi) parts.push(fmtCount(nfi) + ' ' + plural(nfi, 'arquivo', 'arquivos'));
    if (bytes) parts.push(fmtBytes(bytes));
    sub = parts.join(' · ');
  } else {
    sub = ex.trilha.length > 1 && ex.raiz && ex.raiz.nome ? ex.raiz.nome : 'Google Drive';
  }
  $id('ex-sub').textContent = sub;
  const link = $id('ex-open-drive');
  const href = driveFolderURL(folder.id);
  link.hidden = !href;
  if (href) link.href = href;

  const crumbs = $id('ex-crumbs');
  crumbs.hidden = ex.trilha.length <= 1;
  if (!crumbs.hidden) {
    crumbs.innerHTML = '<button class="btn btn-icon btn-sm" type="button" data-act="up" ' +
                       'aria-label="Voltar uma pasta" title="Voltar uma pasta">' +
                       icon('arrow-left', 'ic-sm') + '</button>' +
                       ex.trilha.map(function(t, i) {
                         const label = escHtml(t.name || 'Pasta');
                         const sep = i ? '<span class="ex-crumb-sep" aria-hidden="true">' +
                                         icon('chevron-right', 'ic-sm') + '</span>' : '';
                         if (i === ex.trilha.length - 1) {
                           return sep + '<span class="ex-crumb-current" data-no-i18n aria-current="page">' +
                                  label + '</span>';
                         }
                         return sep + '<button class="btn btn-ghost btn-sm" type="button" data-act="crumb" ' +
                                'data-idx="' + i + '" data-no-i18n>' + label + '</button>';
                       }).join('');
    crumbs.scrollLeft = crumbs.scrollWidth;
  }
}

function exSorted(files) {
  if (ex.sort === 'size') {
    return files.slice().sort(function(a, b) {
      return (Number(b.size) || 0) - (Number(a.size) || 0);
    });
  }
  if (ex.sort === 'size-asc') {
    return files.slice().sort(function(a, b) {
      return (Number(a.size) || 0) - (Number(b.size) || 0);
    });
  }
  return files;
}

function exKnownBadge(status) {
  if (!status || status === 'error' || status === 'cancelled') return '';
  return '<span class="badge ' + (status === 'completed' ? 'badge-completed">Baixado' : 'badge-queued">Na fila') +
         '</span>';
}

function exPathNames(path) {
  return (path || []).map(function(p) {
    return p.name || '';
  });
}

function exCardHtml(f, i) {
  const name = String(f.item.name || '');
  const title = cleanTitle(name);
  const marked = ex.sel.has(f.item.id);
  const size = Number(f.item.size) || 0;
  const cover = f.capas ? '<img class="ex-cover" alt="" loading="lazy" decoding="async" src="/api/capa?cat=' +
                              encodeURIComponent(f.categoria || '') + '&nome=' + encodeURIComponent(name) + '">' :
                          '';
  const pathBtn = f.path ? '<button class="btn btn-ghost btn-sm ex-path" type="button" data-act="path" data-idx="' +
                               i + '" data-no-i18n>' + icon('folder', 'ic-sm') + '<span>' +
                               escHtml(exPathNames(f.path).slice(1).join(' / ') || (ex.raiz && ex.raiz.nome) || '') +
                               '</span></button>' : '';
  return '<div class="ex-card' + (marked ? ' is-marked' : '') + '" data-idx="' + i + '">' +
         '<div class="ex-thumb" aria-hidden="true">' + icon(exFileIcon(name, f.categoria), 'ic-lg') +
         '<span class="ex-ext" data-no-i18n>' + escHtml(exExt(name).toUpperCase()) + '</span>' + cover +
         exKnownBadge(f.status) + '</div>' +
         '<div class="ex-card-title" data-no-i18n title="' + escHtml(name) + '">' + escHtml(title) + '</div>' +
         '<div class="ex-card-meta"><span data-no-i18n>' + escHtml(exTags(name)) + '</span>' +
         (size ? ' <span class="num">' + escHtml(fmtBytes(size)) + '</span>' : '') + '</div>' + pathBtn +
         '<label class="check ex-check"><input type="checkbox" data-act="mark" data-idx="' + i + '"' +
         (marked ? ' checked' : '') + '><span class="sr-only">Marcar <span data-no-i18n>' + escHtml(title) +
         '</span></span></label></div>';
}

function exFolderHtml(item, path, i) {
  const where = path ? (exPathNames(path).slice(1).join(' / ') || (ex.raiz && ex.raiz.nome) || '') : '';
  return '<div class="ex-folder-tile" data-fidx="' + i + '">' +
         '<button class="btn ex-folder-open" type="button" data-act="enter" data-fidx="' + i + '">' +
         icon('folder', 'ic') + '<span class="ex-folder-name" data-no-i18n>' + escHtml(item.name || 'Pasta') +
         '</span>' + (path ? '<span class="ex-folder-path" data-no-i18n>' + escHtml(where) + '</span>' : '') +
         '</button><button class="btn btn-icon btn-sm" type="button" data-act="fmenu" data-fidx="' + i +
         '" aria-label="Mais ações" title="Mais ações">' + icon('more-vertical', 'ic-sm') + '</button></div>';
}

let exFolders = [];

function exRender() {
  if (!ex.raiz) return;
  exRenderHeader();
  exRenderIndex();
  const content = $id('ex-content');
  const reading = $id('ex-reading');
  reading.textContent = '';
  exFolders = [];
  ex.visible = [];
  if (ex.hits !== null) {
    exRenderHits(content, reading);
    return;
  }
  const page = ex.page;
  const items = page && Array.isArray(page.items) ? page.items : [];
  if (!page || (!page.done && !items.length)) {
    reading.textContent = 'Abrindo a pasta';
    content.innerHTML = '<div class="ex-grid-files">' +
                        '<div class="skel skel-card" aria-hidden="true"></div>'.repeat(12) + '</div>';
    return;
  }
  if (page.done && page.error && !items.length) {
    content.innerHTML = '<div class="error-state"><div class="state-icon">' + icon('circle-alert', 'ic-lg') +
                        '</div><h3 class="empty-title">Não deu para abrir a pasta</h3><p data-no-i18n></p></div>';
    content.querySelector('p').textContent = page.error;
    return;
  }
  if (!page.done || page.refreshing) {
    reading.textContent = page.refreshing ? 'Conferindo se a pasta mudou. Você já pode navegar.' :
                                            'Lendo a pasta: ' + fmtCount(items.length) +
                                                ' até agora. O resto vai aparecendo.';
  }
  let html = '';
  if (page.done && page.partial) {
    html += '<div class="ex-warn" role="status"><span data-no-i18n></span>' +
            (page.chave === false ? ' <button class="btn btn-sm" type="button" data-act="settings">' +
                                        'Configurações</button>' : '') + '</div>';
  }
  const baixados = page.baixados || {};
  for (const it of items) {
    if (it.folder) {
      exFolders.push({item: it, path: null});
    } else {
      ex.visible.push({item: it, categoria: page.categoria || '', capas: !!page.capas,
                       status: baixados[it.id] || ''});
    }
  }
  if (!exFolders.length && !ex.visible.length && page.done) {
    content.innerHTML = html + '<div class="empty">' +
                        emptyStateHtml('folder', 'Pasta vazia', 'O Google não mostrou nenhum arquivo aqui.') +
                        '</div>';
    exFillWarn(content, page);
    return;
  }
  content.innerHTML = html + exSectionsHtml();
  exFillWarn(content, page);
  exSyncMarkAll();
}

function exFillWarn(content, page) {
  const warn = content.querySelector('.ex-warn > span');
  if (warn) warn.textContent = page.error || 'O Google só mostrou parte desta pasta.';
}

function exSectionsHtml() {
  let html = '';
  if (exFolders.length) {
    html += '<section class="ex-sec"><h3 class="ex-sec-title">Pastas <span class="tab-cnt num">' +
            fmtCount(exFolders.length) + '</span></h3><div class="ex-grid-folders">' +
            exFolders.map(function(f, i) {
              return exFolderHtml(f.item, f.path, i);
            }).join('') + '</div></section>';
  }
  if (ex.visible.length) {
    ex.visible = exSorted(ex.visible);
    const drawn = ex.visible.slice(0, ex.shown);
    html += '<section class="ex-sec"><div class="ex-sec-head"><h3 class="ex-sec-title">Arquivos ' +
            '<span class="tab-cnt num">' + fmtCount(ex.visible.length) + '</span></h3>' +
            '<label class="check"><input type="checkbox" id="ex-mark-all"><span>Marcar todos</span></label>' +
            '</div><div class="' + (ex.view === 'list' ? 'ex-list-files' : 'ex-grid-files') + '">' +
            drawn.map(exCardHtml).join('') + '</div>' +
            (ex.visible.length > ex.shown ? '<button class="btn ex-more" type="button" data-act="more">' +
                                                'Mostrar mais</button>' : '') + '</section>';
  }
  return html;
}

function exRenderHits(content, reading) {
  const info = ex.hitsInfo || {};
  const st = info.indice || ex.indice || {};
  for (const r of ex.hits) {
    if (!r || !r.item) continue;
    if (r.item.folder) {
      exFolders.push({item: r.item, path: r.path || []});
    } else {
      ex.visible.push({item: r.item, categoria: r.categoria || '', capas: !!r.capas,
                       status: r.baixado || '', path: r.path || []});
    }
  }
  if (!exFolders.length && !ex.visible.length) {
    const text = st.running ? 'Ainda lendo as subpastas (' + fmtCount(st.folders) + ' de ' +
                                  fmtCount(st.queued) + '). O resultado aparece sozinho se estiver ' +
                                  'numa pasta que ainda não foi lida.' :
                              'Nenhum nome tem essas palavras. Tente uma parte do nome, sem região.';
    content.innerHTML = '<div class="empty">' + emptyStateHtml('search', 'Nada encontrado', text) + '</div>';
    return;
  }
  if (st.running) {
    reading.textContent = 'Procurando em ' + fmtCount(info.pastas || st.folders) +
                          ' pastas lidas. O resto ainda está sendo lido.';
  }
  content.innerHTML = exSectionsHtml();
  exSyncMarkAll();
}

function exSyncMarkAll() {
  const box = $id('ex-mark-all');
  if (!box) return;
  let marked = 0;
  for (const f of ex.visible) {
    if (ex.sel.has(f.item.id)) marked++;
  }
  box.checked = marked > 0 && marked === ex.visible.length;
  box.indeterminate = marked > 0 && marked < ex.visible.length;
}

// ---- Marks and queueing ---------------------------------------------------------------------

function exMark(f, on) {
  if (on) {
    const names = f.path ? exPathNames(f.path) : exTrailNames();
    ex.sel.set(f.item.id, {id: f.item.id, name: f.item.name, folder: false,
                           size: Number(f.item.size) || 0, trilha: names});
  } else {
    ex.sel.delete(f.item.id);
  }
}

function exToggle(i) {
  const f = ex.visible[i];
  if (!f) return;
  const on = !ex.sel.has(f.item.id);
  exMark(f, on);
  const card = document.querySelector('#ex-content .ex-card[data-idx="' + i + '"]');
  if (card) {
    card.classList.toggle('is-marked', on);
    const box = card.querySelector('input[data-act="mark"]');
    if (box) box.checked = on;
  }
  exSyncMarkAll();
  exRenderSelBar();
}

function exMarkAll(on) {
  for (const f of ex.visible) exMark(f, on);
  document.querySelectorAll('#ex-content .ex-card').forEach(function(card) {
    card.classList.toggle('is-marked', on);
    const box = card.querySelector('input[data-act="mark"]');
    if (box) box.checked = on;
  });
  exSyncMarkAll();
  exRenderSelBar();
}

function exRenderSelBar() {
  const bar = $id('ex-selbar');
  const n = ex.sel.size;
  bar.hidden = n === 0;
  if (!n) return;
  let bytes = 0;
  for (const s of ex.sel.values()) bytes += s.size || 0;
  $id('ex-selcount').textContent = fmtCount(n) + ' marcados' + (bytes > 0 ? ' · ' + fmtBytes(bytes) : '');
}

async function exBaixar(itens, btn) {
  setBusy(btn, true);
  let r;
  try {
    r = await api('POST', '/drive/baixar', {itens: itens});
  } catch (err) {
    showToast('Não deu para baixar: ' + err.message, 'error');
    return;
  } finally {
    setBusy(btn, false);
  }
  const rows = Array.isArray(r.downloads) ? r.downloads : [];
  const queuedIds = new Set();
  for (const d of rows) {
    if (!d || d.ID === undefined) continue;
    const kept = mergeHeld(d);
    setDownloadStatus(kept, kept.Status);
    const m = /\/file\/d\/([\w-]+)/.exec(String(d.URL || ''));
    if (m) queuedIds.add(m[1]);
  }
  if (ex.page && queuedIds.size) {
    ex.page.baixados = ex.page.baixados || {};
    for (const id of queuedIds) ex.page.baixados[id] = 'queued';
  }
  if (ex.hits) {
    for (const h of ex.hits) {
      if (h && h.item && queuedIds.has(h.item.id)) h.baixado = 'queued';
    }
  }
  updateCounts();
  ex.sel.clear();
  exRender();
  exRenderSelBar();
  const count = Number(r.count) || 0;
  const had = Number(r.ja_tinha) || 0;
  let text = count > 0 ? fmtCount(count) + ' ' + plural(count, 'arquivo foi', 'arquivos foram') + ' para a fila' :
                         'Nada novo para baixar';
  if (had > 0) {
    text += '. ' + fmtCount(had) + ' já ' + plural(had, 'estava', 'estavam') + ' na fila ou baixado' +
            (had > 1 ? 's' : '');
  }
  showToast(text, count > 0 ? 'success' : 'info', count > 0 ? {
    label: 'Ver',
    onClick: function() {
      switchTab('active');
    },
  } : undefined);
}

function exBaixarMarcados() {
  const itens = Array.from(ex.sel.values()).map(function(s) {
    return {id: s.id, name: s.name, folder: false, trilha: s.trilha};
  });
  if (itens.length) exBaixar(itens, $id('ex-sel-go'));
}

async function exBaixarPasta(f, anchor) {
  const text = 'Tudo o que tem em <b data-no-i18n>' + escHtml(f.item.name || '') +
               '</b> e nas subpastas vai para a fila. Pasta grande pode ter muitos gigas.';
  const res = await confirmDialog({title: 'Baixar a pasta inteira?', text: text, ok: 'Baixar tudo',
                                   okIcon: 'download'});
  if (!res.ok) return;
  showToast('Lendo a pasta para baixar. Em pasta grande isso leva um tempo.', 'info');
  const trail = f.path ? exPathNames(f.path) : exTrailNames();
  exBaixar([{id: f.item.id, name: f.item.name, folder: true, trilha: trail}], anchor);
}

function exFolderMenu(i, anchor) {
  const f = exFolders[i];
  if (!f) return;
  const url = driveFolderURL(f.item.id);
  const items = [
    {icon: 'folder-open', label: 'Abrir', onClick: () => exEnterFolder(i)},
    {icon: 'download', label: 'Baixar a pasta inteira', onClick: () => exBaixarPasta(f, anchor)},
  ];
  if (url) {
    items.push({sep: true});
    items.push({icon: 'external', label: 'Abrir no Google Drive',
                onClick: () => window.open(url, '_blank', 'noopener,noreferrer')});
    items.push({icon: 'copy', label: 'Copiar link', onClick: () => {
                  navigator.clipboard.writeText(url).then(
                      () => showToast('Link copiado', 'success'),
                      () => showToast('Não deu para copiar', 'error'));
                }});
  }
  openMenu(anchor, items);
}

function exEnterFolder(i) {
  const f = exFolders[i];
  if (!f) return;
  exEnter(f.item.id, f.item.name, f.path);
}

// ---- Events ---------------------------------------------------------------------------------

function exOnClick(ev) {
  const b = ev.target.closest('[data-act]');
  if (b) {
    const act = b.dataset.act;
    if (act === 'fonte') exploreFonte(b.dataset.url, b.dataset.nome);
    else if (act === 'up') exUp();
    else if (act === 'crumb') exGo(Number(b.dataset.idx));
    else if (act === 'enter') exEnterFolder(Number(b.dataset.fidx));
    else if (act === 'fmenu') exFolderMenu(Number(b.dataset.fidx), b);
    else if (act === 'more') {
      ex.shown += EX_PAGE_STEP;
      exRender();
    } else if (act === 'path') {
      const f = ex.visible[Number(b.dataset.idx)];
      if (f && f.path && f.path.length) {
        const last = f.path[f.path.length - 1];
        exEnter(last.id, last.name, f.path.slice(0, -1));
      }
    } else if (act === 'settings') {
      switchTab('settings');
    } else if (act === 'mark') {
      exToggle(Number(b.dataset.idx));
    }
    return;
  }
  const card = ev.target.closest('.ex-card');
  if (card && !ev.target.closest('label')) exToggle(Number(card.dataset.idx));
}

document.addEventListener('keydown', function(ev) {
  if (currentScreen !== 'explorar' || !ex.raiz) return;
  if (ev.key !== 'Backspace' && !(ev.key === 'ArrowLeft' && ev.altKey)) return;
  if (openOverlays().length || inEditableField(document.activeElement)) return;
  if (exUp()) ev.preventDefault();
});

window.addEventListener('popstate', function() {
  if (currentScreen === 'explorar' && ex.raiz) exUp();
});

(function wireExplorer() {
  const body = $id('explorar-body');
  body.addEventListener('click', exOnClick);
  body.addEventListener('change', function(ev) {
    if (ev.target.id === 'ex-mark-all') exMarkAll(ev.target.checked);
  });
  body.addEventListener('keydown', function(ev) {
    // Space toggles a check box by itself; Enter does here.
    if (ev.key === 'Enter' && ev.target.matches('input[data-act="mark"]')) {
      ev.preventDefault();
      exToggle(Number(ev.target.dataset.idx));
      return;
    }
    const card = ev.target.closest('.ex-card');
    if (card && ev.target === card && (ev.key === 'Enter' || ev.key === ' ')) {
      ev.preventDefault();
      exToggle(Number(card.dataset.idx));
    }
  });
  body.addEventListener('error', function(ev) {
    if (ev.target && ev.target.classList && ev.target.classList.contains('ex-cover')) ev.target.remove();
  }, true);
  $id('ex-form').addEventListener('submit', exSubmitLink);
  $id('ex-link').addEventListener('input', function() {
    $id('ex-link-error').textContent = '';
    $id('ex-link').removeAttribute('aria-invalid');
  });
  $id('ex-close').addEventListener('click', exClose);
  $id('ex-refresh').addEventListener('click', exRefresh);
  $id('ex-search').addEventListener('input', exOnSearchInput);
  $id('ex-search').addEventListener('keydown', function(ev) {
    if (ev.key !== 'Escape' || !$id('ex-search').value) return;
    ev.preventDefault();
    ev.stopPropagation();
    $id('ex-search').value = '';
    exOnSearchInput();
  });
  $id('ex-sort').addEventListener('change', function() {
    ex.sort = $id('ex-sort').value;
    exRender();
  });
  const setView = function(v) {
    ex.view = v;
    try {
      localStorage.setItem('ex-view', v);
    } catch (e) {
      // The choice lasts for this page only.
    }
    $id('ex-view-grid').setAttribute('aria-pressed', v === 'grid' ? 'true' : 'false');
    $id('ex-view-list').setAttribute('aria-pressed', v === 'list' ? 'true' : 'false');
    exRender();
  };
  $id('ex-view-grid').addEventListener('click', () => setView('grid'));
  $id('ex-view-list').addEventListener('click', () => setView('list'));
  $id('ex-view-grid').setAttribute('aria-pressed', ex.view === 'grid' ? 'true' : 'false');
  $id('ex-view-list').setAttribute('aria-pressed', ex.view === 'list' ? 'true' : 'false');
  $id('ex-sel-clear').addEventListener('click', function() {
    exMarkAll(false);
    ex.sel.clear();
    exRenderSelBar();
  });
  $id('ex-sel-go').addEventListener('click', exBaixarMarcados);
})();
