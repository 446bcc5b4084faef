// Opening the settings screen on the real server, with the shared-folder status stood in while the
// server does not serve it, and counting the settings the page saves.
import { standInMissingEndpoints } from './shell-support.mjs';

export const SMB_IDLE = {
  url: '', manter: false, pendentes: 0, enviando: 0, erros: 0, feitos: 0, ultimo_erro: '', ok: true,
  mensagem: '', precisa_login: false, opcoes: [],
};

export async function standInSmb(page) {
  await page.route((u) => u.pathname === '/api/smb/destino', async (route) => {
    const real = await route.fetch();
    if (real.status() !== 404) return route.fulfill({ response: real });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(SMB_IDLE) });
  });
}

export async function openSettings(page, server) {
  await standInMissingEndpoints(page);
  await standInSmb(page);
  await page.goto(server.url);
  await page.waitForSelector('#list-active:not([aria-busy])', { state: 'attached' });
  await page.locator('.sidebar [data-nav="settings"]').click();
  await page.locator('#panel-settings:not([hidden])').waitFor();
  await page.locator('#st-health .st-hrow').first().waitFor();
}

// Records the settings PUTs the page sends: [{key, value}].
export function settingsPuts(page) {
  const seen = [];
  page.on('request', (req) => {
    if (req.method() === 'PUT' && new URL(req.url()).pathname === '/api/settings') {
      seen.push(JSON.parse(req.postData() || '{}'));
    }
  });
  return seen;
}

export async function serverSettings(server) {
  return (await server.api('/api/settings')).json();
}
