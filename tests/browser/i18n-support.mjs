// The translator in node alone, for tests without a browser: scripts/gen-i18n's loader of
// web/js/i18n.js (one per call, as a page load), its build and render steps, and the paths.
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const GEN_I18N = join(ROOT, 'scripts', 'gen-i18n');
export const { loadI18n, build, render } = createRequire(import.meta.url)(GEN_I18N);
