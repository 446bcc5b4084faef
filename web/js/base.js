// Shared state, the API call, the status index and the small formatters every screen uses.

// id -> download record as the API sends it, plus the page's own fields (UploadSpeed, Seeders,
// IsTorrent, DestDir, smbEnvio, smbErroAvisado).
const downloads = new Map();
// status -> Set of ids. Filter tabs read this so they never scan every record.
const downloadsByStatus = new Map();

let activeTab = 'active';
let torrentModalDL = null;
let torrentFiles = [];
let progressPending = new Set();
let progressTimer = null;
let globalStat = null;

// True once a full list reply has been stored. The feed's first open reloads the list while this
// is false, so a failed first request at start-up still ends with a filled list.
let downloadsLoaded = false;

// Single-download fetches for ids outside the newest 200: one request in flight per id, and ids
// the server no longer knows are not asked again until the next full list load.
const dlFetchInFlight = new Map();
const dlFetchGone = new Set();

const PROGRESS_BATCH_MS = 500;
const LIST_LIMIT = 200;

// ---- API ------------------------------------------------------------------------------------

async function api(method, path, body) {
  const opts = {method: method, headers: {'Content-Type': 'application/json'}};
  if (body !== undefined) opts.body = JSON.stringify(body);
  const res = await fetch('/api' + path, opts);
  let data = {};
  try {
    const text = await res.text();
    data = text ? JSON.parse(text) : {};
  } catch (e) {
    data = {};
  }
  if (data === null) data = {};
  if (!res.ok) {
    const msg = data && typeof data === 'object' && typeof data.error === 'string' && data.error ?
        data.error :
        res.statusText || 'HTTP ' + res.status;
    const err = new Error(msg);
    err.data = data;
    err.status = res.status;
    throw err;
  }
  return data;
}

// ---- Status index ---------------------------------------------------------------------------

function indexDownload(dl) {
  const st = dl.Status || '';
  let set = downloadsByStatus.get(st);
  if (!set) {
    set = new Set();
    downloadsByStatus.set(st, set);
  }
  set.add(dl.ID);
}

function unindexDownload(id, oldStatus) {
  if (oldStatus !== undefined) {
    const set = downloadsByStatus.get(oldStatus);
    if (set) set.delete(id);
    return;
  }
  for (const set of downloadsByStatus.values()) set.delete(id);
}

function setDownloadStatus(dl, status) {
  if (libPagingTouched) libPagingTouched.add(Number(dl.ID));
  unindexDownload(dl.ID);
  dl.Status = status;
  downloads.set(dl.ID, dl);
  indexDownload(dl);
  if (status !== 'completed') visorEsquecer(dl.ID);
  return dl;
}

// Drops a record from the map and from every status set.
function forgetDownload(id) {
  unindexDownload(id);
  downloads.delete(id);
  visorEsquecer(id);
}

async function loadDownloads(status) {
  const st = status || 'all';
  const list = await api(
      'GET',
      '/downloads?status=' + encodeURIComponent(st) + '&limit=' + LIST_LIMIT,
  );
  if (!Array.isArray(list)) return;
  // A full reply holds only the newest rows: finished records older than its oldest row are the
  // library's, kept by loadLibraryRows, and stay indexed so the library does not flicker.
  let oldest = Infinity;
  if (list.length >= LIST_LIMIT) {
    for (const dl of list) {
      if (dl && Number(dl.ID) < oldest) oldest = Number(dl.ID);
    }
  } else {
    oldest = -Infinity;
  }
  for (const [st2, set] of downloadsByStatus) {
    if (st2 !== 'completed') {
      set.clear();
      continue;
    }
    for (const id of Array.from(set)) {
      if (!(Number(id) < oldest)) set.delete(id);
    }
  }
  for (const dl of list) {
    if (!dl || typeof dl !== 'object' || dl.ID === undefined) continue;
    downloads.set(dl.ID, dl);
    indexDownload(dl);
  }
  downloadsLoaded = true;
  dlFetchGone.clear();
  const activeList = document.getElementById('list-active');
  if (activeList) activeList.removeAttribute('aria-busy');
  renderAll();
  if (st === 'all') loadLibraryRows().catch(function() {});
}

// ---- Library rows beyond the newest 200 -----------------------------------------------------

const LIBRARY_PAGE = 500;
let libPaging = null;
let libPagingAgain = false;
// Ids an event marked finished while a paging ran: no page may have returned them yet.
let libPagingTouched = null;

