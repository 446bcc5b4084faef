// Settings screen ("Configurações"): folders, downloads, keys, RomM, Internet Archive cookies,
// the shared folder, health, pairing links and credits. No secret the server holds ever enters
// the page: key, password and cookie fields start empty and are sent only when typed into.

const SWITCH_KEYS = {
  fetch_boxart: ['1', '0'],
  romm_enabled: ['true', 'false'],
  romm_auto_scan: ['true', 'false'],
};
const SECRET_KEYS = ['github_token', 'thegamesdb_api_key', 'google_drive_api_key'];
const MAX_CONCURRENT_MIN = 1;
const MAX_CONCURRENT_MAX = 20;
const SMB_RETRY_RELOAD_MS = 1500;

let settingsValues = {};
let destinoBefore = {jogos: '', emuladores: ''};
let maxSaved = '';
let licencesLoaded = false;
let settingsSection = null;
// The pairing links with their keys: only here, never in the document.
let pairingLinks = [];

function pageOnLoopback() {
  const h = location.hostname.replace(/^\[|\]$/g, '');
  return h === 'localhost' || h === '::1' || /^127\.\d+\.\d+\.\d+$/.test(h);
}

// ---- Opening and loading --------------------------------------------------------------------

// The cards read busy until every load of the latest opening has settled.
let settingsOpening = 0;

async function openSettingsScreen() {
  closeSettingsSection();
  document.querySelectorAll('#settings-body .st-net-warn').forEach(function(p) {
    p.hidden = pageOnLoopback();
  });
  const mine = ++settingsOpening;
  const cards = $id('st-cards');
  cards.setAttribute('aria-busy', 'true');
  await Promise.allSettled([loadHealth(), loadSettings(), loadSmbDest(), loadPairing()]);
  if (mine === settingsOpening) cards.removeAttribute('aria-busy');
}

async function loadDestino() {
  try {
    const d = await api('GET', '/pastas/destino');
    $id('st-root').placeholder = d.raiz || '';
    $id('st-sum-pastas').textContent = d.raiz || '';
    $id('st-jogos').value = d.jogos || '';
    $id('st-emuladores').value = d.emuladores || '';
    destinoBefore = {jogos: d.jogos || '', emuladores: d.emuladores || ''};
  } catch (e) {
    // The fields keep what they hold.
  }
}

async function loadSettings() {
  await loadDestino();
  let s;
  try {
    s = await api('GET', '/settings');
  } catch (e) {
    return;
  }
  settingsValues = s && typeof s === 'object' ? s : {};
  const has = function(k) {
    return Object.prototype.hasOwnProperty.call(settingsValues, k);
  };
  const text = function(k) {
    return has(k) && settingsValues[k] !== null ? String(settingsValues[k]) : '';
  };
  if (text('cloud_drive_root')) $id('st-root').value = text('cloud_drive_root');
  if (has('max_concurrent_downloads')) $id('st-max').value = text('max_concurrent_downloads');
  maxSaved = $id('st-max').value;
  $id('st-max-note').textContent = '';
  $id('st-fetch-boxart').checked = text('fetch_boxart') !== '0';
  $id('st-romm-enabled').checked = text('romm_enabled') === 'true' || text('romm_enabled') === '1';
  $id('st-romm-scan').checked = text('romm_auto_scan') === 'true' || text('romm_auto_scan') === '1';
  if (text('romm_lib_mount')) $id('st-romm-lib').value = text('romm_lib_mount');
  if (text('romm_url')) $id('st-romm-url').value = text('romm_url');
  if (text('romm_user')) $id('st-romm-user').value = text('romm_user');
  $id('st-romm-pass').placeholder = text('romm_pass') ? 'Salva. Digite só para trocar.' : '';
  let keys = 0;
  for (const k of SECRET_KEYS) {
    const set = text(k) !== '';
    if (set) keys++;
    $id('st-' + k + '-state').textContent = set ? 'Configurado' : 'Não configurado';
    $id('st-' + k).placeholder = set ? 'Configurado' : 'Não configurado';
  }
  $id('st-note-chaves').textContent = keys + ' de 3 configurados';
  const cookies = text('archiveorg_cookies');
  const session = cookies !== '' && cookies.indexOf('deleted') < 0;
  $id('st-cookies-status').textContent = session ? 'Sessão salva' : 'Sem sessão';
  $id('st-cookies-status').classList.toggle('is-ok', session);
  $id('st-sum-downloads').textContent = (text('max_concurrent_downloads') || '3') + ' ao mesmo tempo';
  $id('st-sum-chaves').textContent = keys + ' de 3';
  $id('st-sum-romm').textContent = $id('st-romm-enabled').checked ? 'Ligado' : 'Desligado';
  $id('st-sum-archive').textContent = session ? 'Sessão salva' : 'Sem sessão';
  $id('st-sum-idioma').textContent = MOXEL_LANG === 'en' ? 'English' : 'Português';
}

