// String literals of a C++ source as the compiler sees them: comments, character literals and
// raw strings are skipped, adjacent literals are joined, and each literal knows its line and
// whether it sits inside the arguments of a MOXEL_LOG call. For the source guard over the
// server's user-facing texts.

const IDENT = /[A-Za-z0-9_]/;

// Returns [{text, line, inLog}] in source order; text is the body without quotes, escapes kept.
export function cppLiterals(src) {
  const out = [];
  let i = 0;
  let line = 1;
  let logDepth = -1; // paren depth at which the current MOXEL_LOG( opened, -1 outside
  let depth = 0;
  let last = null; // the previous literal, while only blanks or comments followed it
  const n = src.length;
  const advance = (to) => {
    for (; i < to; i++) if (src[i] === '\n') line++;
  };
  while (i < n) {
    const c = src[i];
    if (c === '/' && src[i + 1] === '/') {
      const e = src.indexOf('\n', i);
      advance(e < 0 ? n : e);
      continue;
    }
    if (c === '/' && src[i + 1] === '*') {
      const e = src.indexOf('*/', i + 2);
      advance(e < 0 ? n : e + 2);
      continue;
    }
    if (/\s/.test(c)) {
      advance(i + 1);
      continue;
    }
    if (IDENT.test(c)) {
      let j = i;
      while (j < n && IDENT.test(src[j])) j++;
      const word = src.slice(i, j);
      // Raw string: an R after an optional encoding prefix, then "delim( ... )delim".
      if (src[j] === '"' && /^(u8|u|U|L)?R$/.test(word)) {
        const open = src.indexOf('(', j);
        const delim = src.slice(j + 1, open);
        const close = src.indexOf(')' + delim + '"', open);
        advance(close < 0 ? n : close + delim.length + 2);
        last = null;
        continue;
      }
      // An encoding prefix glued to a literal belongs to it.
      if (src[j] === '"' && /^(u8|u|U|L)$/.test(word)) {
        advance(j);
        continue;
      }
      // A digit separator (1'000) is no character literal.
      if (/^[0-9]/.test(word)) {
        let k = j;
        while (k < n && /[0-9A-Za-z_'.]/.test(src[k])) k++;
        advance(k);
        last = null;
        continue;
      }
      if (word === 'MOXEL_LOG' && logDepth < 0) {
        let k = j;
        while (k < n && /\s/.test(src[k])) k++;
        if (src[k] === '(') logDepth = depth;
      }
      advance(j);
      last = null;
      continue;
    }
    if (c === "'") {
      let j = i + 1;
      while (j < n && src[j] !== "'") j += src[j] === '\\' ? 2 : 1;
      advance(j + 1);
      last = null;
      continue;
    }
    if (c === '"') {
      let j = i + 1;
      while (j < n && src[j] !== '"' && src[j] !== '\n') j += src[j] === '\\' ? 2 : 1;
      const text = src.slice(i + 1, j);
      const startLine = line;
      advance(j + 1);
      if (last) {
        last.text += text;
      } else {
        last = { text, line: startLine, inLog: logDepth >= 0 };
        out.push(last);
      }
      continue;
    }
    if (c === '(') depth++;
    if (c === ')') {
      depth--;
      if (depth === logDepth) logDepth = -1;
    }
    advance(i + 1);
    last = null;
  }
  return out;
}
