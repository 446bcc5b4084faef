// Pairing another device: with the server listening on every interface, the settings opened on
// this computer list the link of the home-network address and copy it whole, while its key never
// shows in the page; that link opens the app elsewhere, and the address without it is refused.
// run-isolated gives the namespace 10.231.7.1 (MOXEL_ISOLATED_ADDR, root only); without it the
// test skips saying why, or fails under MOXEL_REQUIRE_LAN_HOST=1.
import assert from 'node:assert/strict';
import { networkInterfaces } from 'node:os';
import { test } from 'node:test';

import { waitToast } from './downloads-support.mjs';
import { openPage, useBrowser } from './support/browser.mjs';
import { noSecretInDom } from './support/secrets.mjs';
import { startServer } from './support/server.mjs';
import { openSettings } from './settings-support.mjs';

const LAN_IP = '10.231.7.1';
const browser = useBrowser();

function lanAddressMissing() {
  const here = Object.values(networkInterfaces()).flat().some((a) => a.address === LAN_IP);
  if (here) return '';
  return process.getuid?.() === 0
    ? `${LAN_IP} is not on any interface: run this test through ctest (run-isolated adds it)`
    : `needs root: run-isolated gives the test's namespace ${LAN_IP} only as root`;
}

const SECRET_CARDS = ['#sec-pastas', '#sec-chaves', '#sec-romm', '#sec-archive'];

test('pairing: the link rows copy the whole link, which opens the app elsewhere; none without it', async (t) => {
  const missing = lanAddressMissing();
  // A run that must not pass by skipping (scripts/test, CI) fails instead, as the LAN tests do.
  if (missing && process.env.MOXEL_REQUIRE_LAN_HOST === '1') assert.fail(`${missing} (MOXEL_REQUIRE_LAN_HOST is set)`);
  if (missing) {
    t.skip(missing);
    return;
  }
  const server = await startServer({ bind: '0.0.0.0' });
  const here = await openPage(browser());
  // The pairing list answers 403 to any other device, which the page reads as "no block".
  const phone = await openPage(browser(), { allowConsole: [/status of 403 .*\/api\/pareamento/] });
  try {
    const { page, context } = here;
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(server.url).origin });
    await openSettings(page, server);
    const block = page.locator('#st-pair');
    await block.getByRole('heading', { name: 'Abrir em outro aparelho' }).waitFor();
    const lanBase = `http://${LAN_IP}:${server.port}/`;
    assert.deepEqual(await block.locator('.st-pair-row .mono').allTextContents(), [lanBase]);
    for (const card of SECRET_CARDS) assert.ok(await page.locator(`${card} .st-net-warn`).isHidden(), `${card} on loopback`);

    await block.getByRole('button', { name: 'Copiar link' }).click();
    await waitToast(page, (m) => m.msg === 'Link copiado');
    const link = await page.evaluate(() => navigator.clipboard.readText());
    const copied = new URL(link);
    assert.equal(`${copied.origin}${copied.pathname}`, lanBase);
    const token = copied.searchParams.get('token');
    assert.match(token ?? '', /^[0-9a-f]{64}$/);
    await noSecretInDom(page, token);
    await noSecretInDom(page, token.slice(0, 8));

    const refused = await fetch(lanBase, { redirect: 'manual' });
    assert.equal(refused.status, 401, 'the home-network address without the key is refused');

    await openSettings(phone.page, server, link);
    assert.equal(new URL(phone.page.url()).search, '', 'the key leaves the address bar');
    assert.ok(await phone.page.locator('#st-pair').isHidden(), 'another device sees no pairing block');
    for (const card of SECRET_CARDS) {
      assert.equal(await phone.page.locator(`${card} .st-net-warn`).textContent(),
        'Você está usando o app pela rede: o que você digitar aqui passa pela rede sem criptografia.');
      assert.ok(await phone.page.locator(`${card} .st-net-warn`).isVisible(), `${card} warns on the network`);
    }
    await noSecretInDom(phone.page, token);
    here.assertClean();
    phone.assertClean();
  } finally {
    await here.close();
    await phone.close();
    await server.stop();
  }
});