// ---- Health ---------------------------------------------------------------------------------

function healthRow(label, value, ok) {
  return '<div class="st-hrow"><span class="st-dot ' + (ok ? 'is-ok' : 'is-error') + '" aria-hidden="true">' +
         '</span><span class="st-hlabel">' + escHtml(label) + '</span><span class="st-hvalue mono" data-no-i18n>' +
         escHtml(value) + '</span></div>';
}

async function loadHealth() {
  const box = $id('st-health');
  let h;
  try {
    h = await api('GET', '/healthz');
  } catch (e) {
    box.innerHTML = healthRow('Servidor', 'sem resposta', false);
    $id('st-health-note').textContent = 'Não deu para falar com o servidor';
    return;
  }
  const aria = String(h.aria2 || '');
  const yt = String(h.ytdlp || '');
  const ytOk = yt !== '' && !/não|not|error/i.test(yt);
  box.innerHTML = healthRow('Servidor', 'ok · ' + location.host, true) +
                  healthRow('Motor', aria === 'connected' ? 'aria2 conectado' : aria || 'sem resposta',
                            aria === 'connected') +
                  healthRow('yt-dlp', yt || 'não encontrado', ytOk);
  $id('st-health-note').textContent = 'Atualizado agora';
}

// ---- Pairing --------------------------------------------------------------------------------

async function loadPairing() {
  const box = $id('st-pair');
  pairingLinks = [];
  let r;
  try {
    r = await api('GET', '/pareamento');
  } catch (e) {
    box.hidden = true;
    box.textContent = '';
    return;
  }
  const links = Array.isArray(r.links) ? r.links.filter(function(l) {
    return typeof l === 'string' && l;
  }) : [];
  box.hidden = false;
  if (!r.required || !links.length) {
    box.innerHTML = '<p class="field-hint">Só este computador abre o app.</p>';
    return;
  }
  pairingLinks = links;
  box.innerHTML = '<h4 class="st-pair-title">Abrir em outro aparelho</h4><p class="field-hint">Abra um destes ' +
                  'endereços no celular ou em outro computador da mesma rede. O link leva a chave de acesso: ' +
                  'guarde-o como uma senha.</p>' + links.map(function(l, i) {
                    let shown = '';
                    try {
                      const u = new URL(l);
                      shown = u.origin + u.pathname;
                    } catch (e) {
                      shown = '';
                    }
                    return '<div class="st-pair-row"><span class="mono" data-no-i18n>' + escHtml(shown) + '</span>' +
                           '<button class="btn btn-sm" type="button" data-pair="' + i + '">' + icon('copy', 'ic-sm') +
                           '<span>Copiar link</span></button></div>';
                  }).join('');
}

// ---- Saving ---------------------------------------------------------------------------------

function putSetting(key, value) {
  return api('PUT', '/settings', {key: key, value: value});
}

