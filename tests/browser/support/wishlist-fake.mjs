// The wishlist endpoints as documented, kept in this process, for a server that does not serve
// them yet. `useWishlistEndpoints(page, server)` checks once whether the server answers
// GET /api/wishlist/stats: when it does, every request passes through and nothing is faked.
// Otherwise the page's wishlist requests are answered here; downloads the "search" queues are
// real ones on the server, and the event feed is relayed with the "wishlist_match" the server
// sends when a linked download finishes.
import assert from 'node:assert/strict';

const ns = (s) => ({ String: s ?? '', Valid: !!s });

export async function wishlistServed(server) {
  const res = await server.api('/api/wishlist/stats');
  return res.status !== 404;
}

// options.find(title) → {url, category, source, candidate_title, score} | null (the own-source
// search); options.candidates(title) → the "candidates" of a no_match reply (default null).
export async function useWishlistEndpoints(page, server, options = {}) {
  const state = { items: [], nextId: 1, served: await wishlistServed(server), autoCalls: 0 };
  state.add = (title, console = '', cronologia = '', status = 'pending') => {
    const it = {
      ID: state.nextId++, Title: title, Console: ns(console), Cronologia: ns(cronologia),
      DownloadID: { Int64: 0, Valid: false }, Status: status, NormalizedTitle: title.toLowerCase(),
      AddedAt: new Date().toISOString(), CompletedAt: null,
    };
    state.items.push(it);
    return it;
  };
  // Seeds entries the way another device would add them.
  state.seed = async (title, console = '', cronologia = '') => {
    if (state.served) {
      const res = await server.api('/api/wishlist', { method: 'POST', body: { title, console, cronologia } });
      assert.equal(res.status, 200);
      return null;
    }
    return state.add(title, console, cronologia);
  };
  state.list = async () => {
    if (state.served) return (await server.api('/api/wishlist?limit=5000')).json();
    return state.items;
  };
  if (state.served) return state;

  const json = (route, status, body) =>
    route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
  const byId = (id) => state.items.find((it) => it.ID === Number(id));
  const link = (it, downloadId) => {
    it.Status = 'downloading';
    it.DownloadID = { Int64: downloadId, Valid: true };
  };
  const enqueue = async (hit) => {
    const res = await server.api('/api/downloads', { method: 'POST', body: { url: hit.url, category_override: hit.category ?? '' } });
    const body = await res.json();
    assert.equal(res.status, 201, JSON.stringify(body));
    return body.ID;
  };
  const autoOne = async (it) => {
    const hit = options.find ? options.find(it.Title) : null;
    if (!hit) return null;
    const id = await enqueue(hit);
    link(it, id);
    return { download_id: id, source: hit.source, candidate_title: hit.candidate_title ?? it.Title, score: hit.score ?? 0.9 };
  };

  await page.route((u) => u.pathname === '/api/wishlist' || u.pathname.startsWith('/api/wishlist/'), async (route, req) => {
    const u = new URL(req.url());
    const parts = u.pathname.split('/').slice(3);
    const method = req.method();
    const body = req.postData() ? JSON.parse(req.postData()) : {};
    if (parts.length === 0 && method === 'GET') return json(route, 200, state.items.slice(0, Number(u.searchParams.get('limit')) || 100));
    if (parts.length === 0 && method === 'POST') {
      state.add(String(body.title ?? '').trim(), body.console ?? '', body.cronologia ?? '');
      return json(route, 200, { ok: true });
    }
    if (parts[0] === 'stats') {
      const total = state.items.length;
      const completed = state.items.filter((it) => it.Status === 'completed').length;
      return json(route, 200, { total, completed, pending: total - completed, pct: total ? (completed * 100) / total : 0 });
    }
    if (parts[0] === 'auto-download-all') {
      const out = { ok: [], skipped: [], errors: [] };
      const pending = state.items.filter((it) => it.Status === 'pending').slice(0, Number(body.limit) || 10);
      for (const it of pending) {
        const r = await autoOne(it);
        if (r) out.ok.push({ wishlist_id: it.ID, title: it.Title, download_id: r.download_id, source: r.source, score: r.score });
        else out.skipped.push({ wishlist_id: it.ID, title: it.Title, reason: 'no candidate with score >= 0.75' });
      }
      return json(route, 200, out);
    }
    const it = byId(parts[0]);
    if (!it) return json(route, 404, { error: 'wishlist item not found' });
    if (method === 'DELETE') {
      state.items = state.items.filter((x) => x !== it);
      return json(route, 200, { ok: true });
    }
    if (parts[1] === 'complete') it.Status = 'completed';
    else if (parts[1] === 'skip') it.Status = 'skipped';
    else if (parts[1] === 'auto-download') {
      state.autoCalls++;
      if (it.Status !== 'pending') return json(route, 409, { error: 'item not pending' });
      const r = await autoOne(it);
      if (!r) return json(route, 404, { error: 'no_match', candidates: options.candidates ? options.candidates(it.Title) : null });
      return json(route, 200, r);
    }
    return json(route, 200, { ok: true });
  });

  // A download posted with "wishlist_id" is tied to the pending entry before it starts.
  await page.route((u) => u.pathname === '/api/downloads', async (route, req) => {
    if (req.method() !== 'POST') return route.fallback();
    const body = req.postData() ? JSON.parse(req.postData()) : {};
    const res = await route.fetch();
    const reply = await res.json().catch(() => null);
    const it = body.wishlist_id !== undefined ? byId(body.wishlist_id) : null;
    if (res.status() === 201 && reply?.ID && it?.Status === 'pending') link(it, reply.ID);
    return route.fulfill({ response: res });
  });

  // The feed, relayed, with the match the server announces when a linked download finishes.
  await page.routeWebSocket('**/api/events', (ws) => {
    const real = ws.connectToServer();
    ws.onMessage((m) => real.send(m));
    real.onMessage((m) => {
      ws.send(m);
      let msg;
      try {
        msg = JSON.parse(m);
      } catch {
        return;
      }
      if (msg.type !== 'completed') return;
      const it = state.items.find((x) => x.DownloadID.Valid && x.DownloadID.Int64 === msg.download_id);
      if (!it || it.Status === 'completed') return;
      it.Status = 'completed';
      ws.send(JSON.stringify({ type: 'wishlist_match', download_id: msg.download_id, data: { wishlist_id: it.ID, title: it.Title, download_id: msg.download_id } }));
    });
  });
  return state;
}
