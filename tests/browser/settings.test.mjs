// The settings' behaviour on the real server: keys, passwords and cookies never in the page and
// sent only when typed; values that read back; switches; the number's range; health; licences.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { waitToast } from './downloads-support.mjs';
import { HOSTILE_NAMES } from './support/file-server.mjs';
import { pageTest, useBrowser } from './support/browser.mjs';
import { noSecretInDom } from './support/secrets.mjs';
import { startServer, testFileRoot, useServer } from './support/server.mjs';
import { openSettings, serverSettings, settingsPuts } from './settings-support.mjs';

useBrowser();
const server = useServer();

const KEY_SHORT = 'k9X2qa';
const KEY_DOTS = 'Zq7K...Wm4Xv9Tr';
const ROMM_PASS = 'SenhaRomm-8842';
const COOKIES = 'logged-in-user=eu%40exemplo; logged-in-sig=Sg9pQ77xLmNa';

async function saveKeys(page) {
  await page.getByRole('button', { name: 'Salvar tokens' }).click();
  await waitToast(page, (m) => m.msg === 'Tokens salvos' && m.sub === 'Já estão valendo');
  await page.locator('#toast-stack .toast').evaluateAll((ts) => ts.forEach((t) => t.remove()));
}

pageTest('keys are sent only when typed, read "Configurado" and never show in the page', async ({ page }) => {
  const puts = settingsPuts(page);
  await openSettings(page, server);
  await saveKeys(page);
  assert.deepEqual(puts, [], 'saving untouched fields sends nothing');

  await page.locator('#st-github_token').fill(KEY_SHORT);
  await saveKeys(page);
  assert.deepEqual(puts, [{ key: 'github_token', value: KEY_SHORT }]);
  await page.locator('#st-github_token-state', { hasText: 'Configurado' }).waitFor();
  assert.equal(await page.locator('#st-github_token').inputValue(), '');
  assert.equal(await page.locator('#st-github_token').getAttribute('autocomplete'), 'off');
  await saveKeys(page);
  assert.equal(puts.length, 1, 'a saved key is not sent again');

  await page.locator('#st-thegamesdb_api_key').fill(KEY_DOTS);
  await page.locator('#sec-chaves [data-eye="st-thegamesdb_api_key"]').click();
  assert.equal(await page.locator('#st-thegamesdb_api_key').getAttribute('type'), 'text');
  await saveKeys(page);
  assert.deepEqual(puts[1], { key: 'thegamesdb_api_key', value: KEY_DOTS }, 'a key holding "..." is sent');
  await page.locator('#st-note-chaves', { hasText: '2 de 3 configurados' }).waitFor();
  for (const part of [KEY_SHORT, KEY_DOTS, KEY_DOTS.slice(0, 4), KEY_DOTS.slice(-4)]) await noSecretInDom(page, part);

  await openSettings(page, server);
  await page.locator('#st-thegamesdb_api_key-state', { hasText: 'Configurado' }).waitFor();
  assert.equal(await page.locator('#st-google_drive_api_key-state').textContent(), 'Não configurado');
  for (const part of [KEY_SHORT, KEY_DOTS, KEY_DOTS.slice(0, 4), KEY_DOTS.slice(-4)]) await noSecretInDom(page, part);
});

pageTest('folders, RomM and the number read back; an empty RomM password keeps the saved one', async ({ page }) => {
  const puts = settingsPuts(page);
  await openSettings(page, server);
  const root = `${server.dir}/biblioteca-nova`;
  await page.locator('#st-root').fill(root);
  await page.locator('#st-max').fill('5');
  await page.locator('#st-romm-lib').fill('/mnt/nas/roms');
  await page.locator('#st-romm-url').fill('http://127.0.0.1:9/romm');
  await page.locator('#st-romm-user').fill('jogador');
  await page.locator('#sec-romm .st-save').click();
  await page.locator('#st-note-romm', { hasText: 'Salvo agora' }).waitFor();
  assert.deepEqual(puts.map((p) => p.key),
    ['cloud_drive_root', 'max_concurrent_downloads', 'romm_lib_mount', 'romm_url', 'romm_user']);
  assert.equal(await page.locator('#st-max-note').textContent(), 'Vale quando o programa abrir de novo.');

  await page.locator('#st-romm-pass').fill(ROMM_PASS);
  await page.locator('#sec-romm .st-save').click();
  await page.waitForFunction(() => document.getElementById('st-romm-pass').placeholder === 'Salva. Digite só para trocar.');
  assert.equal(puts.filter((p) => p.key === 'romm_pass').length, 1);
  assert.equal(await page.locator('#st-romm-pass').inputValue(), '');
  await noSecretInDom(page, ROMM_PASS);

  await openSettings(page, server);
  await page.waitForFunction((r) => document.getElementById('st-root').value === r, root);
  assert.equal(await page.locator('#st-max').inputValue(), '5');
  assert.equal(await page.locator('#st-romm-lib').inputValue(), '/mnt/nas/roms');
  assert.equal(await page.locator('#st-romm-url').inputValue(), 'http://127.0.0.1:9/romm');
  assert.equal(await page.locator('#st-romm-user').inputValue(), 'jogador');
  assert.equal(await page.locator('#st-romm-pass').inputValue(), '');
  await noSecretInDom(page, ROMM_PASS);
  const before = puts.length;
  await page.locator('#sec-romm .st-save').click();
  await page.locator('#st-note-romm', { hasText: 'Salvo agora' }).waitFor();
  assert.equal(puts.slice(before).filter((p) => p.key === 'romm_pass').length, 0);
});