// Pages through every finished download so the library holds all of them, not only those among
// the newest 200; then drops held finished records no page returned (deleted elsewhere). One
// paging at a time: a request during one runs it again afterwards.
function loadLibraryRows() {
  if (libPaging) {
    libPagingAgain = true;
    return libPaging;
  }
  libPaging = (async function() {
    do {
      libPagingAgain = false;
      await pageLibraryRows();
    } while (libPagingAgain);
  })().finally(function() {
    libPaging = null;
  });
  return libPaging;
}

async function pageLibraryRows() {
  const seen = new Set();
  libPagingTouched = new Set();
  try {
    for (let offset = 0;; offset += LIBRARY_PAGE) {
      const page = await api('GET', '/downloads?status=completed&limit=' + LIBRARY_PAGE +
                                        '&offset=' + offset);
      if (!Array.isArray(page)) return;
      for (const dl of page) {
        if (!dl || typeof dl !== 'object' || dl.ID === undefined) continue;
        seen.add(Number(dl.ID));
        const held = downloads.get(dl.ID);
        // A record an event moved on since the page was read keeps its newer state.
        if (held && held.Status !== 'completed' && libPagingTouched.has(Number(dl.ID))) continue;
        setDownloadStatus(held ? Object.assign(held, dl) : dl, 'completed');
      }
      if (page.length < LIBRARY_PAGE) break;
    }
    const set = downloadsByStatus.get('completed');
    if (set) {
      for (const id of Array.from(set)) {
        if (!seen.has(Number(id)) && !libPagingTouched.has(Number(id))) forgetDownload(id);
      }
    }
  } finally {
    libPagingTouched = null;
  }
  renderAll();
}

// Fetches one download the page does not hold (it lies outside the newest 200) and stores it.
function fetchDownloadById(id) {
  id = Number(id);
  if (!id || dlFetchGone.has(id)) return Promise.resolve(null);
  if (dlFetchInFlight.has(id)) return dlFetchInFlight.get(id);
  const p = api('GET', '/downloads/' + id)
                .then(function(dl) {
                  if (dl && typeof dl === 'object' && dl.ID !== undefined) {
                    setDownloadStatus(dl, dl.Status);
                    return dl;
                  }
                  return null;
                })
                .catch(function(err) {
                  if (err && err.status === 404) dlFetchGone.add(id);
                  return null;
                })
                .finally(function() {
                  dlFetchInFlight.delete(id);
                });
  dlFetchInFlight.set(id, p);
  return p;
}

// ---- Progress batching ----------------------------------------------------------------------

function scheduleProgressRender(id) {
  progressPending.add(id);
  if (progressTimer) return;
  progressTimer = setTimeout(function() {
    progressTimer = null;
    const ids = Array.from(progressPending);
    progressPending.clear();
    for (const pid of ids) updateCard(pid);
    updateCounts();
    updateStats();
  }, PROGRESS_BATCH_MS);
}

// ---- Formatters -----------------------------------------------------------------------------

function fmtBytes(n) {
  n = Number(n);
  if (!n || !(n > 0)) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return (i === 0 ? String(Math.floor(n)) : n.toFixed(1)) + ' ' + units[i];
}

function fmtSpeed(n) {
  return fmtBytes(n) + '/s';
}

function fmtETA(total, completed, speed) {
  total = Number(total);
  completed = Number(completed) || 0;
  speed = Number(speed);
  if (!(speed > 0) || !(total > 0)) return '';
  const left = total - completed;
  if (!(left > 0)) return '';
  const s = Math.round(left / speed);
  if (s < 60) return s + 's';
  if (s < 3600) return Math.floor(s / 60) + 'm ' + (s % 60) + 's';
  return Math.floor(s / 3600) + 'h ' + Math.floor((s % 3600) / 60) + 'm';
}

function pct(completed, total) {
  total = Number(total);
  if (!(total > 0)) return 0;
  const p = Math.round(((Number(completed) || 0) / total) * 100);
  return Math.max(0, Math.min(100, p));
}

// The one reader of nullable texts: the API sends {String, Valid}, some events send a plain
// string, and absent values come as null or undefined.
function ns(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'string') return v;
  if (typeof v === 'object') {
    if (v.Valid && typeof v.String === 'string') return v.String;
    return null;
  }
  return null;
}

