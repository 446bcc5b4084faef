// Puts a screen's data on the real test server through its own API, as another device would:
// wishlist titles, the user's own sources, settings, uploaded box art; and waits for a download to
// finish.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { apiAdd, serverRow, waitServer } from '../downloads-support.mjs';

async function ok(res, what) {
  const body = await res.json().catch(() => null);
  assert.ok(res.status >= 200 && res.status < 300, `${what}: ${res.status} ${JSON.stringify(body)}`);
  return body;
}

// Every wishlist entry the server keeps, oldest first.
export async function wishlistItems(server) {
  return ok(await server.api('/api/wishlist?limit=5000'), 'GET /api/wishlist');
}

export async function wishlistItem(server, title) {
  const found = (await wishlistItems(server)).find((it) => it.Title === title);
  assert.ok(found, `no wishlist entry titled ${title}`);
  return found;
}

// Removes every wishlist entry, so a test sharing the server starts with an empty list.
export async function clearWishlist(server) {
  for (const it of await wishlistItems(server)) {
    await ok(await server.api(`/api/wishlist/${it.ID}`, { method: 'DELETE' }), `DELETE /api/wishlist/${it.ID}`);
  }
}

// Adds titles ({title, console, cronologia}, the last two optional) in order; returns the
// entries the server then keeps.
export async function addWishlist(server, items) {
  for (const { title, console = '', cronologia = '' } of items) {
    await ok(await server.api('/api/wishlist', { method: 'POST', body: { title, console, cronologia } }),
      `POST /api/wishlist ${title}`);
  }
  return wishlistItems(server);
}

// Replaces the own-source list with [{nome, url}].
export async function setOwnSources(server, fontes) {
  return ok(await server.api('/api/fontes', { method: 'PUT', body: { fontes } }), 'PUT /api/fontes');
}

// Saves settings ({key: value}) one PUT each, in order.
export async function saveSettings(server, settings) {
  for (const [key, value] of Object.entries(settings)) {
    await ok(await server.api('/api/settings', { method: 'PUT', body: { key, value: String(value) } }),
      `PUT /api/settings ${key}`);
  }
}

// Waits until the server reports the download finished; returns its row.
export async function waitCompleted(server, id, what = `download ${id}`) {
  return waitServer(() => serverRow(server, id), (r) => r?.Status === 'completed', { what });
}

// Uploads box art for a finished download (multipart field "boxart"); returns the server's reply.
export async function uploadBoxart(server, id, bytes, name = 'capa.png') {
  const form = new FormData();
  form.append('boxart', new Blob([bytes]), name);
  const res = await fetch(new URL(`/api/downloads/${Number(id)}/upload-boxart`, server.url),
                          { method: 'POST', body: form });
  return ok(res, `POST /api/downloads/${id}/upload-boxart`);
}

// A committed media file of tests/browser/fixtures/media.
export function mediaFixture(name) {
  return readFileSync(new URL(`../fixtures/media/${name}`, import.meta.url));
}

// Serves body at /<name> on the file server (its serve options beside it) and downloads it through
// the program as a pasted link; returns the finished row.
export async function downloadServed(files, server, name, body, serveOptions = {}) {
  files.serve(`/${name}`, { body, ...serveOptions });
  const rec = await apiAdd(server, files.urlFor(`/${name}`));
  return waitCompleted(server, rec.ID, name);
}
