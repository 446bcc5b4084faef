// The small naming helpers the download cards show, run in the page the server serves.
import assert from 'node:assert/strict';

import { useBrowser } from './support/browser.mjs';
import { useServer } from './support/server.mjs';
import { dlTest, openHome } from './downloads-support.mjs';

useBrowser();
const server = useServer();

const ns = (s) => ({ String: s, Valid: true });

const CASES = [
  // [function, argument, expected]
  ['cleanTitle', 'Super Jogo (USA) [!].sfc', 'Super Jogo'],
  ['cleanTitle', 'Meu_Jogo__de   Ação (Rev 1).iso', 'Meu Jogo de Ação'],
  ['cleanTitle', 'arquivo.tar.gz', 'arquivo.tar'],
  ['cleanTitle', 'sem extensao', 'sem extensao'],
  ['cleanTitle', '(só parênteses).bin', '(só parênteses).bin'],
  ['cleanTitle', 'nome.verylongext', 'nome.verylongext'],
  ['consoleShortLabel', 'ROMs/PSX', 'PS1'],
  ['consoleShortLabel', 'ROMs/Genesis', 'MD'],
  ['consoleShortLabel', 'Jogos', 'PC'],
  ['consoleShortLabel', 'ROMs/PSVITA', 'PSVITA'],
  ['consoleShortLabel', 'Redes Sociais/Instagram', 'Instagram'],
  ['consoleShortLabel', 'Outros', 'Outros'],
  ['consoleShortLabel', '', ''],
  ['visorTipo', { Status: 'completed', DestPath: ns('/b/Filmes/x.MKV') }, ''],
  ['visorTipo', { Status: 'completed', DestPath: ns('/b/Filmes/x.Mp4') }, 'video'],
  ['visorTipo', { Status: 'completed', DestPath: ns('/b/f.avif') }, 'imagem'],
  ['visorTipo', { Status: 'completed', DestPath: ns('/b/m.opus') }, 'audio'],
  ['visorTipo', { Status: 'active', DestPath: ns('/b/m.mp3') }, ''],
  ['visorTipo', { Status: 'completed', DestPath: { String: '', Valid: false } }, ''],
  ['dlName', { Filename: ns('dado.iso'), URL: 'http://h/outro.bin' }, 'dado.iso'],
  ['dlName', { Filename: { String: '', Valid: false }, URL: 'http://h/a/Nome%20Bom.zip?x=1' }, 'Nome Bom.zip'],
  ['dlName', { URL: 'http://h/a/%E0%A4%A.bin' }, 'http://h/a/%E0%A4%A.bin'],
  ['dlName', { URL: 'http://h/pasta/' }, 'http://h/pasta/'],
  ['dlName', { URL: '' }, 'Desconhecido'],
  ['dirOf', '/home/u/Jogos/x.iso', '/home/u/Jogos'],
  ['dirOf', 'C:\\Jogos\\x.iso', 'C:\\Jogos'],
  ['dirOf', 'smb://nas/Meus%20Jogos/x.iso', 'smb://nas/Meus Jogos'],
  ['dirOf', 'SMB://nas/%ZZ/x.iso', 'SMB://nas/%ZZ'],
  ['dirOf', 'solto.iso', ''],
  ['isDriveFolder', 'https://drive.google.com/drive/folders/abc', true],
  ['isDriveFolder', 'https://docs.google.com/embeddedfolderview?id=1', true],
  ['isDriveFolder', 'https://drive.google.com/file/d/abc/view', false],
  ['isDriveFolder', 'https://evil.example/drive.google.com/folders/x', false],
  ['isDriveFolder', 'ftp://drive.google.com/folders/x', false],
];

dlTest('the naming helpers follow their tables', async ({ page }) => {
  await openHome(page, server);
  const got = await page.evaluate((cases) => cases.map(([fn, arg]) => window[fn](arg)), CASES);
  CASES.forEach(([fn, arg, want], i) => {
    assert.deepEqual(got[i], want, `${fn}(${JSON.stringify(arg)})`);
  });
});

const HINTS = [
  [{ Status: 'queued' }, 'Na fila. Começa quando liberar uma vaga.'],
  [{ Status: 'resolving', SourceKind: ns('http') }, 'Lendo o link…'],
  [{ Status: 'resolving', SourceKind: ns('mega') }, 'Lendo o link do Mega…'],
  [{ Status: 'fetching_metadata' }, 'Baixando os metadados do torrent…'],
  [{ Status: 'awaiting_selection', TotalBytes: 1536 }, '1.5 KB. Escolha o que baixar.'],
  [{ Status: 'awaiting_selection', TotalBytes: 0 }, 'Torrent pronto. Escolha o que baixar.'],
  [{ Status: 'active', DownloadSpeed: 0, Connections: 0 }, 'Conectando ao servidor…'],
  [{ Status: 'active', DownloadSpeed: 0, Connections: 4 }, 'Abrindo a transferência (4 conexões)…'],
  [{ Status: 'active', DownloadSpeed: 10, Connections: 4 }, ''],
  [{ Status: 'paused' }, ''],
];

dlTest('the card hint and the share line follow their tables', async ({ page }) => {
  await openHome(page, server);
  const hints = await page.evaluate((cases) => cases.map(([d]) => {
    const t = document.createElement('div');
    t.innerHTML = statusHint(d);
    return t.textContent;
  }), HINTS);
  HINTS.forEach(([d, want], i) => assert.equal(hints[i], want, JSON.stringify(d)));

  const SMB = [
    [{ status: 'enviando', done: 50, total: 200 }, 'Enviando para a pasta compartilhada 25%'],
    [{ status: 'enviando', done: 1, total: 0, pasta: '/x' }, 'Copiando para a pasta escolhida 0%'],
    [{ status: 'erro', pasta: '/x' }, 'Não foi para a pasta escolhida'],
    [{ status: 'feito' }, 'Na pasta compartilhada'],
    [{ status: 'outro' }, ''],
  ];
  const lines = await page.evaluate((cases) => cases.map(([e]) => {
    const t = document.createElement('div');
    t.innerHTML = smbItem({ smbEnvio: e });
    return t.textContent;
  }), SMB);
  SMB.forEach(([e, want], i) => assert.equal(lines[i], want, JSON.stringify(e)));
});