// A nullable integer ({"Int64", "Valid"}, or a plain number) as a number, null when not valid.
function nsInt(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'object' && v.Valid && v.Int64 !== undefined) {
    const n = Number(v.Int64);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

// The one collation every sort by name uses.
const NAME_COLLATOR = new Intl.Collator('pt-BR');

function fmtCount(n) {
  return Number(n || 0).toLocaleString('pt-BR');
}

// Runs fn at the browser's next idle moment, at most 200 ms later.
function whenIdle(fn) {
  if (typeof requestIdleCallback === 'function') return requestIdleCallback(fn, {timeout: 200});
  return setTimeout(fn, 0);
}

// A nullable text in the API's own form, valid when not empty.
function nsValue(s) {
  const str = s === null || s === undefined ? '' : String(s);
  return {String: str, Valid: str !== ''};
}

const ESC_MAP = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  '\'': '&#39;'
};

function escHtml(s) {
  if (s === null || s === undefined) return '';
  return String(s).replace(/[&<>"']/g, function(c) {
    return ESC_MAP[c];
  });
}

function icon(name, cls) {
  const c = cls ? 'ic ' + escHtml(cls) : 'ic';
  return (
      '<svg class="' + c + '" aria-hidden="true"><use href="#i-' + escHtml(name) +
      '"></use></svg>');
}

// ---- Vocabularies ---------------------------------------------------------------------------

const MEDIA_KINDS = [
  {kind: 'game', icon: 'gamepad', label: 'Jogo'},
  {kind: 'film', icon: 'film', label: 'Filme'},
  {kind: 'series', icon: 'tv', label: 'Série'},
  {kind: 'doc', icon: 'clapperboard', label: 'Documentário'},
  {kind: 'book', icon: 'book', label: 'Livro'},
  {kind: 'pdf', icon: 'file-text', label: 'PDF'},
  {kind: 'music', icon: 'music', label: 'Música'},
  {kind: 'social', icon: 'image', label: 'Rede social'},
  {kind: 'app', icon: 'package', label: 'App'},
  {kind: 'other', icon: 'file', label: 'Arquivo'},
];

function mediaKindInfo(kind) {
  return (MEDIA_KINDS.find(function(k) {
    return k.kind === kind;
  }) || MEDIA_KINDS[MEDIA_KINDS.length - 1]);
}

function kindOf(category) {
  const c = category || '';
  if (!c) return 'other';
  if (c.startsWith('ROMs/') || c.startsWith('Jogos')) return 'game';
  if (c.startsWith('Filmes')) return 'film';
  if (c.startsWith('Séries')) return 'series';
  if (c.startsWith('Documentários')) return 'doc';
  if (c.startsWith('Livros')) return 'book';
  if (c.startsWith('PDFs') || c.startsWith('Documentos')) return 'pdf';
  if (c.startsWith('Músicas')) return 'music';
  if (c.startsWith('Emuladores') || c.startsWith('Apps')) return 'app';
  if (c.startsWith('Redes Sociais/')) return 'social';
  return 'other';
}

function categoryIcon(category, cls) {
  return icon(mediaKindInfo(kindOf(category)).icon, cls);
}

const SOURCE_LABELS = {
  gdrive: 'Google Drive',
  mega: 'Mega',
  mediafire: 'MediaFire',
  pixeldrain: 'Pixeldrain',
  dropbox: 'Dropbox',
  onedrive: 'OneDrive',
  gofile: 'Gofile',
  torrent: 'Torrent',
  magnet: 'Magnet',
  archive_details: 'Internet Archive',
  smb: 'Pasta compartilhada',
  social: 'Rede social',
  http: 'HTTP',
};

function sourceLabel(kind) {
  const k = ns(kind) !== null ? ns(kind) : kind;
  return Object.prototype.hasOwnProperty.call(SOURCE_LABELS, k) ? SOURCE_LABELS[k] : 'HTTP';
}

const STATUS_LABELS = {
  queued: 'Na fila',
  resolving: 'Resolvendo',
  active: 'Baixando',
  paused: 'Pausado',
  completed: 'Concluído',
  error: 'Erro',
  cancelled: 'Cancelado',
  fetching_metadata: 'Metadados',
  awaiting_selection: 'Escolher arquivos',
};

function statusLabel(status) {
  return Object.prototype.hasOwnProperty.call(STATUS_LABELS, status) ? STATUS_LABELS[status] :
                                                                       status;
}
