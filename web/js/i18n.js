// Interface language of this device. The translator itself hooks in here later; until then
// the page stays in its own language whatever MOXEL_LANG says.
const MOXEL_IDIOMAS = [
  {code: 'pt', label: 'Português'},
  {code: 'en', label: 'English'},
];

const MOXEL_LANG = (function() {
  let saved = null;
  try {
    saved = localStorage.getItem('moxel_lang');
  } catch (e) {
    // Storage can be switched off; the browser's preference then decides.
  }
  if (saved && MOXEL_IDIOMAS.some(function(l) {
        return l.code === saved;
      }))
    return saved;
  const nav = navigator || {};
  const pref = (nav.languages && nav.languages[0]) || nav.language || 'pt';
  return /^pt/i.test(pref) ? 'pt' : 'en';
})();

function setIdioma(lang) {
  try {
    localStorage.setItem('moxel_lang', lang);
  } catch (e) {
    // Without storage the choice cannot outlive the reload; reload anyway.
  }
  location.reload();
}
