// Media viewer. The viewer itself arrives later; the cards already need to know which finished
// downloads it can show.

const VISOR_EXT = {
  mp4: 'video',
  m4v: 'video',
  webm: 'video',
  mov: 'video',
  jpg: 'imagem',
  jpeg: 'imagem',
  png: 'imagem',
  webp: 'imagem',
  gif: 'imagem',
  avif: 'imagem',
  m4a: 'audio',
  mp3: 'audio',
  ogg: 'audio',
  opus: 'audio',
  wav: 'audio',
  flac: 'audio',
  aac: 'audio',
};

function visorTipo(d) {
  if (!d || d.Status !== 'completed') return '';
  const m = /\.([A-Za-z0-9]{2,5})$/.exec(ns(d.DestPath) || '');
  if (!m) return '';
  const ext = m[1].toLowerCase();
  return Object.prototype.hasOwnProperty.call(VISOR_EXT, ext) ? VISOR_EXT[ext] : '';
}

// Until the viewer is here, a viewable item opens its details instead of doing nothing.
function abrirVisor(id) {
  openDownloadDetails(id);
}

function fecharVisor() {
  return false;
}

function visorPassar(delta) {}