function maxFieldError() {
  const field = $id('st-max');
  const raw = field.value.trim();
  const bad = 'Use um número de 1 a 20.';
  // Text the field cannot read as a number leaves its value empty.
  if (!raw) return field.validity.badInput ? bad : '';
  // Digits only: "1e1" is a number to the field but not to the server.
  const n = Number(raw);
  return /^\d+$/.test(raw) && n >= MAX_CONCURRENT_MIN && n <= MAX_CONCURRENT_MAX ? '' : bad;
}

async function saveGeneralSettings(btn) {
  const bad = maxFieldError();
  $id('st-max-error').textContent = bad;
  if (bad) {
    $id('st-max').setAttribute('aria-invalid', 'true');
    $id('st-max').focus();
    return;
  }
  $id('st-max').removeAttribute('aria-invalid');
  const note = btn.closest('.st-card').querySelector('.st-note');
  const steps = [];
  const root = $id('st-root').value.trim();
  if (root) steps.push(() => putSetting('cloud_drive_root', root));
  for (const k of ['jogos', 'emuladores']) {
    const v = $id('st-' + k).value.trim();
    if (v && v !== destinoBefore[k]) steps.push(() => api('PUT', '/pastas/' + k, {path: v}));
  }
  const max = $id('st-max').value.trim();
  if (max) steps.push(() => putSetting('max_concurrent_downloads', max));
  for (const [k, id] of [['romm_lib_mount', 'st-romm-lib'], ['romm_url', 'st-romm-url'], ['romm_user', 'st-romm-user']]) {
    const v = $id(id).value.trim();
    if (v) steps.push(() => putSetting(k, v));
  }
  const pass = $id('st-romm-pass').value;
  if (pass) steps.push(() => putSetting('romm_pass', pass));
  setBusy(btn, true);
  try {
    for (const step of steps) await step();
  } catch (err) {
    if (note) note.textContent = 'Não salvou';
    showToast('Não deu para salvar: ' + err.message, 'error');
    return;
  } finally {
    setBusy(btn, false);
  }
  $id('st-romm-pass').value = '';
  // A changed number reaches the queue only when the program opens again.
  const changed = max && max !== maxSaved;
  await loadSettings();
  $id('st-max-note').textContent = changed ? 'Vale quando o programa abrir de novo.' : '';
  if (note) note.textContent = 'Salvo agora';
  showToast('Configurações salvas', 'success');
}

async function saveKeys(btn) {
  const sends = [];
  for (const k of SECRET_KEYS) {
    const field = $id('st-' + k);
    const v = field.value.trim();
    if (field.dataset.dirty === '1' && v) sends.push([k, v]);
  }
  setBusy(btn, true);
  try {
    for (const [k, v] of sends) await putSetting(k, v);
  } catch (err) {
    showToast('Não deu para salvar os tokens: ' + err.message, 'error');
    return;
  } finally {
    setBusy(btn, false);
  }
  for (const k of SECRET_KEYS) {
    const field = $id('st-' + k);
    field.value = '';
    field.dataset.dirty = '';
    field.type = 'password';
  }
  document.querySelectorAll('#sec-chaves .st-eye').forEach(function(b) {
    b.setAttribute('aria-pressed', 'false');
    b.setAttribute('aria-label', 'Mostrar');
    b.title = 'Mostrar';
  });
  showToast('Tokens salvos\nJá estão valendo', 'success');
  quiet(loadSettings());
}

function cookiesError(text) {
  $id('st-cookies-error').textContent = text;
  if (text) {
    $id('st-cookies').setAttribute('aria-invalid', 'true');
    $id('st-cookies').focus();
  } else {
    $id('st-cookies').removeAttribute('aria-invalid');
  }
}

async function saveCookies(btn) {
  const v = $id('st-cookies').value.trim();
  if (!v) {
    cookiesError('Cole os cookies primeiro.');
    return;
  }
  if (v.indexOf('logged-in-user') < 0 || v.indexOf('logged-in-sig') < 0) {
    cookiesError('Faltou logged-in-user ou logged-in-sig. Copie os dois.');
    return;
  }
  setBusy(btn, true);
  try {
    await putSetting('archiveorg_cookies', v);
  } catch (err) {
    $id('st-cookies-status').textContent = 'Falhou';
    showToast('Não deu para salvar os cookies: ' + err.message, 'error');
    return;
  } finally {
    setBusy(btn, false);
  }
  $id('st-cookies').value = '';
  $id('st-cookies-status').textContent = 'Sessão salva';
  $id('st-cookies-status').classList.add('is-ok');
  showToast('Cookies salvos\nItens que pedem login no Internet Archive já podem ser baixados.', 'success');
}

