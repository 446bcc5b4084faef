// Loads the translator (web/js/i18n.js) into a bare node context, without a browser: the
// language choice and `t` need only a navigator, a storage and a document still loading (so
// `ligar` waits and touches nothing). Each call makes a fresh context, as a page load does.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const I18N_JS = readFileSync(join(ROOT, 'web', 'js', 'i18n.js'), 'utf8');

// options: stored (the "moxel_lang" value), throwStorage, languages, language, dict (a
//   MOXEL_I18N object set before the script runs), faltas (true: a MOXEL_I18N_FALTAS Set),
//   scripts (more source texts run after i18n.js, such as the generated dictionary).
// Returns {ctx, run(code), reloads(), stored()}.
export function loadI18n(options = {}) {
  const store = new Map();
  if (options.stored !== undefined) store.set('moxel_lang', options.stored);
  let reloads = 0;
  const storage = {
    getItem(k) {
      if (options.throwStorage) throw new Error('storage off');
      return store.has(k) ? store.get(k) : null;
    },
    setItem(k, v) {
      if (options.throwStorage) throw new Error('storage off');
      store.set(k, String(v));
    },
  };
  const ctx = vm.createContext({
    localStorage: storage,
    navigator: { languages: options.languages ?? [], language: options.language },
    location: { reload: () => { reloads += 1; } },
    document: { readyState: 'loading', addEventListener() {} },
  });
  if (options.dict) ctx.MOXEL_I18N = options.dict;
  if (options.faltas) vm.runInContext('var MOXEL_I18N_FALTAS = new Set();', ctx);
  vm.runInContext(I18N_JS, ctx, { filename: 'i18n.js' });
  for (const code of options.scripts ?? []) vm.runInContext(code, ctx);
  return {
    ctx,
    run: (code) => vm.runInContext(code, ctx),
    reloads: () => reloads,
    stored: () => store.get('moxel_lang'),
  };
}
