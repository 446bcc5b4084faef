// The live event feed: one socket to /api/events, kept open with a growing back-off, applying
// each event to the shared state and the screens.

let ws = null;
let wsRetry = 0;
let wsTimer = null;

const WS_BASE_DELAY_MS = 1000;
const WS_MAX_DELAY_MS = 30000;
const WS_OFFLINE_AFTER = 3;
const RECENT_KEEP = 15;

function wsUrl() {
  return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/api/events';
}

function detachSocket(sock) {
  sock.onopen = null;
  sock.onmessage = null;
  sock.onclose = null;
  sock.onerror = null;
  try {
    sock.close();
  } catch (e) {
    // Already closed or never opened; either way it is gone.
  }
}

function connectWS() {
  if (wsTimer) {
    clearTimeout(wsTimer);
    wsTimer = null;
  }
  if (ws) {
    detachSocket(ws);
    ws = null;
  }
  let sock;
  try {
    sock = new WebSocket(wsUrl());
  } catch (e) {
    wsClosed();
    return;
  }
  ws = sock;
  sock.onopen = function() {
    if (ws !== sock) return;
    const hadFailures = wsRetry > 0;
    wsRetry = 0;
    setConn('live', 0);
    // Events were lost while the socket was down, and a list that never loaded must load now.
    if (hadFailures || !downloadsLoaded) loadDownloads().catch(function() {});
  };
  sock.onmessage = function(ev) {
    if (ws !== sock) return;
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch (e) {
      return;
    }
    handleWSEvent(msg);
  };
  sock.onclose = function() {
    if (ws !== sock) return;
    ws = null;
    wsClosed();
  };
  sock.onerror = function() {};
}

function wsClosed() {
  globalStat = null;
  renderGlobalSpeed();
  const delay = Math.min(WS_MAX_DELAY_MS, WS_BASE_DELAY_MS * Math.pow(1.5, wsRetry));
  wsRetry++;
  setConn(wsRetry >= WS_OFFLINE_AFTER ? 'offline' : 'reconnecting', Date.now() + delay);
  wsTimer = setTimeout(connectWS, delay);
}

function retryConnectNow() {
  setConn('reconnecting', 0);
  connectWS();
}

// Statuses a "progress" event may not move a record out of: the user or a final event set them.
const PROGRESS_STICKY = ['paused', 'awaiting_selection', 'completed', 'error', 'cancelled'];

const PROGRESS_FIELDS = [
  ['total', 'TotalBytes'],
  ['completed', 'CompletedBytes'],
  ['speed', 'DownloadSpeed'],
  ['conns', 'Connections'],
  ['upload_speed', 'UploadSpeed'],
  ['seeders', 'Seeders'],
  ['is_torrent', 'IsTorrent'],
];

function redrawOne(id) {
  updateCard(id);
  updateCounts();
  updateStats();
}

// The name a notice gives a download. The fallback is the page's own word, not a name: it is
// translated here, since the notice keeps whatever stands in the name's place as it is.
function failNotice(dl) {
  return ns(dl.Filename) || ns(dl.URL) || t('arquivo');
}

function handleWSEvent(msg) {
  if (!msg || typeof msg !== 'object') return;
  // The feed sends lower-case keys; records built by hand may use the capitalised ones.
  const type = msg.type !== undefined ? msg.type : msg.Type;
  const rawData = msg.data !== undefined ? msg.data : msg.Data;
  const data = rawData && typeof rawData === 'object' ? rawData : null;
  const id = Number(msg.download_id !== undefined ? msg.download_id : msg.DownloadID) || 0;

  switch (type) {
    case 'wishlist_match':
      onWishlistMatch(data || {});
      return;
    case 'store_scan_progress':
      scanProgress = data;
      renderScanProgress();
      return;
    case 'boxart_progress': {
      const d = data || {};
      mgBoxartProgress(Number(d.done) || 0, Number(d.total) || 0, d.complete === true);
      return;
    }
    case 'store_scan_complete':
      scanProgress = null;
      renderScanProgress();
      quiet(loadStoreStats());
      if (activeTab === 'store') quiet(loadStore());
      showToast(
          'Escaneamento concluído: ' + ((data && data.found) || 0) + ' encontrados',
          'success',
      );
      return;
    case 'store_scan_item':
      onStoreScanItem(data || {});
      return;
    case 'global_stat':
      globalStat = data;
      renderGlobalSpeed();
      return;
    case 'aviso':
      showToast((data && data.mensagem) || '', 'warning');
      return;
  }

  if (!id) return;

  switch (type) {
    case 'progress':
      onProgress(id, data || {});
      return;
    case 'completed':
      onCompleted(id, data);
      return;
    case 'error':
      onError(id, data);
      return;
    case 'paused':
    case 'resumed':
    case 'cancelled': {
      const dl = downloads.get(id);
      if (!dl) return;
      if (type === 'paused') {
        dl.DownloadSpeed = 0;
        setDownloadStatus(dl, 'paused');
      } else {
        setDownloadStatus(dl, type === 'resumed' ? 'active' : 'cancelled');
      }
      redrawOne(id);
      return;
    }
    case 'files_ready':
      setDownloadStatus(downloads.get(id) || {ID: id}, 'awaiting_selection');
      redrawOne(id);
      return;
    case 'asset_ready':
      if (!downloads.has(id)) return;
      refreshCover(id);
      mgBoxartTick();
      return;
    case 'smb_envio':
      onSmbEnvio(id, data || {});
      return;
    case 'resolving':
      setDownloadStatus(downloads.get(id) || {ID: id}, 'resolving');
      updateCard(id);
      return;
    default:
      api('GET', '/downloads/' + id)
          .then(function(dl) {
            if (!dl || typeof dl !== 'object' || dl.ID === undefined) return;
            setDownloadStatus(dl, dl.Status);
            renderAll();
          })
          .catch(function() {});
  }
}

