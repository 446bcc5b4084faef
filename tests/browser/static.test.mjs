// The test server, started in an empty working folder, serves every file of web/ exactly as it is
// in the source tree, each with its content type, plus the generated licences; the CA certificate
// is not shipped. The page loads in the browser with every static file it asks for.
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { gunzipSync } from 'node:zlib';

import { pageTest, useBrowser } from './support/browser.mjs';
import { useServer } from './support/server.mjs';

const WEB = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.txt': 'text/plain; charset=utf-8',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};
const COMPRESSIBLE = ['.html', '.css', '.js', '.json', '.svg', '.txt'];

function webFiles(dir = WEB) {
  const out = [];
  for (const name of readdirSync(dir)) {
    if (name.startsWith('.')) continue;
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...webFiles(path));
    else out.push('/' + relative(WEB, path).split(sep).join('/'));
  }
  return out.sort();
}

function extension(path) {
  const base = path.slice(path.lastIndexOf('/') + 1);
  return base.includes('.') ? base.slice(base.lastIndexOf('.')) : '';
}

// The raw reply (fetch would inflate a gzip body by itself).
function rawGet(url, headers) {
  return new Promise((resolve, reject) => {
    const req = request(url, { headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}

useBrowser();
const server = useServer();

test('every file of web/ is served byte for byte with its content type, gzip or not', async () => {
  const files = webFiles();
  assert.ok(files.includes('/index.html'), 'web/ has no index.html');
  for (const path of files) {
    const type = TYPES[extension(path)];
    assert.ok(type, `no known content type for ${path}`);
    const source = readFileSync(join(WEB, path));
    for (const encoding of ['identity', 'gzip']) {
      const label = `${path} (${encoding})`;
      const reply = await rawGet(new URL(path, server.url), { 'Accept-Encoding': encoding });
      assert.equal(reply.status, 200, label);
      assert.equal(reply.headers['content-type'], type, label);
      const gzipped = encoding === 'gzip' && COMPRESSIBLE.includes(extension(path));
      assert.equal(reply.headers['content-encoding'], gzipped ? 'gzip' : undefined, label);
      const body = gzipped ? gunzipSync(reply.body) : reply.body;
      assert.ok(body.equals(source), `${label}: served bytes differ from the source`);
    }
  }
});

test('licencas.txt is served as text; the CA certificate and unknown paths are not', async () => {
  const cases = [
    { path: '/licencas.txt', status: 200, type: 'text/plain; charset=utf-8', body: /^Moxel Downloader / },
    { path: '/quorlin-ca.crt', status: 404 },
    { path: '/js/', status: 404 },
    { path: '/nada.js', status: 404 },
  ];
  for (const c of cases) {
    const response = await fetch(new URL(c.path, server.url));
    const body = await response.text();
    assert.equal(response.status, c.status, c.path);
    if (c.type) assert.equal(response.headers.get('content-type'), c.type, c.path);
    if (c.body) assert.match(body, c.body, c.path);
  }
});

pageTest('the page loads every static file it asks for', async ({ page }) => {
  const statics = [];
  page.on('response', (r) => {
    if (!new URL(r.url()).pathname.startsWith('/api/')) statics.push([r.status(), r.url()]);
  });
  page.on('requestfailed', (r) => statics.push([r.failure()?.errorText, r.url()]));
  const response = await page.goto(server.url, { waitUntil: 'load' });
  assert.equal(response.status(), 200);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'pt-BR');
  // The page, its style sheet and its scripts at least.
  assert.ok(statics.length >= 3, JSON.stringify(statics));
  assert.deepEqual(statics.filter(([status]) => status !== 200), []);
});
