// Opening the settings screen on the real server and counting the settings the page saves.

// Opens the app at `url` (the server's own by default) and its settings screen, once every load
// of the opening has settled (the cards stop reading busy).
export async function openSettings(page, server, url = server.url) {
  await page.goto(url);
  await page.waitForSelector('#list-active:not([aria-busy])', { state: 'attached' });
  await page.locator('.sidebar [data-nav="settings"]').click();
  await page.locator('#panel-settings:not([hidden])').waitFor();
  await page.waitForSelector('#st-cards:not([aria-busy])', { state: 'attached' });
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