async function onSwitch(box) {
  const key = box.dataset.switch;
  const [on, off] = SWITCH_KEYS[key];
  const want = box.checked;
  try {
    await putSetting(key, want ? on : off);
  } catch (err) {
    box.checked = !want;
    showToast('Não deu para mudar: ' + err.message, 'error');
    return;
  }
  showToast(want ? 'Ligado' : 'Desligado', 'info');
}

// ---- Shared folder --------------------------------------------------------------------------

let smbLast = null;

function renderSmbDest(st, message) {
  const line = $id('st-smb-status');
  let text = message || '';
  if (!text && st) {
    if (!st.url) {
      text = 'Desligada. Os downloads ficam só no aparelho.';
    } else {
      const parts = [];
      if (Number(st.enviando) > 0) parts.push('enviando agora');
      if (Number(st.pendentes) > 0) parts.push(st.pendentes + ' na fila');
      if (Number(st.erros) > 0) parts.push(st.erros + ' sem enviar (' + (st.ultimo_erro || 'erro') + ')');
      if (Number(st.feitos) > 0) parts.push(st.feitos + ' enviados');
      text = 'Ligada. ' + (parts.length ? parts.join(', ') + '.' : 'Nada enviado ainda.');
    }
  }
  line.textContent = text;
  const opts = st && Array.isArray(st.opcoes) ? st.opcoes : [];
  line.classList.toggle('is-error', !!st && st.ok === false && !opts.length);
  $id('st-smb-retry').hidden = !(st && st.url && Number(st.erros) > 0);
  $id('st-smb-login').hidden = !(st && st.precisa_login);
  $id('st-smb-opts').innerHTML = opts.map(function(o, i) {
    return '<button class="btn btn-sm" type="button" data-opt="' + i + '">' + icon('folder', 'ic-sm') +
           '<span data-no-i18n>' + escHtml(o.nome || '') + '</span></button>';
  }).join('');
}

async function loadSmbDest() {
  let st;
  try {
    st = await api('GET', '/smb/destino');
  } catch (e) {
    return;
  }
  smbLast = st;
  const field = $id('st-smb-url');
  if (document.activeElement !== field) field.value = st.url || '';
  $id('st-smb-manter').checked = !!st.manter;
  renderSmbDest(st);
}

function smbDestOnView() {
  return currentScreen === 'settings';
}

async function saveSmbDest() {
  let r;
  try {
    r = await api('PUT', '/smb/destino', {
      url: $id('st-smb-url').value.trim(),
      user: $id('st-smb-user').value.trim(),
      pass: $id('st-smb-pass').value,
      manter: $id('st-smb-manter').checked,
    });
  } catch (err) {
    renderSmbDest(smbLast, err.message);
    $id('st-smb-status').classList.add('is-error');
    return;
  }
  smbLast = r;
  renderSmbDest(r, r.mensagem);
  if (r.ok) {
    $id('st-smb-url').value = r.url || '';
    $id('st-smb-pass').value = '';
    showToast(r.url ? 'Pasta compartilhada ligada' : 'Pasta compartilhada desligada', 'success');
  } else if (r.precisa_login) {
    $id('st-smb-user').focus();
  }
}

async function onSmbManter() {
  const box = $id('st-smb-manter');
  const want = box.checked;
  let st;
  try {
    st = await api('GET', '/smb/destino');
  } catch (err) {
    box.checked = !want;
    showToast('Não deu para mudar: ' + err.message, 'error');
    return;
  }
  // An unsaved link waits for "Conectar".
  if (!st.url || st.url !== $id('st-smb-url').value.trim()) return;
  try {
    await api('PUT', '/smb/destino', {url: st.url, manter: want});
  } catch (err) {
    box.checked = !want;
    showToast('Não deu para mudar: ' + err.message, 'error');
    return;
  }
  showToast(want ? 'Cópia fica no aparelho' : 'Cópia sai do aparelho depois de enviada', 'info');
}

