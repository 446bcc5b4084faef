// The shared-folder destination against a real smbd on loopback (the test server's --smbd): the
// server's address lists its shares and a guest one connects; the keep-a-copy switch waits for "Conectar" while the field holds an
// unsaved link; a private share asks for a login, shows the server's sentence for a wrong password
// and connects with the right one. Needs root for smbd: skips saying why, or fails under
// MOXEL_REQUIRE_SMBD=1.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';

import { waitToast } from './downloads-support.mjs';
import { pageTest, useBrowser } from './support/browser.mjs';
import { noSecretInDom } from './support/secrets.mjs';
import { ServerUnavailable, startServer } from './support/server.mjs';
import { openSettings } from './settings-support.mjs';

useBrowser();
let server = null;
let unavailable = '';
before(async () => {
  try {
    server = await startServer({ smbd: true });
  } catch (err) {
    if (!(err instanceof ServerUnavailable)) throw err;
    unavailable = err.message;
  }
});
after(async () => {
  await server?.stop();
});

async function connect(page) {
  await page.getByRole('button', { name: 'Conectar' }).click();
}

async function savedDestination() {
  return (await server.api('/api/smb/destino')).json();
}

pageTest('shared folder: a guest share, the keep-a-copy switch, and a private share with its login', async ({ page, t }) => {
  if (!server) {
    t.skip(unavailable);
    return;
  }
  const smb = await (await server.api('/api/test/smbd')).json();
  const puts = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && new URL(r.url()).pathname === '/api/smb/destino') puts.push(JSON.parse(r.postData()));
  });
  await openSettings(page, server);
  const status = page.locator('#st-smb-status');
  const field = page.locator('#st-smb-url');
  const keep = page.locator('#st-smb-manter');
  assert.equal(await status.textContent(), 'Desligada. Os downloads ficam só no aparelho.');

  // The server's address alone lists its shares as buttons; one of them connects.
  await field.fill(smb.jogos.replace(/Jogos$/, ''));
  await connect(page);
  const options = page.locator('#st-smb-opts button');
  await options.first().waitFor();
  assert.deepEqual((await options.allTextContents()).sort(), ['Jogos', 'fotos', 'privado']);
  await options.filter({ hasText: 'Jogos' }).click();
  await waitToast(page, (m) => m.msg === 'Pasta compartilhada ligada');
  assert.equal(await field.inputValue(), smb.jogos);
  assert.equal(await status.textContent(), 'Pasta compartilhada pronta. Cada download que terminar vai para lá.');
  await openSettings(page, server);
  assert.equal(await status.textContent(), 'Ligada. Nada enviado ainda.');
  assert.equal(await field.inputValue(), smb.jogos);
  assert.equal(puts.length, 2, 'one PUT for the address, one for the share');

  // With an unsaved link in the field the switch only waits for "Conectar".
  await field.fill(smb.privado);
  for (const want of [true, false]) {
    const read = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/smb/destino' && r.request().method() === 'GET');
    await keep.click();
    await read;
    assert.equal(await keep.isChecked(), want);
  }
  await field.fill(smb.jogos);
  await keep.click();
  await waitToast(page, (m) => m.msg === 'Cópia fica no aparelho');
  assert.deepEqual(puts.slice(2), [{ url: smb.jogos, manter: true }], 'only the saved link\'s switch was sent');
  assert.equal((await savedDestination()).manter, true);

  // A private share asks for a login, refuses a wrong password and takes the right one.
  await field.fill(smb.privado);
  await connect(page);
  await status.filter({ hasText: 'Essa pasta compartilhada pede usuário e senha.' }).waitFor();
  assert.ok(await page.locator('#st-smb-login').isVisible());
  await page.waitForFunction(() => document.activeElement?.id === 'st-smb-user');
  await page.locator('#st-smb-user').fill(smb.user);
  await page.locator('#st-smb-pass').fill('senha-errada');
  await connect(page);
  await status.filter({ hasText: 'Usuário ou senha não conferem.' }).waitFor();
  assert.equal((await savedDestination()).url, smb.jogos, 'a refused share leaves the saved one');
  await page.locator('#st-smb-pass').fill(smb.password);
  await connect(page);
  await waitToast(page, (m) => m.msg === 'Pasta compartilhada ligada');
  assert.equal(await page.locator('#st-smb-pass').inputValue(), '');
  assert.ok(await page.locator('#st-smb-login').isHidden());
  assert.equal((await savedDestination()).url, smb.privado);
  await noSecretInDom(page, smb.password);
});
