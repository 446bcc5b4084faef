// A loopback file server for downloads started from the page: Node http on 127.0.0.1 with HEAD,
// single byte ranges, a throttled file whose progress stays visible for several seconds, a small
// quick file, hostile Content-Disposition names, a 404 and per-path request counters.
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { createServer } from 'node:http';

import { useForFile } from './server.mjs';

// Names a hostile server may send; the page must show them literally and run nothing.
export const HOSTILE_NAMES = [
  '"><img src=x onerror=window.__pwned=1>.bin',
  "');window.__pwned=1;//.bin",
];

// Deterministic bytes, so a test can compare a finished file with what was served.
export function patternBytes(size, seed = 'moxel') {
  const out = Buffer.alloc(size);
  let block = createHash('sha256').update(seed).digest();
  for (let offset = 0; offset < size; offset += block.length) {
    block.copy(out, offset, 0, Math.min(block.length, size - offset));
    block = createHash('sha256').update(block).digest();
  }
  return out;
}

// RFC 6266 form: an ASCII fallback plus the exact UTF-8 name.
function contentDisposition(name) {
  const ascii = name.replace(/[^\x20-\x7e]/g, '_').replace(/["\\]/g, '\\$&');
  return `attachment; filename="${ascii}"; filename*=UTF-8''${encodeURIComponent(name)}`;
}

function parseRange(header, size) {
  const m = /^bytes=(\d*)-(\d*)$/.exec(header ?? '');
  if (!m || (m[1] === '' && m[2] === '')) return null;
  let start;
  let end;
  if (m[1] === '') {
    start = Math.max(0, size - Number(m[2]));
    end = size - 1;
  } else {
    start = Number(m[1]);
    end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  }
  if (start > end || start >= size) return 'unsatisfiable';
  return { start, end };
}

// Default files. `slow.bin` is paced per request so that one connection takes `slowSeconds`;
// an engine that opens several connections for ranges still sees each one paced.
function defaultFiles({ slowSeconds, slowSize }) {
  const files = {
    '/small.bin': { body: patternBytes(64 * 1024, 'small') },
    '/slow.bin': { body: patternBytes(slowSize, 'slow'), bytesPerSecond: slowSize / slowSeconds },
  };
  HOSTILE_NAMES.forEach((name, i) => {
    files[`/hostile-${i + 1}.bin`] = { body: patternBytes(4096, name), disposition: name };
  });
  return files;
}

// startFileServer({slowSeconds = 8, slowSize = 4 MiB}) →
//   {url, port, files, urlFor(path), count(path, method?), requests, reset(), peakParallel(),
//    serve(path, {body, bytesPerSecond, disposition, contentType, status}), remove(path), stop()}
// Paths: /small.bin, /slow.bin, /hostile-1.bin, /hostile-2.bin (names in HOSTILE_NAMES); any other
// path (e.g. /missing.bin) answers 404.
export async function startFileServer({ slowSeconds = 8, slowSize = 4 * 1024 * 1024 } = {}) {
  const files = defaultFiles({ slowSeconds, slowSize });
  const requests = [];
  const open = new Set();
  // Addresses (path and query) with a GET body being sent right now, and the most seen at once.
  const sending = new Map();
  let peakSending = 0;

  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    requests.push({ method: req.method, path, range: req.headers.range ?? null });
    const file = files[path];
    if (!file || (req.method !== 'GET' && req.method !== 'HEAD')) {
      res.writeHead(file ? 405 : 404, { 'Content-Type': 'text/plain' });
      res.end(file ? 'method not allowed\n' : 'not found\n');
      return;
    }
    if (file.status && file.status !== 200) {
      res.writeHead(file.status, { 'Content-Type': 'text/plain' });
      res.end(`status ${file.status}\n`);
      return;
    }
    const body = file.body;
    const headers = {
      'Content-Type': file.contentType ?? 'application/octet-stream',
      'Accept-Ranges': 'bytes',
      'Last-Modified': 'Mon, 01 Jan 2024 00:00:00 GMT',
      ETag: `"${createHash('sha1').update(body).digest('hex')}"`,
    };
    if (file.disposition !== undefined) {
      headers['Content-Disposition'] = contentDisposition(file.disposition);
    }
    let start = 0;
    let end = body.length - 1;
    let status = 200;
    const range = parseRange(req.headers.range, body.length);
    if (range === 'unsatisfiable') {
      res.writeHead(416, { ...headers, 'Content-Range': `bytes */${body.length}` });
      res.end();
      return;
    }
    if (range) {
      ({ start, end } = range);
      status = 206;
      headers['Content-Range'] = `bytes ${start}-${end}/${body.length}`;
    }
    headers['Content-Length'] = String(end - start + 1);
    res.writeHead(status, headers);
    if (req.method === 'HEAD' || body.length === 0) {
      res.end();
      return;
    }
    const slice = body.subarray(start, end + 1);
    sending.set(req.url, (sending.get(req.url) ?? 0) + 1);
    peakSending = Math.max(peakSending, sending.size);
    res.on('close', () => {
      const left = sending.get(req.url) - 1;
      if (left > 0) sending.set(req.url, left);
      else sending.delete(req.url);
    });
    if (!file.bytesPerSecond) {
      res.end(slice);
      return;
    }
    // Paced in ten pieces a second; stops when the client goes away.
    const piece = Math.max(1, Math.floor(file.bytesPerSecond / 10));
    let offset = 0;
    const timer = setInterval(() => {
      if (res.destroyed) {
        clearInterval(timer);
        return;
      }
      const next = Math.min(slice.length, offset + piece);
      const last = next >= slice.length;
      if (last) {
        clearInterval(timer);
        res.end(slice.subarray(offset, next));
      } else {
        res.write(slice.subarray(offset, next));
      }
      offset = next;
    }, 100);
    res.on('close', () => clearInterval(timer));
  });
  server.on('connection', (socket) => {
    open.add(socket);
    socket.on('close', () => open.delete(socket));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  const url = `http://127.0.0.1:${port}`;

  return {
    url,
    port,
    files,
    requests,
    urlFor: (path) => `${url}${path}`,
    // Requests seen for a path, of one method or all.
    count: (path, method) =>
      requests.filter((r) => r.path === path && (!method || r.method === method)).length,
    reset: () => {
      requests.length = 0;
      peakSending = sending.size;
    },
    // The most distinct addresses (path and query) whose bodies were being sent at one time, since
    // the start or the last reset: downloads running side by side, however many connections each.
    peakParallel: () => peakSending,
    serve: (path, options) => {
      const body = Buffer.isBuffer(options.body) ? options.body : Buffer.from(options.body ?? '');
      files[path] = { ...options, body };
    },
    remove: (path) => {
      delete files[path];
    },
    async stop() {
      for (const socket of open) socket.destroy();
      server.close();
      await once(server, 'close');
    },
  };
}

// useFileServer(options): one file server for the test file (startFileServer's options), stopped
// at the end.
export function useFileServer(options = {}) {
  return useForFile(() => startFileServer(options), 'useFileServer()');
}
