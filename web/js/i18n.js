// Interface language of this device, and the translator that rewrites the page's Portuguese
// texts into it as they enter the page. The page is written in Portuguese only; a dictionary
// keyed by the exact Portuguese text (i18n-en.js, generated) gives the other language. This is
// the first script of the page, so the translator exists before any screen writes text.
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

// Attributes whose values are read by people.
const I18N_ATTRS = ['title', 'placeholder', 'aria-label', 'alt'];
// Elements left alone whole, text and attributes.
const I18N_CLOSED = '[data-no-i18n],script,style,code,pre';
const I18N_CLOSED_TAGS = {SCRIPT: 1, STYLE: 1, CODE: 1, PRE: 1};
// A string needs translating only when it holds a letter (ASCII or Latin-1).
const I18N_LETTER = /[A-Za-z\u00C0-\u00FF]/;
// Progress redraws repeat the same texts twice a second; their results are kept, up to this many.
const I18N_MEMO_MAX = 4000;

// Tests create this Set before the page loads to collect every text the dictionary lacks.
const i18nFaltas =
    typeof MOXEL_I18N_FALTAS !== 'undefined' && MOXEL_I18N_FALTAS instanceof Set ? MOXEL_I18N_FALTAS : null;
let i18nDict = null;
let i18nMemo = new Map();
let i18nLigado = false;

// The dictionary of MOXEL_LANG, prepared on first use: exact texts in a table, each pattern as a
// whole-string matcher whose markers take one or more characters, as few as possible.
function i18nPreparar() {
  if (i18nDict) return i18nDict;
  const todos = typeof MOXEL_I18N === 'object' && MOXEL_I18N ? MOXEL_I18N : null;
  const fonte = todos && todos[MOXEL_LANG];
  if (!fonte) return null;
  const exatos = new Map(Object.entries(fonte.exatos || {}));
  const padroes = (fonte.padroes || []).map(function(p) {
    const ordem = [];
    const corpo = p[0].split(/(\{\d+\})/).map(function(parte, i) {
      if (i % 2) {
        ordem.push(Number(parte.slice(1, -1)));
        return '([\\s\\S]+?)';
      }
      return parte.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    });
    return {re: new RegExp('^' + corpo.join('') + '$'), ordem: ordem, en: p[1], literais: p[2] || []};
  });
  // Texts already in the language: a screen that copies a translated label is not missing one.
  const valores = new Set(exatos.values());
  i18nDict = {exatos: exatos, padroes: padroes, valores: valores};
  return i18nDict;
}

// One phrase (already trimmed) at a nesting depth; null when nothing applies.
function frase(s, depth) {
  if (!s || depth > 3) return null;
  const d = i18nDict;
  const exato = d.exatos.get(s);
  if (exato !== undefined) return exato;

  for (let i = 0; i < d.padroes.length; i++) {
    const p = d.padroes[i];
    const m = p.re.exec(s);
    if (!m) continue;
    const partes = {};
    p.ordem.forEach(function(n, k) {
      const cap = m[k + 1];
      // A literal marker carries a user's name: it goes back exactly as captured.
      if (p.literais.indexOf(n) >= 0) {
        partes[n] = cap;
        return;
      }
      const tr = frase(cap.trim(), depth + 1);
      partes[n] = tr === null ? cap : tr;
    });
    return p.en.replace(/\{(\d+)\}/g, function(_, n) {
      return partes[n] !== undefined ? partes[n] : '';
    });
  }

  // "Label: rest", the label being a known text ending in the colon.
  const dois = s.indexOf(': ');
  if (dois >= 1 && dois <= 59) {
    const rotulo = d.exatos.get(s.slice(0, dois + 1));
    if (rotulo !== undefined) {
      const resto = s.slice(dois + 2);
      const tr = frase(resto.trim(), depth + 1);
      return rotulo + ' ' + (tr === null ? resto : tr);
    }
  }

  // "3 ao mesmo tempo": a number, then a translatable text.
  const num = /^([\d.,]+)\s+([\s\S]+)$/.exec(s);
  if (num) {
    const tr = frase(num[2], depth + 1);
    if (tr !== null) return num[1] + ' ' + tr;
  }

  // "5 encontrados · 2 sem resultado": each piece on its own.
  if (s.indexOf('·') >= 0) {
    let mudou = false;
    const pedacos = s.split(/(\s*·\s*)/).map(function(pedaco, i) {
      if (i % 2 || !pedaco) return pedaco;
      const tr = frase(pedaco, depth + 1);
      if (tr === null) return pedaco;
      mudou = true;
      return tr;
    });
    if (mudou) return pedacos.join('');
  }
  return null;
}

function i18nBordas(s) {
  const miolo = s.trim();
  const antes = s.length - s.trimStart().length;
  return {antes: s.slice(0, antes), miolo: miolo, depois: s.slice(antes + miolo.length)};
}

function i18nTraduzir(text) {
  const b = i18nBordas(text);
  let r = frase(b.miolo, 0);
  if (r === null && b.miolo.indexOf('\n') >= 0) {
    let mudou = false;
    const linhas = b.miolo.split('\n').map(function(linha) {
      const lb = i18nBordas(linha);
      const tr = frase(lb.miolo, 0);
      if (tr === null) return linha;
      mudou = true;
      return lb.antes + tr + lb.depois;
    });
    if (mudou) r = linhas.join('\n');
  }
  return r === null ? null : b.antes + r + b.depois;
}