pageTest('the number takes 1 to 20 only; switches save at once and read back', async ({ page }) => {
  const puts = settingsPuts(page);
  await openSettings(page, server);
  for (const bad of ['0', '21', '2.5', '1e1', '-3']) {
    await page.locator('#st-max').fill(bad);
    await page.locator('#sec-downloads .st-save').click();
    assert.equal(await page.locator('#st-max-error').textContent(), 'Use um número de 1 a 20.');
  }
  assert.equal(puts.length, 0, 'nothing is sent for a number out of range');
  for (const bad of ['abc', '0', '21']) {
    const res = await server.api('/api/settings', { method: 'PUT', body: { key: 'max_concurrent_downloads', value: bad } });
    assert.equal(res.status, 400, `the server refuses ${bad}`);
  }

  const boxart = page.locator('#st-fetch-boxart');
  assert.ok(await boxart.isChecked(), 'covers are on when nothing is saved');
  await boxart.click();
  await waitToast(page, (m) => m.msg === 'Desligado');
  assert.deepEqual(puts, [{ key: 'fetch_boxart', value: '0' }]);
  assert.equal((await serverSettings(server)).fetch_boxart, '0');

  await openSettings(page, server);
  assert.ok(!(await page.locator('#st-fetch-boxart').isChecked()), 'the switch reads back off');
});

pageTest('cookies: their field errors, "Sessão salva", and never in the page', async ({ page }) => {
  await openSettings(page, server);
  assert.equal(await page.locator('#st-cookies-status').textContent(), 'Sem sessão');
  const save = page.getByRole('button', { name: 'Salvar cookies' });
  await save.click();
  assert.equal(await page.locator('#st-cookies-error').textContent(), 'Cole os cookies primeiro.');
  await page.locator('#st-cookies').fill('logged-in-user=eu');
  assert.equal(await page.locator('#st-cookies-error').textContent(), '');
  await save.click();
  assert.equal(await page.locator('#st-cookies-error').textContent(), 'Faltou logged-in-user ou logged-in-sig. Copie os dois.');
  await page.locator('#st-cookies').fill(COOKIES);
  await save.click();
  await page.locator('#st-cookies-status', { hasText: 'Sessão salva' }).waitFor();
  assert.equal(await page.locator('#st-cookies').inputValue(), '');
  await noSecretInDom(page, 'Sg9pQ77xLmNa');
  await openSettings(page, server);
  await page.locator('#st-cookies-status', { hasText: 'Sessão salva' }).waitFor();
  assert.equal(await page.locator('#st-cookies').inputValue(), '');
  await noSecretInDom(page, 'Sg9pQ77xLmNa');
  assert.ok(await page.locator('#sec-archive .st-net-warn').isHidden(), 'no network warning on loopback');
});

// A yt-dlp that answers its version with a hostile text, first on the server's PATH.
function hostileYtDlp() {
  const dir = join(testFileRoot(), 'fake-bin');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'version.txt'), `${HOSTILE_NAMES[0]}\n`);
  writeFileSync(join(dir, 'yt-dlp'), `#!/bin/sh\nexec cat "${join(dir, 'version.txt')}"\n`, { mode: 0o755 });
  return { PATH: `${dir}:${process.env.PATH}` };
}

pageTest('health: three rows, a stopped server, the yt-dlp text as text, licences fetched once; a switch the server never got goes back',
  { allowConsole: [/WebSocket connection to .* failed/, /ERR_CONNECTION_REFUSED/] }, async ({ page }) => {
    const own = await startServer({ env: hostileYtDlp() });
    let licences = 0;
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/licencas.txt') licences++; });
    await openSettings(page, own);
    const rows = page.locator('#st-health .st-hrow');
    assert.equal(await rows.count(), 3);
    assert.deepEqual(await rows.locator('.st-hlabel').allTextContents(), ['Servidor', 'Motor', 'yt-dlp']);
    assert.equal(await rows.nth(2).locator('.st-hvalue').textContent(), HOSTILE_NAMES[0]);
    assert.equal(await page.locator('#st-health .st-dot').count(), 3);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#st-pair').textContent(), 'Só este computador abre o app.',
      'a server on loopback only needs no pairing');

    const details = page.locator('#st-licences');
    assert.equal(await page.locator('#st-licences-text').textContent(), 'Carregando…');
    await details.locator('summary').click();
    await page.waitForFunction(() => document.getElementById('st-licences-text').textContent.startsWith('Moxel Downloader'));
    await details.locator('summary').click();
    await details.locator('summary').click();
    assert.equal(licences, 1, 'the list is fetched once');

    await own.stop();
    await page.locator('#sec-status .st-save').click();
    await page.locator('#st-health-note', { hasText: 'Não deu para falar com o servidor' }).waitFor();
    assert.equal(await rows.count(), 1);
    assert.equal(await rows.first().locator('.st-hvalue').textContent(), 'sem resposta');

    const romm = page.locator('#st-romm-enabled');
    await romm.click();
    await waitToast(page, (m) => m.msg.startsWith('Não deu para mudar: '));
    assert.ok(!(await romm.isChecked()), 'a switch the server did not take goes back');
  });
