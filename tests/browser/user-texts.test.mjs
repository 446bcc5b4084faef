// Every user-facing text of the server (the list printed by moxel-user-texts) translates with
// the committed English dictionary: fixed texts change, formats change around their filled-in
// tokens, and a prefix gives its translated label before the cause. No result keeps a
// Portuguese accented letter: a generic pattern such as "{0} de {1}" would otherwise take a
// message the dictionary lacks and give back a half-translated one. Node alone.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { ROOT, loadI18n } from './i18n-support.mjs';

function userTexts() {
  const binary = process.env.MOXEL_USER_TEXTS;
  if (!binary || !existsSync(binary)) {
    throw new Error('MOXEL_USER_TEXTS names no file: run through ctest, or set it to ' +
      '<build>/src/testing/moxel-user-texts (build that target first)');
  }
  return JSON.parse(execFileSync(binary, { encoding: 'utf8' }));
}

const ACCENTED = /[áàâãéêíóôõúçÁÀÂÃÉÊÍÓÔÕÚÇ]/;

test('every server text of the list translates into English', () => {
  const texts = userTexts();
  assert.ok(texts.length > 0);
  const page = loadI18n({
    languages: ['en-US'],
    scripts: [readFileSync(join(ROOT, 'web', 'js', 'i18n-en.js'), 'utf8')],
  });
  const t = page.ctx.t;
  const failures = [];
  const whole = (name, out) => {
    if (ACCENTED.test(out)) failures.push(`${name}: "${out}" is still partly Portuguese`);
  };
  for (const { name, kind, text } of texts) {
    if (kind === 'text') {
      if (t(text) === text) failures.push(`${name}: "${text}" has no translation`);
      else whole(name, t(text));
    } else if (kind === 'format') {
      // "{}" takes the next argument, "{N}" the argument N.
      let k = 0;
      const tokens = new Set();
      const filled = text.replace(/\{(\d*)\}/g, (_, n) => {
        const token = `Zq${n === '' ? ++k : Number(n) + 1}`;
        tokens.add(token);
        return token;
      });
      const out = t(filled);
      if (out === filled) failures.push(`${name}: "${filled}" has no translation`);
      else whole(name, out);
      for (const token of tokens) {
        if (!out.includes(token)) failures.push(`${name}: "${out}" lost ${token}`);
      }
    } else if (kind === 'prefix') {
      const label = t(`${text}:`);
      const out = t(`${text}: Zq1`);
      if (label === `${text}:`) failures.push(`${name}: the label "${text}:" has no translation`);
      else if (out !== `${label} Zq1`) failures.push(`${name}: "${text}: Zq1" gave "${out}"`);
      else whole(name, out);

    } else {
      failures.push(`${name}: unknown kind ${kind}`);
    }
  }
  assert.deepEqual(failures, []);
});
