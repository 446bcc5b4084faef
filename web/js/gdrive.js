// Drive folder dialog ("Baixar por console"), and the recognition of a Drive folder link, which
// the link field explores instead of posting.

function isDriveFolder(text) {
  const s = String(text || '').trim();
  let u;
  try {
    u = new URL(s);
  } catch (e) {
    return false;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return false;
  const host = u.hostname.toLowerCase();
  if (host !== 'drive.google.com' && host !== 'docs.google.com') return false;
  const rest = (u.pathname + u.search + u.hash).toLowerCase();
  return rest.includes('folders/') || rest.includes('embeddedfolderview');
}

// ---- The folder dialog: a folder's files grouped by console, queued by group ----

let driveState = null;

// A skipped subfolder's path without its root and without "Opção N" levels.
function driveSkippedLabel(path) {
  return String(path || '')
      .split('/')
      .slice(1)
      .filter(function(seg) {
        const bare = seg.normalize('NFD').replace(/[\u0300-\u036f]/g, '').trim().toLowerCase();
        return !/^opcao\s*\d+$/.test(bare);
      })
      .join('/');
}

function driveCategoryOptions() {
  const sel = document.getElementById('cat-override');
  const opts = sel ? Array.from(sel.options) : [];
  return opts.map(function(o) {
    return '<option value="' + escHtml(o.value) + '"' + (o.value ? ' data-no-i18n' : '') + '>' +
           escHtml(o.value ? o.textContent : 'Pelo tipo de arquivo') + '</option>';
  }).join('');
}

function openDriveFolder(url, nome) {
  driveState = {url: url, groups: [], unknownAs: '', loading: true};
  const state = driveState;
  $id('drive-modal-title').textContent = nome || 'Pasta do Google Drive';
  const sub = $id('drive-sub');
  sub.textContent = String(url || '').replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
  sub.title = url || '';
  const line = $id('drive-line');
  line.className = 'drive-line';
  line.textContent = 'Lendo a pasta. Em pasta grande isso leva alguns minutos.';
  $id('drive-bar').hidden = false;
  $id('drive-groups').innerHTML = '<div class="skel skel-line" aria-hidden="true"></div>'.repeat(5);
  driveRenderFoot();
  openModal('drive-modal', '.modal-close');
  api('POST', '/gdrive/preview', {url: url})
      .then(function(r) {
        if (driveState !== state) return;
        state.loading = false;
        const groups = Array.isArray(r.groups) ? r.groups : [];
        state.groups = groups.map(function(g) {
          return {category: g.category || '', count: Number(g.count) || 0,
                  examples: Array.isArray(g.examples) ? g.examples : [], checked: groups.length === 1};
        });
        $id('drive-modal-title').textContent = nome || r.name || 'Pasta do Google Drive';
        driveRenderLine(r);
        driveRenderGroups();
      })
      .catch(function(err) {
        if (driveState !== state) return;
        state.loading = false;
        $id('drive-bar').hidden = true;
        $id('drive-line').textContent = 'Não deu para abrir a pasta: ' + err.message;
        $id('drive-groups').textContent = '';
        driveRenderFoot();
      });
}

function driveRenderLine(r) {
  const total = Number(r.total) || 0;
  const n = driveState.groups.length;
  let text = total + ' ' + plural(total, 'arquivo', 'arquivos') + ' em ' + n + ' ' +
             plural(n, 'grupo', 'grupos') + '. Marque o que quer baixar.';
  const skipped = Array.isArray(r.skipped) ? r.skipped : [];
  if (r.truncated) text += ' A pasta passou do limite e só parte dela foi lida.';
  if (skipped.length) {
    const shown = skipped.slice(0, 6).map(driveSkippedLabel);
    text += ' O Google não abriu ' + skipped.length + ' subpasta(s): ' + shown.join(', ') +
            (skipped.length > 6 ? ' e mais ' + (skipped.length - 6) : '') + '.';
    if (r.api_key === false) {
      text += ' Pasta com milhares de arquivos só abre com a chave do Google Drive (Configurações).';
    }
  }
  if (Number(r.torrents) > 0) text += ' ' + Number(r.torrents) + ' arquivo(s) .torrent ficaram de fora.';
  const line = $id('drive-line');
  line.textContent = text;
  line.className = 'drive-line ' + (r.truncated || skipped.length ? 'is-warning' : 'is-success');
  $id('drive-bar').hidden = true;
}

function driveRenderGroups() {
  const box = $id('drive-groups');
  box.innerHTML = driveState.groups.map(function(g, i) {
    const label = g.category ? (CONSOLE_NAMES[g.category] || g.category) : 'Sem console no nome da pasta';
    const ex = g.examples.join(', ');
    return '<div class="drive-group" data-idx="' + i + '">' +
           '<label class="check"><input type="checkbox" data-idx="' + i + '"' + (g.checked ? ' checked' : '') +
           '><span class="drive-group-ic" aria-hidden="true">' +
           (g.category ? categoryIcon(g.category, 'ic-sm') : icon('triangle-alert', 'ic-sm')) +
           '</span><span class="drive-group-label" data-no-i18n>' + escHtml(label) + '</span></label>' +
           '<span class="drive-group-ex" data-no-i18n title="' + escHtml(ex) + '">' + escHtml(ex) + '</span>' +
           '<span class="drive-group-n num">' + g.count + '</span>' +
           (g.category ? '' : '<select class="select drive-unknown" aria-label="Para onde vão">' +
                                  driveCategoryOptions() + '</select>') +
           '</div>';
  }).join('');
  const unknown = box.querySelector('.drive-unknown');
  if (unknown) unknown.value = driveState.unknownAs;
  driveRenderFoot();
}

function driveRenderFoot() {
  const go = $id('drive-go');
  const st = driveState;
  if (!st || st.loading) {
    $id('drive-count').textContent = 'Aguardando a leitura';
    $id('drive-go-text').textContent = 'Baixar';
    go.disabled = true;
    return;
  }
  let n = 0;
  for (const g of st.groups) {
    if (g.checked) n += g.count;
  }
  $id('drive-count').textContent = n + ' ' + plural(n, 'arquivo', 'arquivos') + ' marcados';
  $id('drive-go-text').textContent = n ? 'Baixar ' + n + ' ' + plural(n, 'arquivo', 'arquivos') : 'Baixar';
  go.disabled = n === 0;
}

async function driveConfirm() {
  const st = driveState;
  if (!st || st.loading) return;
  const go = $id('drive-go');
  setBusy(go, true);
  let r;
  try {
    r = await api('POST', '/downloads', {
      url: st.url,
      categories: st.groups.filter(function(g) {
        return g.checked;
      }).map(function(g) {
        return g.category;
      }),
      unknown_as: st.unknownAs || '',
    });
  } catch (err) {
    setBusy(go, false);
    driveRenderFoot();
    showToast('Não deu para baixar a pasta: ' + err.message, 'error');
    return;
  }
  setBusy(go, false);
  closeDriveModal();
  addFolderDownloads(r);
}

function closeDriveModal() {
  driveState = null;
  closeModal('drive-modal');
}

(function wireDriveDialog() {
  const groups = $id('drive-groups');
  groups.addEventListener('change', function(ev) {
    const st = driveState;
    if (!st) return;
    if (ev.target.classList.contains('drive-unknown')) {
      st.unknownAs = ev.target.value;
      return;
    }
    const g = st.groups[Number(ev.target.dataset.idx)];
    if (g) {
      g.checked = ev.target.checked;
      driveRenderFoot();
    }
  });
  // A click anywhere on a row toggles it; its box, label and select act by themselves.
  groups.addEventListener('click', function(ev) {
    if (ev.target.closest('label, select')) return;
    const row = ev.target.closest('.drive-group');
    const box = row && row.querySelector('input[type="checkbox"]');
    if (box) box.click();
  });
  const all = function(on) {
    if (!driveState || driveState.loading) return;
    driveState.groups.forEach(function(g) {
      g.checked = on;
    });
    driveRenderGroups();
  };
  $id('drive-all').addEventListener('click', () => all(true));
  $id('drive-none').addEventListener('click', () => all(false));
  $id('drive-cancel').addEventListener('click', closeDriveModal);
  $id('drive-go').addEventListener('click', driveConfirm);
})();