async function retrySmb() {
  try {
    await api('POST', '/smb/destino/reenviar');
  } catch (err) {
    showToast(err.message, 'error');
    return;
  }
  showToast('Tentando enviar de novo', 'info');
  setTimeout(function() {
    quiet(loadSmbDest());
  }, SMB_RETRY_RELOAD_MS);
}

// ---- Sections -------------------------------------------------------------------------------

function openSettingsSection(id) {
  const card = $id(id);
  if (!card) return;
  settingsSection = id;
  $id('settings-body').classList.add('st-one');
  document.querySelectorAll('#st-cards .st-card').forEach(function(c) {
    c.classList.toggle('is-open', c.id === id);
  });
  $id('st-back').hidden = false;
  $id('top-title').textContent = card.querySelector('.st-card-title').textContent;
  const main = document.getElementById('main');
  if (main) main.scrollTop = 0;
  $id('st-back').focus();
}

// Returns whether it closed an open section (the Escape cascade asks).
function closeSettingsSection() {
  if (!settingsSection) return false;
  const was = settingsSection;
  settingsSection = null;
  $id('settings-body').classList.remove('st-one');
  document.querySelectorAll('#st-cards .st-card').forEach(function(c) {
    c.classList.remove('is-open');
  });
  $id('st-back').hidden = true;
  if (currentScreen === 'settings') $id('top-title').textContent = 'Configurações';
  const row = document.querySelector('#st-mlist [data-sec="' + was + '"]');
  if (row && row.offsetParent) row.focus();
  return true;
}

function scrollToSection(id) {
  const card = $id(id);
  const main = document.getElementById('main');
  if (!card || !main) return;
  const top = card.getBoundingClientRect().top - main.getBoundingClientRect().top + main.scrollTop - 24;
  // The chosen section stays marked while the smooth scroll passes the others.
  const end = Math.max(0, Math.min(top, main.scrollHeight - main.clientHeight));
  stScrollTarget = Math.abs(main.scrollTop - end) < 2 ? null : end;
  main.scrollTo({top: top, behavior: 'smooth'});
  markSection(id);
}

function markSection(id) {
  document.querySelectorAll('#st-nav [data-sec]').forEach(function(a) {
    const on = a.dataset.sec === id;
    a.classList.toggle('current', on);
    if (on) a.setAttribute('aria-current', 'true');
    else a.removeAttribute('aria-current');
  });
}

let stScrollTarget = null;

function spySections() {
  if (currentScreen !== 'settings' || isMobile()) return;
  const main = document.getElementById('main');
  if (stScrollTarget !== null) {
    // The last step of the chosen section's scroll ends the hold.
    if (Math.abs(main.scrollTop - stScrollTarget) < 2) stScrollTarget = null;
    return;
  }
  const box = main.getBoundingClientRect();
  const limit = box.top + box.height * 0.4;
  let current = null;
  document.querySelectorAll('#st-cards .st-card').forEach(function(c) {
    const r = c.getBoundingClientRect();
    if (!current && r.bottom > box.top + 32 && r.top < limit) current = c.id;
  });
  if (current) markSection(current);
}

// ---- Licences -------------------------------------------------------------------------------

async function loadLicences() {
  if (licencesLoaded) return;
  const box = $id('st-licences-text');
  try {
    const res = await fetch('licencas.txt');
    if (!res.ok) throw new Error('HTTP ' + res.status);
    box.textContent = await res.text();
    licencesLoaded = true;
  } catch (err) {
    box.textContent = 'Não deu para abrir a lista de licenças: ' + err.message;
  }
}

// ---- Wiring ---------------------------------------------------------------------------------

