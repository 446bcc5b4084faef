// A small bencode writer and .torrent builder for fixtures: multi-file, tracker-less, pieces
// hashed with SHA-1 from the files' real bytes.
import { createHash } from 'node:crypto';

import { patternBytes } from './file-server.mjs';

// Encodes numbers (integers), strings and Buffers, arrays and plain objects (keys sorted by
// their raw bytes, as the format requires).
export function bencode(value) {
  const parts = [];
  const put = (v) => {
    if (Buffer.isBuffer(v) || v instanceof Uint8Array) {
      parts.push(Buffer.from(`${v.length}:`), Buffer.from(v));
    } else if (typeof v === 'string') {
      const bytes = Buffer.from(v, 'utf8');
      parts.push(Buffer.from(`${bytes.length}:`), bytes);
    } else if (typeof v === 'number' || typeof v === 'bigint') {
      if (typeof v === 'number' && !Number.isInteger(v)) throw new Error(`not an integer: ${v}`);
      parts.push(Buffer.from(`i${v}e`));
    } else if (Array.isArray(v)) {
      parts.push(Buffer.from('l'));
      v.forEach(put);
      parts.push(Buffer.from('e'));
    } else if (v && typeof v === 'object') {
      parts.push(Buffer.from('d'));
      const keys = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
      for (const key of keys) {
        if (v[key] === undefined) continue;
        put(key);
        put(v[key]);
      }
      parts.push(Buffer.from('e'));
    } else {
      throw new Error(`cannot bencode ${typeof v}`);
    }
  };
  put(value);
  return Buffer.concat(parts);
}

// makeTorrent(files, name, {pieceLength}) → {torrent: Buffer, infoHash, magnet, name, files}
//   files: [{path: 'dir/a.iso' | ['dir', 'a.iso'], size?: n, data?: Buffer}] (data defaults to
//   deterministic bytes of `size`); name: the torrent's folder name.
// The returned files carry {path (joined with "/"), size, data} in torrent order.
export function makeTorrent(files, name, { pieceLength = 16 * 1024 } = {}) {
  if (!files.length) throw new Error('a torrent needs at least one file');
  const entries = files.map((f) => {
    const segments = Array.isArray(f.path) ? f.path : f.path.split('/');
    const data = f.data ?? patternBytes(f.size ?? 0, `${name}/${segments.join('/')}`);
    return { segments, path: segments.join('/'), size: data.length, data };
  });
  const all = Buffer.concat(entries.map((e) => e.data));
  const hashes = [];
  for (let offset = 0; offset < all.length; offset += pieceLength) {
    hashes.push(createHash('sha1').update(all.subarray(offset, offset + pieceLength)).digest());
  }
  const info = {
    files: entries.map((e) => ({ length: e.size, path: e.segments })),
    name,
    'piece length': pieceLength,
    pieces: Buffer.concat(hashes),
  };
  const infoHash = createHash('sha1').update(bencode(info)).digest('hex');
  const torrent = bencode({ 'created by': 'moxel tests', 'creation date': 1700000000, info });
  return {
    torrent,
    infoHash,
    magnet: `magnet:?xt=urn:btih:${infoHash}&dn=${encodeURIComponent(name)}`,
    name,
    files: entries.map(({ path, size, data }) => ({ path, size, data })),
  };
}
