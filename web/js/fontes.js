// Own sources screen. The screen arrives later; the shell calls these names.
let fontes = [];

function loadFontes() {
  return Promise.resolve();
}

function loadSources() {
  return Promise.resolve();
}