function onProgress(id, d) {
  const dl = downloads.get(id);
  if (!dl) {
    // Older than the newest 200: fetch just this one instead of reloading the whole list on
    // every pass of the poll loop.
    fetchDownloadById(id).then(function(got) {
      if (got) renderAll();
    });
    return;
  }
  for (const [from, to] of PROGRESS_FIELDS) {
    if (d[from] !== undefined && d[from] !== null) dl[to] = d[from];
  }
  if (d.dest_dir) dl.DestDir = d.dest_dir;
  if (d.status && d.status !== dl.Status && PROGRESS_STICKY.indexOf(dl.Status) < 0) {
    setDownloadStatus(dl, d.status);
  }
  scheduleProgressRender(id);
}

function onCompleted(id, d) {
  const dl = downloads.get(id) || {ID: id};
  const wasCompleted = dl.Status === 'completed';
  if (d) {
    dl.Category = nsValue(d.category);
    dl.Filename = nsValue(d.filename);
    dl.DestPath = nsValue(d.dest_path);
    const tb = Number(d.total_bytes);
    const total = tb > 0 ? tb : Number(dl.TotalBytes) || 0;
    dl.TotalBytes = total;
    dl.CompletedBytes = total;
    dl.DownloadSpeed = 0;
    dl.UploadSpeed = 0;
    dl.Connections = 0;
  }
  setDownloadStatus(dl, 'completed');
  renderAll();
  if (recentCache !== null) {
    recentCache = recentCache.filter(function(r) {
      return r.ID !== id;
    });
    recentCache.unshift(dl);
    if (recentCache.length > RECENT_KEEP) recentCache.length = RECENT_KEEP;
    renderRecent();
  }
  if (activeTab === 'completed') renderMeusGames();
  if (wasCompleted || dl.Internal) return;
  const text = 'Download concluído: ' + (ns(dl.Filename) || t('Arquivo'));
  const dest = ns(dl.DestPath);
  showToast(text, 'success', {
    label: 'Ver',
    onClick: function() {
      focusDownload(id);
    }
  }, dest ? {label: 'Pasta:', name: dirOf(dest)} : undefined);
}

function onError(id, d) {
  if (d && d.warning && !d.error) return;
  const dl = downloads.get(id) || {ID: id};
  const wasError = dl.Status === 'error';
  const message = (d && d.error) || 'Erro';
  dl.ErrorMessage = message;
  setDownloadStatus(dl, 'error');
  redrawOne(id);
  if (wasError || dl.Internal) return;
  showToast('Falha no download: ' + failNotice(dl) + '\n' + message, 'error', {
    label: 'Ver',
    onClick: function() {
      focusDownload(id);
    },
  });
}

function onSmbEnvio(id, d) {
  const dl = downloads.get(id);
  if (!dl) return;
  dl.smbEnvio = d;
  if (d.status === 'feito' && d.local_removido === true && d.dest) dl.DestPath = nsValue(d.dest);
  updateCard(id);
  if (d.status === 'erro' && !dl.smbErroAvisado) {
    dl.smbErroAvisado = true;
    const target = d.pasta ? 'a pasta escolhida' : 'a pasta compartilhada';
    showToast(
        'Não deu para mandar para ' + target + ': ' + (d.error || 'erro') +
            '\nO arquivo continua no app. Tento de novo sozinho.',
        'error',
    );
  }
  if (d.status === 'feito') dl.smbErroAvisado = false;
  if (d.status !== 'enviando' && smbDestOnView()) loadSmbDest();
}

function wishlistItemId(it) {
  return it.id !== undefined ? it.id : it.ID;
}

function onWishlistMatch(d) {
  if (d.wishlist_id !== undefined && d.wishlist_id !== null) {
    const item = wishlistItems.find(function(it) {
      return Number(wishlistItemId(it)) === Number(d.wishlist_id);
    });
    if (item) {
      item.Status = 'completed';
      refreshWishlistRow(wishlistItemId(item));
    } else {
      quiet(loadWishlist());
    }
    api('GET', '/wishlist/stats').then(updateWishlistStats).catch(function() {});
  }
  if (d.title) showWishlistMatchToast(d);
}

function onStoreScanItem(d) {
  const item = storeItems.find(function(it) {
    return (it.id !== undefined ? it.id : it.ID) === d.id;
  });
  if (!item) return;
  Object.assign(item, d);
  item.scan_status = d.status;
  // The event's short names onto the item's own keys.
  if (d.source !== undefined) item.source_name = d.source;
  if (d.size !== undefined) item.file_size_bytes = d.size;
  if (d.score !== undefined) item.match_score = d.score;
  renderStoreGrid();
}
