// The translator of web/js/i18n.js in node alone: the language choice and `t` over a small
// dictionary of the generated shape. The walk and the watchers need a page: i18n-page.test.mjs.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadI18n } from './i18n-support.mjs';

// Patterns in the generator's order: longest fixed text first.
const DICT = {
  en: {
    exatos: {
      Filmes: 'Movies',
      Downloads: 'Downloads',
      Pausado: 'Paused',
      'Não deu para adicionar:': "Couldn't add:",
      'link inválido': 'invalid link',
      'ao mesmo tempo': 'at the same time',
      encontrados: 'found',
      'sem resultado': 'without result',
    },
    padroes: [
      ['Parte {0} de {1}', 'Part {0} of {1}', []],
      ['De {0} para {1}', 'To {1} from {0}', []],
      ['Remover {0}?', 'Remove {0}?', [0]],
      ['nível {0}', 'level {0}', []],
    ],
  },
};

test('MOXEL_LANG: a stored offered language wins, else the browser preference, "pt" or "en"', () => {
  const cases = [
    [{ stored: 'en', languages: ['pt-BR'] }, 'en'],
    [{ stored: 'pt', languages: ['en-US'] }, 'pt'],
    [{ stored: 'xx', languages: ['pt-BR'] }, 'pt'],
    [{ stored: 'xx', languages: ['de'] }, 'en'],
    [{ languages: ['pt-BR'] }, 'pt'],
    [{ languages: ['PT'] }, 'pt'],
    [{ languages: ['en-US'] }, 'en'],
    [{ languages: ['de', 'pt-BR'] }, 'en'],
    [{ languages: [], language: 'pt-PT' }, 'pt'],
    [{ languages: [], language: 'fr' }, 'en'],
    [{ languages: [] }, 'pt'],
    [{ throwStorage: true, languages: ['pt-BR'] }, 'pt'],
    [{ throwStorage: true, languages: ['en'] }, 'en'],
  ];
  for (const [options, want] of cases) {
    assert.equal(loadI18n(options).run('MOXEL_LANG'), want, JSON.stringify(options));
  }
});

test('setIdioma stores the choice and reloads, and still reloads without storage', () => {
  const page = loadI18n({ languages: ['en-US'] });
  page.run('setIdioma("pt")');
  assert.equal(page.stored(), 'pt');
  assert.equal(page.reloads(), 1);
  const off = loadI18n({ throwStorage: true, languages: ['en-US'] });
  off.run('setIdioma("pt")');
  assert.equal(off.reloads(), 1);
});

test('t over the rules: exact, pattern, label, number, "·", lines, edges, depth, literals', () => {
  const page = loadI18n({ languages: ['en-US'], dict: DICT });
  const cases = [
    ['Filmes', 'Movies'],
    ['  Filmes \n', '  Movies \n'],
    ['Filmes\nalgo sem tradução\n  Pausado', 'Movies\nalgo sem tradução\n  Paused'],
    ['algo sem tradução', 'algo sem tradução'],
    ['Não deu para adicionar: link inválido', "Couldn't add: invalid link"],
    ['Não deu para adicionar: o servidor caiu', "Couldn't add: o servidor caiu"],
    ['Não deu para adicionar:', "Couldn't add:"],
    [': Filmes', ': Filmes'],
    ['3 ao mesmo tempo', '3 at the same time'],
    ['1.024,5 encontrados', '1.024,5 found'],
    ['3 coisas', '3 coisas'],
    ['5 encontrados · 2 sem resultado', '5 found · 2 without result'],
    ['5 encontrados  ·  nada', '5 found  ·  nada'],
    ['nada · nada', 'nada · nada'],
    ['Parte Filmes de Pausado', 'Part Movies of Paused'],
    ['Parte x de y', 'Part x of y'],
    ['De Filmes para Pausado', 'To Paused from Movies'],
    ['Parte $& de $1 {0}', 'Part $& of $1 {0}'],
    // Three levels of nesting below the first translate; the fourth is left as it is.
    ['nível nível nível nível nível Filmes', 'level level level level nível Filmes'],
    // A literal marker carries a user's name back as captured, even a known word.
    ['Remover Filmes?', 'Remove Filmes?'],
    ['Remover  <img src=x onerror=alert(1)> ?', 'Remove  <img src=x onerror=alert(1)> ?'],
    ['Remover Não deu para adicionar: link inválido?',
      'Remove Não deu para adicionar: link inválido?'],
    ['12 345', '12 345'],
    ['— · —', '— · —'],
    ['', ''],
  ];
  for (const [input, want] of cases) {
    assert.equal(page.ctx.t(input), want, JSON.stringify(input));
  }
  assert.equal(page.ctx.t(5), 5);
  assert.equal(page.ctx.t(null), null);
});

test('t leaves every text alone in Portuguese, and without a dictionary for the language', () => {
  const pt = loadI18n({ languages: ['pt-BR'], dict: DICT });
  assert.equal(pt.ctx.t('Filmes'), 'Filmes');
  const none = loadI18n({ languages: ['en-US'] });
  assert.equal(none.ctx.t('Filmes'), 'Filmes');
});

test('MOXEL_I18N_FALTAS collects the texts with letters that stayed as they were', () => {
  const page = loadI18n({ languages: ['en-US'], dict: DICT, faltas: true });
  for (const s of ['Filmes', 'Downloads', 'Movies', ' Paused ', 'algo novo', '42 %', 'algo novo', 'Remover x?', 'Não deu para adicionar: zz']) {
    page.ctx.t(s);
  }
  assert.deepEqual([...page.run('MOXEL_I18N_FALTAS')], ['algo novo']);
  const pt = loadI18n({ languages: ['pt-BR'], dict: DICT, faltas: true });
  pt.ctx.t('algo novo');
  assert.equal(pt.run('MOXEL_I18N_FALTAS.size'), 0);
});

test('the bounded memo keeps answers right after it fills and empties', () => {
  const page = loadI18n({ languages: ['en-US'], dict: DICT });
  assert.equal(page.ctx.t('Parte Filmes de x'), 'Part Movies of x');
  for (let i = 0; i < 4100; i += 1) assert.equal(page.ctx.t(`Parte ${i} de Filmes`), `Part ${i} of Movies`);
  assert.equal(page.ctx.t('Parte Filmes de x'), 'Part Movies of x');
  assert.equal(page.ctx.t('Filmes'), 'Movies');
});
