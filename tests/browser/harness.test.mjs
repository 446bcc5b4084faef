// The harness itself: the loopback file server, the .torrent builder and the page fixture's error
// watch. Other browser tests rely on these behaving exactly as documented in README.md.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { bencode, makeTorrent } from './support/bencode.mjs';
import { launchBrowser, openPage, useBrowser } from './support/browser.mjs';
import { HOSTILE_NAMES, patternBytes, startFileServer } from './support/file-server.mjs';
import { startServer } from './support/server.mjs';

// A bencode reader for checking what the writer produced (strings come back as Buffers).
function bdecode(buffer) {
  let at = 0;
  const read = () => {
    const c = String.fromCharCode(buffer[at]);
    if (c === 'i') {
      const end = buffer.indexOf(0x65, at);
      const n = Number(buffer.subarray(at + 1, end).toString());
      at = end + 1;
      return n;
    }
    if (c === 'l' || c === 'd') {
      at++;
      const items = [];
      while (buffer[at] !== 0x65) items.push(read());
      at++;
      if (c === 'l') return items;
      const out = {};
      for (let i = 0; i < items.length; i += 2) out[items[i].toString()] = items[i + 1];
      return out;
    }
    const colon = buffer.indexOf(0x3a, at);
    const len = Number(buffer.subarray(at, colon).toString());
    const s = buffer.subarray(colon + 1, colon + 1 + len);
    at = colon + 1 + len;
    return s;
  };
  const value = read();
  assert.equal(at, buffer.length, 'trailing bytes');
  return value;
}

describe('bencode', () => {
  test('encodes each kind as the format defines', () => {
    const cases = [
      [0, Buffer.from('i0e')],
      [-42, Buffer.from('i-42e')],
      ['', Buffer.from('0:')],
      ['spam', Buffer.from('4:spam')],
      // Lengths count bytes, not characters.
      ['ação', Buffer.concat([Buffer.from('6:'), Buffer.from([0x61, 0xc3, 0xa7, 0xc3, 0xa3, 0x6f])])],
      [Buffer.from([0, 255]), Buffer.from([0x32, 0x3a, 0, 255])],
      [[], Buffer.from('le')],
      [['a', 1, ['b']], Buffer.from('l1:ai1el1:bee')],
      // Keys sorted by raw bytes: "B" (0x42) before "a" (0x61) before "b".
      [{ b: 1, a: 2, B: 3 }, Buffer.from('d1:Bi3e1:ai2e1:bi1ee')],
    ];
    for (const [value, expected] of cases) {
      assert.deepEqual(bencode(value), expected, JSON.stringify(value));
    }
  });

  test('refuses what the format cannot hold', () => {
    for (const value of [1.5, null, undefined, true]) {
      assert.throws(() => bencode(value), /bencode|integer/, String(value));
    }
  });

  test('makeTorrent builds a multi-file, tracker-less torrent whose pieces hash the files', () => {
    const pieceLength = 16 * 1024;
    const built = makeTorrent(
      [
        { path: 'Jogo/disco1.iso', size: 40000 },
        { path: ['Jogo', 'disco2.iso'], size: 40000 },
        { path: 'leia-me.txt', data: Buffer.from('oi') },
      ],
      'Coleção',
      { pieceLength },
    );
    const meta = bdecode(built.torrent);
    assert.equal(meta.announce, undefined);
    assert.equal(meta['announce-list'], undefined);
    const { info } = meta;
    assert.equal(info.name.toString(), 'Coleção');
    assert.equal(info['piece length'], pieceLength);
    assert.deepEqual(
      info.files.map((f) => [f.path.map(String).join('/'), f.length]),
      [['Jogo/disco1.iso', 40000], ['Jogo/disco2.iso', 40000], ['leia-me.txt', 2]],
    );
    const all = Buffer.concat(built.files.map((f) => f.data));
    assert.equal(all.length, 80002);
    assert.equal(info.pieces.length, 20 * Math.ceil(all.length / pieceLength));
    for (let i = 0; i * pieceLength < all.length; i++) {
      const piece = all.subarray(i * pieceLength, (i + 1) * pieceLength);
      assert.ok(
        info.pieces.subarray(i * 20, i * 20 + 20).equals(createHash('sha1').update(piece).digest()),
        `piece ${i}`);
    }
    const infoStart = built.torrent.indexOf('4:infod') + 6;
    const infoHash = createHash('sha1').update(built.torrent.subarray(infoStart, -1)).digest('hex');
    assert.equal(built.infoHash, infoHash);
    assert.match(built.magnet, new RegExp(`^magnet:\\?xt=urn:btih:${infoHash}&`));
    // Equal sizes do not mean equal contents: each file has bytes of its own.
    assert.ok(!built.files[0].data.equals(built.files[1].data));
  });
});

