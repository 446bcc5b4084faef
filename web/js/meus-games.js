// Library screen. Its grid and cover search arrive later; the downloads screen already needs
// the clean title, the short console labels and the card half of a cover reload.

let mgBoxartTotal = 0;
let mgBoxartDone = 0;

const CONSOLE_SHORT = {
  'ROMs/NES': 'NES',
  'ROMs/SNES': 'SNES',
  'ROMs/N64': 'N64',
  'ROMs/GameBoy': 'GB',
  'ROMs/GBC': 'GBC',
  'ROMs/GBA': 'GBA',
  'ROMs/NDS': 'NDS',
  'ROMs/3DS': '3DS',
  'ROMs/PSX': 'PS1',
  'ROMs/PS2': 'PS2',
  'ROMs/PSP': 'PSP',
  'ROMs/Genesis': 'MD',
  'ROMs/GameCube': 'GCN',
  'Jogos': 'PC',
  'Músicas': 'Música',
  'ROMs/Wii': 'Wii',
  'ROMs/WiiU': 'Wii U',
  'ROMs/Dreamcast': 'DC',
  'ROMs/Arcade': 'Arcade',
  'ROMs/XBOX': 'Xbox',
  'ROMs/X360': '360',
  'Jogos/PC': 'PC',
  'Jogos/Android': 'Android',
  'Filmes': 'Filme',
  'Séries': 'Série',
  'Documentários': 'Doc',
  'Livros': 'Livro',
  'PDFs': 'PDF',
  'Emuladores': 'Emu',
};

function cleanTitle(name) {
  const src = name === null || name === undefined ? '' : String(name);
  const t = src.replace(/\.[A-Za-z0-9]{2,5}$/, '')
                .replace(/\s*(\[[^\]]*\]|\([^)]*\))/g, '')
                .replace(/[_\s]+/g, ' ')
                .trim();
  return t || src;
}

function consoleShortLabel(category) {
  const c = category || '';
  if (!c) return '';
  if (Object.prototype.hasOwnProperty.call(CONSOLE_SHORT, c)) return CONSOLE_SHORT[c];
  if (c.startsWith('ROMs/')) return c.slice(5);
  if (c.startsWith('Redes Sociais/')) return c.slice('Redes Sociais/'.length);
  return c;
}

const MEDIA_EXT_KIND = {
  pdf: 'pdf',
  epub: 'book',
  mobi: 'book',
  azw3: 'book',
  cbz: 'book',
  cbr: 'book',
  mkv: 'film',
  mp4: 'film',
  avi: 'film',
  webm: 'film',
  m4v: 'film',
  mp3: 'music',
  flac: 'music',
  ogg: 'music',
  m4a: 'music',
  wav: 'music',
};

function mediaKindOf(d) {
  const kind = kindOf(ns(d.Category) || ns(d.CategoryOverride) || '');
  if (kind !== 'other') return kind;
  const m = /\.([A-Za-z0-9]{2,5})$/.exec(dlName(d));
  const ext = m ? m[1].toLowerCase() : '';
  return Object.prototype.hasOwnProperty.call(MEDIA_EXT_KIND, ext) ? MEDIA_EXT_KIND[ext] : 'other';
}

function renderMeusGames() {}

function openLibFilterSheet() {}

function closeLibFilterSheet() {
  closeModal('lib-filter-sheet');
}

function fetchAllBoxart() {}

function mgBoxartProgress(done, total, complete) {}

function mgBoxartTick() {}

// Reloads one download's cover on the downloads screen and in the details panel. Only the
// thumbnails that show a cover are touched: a card whose image failed gets it back.
function refreshCover(id) {
  id = Number(id);
  const t = Date.now();
  const src = '/api/boxart/' + id + '?t=' + t;
  document.querySelectorAll('.dl-row[data-id="' + id + '"] .dl-thumb.thumb-boxart')
      .forEach((thumb) => {
        const img = thumb.querySelector('img.thumb-img');
        if (img) {
          img.src = src;
        } else {
          thumb.insertAdjacentHTML('beforeend', dlThumbImg(src));
        }
      });
  if (ddpCurrentID === id) ddpReloadCover();
}
