// The notices' second line in English: a message there translates (the line is monospaced,
// which alone would keep it Portuguese), while a folder, a path or a source name given beside it
// shows as on disk even when it is a dictionary word or matches a pattern. The download
// notices over a scripted event feed: a failure with nothing to name the download by gives the
// page's own word in English, and a file really named like that word keeps its name.
import assert from 'node:assert/strict';

import {openApp, scriptedFeed, syncFeed, waitLive} from './shell-support.mjs';
import {pageTest, useBrowser} from './support/browser.mjs';
import {useServer} from './support/server.mjs';

useBrowser();
const server = useServer();
const EN = {locale: 'en-US'};
const HOSTILE = '"><img src=x onerror=window.__pwned=1>';

// The notices on the page, oldest first, once the translator has had its turn.
async function notices(page) {
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  return page.evaluate(() => [...document.querySelectorAll('#toast-stack .toast:not(.leaving)')]
      .map((t) => [t.querySelector('.toast-msg').textContent,
        t.querySelector('.toast-sub')?.textContent ?? null]));
}

const lineCases = [
  {name: 'a message line', args: ['Tokens salvos\nJá estão valendo', 'success'],
    want: ['Tokens saved', 'Already in effect']},
  {name: 'a server message under a file name',
    args: ['Falha no download: Filmes.png\nmega: arquivo não encontrado (o link pode ter sido apagado)', 'error'],
    want: ['Download failed: Filmes.png', 'mega: file not found (the link may have been deleted)']},
  {name: 'a folder after its label', args: ['Download concluído: Jogos.iso', 'success', undefined,
    {label: 'Pasta:', name: '/dados/Filmes'}], want: ['Download complete: Jogos.iso', 'Folder: /dados/Filmes']},
  {name: 'a path alone that a pattern would match', args: ['Arquivo em:', 'info', undefined,
    {name: '/dados/Cópia de Filmes'}], want: ['File in:', '/dados/Cópia de Filmes']},
  {name: 'a source name that is a dictionary word', args: ['Baixando: Concluído', 'success', undefined,
    {label: 'via', name: 'Jogos'}], want: ['Downloading: Concluído', 'via Jogos']},
  {name: 'a hostile name', args: ['Arquivo em:', 'info', undefined, {name: HOSTILE}],
    want: ['File in:', HOSTILE]},
  {name: 'no second line', args: ['Link copiado', 'success'], want: ['Link copied', null]},
];

pageTest('the second line of a notice: messages translate, names stay as on disk', EN, async ({page}) => {
  await page.addInitScript(() => {
    window.MOXEL_I18N_FALTAS = new Set();
  });
  await openApp(page, server.url);
  for (const c of lineCases) {
    await page.evaluate((args) => {
      document.querySelectorAll('#toast-stack .toast').forEach((t) => t.remove());
      showToast(...args);
    }, c.args);
    assert.deepEqual(await notices(page), [c.want], c.name);
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const faltas = await page.evaluate(() => [...MOXEL_I18N_FALTAS]);
  for (const name of ['/dados/Filmes', '/dados/Cópia de Filmes', 'Jogos']) {
    assert.ok(!faltas.includes(name), `${name} went through the translator`);
  }
});

const ev = (type, id, data) => ({type, download_id: id, gid: '', data, ts: ''});

const feedCases = [
  {name: 'a failed download with neither name nor address', events: [ev('error', 910001, {error: 'o download ainda não terminou'})],
    want: ['Download failed: file', 'the download has not finished yet']},
  {name: 'a file named like the fallback word', events: [
    ev('completed', 910002, {filename: 'arquivo', dest_path: '/dados/Filmes/arquivo', category: ''}),
    ev('error', 910002, {error: 'Erro'})],
  want: ['Download failed: arquivo', 'Error'], first: ['Download complete: arquivo', 'Folder: /dados/Filmes']},
];

for (const c of feedCases) {
  pageTest(`download notices in English: ${c.name}`, EN, async ({page}) => {
    const feed = await scriptedFeed(page);
    await openApp(page, server.url);
    await waitLive(page);
    for (const e of c.events) feed.send(e);
    await syncFeed(page, feed);
    const shown = await notices(page);
    assert.deepEqual(shown, c.first ? [c.first, c.want] : [c.want]);
  });
}