describe('file server', () => {
  let files;
  before(async () => {
    files = await startFileServer({ slowSeconds: 2, slowSize: 64 * 1024 });
  });
  after(async () => {
    await files.stop();
  });

  test('answers GET, HEAD, ranges and missing paths', async () => {
    const small = patternBytes(64 * 1024, 'small');
    const cases = [
      { method: 'GET', path: '/small.bin', status: 200, body: small },
      { method: 'HEAD', path: '/small.bin', status: 200, body: Buffer.alloc(0), length: small.length },
      { method: 'GET', path: '/small.bin', range: 'bytes=10-19', status: 206, body: small.subarray(10, 20),
        contentRange: `bytes 10-19/${small.length}` },
      { method: 'GET', path: '/small.bin', range: 'bytes=65530-', status: 206, body: small.subarray(65530) },
      { method: 'GET', path: '/small.bin', range: 'bytes=-6', status: 206, body: small.subarray(-6) },
      { method: 'GET', path: '/small.bin', range: 'bytes=70000-', status: 416, body: Buffer.alloc(0) },
      { method: 'GET', path: '/missing.bin', status: 404 },
    ];
    for (const c of cases) {
      const response = await fetch(files.urlFor(c.path), {
        method: c.method,
        headers: c.range ? { Range: c.range } : {},
      });
      const label = `${c.method} ${c.path} ${c.range ?? ''}`;
      assert.equal(response.status, c.status, label);
      const body = Buffer.from(await response.arrayBuffer());
      if (c.body) assert.ok(body.equals(c.body), label);
      if (c.length) assert.equal(response.headers.get('content-length'), String(c.length), label);
      if (c.contentRange) assert.equal(response.headers.get('content-range'), c.contentRange, label);
      if (c.status < 300) assert.equal(response.headers.get('accept-ranges'), 'bytes', label);
    }
  });

  test('sends the hostile names in Content-Disposition, exactly', async () => {
    for (const [i, name] of HOSTILE_NAMES.entries()) {
      const response = await fetch(files.urlFor(`/hostile-${i + 1}.bin`));
      await response.arrayBuffer();
      const header = response.headers.get('content-disposition');
      const encoded = /filename\*=UTF-8''(.+)$/.exec(header);
      assert.ok(encoded, header);
      assert.equal(decodeURIComponent(encoded[1]), name);
    }
  });

  test('paces the slow file and counts requests per path and method', async () => {
    files.reset();
    const response = await fetch(files.urlFor('/slow.bin'));
    const reader = response.body.getReader();
    let pieces = 0;
    let total = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      pieces++;
      total += value.length;
    }
    assert.equal(total, 64 * 1024);
    // Delivered in many pieces over time, not in one write.
    assert.ok(pieces >= 10, `pieces: ${pieces}`);
    await fetch(files.urlFor('/slow.bin'), { method: 'HEAD' });
    assert.equal(files.count('/slow.bin'), 2);
    assert.equal(files.count('/slow.bin', 'HEAD'), 1);
    assert.equal(files.count('/small.bin'), 0);
  });

  test('serves files added by a test, with their status', async () => {
    files.serve('/capa.png', { body: 'PNG', contentType: 'image/png' });
    files.serve('/quebrado.bin', { body: '', status: 500 });
    const ok = await fetch(files.urlFor('/capa.png'));
    assert.equal(ok.headers.get('content-type'), 'image/png');
    assert.equal(await ok.text(), 'PNG');
    assert.equal((await fetch(files.urlFor('/quebrado.bin'))).status, 500);
    files.remove('/capa.png');
    assert.equal((await fetch(files.urlFor('/capa.png'))).status, 404);
  });
});

describe('page fixture', () => {
  const browser = useBrowser();

  test('reports uncaught errors and undeclared console errors, and nothing else', async () => {
    const cases = [
      { script: 'console.log("fine"); console.warn("warned")', problems: [] },
      { script: 'console.error("boom")', problems: [/console error: boom/] },
      { script: 'setTimeout(() => { throw new Error("kaput") })', problems: [/uncaught page error: .*kaput/] },
      { script: 'console.error("esperado: feed recusado")', allow: [/feed recusado/], problems: [] },
      { script: 'console.error("outro")', allow: ['feed recusado'], problems: [/console error: outro/] },
    ];
    for (const c of cases) {
      const handle = await openPage(browser(), { allowConsole: c.allow ?? [] });
      try {
        await handle.page.setContent('<p>x</p>');
        // The marker is logged after the script's own output, so everything it caused is in.
        const marker = handle.page.waitForEvent('console', (m) => m.text() === 'done');
        await handle.page.addScriptTag({ content: `${c.script}; setTimeout(() => console.log("done"), 10)` });
        await marker;
        assert.equal(handle.problems.length, c.problems.length, `${c.script}: ${handle.problems}`);
        c.problems.forEach((p, i) => assert.match(handle.problems[i], p));
        if (c.problems.length) assert.throws(() => handle.assertClean(), /problem/);
        else handle.assertClean();
      } finally {
        await handle.close();
      }
    }
  });

  test('opens contexts in pt-BR with the asked viewport', async () => {
    const cases = [
      { options: {}, width: 1280, height: 800 },
      { options: { viewport: { width: 390, height: 844 } }, width: 390, height: 844 },
    ];
    for (const c of cases) {
      const handle = await openPage(browser(), c.options);
      try {
        await handle.page.setContent('<p>x</p>');
        const seen = await handle.page.evaluate(() => ({
          lang: navigator.language,
          width: innerWidth,
          height: innerHeight,
          number: (1234.5).toLocaleString(),
        }));
        assert.deepEqual(seen, { lang: 'pt-BR', width: c.width, height: c.height, number: '1.234,5' });
      } finally {
        await handle.close();
      }
    }
  });
});

