// The source guard over the server's user-facing texts: every C++ literal holding a Portuguese
// accented letter must live in src/base/user_texts.inc (so the page's dictionary can cover it),
// sit inside a MOXEL_LOG call, or be listed with its reason in src/base/user_texts_allow.txt.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { cppLiterals } from './cpp-literals.mjs';

const ACCENTED = /[áàâãéêíóôõúçÁÀÂÃÉÊÍÓÔÕÚÇ]/;
export const LIST = 'src/base/user_texts.inc';
export const ALLOW = 'src/base/user_texts_allow.txt';

// The allow file: "literal<TAB># reason" per line; lines starting with "#" are comments.
export function readAllow(text) {
  const allowed = new Map();
  const problems = [];
  text.split('\n').forEach((line, i) => {
    if (!line.trim() || line.startsWith('#')) return;
    const cut = line.lastIndexOf('\t# ');
    if (cut <= 0 || !line.slice(cut + 3).trim()) {
      problems.push(`${ALLOW}:${i + 1}: a literal, a tab, "# " and the reason`);
      return;
    }
    allowed.set(line.slice(0, cut), i + 1);
  });
  return { allowed, problems };
}

function sources(root) {
  const out = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.(h|cpp)$/.test(name)) out.push(relative(root, path));
    }
  };
  walk(join(root, 'src'));
  return out.sort().filter((f) => !f.endsWith('_test.cpp') && !f.startsWith('src/testing/') && f !== LIST);
}

// Returns the list of problems of the tree under root ([] when it passes).
export function checkTree(root) {
  let allowText = '';
  try {
    allowText = readFileSync(join(root, ALLOW), 'utf8');
  } catch {
    // No allow file: nothing is allowed.
  }
  const { allowed, problems } = readAllow(allowText);
  const used = new Set();
  for (const file of sources(root)) {
    for (const lit of cppLiterals(readFileSync(join(root, file), 'utf8'))) {
      if (lit.inLog || !ACCENTED.test(lit.text)) continue;
      if (allowed.has(lit.text)) {
        used.add(lit.text);
        continue;
      }
      problems.push(`${file}:${lit.line}: "${lit.text}": move it into user_texts.inc or allow it with a reason`);
    }
  }
  for (const [text, line] of allowed) {
    if (!used.has(text)) problems.push(`${ALLOW}:${line}: no source holds "${text}" any more: remove the line`);
  }
  return problems;
}