// Translates one string; the same string when nothing applies.
function t(text) {
  if (MOXEL_LANG === 'pt' || typeof text !== 'string' || !I18N_LETTER.test(text)) return text;
  let r = null;
  const dict = i18nPreparar();
  if (dict) {
    const lembrado = i18nMemo.get(text);
    if (lembrado !== undefined) return lembrado;
    r = i18nTraduzir(text);
    if (i18nMemo.size >= I18N_MEMO_MAX) i18nMemo = new Map();
    i18nMemo.set(text, r === null ? text : r);
  }
  // An entry may translate to the same text ("Downloads"): only a text nothing applied to is missing.
  if (r === null && i18nFaltas && !(dict && dict.valores.has(text.trim()))) i18nFaltas.add(text);
  return r === null ? text : r;
}

// Elements whose own text stays as written: paths, keys and numbers, code, the user's typing.
function i18nSemTexto(el) {
  if (I18N_CLOSED_TAGS[el.tagName.toUpperCase()] || el.tagName.toUpperCase() === 'TEXTAREA') return true;
  if (el.hasAttribute('data-no-i18n')) return true;
  const cl = el.classList;
  if ((cl.contains('mono') || cl.contains('mono-sm')) && !el.hasAttribute('data-i18n')) return true;
  return cl.contains('kbd') || cl.contains('num');
}

function i18nDentroSemTexto(el) {
  for (; el; el = el.parentElement) {
    if (i18nSemTexto(el)) return true;
  }
  return false;
}

function i18nFechado(el) {
  return !!I18N_CLOSED_TAGS[el.tagName.toUpperCase()] || el.hasAttribute('data-no-i18n');
}

function i18nAtributo(el, nome) {
  const v = el.getAttribute(nome);
  if (v === null) return;
  const tr = t(v);
  if (tr !== v) el.setAttribute(nome, tr);
}

function i18nAtributos(el) {
  for (let i = 0; i < I18N_ATTRS.length; i++) i18nAtributo(el, I18N_ATTRS[i]);
}

function i18nTexto(node) {
  const v = node.nodeValue;
  const tr = t(v);
  if (tr !== v) node.nodeValue = tr;
}

function i18nDescer(pai) {
  for (let n = pai.firstChild; n; n = n.nextSibling) {
    if (n.nodeType === 3) {
      i18nTexto(n);
    } else if (n.nodeType === 1 && !i18nFechado(n)) {
      i18nAtributos(n);
      if (!i18nSemTexto(n)) i18nDescer(n);
    }
  }
}

// Translates a part of the page: a text node, an element with what it holds, the document or a
// fragment.
function arvore(node) {
  if (!node || MOXEL_LANG === 'pt' || !i18nPreparar()) return;
  if (node.nodeType === 3) {
    if (!i18nDentroSemTexto(node.parentElement)) i18nTexto(node);
  } else if (node.nodeType === 1) {
    if (node.closest(I18N_CLOSED)) return;
    i18nAtributos(node);
    if (!i18nDentroSemTexto(node)) i18nDescer(node);
  } else if (node.nodeType === 9 || node.nodeType === 11) {
    i18nDescer(node);
  }
}

// A title that carries a name (the open Drive folder's) stays as written: only the page's own
// titles translate.
let i18nTituloComNome = null;

function tituloComNome(nome) {
  i18nTituloComNome = nome + ' · Moxel Downloader';
  document.title = i18nTituloComNome;
}

function i18nTitulo() {
  const v = document.title;
  if (v === i18nTituloComNome) return;
  const tr = t(v);
  if (tr !== v) document.title = tr;
}

function i18nMudancas(registros, observador) {
  registros.forEach(function(r) {
    // A node taken out again before this pass is no longer shown, and away from its ancestors
    // nothing tells whether they keep its text as written; put back, it is seen anew.
    if (r.type === 'childList') {
      r.addedNodes.forEach(function(n) {
        if (n.isConnected) arvore(n);
      });
    } else if (!r.target.isConnected) {
      return;
    } else if (r.type === 'characterData') {
      if (r.target.nodeType === 3 && !i18nDentroSemTexto(r.target.parentElement)) i18nTexto(r.target);
    } else if (r.type === 'attributes') {
      if (!r.target.closest(I18N_CLOSED)) i18nAtributo(r.target, r.attributeName);
    }
  });
  // What is queued now are the echoes of this pass's own writes, already in the language.
  observador.takeRecords();
}

// Starts translating the page, once, when the document has been parsed.
function ligar() {
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ligar, {once: true});
    return;
  }
  if (i18nLigado) return;
  i18nLigado = true;
  const escolha = document.getElementById('st-idioma');
  if (escolha) escolha.value = MOXEL_LANG;
  const resumo = document.getElementById('st-sum-idioma');
  const idioma = MOXEL_IDIOMAS.find(function(l) {
    return l.code === MOXEL_LANG;
  });
  if (resumo && idioma) resumo.textContent = idioma.label;
  if (MOXEL_LANG === 'pt' || !i18nPreparar()) return;

  document.documentElement.setAttribute('lang', MOXEL_LANG);
  arvore(document.body);
  i18nTitulo();
  const corpo = new MutationObserver(i18nMudancas);
  corpo.observe(document.body, {
    childList: true,
    subtree: true,
    characterData: true,
    attributes: true,
    attributeFilter: I18N_ATTRS,
  });
  const titulo = new MutationObserver(function(_, observador) {
    i18nTitulo();
    observador.takeRecords();
  });
  titulo.observe(document.head, {childList: true, subtree: true, characterData: true});
  ['alert', 'confirm', 'prompt'].forEach(function(nome) {
    const original = window[nome];
    if (typeof original !== 'function') return;
    window[nome] = function(mensagem) {
      const args = Array.prototype.slice.call(arguments);
      if (args.length) args[0] = t(mensagem);
      return original.apply(window, args);
    };
  });
}

ligar();