describe('missing pieces fail clearly', () => {
  test('a missing browser or test server binary is an error naming the fix', async () => {
    const saved = process.env.MOXEL_WEB_TEST_SERVER;
    const cases = [
      { name: 'no chromium', run: () => launchBrowser({ executablePath: '/nonexistent/chromium' }),
        error: /\/nonexistent\/chromium is missing: run scripts\/deps/ },
      { name: 'variable unset', env: undefined, run: () => startServer(),
        error: /MOXEL_WEB_TEST_SERVER is not set/ },
      { name: 'binary missing', env: '/nonexistent/moxel-web-test-server', run: () => startServer(),
        error: /names a missing file: \/nonexistent/ },
      { name: 'binary prints no URL', env: '/bin/false', run: () => startServer(),
        error: /exited \(code 1, signal null\) before printing its URL/ },
    ];
    try {
      for (const c of cases) {
        if ('env' in c) {
          if (c.env === undefined) delete process.env.MOXEL_WEB_TEST_SERVER;
          else process.env.MOXEL_WEB_TEST_SERVER = c.env;
        }
        await assert.rejects(c.run(), c.error, c.name);
      }
    } finally {
      if (saved === undefined) delete process.env.MOXEL_WEB_TEST_SERVER;
      else process.env.MOXEL_WEB_TEST_SERVER = saved;
    }
  });
});

describe('test server', () => {
  test('stops on SIGTERM and restarts on the same port with the same data', async () => {
    const server = await startServer();
    const files = await startFileServer();
    try {
      assert.match(server.url, /^http:\/\/127\.0\.0\.1:\d+\/$/);
      const { url, port, dir } = server;
      const pid = server.pid;
      // A download from the loopback file server: the test server lets it through.
      const link = files.urlFor('/small.bin');
      const added = await server.api('/api/downloads', { method: 'POST', body: { url: link } });
      assert.ok(added.ok, `POST /api/downloads: ${added.status} ${await added.text()}`);
      const links = async () => (await (await server.api('/api/downloads')).json()).map((d) => d.URL ?? d.url);
      assert.deepEqual(await links(), [link]);
      await server.restart();
      assert.notEqual(server.pid, pid);
      assert.deepEqual([server.url, server.port, server.dir], [url, port, dir]);
      // The old process is gone: signalling it fails.
      assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
      assert.deepEqual(await links(), [link]);
      // The download itself reaches loopback and lands under the server's folder.
      let row;
      for (const deadline = Date.now() + 120_000; Date.now() < deadline; ) {
        [row] = await (await server.api('/api/downloads')).json();
        if (row.Status === 'completed' || row.Status === 'error') break;
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      assert.equal(row.Status, 'completed', JSON.stringify(row));
      assert.ok(row.DestPath.String.startsWith(dir), row.DestPath.String);
      assert.ok(readFileSync(row.DestPath.String).equals(patternBytes(64 * 1024, 'small')));
    } finally {
      await server.stop();
      await files.stop();
    }
    assert.equal(server.running, false);
    await assert.rejects(fetch(server.url));
  });

  test('serves an index tree on loopback: folders from the paths, files with their bytes', async () => {
    const server = await startServer({ indexTree: { files: { 'SNES/Jogo (USA).sfc': 'abc', 'leia.txt': 'oi' } } });
    try {
      const root = await server.indexTreeUrl();
      assert.match(root, /^http:\/\/127\.0\.0\.1:\d+\/$/);
      const page = await (await fetch(root)).text();
      assert.ok(page.includes('href="SNES/"') && page.includes('leia.txt'), page);
      const file = await fetch(new URL('SNES/Jogo%20(USA).sfc', root));
      assert.equal(await file.text(), 'abc');
    } finally {
      await server.stop();
    }
  });
});