(function wireSettings() {
  const body = $id('settings-body');
  body.addEventListener('click', function(ev) {
    const save = ev.target.closest('[data-save]');
    if (save) {
      const kind = save.dataset.save;
      if (kind === 'general') saveGeneralSettings(save);
      else if (kind === 'keys') saveKeys(save);
      else if (kind === 'cookies') saveCookies(save);
      else if (kind === 'health') quiet(loadHealth());
      return;
    }
    const eye = ev.target.closest('[data-eye]');
    if (eye) {
      const field = $id(eye.dataset.eye);
      const show = field.type === 'password';
      field.type = show ? 'text' : 'password';
      eye.setAttribute('aria-pressed', show ? 'true' : 'false');
      eye.setAttribute('aria-label', show ? 'Ocultar' : 'Mostrar');
      eye.title = show ? 'Ocultar' : 'Mostrar';
      return;
    }
    const pair = ev.target.closest('[data-pair]');
    if (pair) {
      const link = pairingLinks[Number(pair.dataset.pair)];
      if (link) {
        navigator.clipboard.writeText(link).then(
            () => showToast('Link copiado', 'success'),
            () => showToast('Não deu para copiar', 'error'));
      }
      return;
    }
    const sec = ev.target.closest('[data-sec]');
    if (sec) {
      ev.preventDefault();
      if (sec.classList.contains('st-mrow')) openSettingsSection(sec.dataset.sec);
      else scrollToSection(sec.dataset.sec);
      return;
    }
    const opt = ev.target.closest('[data-opt]');
    if (opt && smbLast && Array.isArray(smbLast.opcoes)) {
      const o = smbLast.opcoes[Number(opt.dataset.opt)];
      if (o) {
        $id('st-smb-url').value = o.path || '';
        saveSmbDest();
      }
    }
  });
  body.addEventListener('change', function(ev) {
    if (ev.target.dataset && ev.target.dataset.switch) onSwitch(ev.target);
  });
  body.addEventListener('input', function(ev) {
    if (ev.target.dataset && ev.target.dataset.secret) ev.target.dataset.dirty = '1';
    if (ev.target.id === 'st-cookies') cookiesError('');
    if (ev.target.id === 'st-max') $id('st-max-error').textContent = maxFieldError();
  });
  body.addEventListener('keydown', function(ev) {
    if (!(ev.key === 's' || ev.key === 'S') || !(ev.ctrlKey || ev.metaKey)) return;
    const card = ev.target.closest('.st-card');
    if (!card) return;
    ev.preventDefault();
    const btn = card.querySelector('.st-foot .btn-primary');
    if (btn && !btn.disabled) btn.click();
  });
  $id('st-back').addEventListener('click', closeSettingsSection);
  $id('st-smb-go').addEventListener('click', saveSmbDest);
  $id('st-smb-url').addEventListener('keydown', function(ev) {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      saveSmbDest();
    }
  });
  $id('st-smb-manter').addEventListener('change', onSmbManter);
  $id('st-smb-retry').addEventListener('click', retrySmb);
  $id('st-cookies-help').addEventListener('click', function() {
    const steps = $id('st-cookies-steps');
    steps.hidden = !steps.hidden;
    const btn = $id('st-cookies-help');
    btn.setAttribute('aria-expanded', steps.hidden ? 'false' : 'true');
    btn.textContent = steps.hidden ? 'Como obter' : 'Fechar instruções';
  });
  $id('st-idioma').value = MOXEL_LANG;
  $id('st-idioma').addEventListener('change', function() {
    setIdioma($id('st-idioma').value);
  });
  $id('st-licences').addEventListener('toggle', function() {
    if ($id('st-licences').open) loadLicences();
  });
  const main = document.getElementById('main');
  if (main) {
    main.addEventListener('scroll', spySections, {passive: true});
    main.addEventListener('scrollend', function() {
      stScrollTarget = null;
      spySections();
    });
    main.addEventListener('wheel', function() {
      stScrollTarget = null;
    }, {passive: true});
  }
})();
