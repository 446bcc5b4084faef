// The source guard over the server's user-facing texts, in node alone: the C++ literal reader on
// a table of source shapes, the guard on the tree, and the guard on a small tree holding a new
// accented message.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { ROOT } from './i18n-support.mjs';
import { cppLiterals } from './support/cpp-literals.mjs';
import { checkTree } from './support/user-texts-guard.mjs';

const dir = mkdtempSync(join(tmpdir(), 'moxel-guard-'));
after(() => rmSync(dir, { recursive: true, force: true }));

test('the literal reader skips comments, characters and raw strings, joins pieces, marks MOXEL_LOG', () => {
  const src = [
    '// "não" in a comment',
    '/* "também" */ char c = \'"\'; int n = 1\'000;',
    'auto a = "primeira " /* x */ "parte";',
    'auto r = R"x(pasta "não" )x";',
    'MOXEL_LOG("concluído {}", f("dentro"));',
    'WriteError(w, 400, u8"pasta não encontrada");',
    'auto e = "aspas \\" e fim";',
  ].join('\n');
  assert.deepEqual(cppLiterals(src), [
    { text: 'primeira parte', line: 3, inLog: false },
    { text: 'concluído {}', line: 5, inLog: true },
    { text: 'dentro', line: 5, inLog: true },
    { text: 'pasta não encontrada', line: 6, inLog: false },
    { text: 'aspas \\" e fim', line: 7, inLog: false },
  ]);
});

test('the tree passes the guard', () => {
  assert.deepEqual(checkTree(ROOT), []);
});

test('a new accented message fails the guard with its place; the list, logs and allowed ones pass', () => {
  const root = join(dir, 'tree');
  mkdirSync(join(root, 'src', 'api'), { recursive: true });
  mkdirSync(join(root, 'src', 'base'), { recursive: true });
  mkdirSync(join(root, 'src', 'testing'), { recursive: true });
  writeFileSync(join(root, 'src', 'base', 'user_texts.inc'), 'MOXEL_TEXT(kA, "pasta não encontrada")\n');
  writeFileSync(join(root, 'src', 'testing', 'fake.cpp'), 'auto x = "só nos testes";\n');
  writeFileSync(join(root, 'src', 'api', 'x_test.cpp'), 'auto x = "só nos testes";\n');
  writeFileSync(join(root, 'src', 'base', 'user_texts_allow.txt'), '# comment\nFilmes e Séries\t# a folder name\n');
  writeFileSync(join(root, 'src', 'api', 'ok.cpp'),
    'auto f = "Filmes e Séries";\nMOXEL_LOG("concluído");\nauto e = "plain english";\n');
  assert.deepEqual(checkTree(root), []);

  writeFileSync(join(root, 'src', 'api', 'new.cpp'),
    'void F() {\n  return WriteError(w, 400, "pasta não encontrada");\n}\n');
  assert.deepEqual(checkTree(root), [
    'src/api/new.cpp:2: "pasta não encontrada": move it into user_texts.inc or allow it with a reason',
  ]);

  rmSync(join(root, 'src', 'api', 'new.cpp'));
  rmSync(join(root, 'src', 'api', 'ok.cpp'));
  assert.deepEqual(checkTree(root), [
    'src/base/user_texts_allow.txt:2: no source holds "Filmes e Séries" any more: remove the line',
  ]);
  writeFileSync(join(root, 'src', 'base', 'user_texts_allow.txt'), 'Filmes e Séries\n');
  assert.match(checkTree(root)[0], /user_texts_allow\.txt:1: a literal, a tab, "# " and the reason/);
});
