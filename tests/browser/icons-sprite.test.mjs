// The icon sprite inside index.html against the names the scripts and the markup ask for. Runs
// in node alone: a name without a symbol draws nothing in the browser and raises no error, so
// only a look at the sources catches it.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const WEB = join(ROOT, 'web');
const html = readFileSync(join(WEB, 'index.html'), 'utf8');
const scripts = readdirSync(join(WEB, 'js'))
  .filter((f) => f.endsWith('.js'))
  .map((f) => ({ file: `js/${f}`, text: readFileSync(join(WEB, 'js', f), 'utf8') }));

// The 78 line icons the interface draws with.
const NAMES = [
  'download', 'upload', 'arrow-down', 'arrow-up', 'pause', 'play', 'x', 'check', 'plus',
  'folder-open', 'folder', 'pencil', 'trash', 'search', 'settings', 'link', 'magnet', 'image',
  'list-checks', 'bag', 'server', 'chevron-right', 'chevron-left', 'chevron-down',
  'circle-alert', 'triangle-alert', 'circle-check', 'circle', 'info', 'wifi-off', 'wifi',
  'refresh', 'rotate-ccw', 'gamepad', 'film', 'tv', 'clapperboard', 'book', 'file-text', 'file',
  'music', 'package', 'library', 'clock', 'ellipsis', 'smartphone', 'monitor', 'grid', 'list',
  'eye', 'users', 'activity', 'inbox', 'hard-drive', 'clipboard', 'command', 'menu', 'key',
  'grip', 'external', 'ban', 'cloud', 'globe', 'loader', 'arrow-up-down', 'filter', 'cable',
  'shield-check', 'lock', 'more-vertical', 'scan-search', 'archive', 'tablet', 'log-in',
  'keyboard', 'eye-off', 'copy', 'arrow-left',
];

function sprite() {
  const begin = html.indexOf('<!-- icons:begin -->');
  const end = html.indexOf('<!-- icons:end -->');
  assert.ok(begin >= 0 && end > begin, 'index.html keeps the icons:begin/end markers in order');
  const body = html.slice(begin, end);
  const symbols = new Map();
  for (const m of body.matchAll(/<symbol\b([^>]*)>([\s\S]*?)<\/symbol>/g)) {
    const id = /\bid="([^"]+)"/.exec(m[1])?.[1];
    assert.ok(id, `a symbol without id: ${m[0].slice(0, 80)}`);
    assert.ok(!symbols.has(id), `symbol ${id} appears twice`);
    symbols.set(id, { attrs: m[1], content: m[2] });
  }
  return symbols;
}

// Every way the sources name an icon, so a new call style is noticed here rather than in a
// screenshot. Each entry: a label and a function from source text to names.
const USES = [
  ['icon() call with a literal', (t) => [...t.matchAll(/\bicon\(\s*(['"])([a-z0-9-]+)\1/g)].map((m) => m[2])],
  ['categoryIcon-style table entry', (t) => [...t.matchAll(/\bicon:\s*(['"])([a-z0-9-]+)\1/g)].map((m) => m[2])],
  ['…_ICON(S) lookup table', (t) =>
    [...t.matchAll(/\b[A-Z_]*ICONS?\s*=\s*\{([^}]*)\}/g)].flatMap((m) =>
      [...m[1].matchAll(/:\s*(['"])([a-z0-9-]+)\1/g)].map((v) => v[2]))],
  ['<use href="#i-…"> in markup', (t) => [...t.matchAll(/href="#i-([a-z0-9-]+)"/g)].map((m) => m[1])],
  ['okIcon / icon option', (t) => [...t.matchAll(/\b(?:okIcon|icon)\s*:\s*(['"])([a-z0-9-]+)\1/g)].map((m) => m[2])],
];

test('the sprite holds exactly the 78 interface icons, each a line drawing in the text colour', () => {
  const symbols = sprite();
  assert.equal(NAMES.length, 78);
  assert.deepEqual([...symbols.keys()].sort(), NAMES.map((n) => `i-${n}`).sort());
  for (const [id, { attrs, content }] of symbols) {
    const checks = [
      ['viewBox', /\bviewBox="0 0 24 24"/],
      ['no fill', /\bfill="none"/],
      ['current colour', /\bstroke="currentColor"/],
      ['stroke 1.5', /\bstroke-width="1\.5"/],
      ['round caps', /\bstroke-linecap="round"/],
      ['round joins', /\bstroke-linejoin="round"/],
    ];
    for (const [what, re] of checks) assert.match(attrs, re, `${id}: ${what}`);
    assert.match(content, /<(path|circle|rect|line|polyline|polygon|ellipse)\b/, `${id} draws something`);
    assert.doesNotMatch(content, /stroke-width=|fill="(?!none)/, `${id} keeps the sprite's stroke and fill`);
  }
});

test('every icon the scripts and the markup use has a symbol in the sprite', () => {
  const symbols = sprite();
  const sources = [{ file: 'index.html', text: html.replace(/<!-- icons:begin -->[\s\S]*<!-- icons:end -->/, '') }, ...scripts];
  const missing = [];
  const used = new Set();
  for (const { file, text } of sources) {
    for (const [how, find] of USES) {
      for (const name of find(text)) {
        used.add(name);
        if (!symbols.has(`i-${name}`)) missing.push(`${file}: ${how} "${name}"`);
      }
    }
  }
  // The markup alone uses several icons; finding none would mean the extraction broke.
  assert.ok(used.size >= 5, `found only ${used.size} icon names in the sources`);
  assert.deepEqual(missing, []);
});
