// The event client against a scripted feed (routeWebSocket) and a paused page clock: how each
// event changes the page's records and notices, the back-off, the connection display and the
// reloads around reconnection. The HTTP API is the real test server.
import assert from 'node:assert/strict';

import {apiRequests, nullable, openApp, scriptedFeed, seedRecords, syncFeed, waitLive,} from './shell-support.mjs';
import {pageTest, useBrowser} from './support/browser.mjs';
import {useFileServer} from './support/file-server.mjs';
import {useServer} from './support/server.mjs';

useBrowser();
const files = useFileServer();
const server = useServer();

const ID = 700001;

function rec(status, extra = {}) {
  return {
    ID,
    URL: 'http://files.invalid/pasta/jogo.iso',
    Status: status,
    TotalBytes: 5000,
    CompletedBytes: 1000,
    DownloadSpeed: 40,
    Connections: 2,
    Internal: false,
    Filename: nullable('jogo.iso'),
    SourceKind: nullable('http'),
    Category: nullable('ROMs/PS2'),
    CategoryOverride: nullable(''),
    DestPath: nullable(''),
    TempPath: nullable(''),
    ErrorMessage: nullable(''),
    ...extra,
  };
}

const ev = (type, data, id = ID) => ({type, download_id: id, gid: '', data, ts: ''});

// What a case reads back from the page after its events.
async function snapshot(page) {
  return page.evaluate((id) => {
    const dl = downloads.get(id) || null;
    const indexedAs = [];
    for (const [st, set] of downloadsByStatus)
      if (set.has(id)) indexedAs.push(st);
    const toasts = Array.from(document.querySelectorAll('#toast-stack .toast:not(.leaving)'))
                       .map(
                           (t) => ({
                             cls: t.className,
                             role: t.getAttribute('role'),
                             msg: t.querySelector('.toast-msg').textContent,
                             sub: t.querySelector('.toast-sub')?.textContent ?? null,
                             action: t.querySelector('.toast-action')?.textContent ?? null,
                           }),
                       );
    return {
      dl: dl && JSON.parse(JSON.stringify(dl)),
      error: dl ? ns(dl.ErrorMessage) : null,
      indexedAs,
      toasts,
      globalStat: globalStat && JSON.parse(JSON.stringify(globalStat)),
    };
  }, ID);
}

const eventCases = [
  {
    name: 'progress copies the transfer fields it carries and ignores the rest',
    seed: [rec('active')],
    events: [
      ev('progress', {
        total: 9000,
        completed: 4500,
        speed: 300,
        conns: 5,
        upload_speed: 12,
        seeders: 3,
        is_torrent: true,
        dest_dir: '/dados/ROMs/PS2',
        uploaded: 77,
        aria2_status: 'active',
      }),
    ],
    check(s) {
      assert.equal(s.dl.TotalBytes, 9000);
      assert.equal(s.dl.CompletedBytes, 4500);
      assert.equal(s.dl.DownloadSpeed, 300);
      assert.equal(s.dl.Connections, 5);
      assert.equal(s.dl.UploadSpeed, 12);
      assert.equal(s.dl.Seeders, 3);
      assert.equal(s.dl.IsTorrent, true);
      assert.equal(s.dl.DestDir, '/dados/ROMs/PS2');
      assert.equal('uploaded' in s.dl, false);
      assert.deepEqual(s.indexedAs, ['active']);
    },
  },
  {
    name: 'progress with null values and an empty folder keeps what the record had',
    seed: [rec('active', {DestDir: '/antes'})],
    events: [ev('progress', {total: null, speed: null, completed: 2000, dest_dir: ''})],
    check(s) {
      assert.equal(s.dl.TotalBytes, 5000);
      assert.equal(s.dl.DownloadSpeed, 40);
      assert.equal(s.dl.CompletedBytes, 2000);
      assert.equal(s.dl.DestDir, '/antes');
    },
  },
  {
    name: 'progress with a new status moves a queued record through the index',
    seed: [rec('queued')],
    events: [ev('progress', {status: 'active', speed: 10})],
    check(s) {
      assert.equal(s.dl.Status, 'active');
      assert.deepEqual(s.indexedAs, ['active']);
    },
  },
  ...['paused', 'awaiting_selection', 'completed', 'error', 'cancelled'].map(
      (st) => ({
        name: `progress carrying "active" leaves a ${st} record ${st}`,
        seed: [rec(st)],
        events: [ev('progress', {status: 'active', completed: 1200})],
        check(s) {
          assert.equal(s.dl.Status, st);
          assert.deepEqual(s.indexedAs, [st]);
          assert.equal(s.dl.CompletedBytes, 1200);
        },
      })),
  {
    name: 'completed without data only changes the status and moves the record between filters',
    seed: [rec('active')],
    events: [ev('completed', undefined)],
    check(s) {
      assert.equal(s.dl.Status, 'completed');
      assert.deepEqual(s.indexedAs, ['completed']);
      assert.equal(s.dl.TotalBytes, 5000);
      assert.equal(s.dl.CompletedBytes, 1000);
      assert.deepEqual(s.dl.Filename, nullable('jogo.iso'));
      assert.equal(s.toasts.length, 1);
      assert.equal(s.toasts[0].msg, 'Download concluído: jogo.iso');
    },
  },
  {
    name: 'completed with data but no total keeps the size already known (a local import)',
    seed: [rec('active')],
    events: [
      ev('completed', {
        category: 'ROMs/PS2',
        filename: 'Jogo (BR).iso',
        dest_path: '/lib/ROMs/PS2/Jogo (BR).iso',
      }),
    ],
    check(s) {
      assert.equal(s.dl.TotalBytes, 5000);
      assert.equal(s.dl.CompletedBytes, 5000);
      assert.equal(s.dl.DownloadSpeed, 0);
      assert.equal(s.dl.Connections, 0);
      assert.deepEqual(s.dl.Filename, nullable('Jogo (BR).iso'));
      assert.deepEqual(s.dl.DestPath, nullable('/lib/ROMs/PS2/Jogo (BR).iso'));
      assert.deepEqual(s.toasts.map((t) => [t.msg, t.sub, t.action, t.role]), [
        ['Download concluído: Jogo (BR).iso', 'Pasta: /lib/ROMs/PS2', 'Ver', 'status'],
      ]);
    },
  },
  {
    name: 'completed with a total sets both byte counts; a second completed says nothing',
    seed: [rec('active')],
    events: [
      ev('completed', {filename: 'x.bin', total_bytes: 123456, category: '', dest_path: ''}),
      ev('completed', {filename: 'x.bin', total_bytes: 123456}),
    ],
    check(s) {
      assert.equal(s.dl.TotalBytes, 123456);
      assert.equal(s.dl.CompletedBytes, 123456);
      assert.deepEqual(s.dl.Category, {String: '', Valid: false});
      assert.deepEqual(s.toasts.map((t) => [t.msg, t.sub]), [['Download concluído: x.bin', null]]);
    },
  },
  {
    name: 'completed of an internal record is never announced',
    seed: [rec('active', {Internal: true})],
    events: [ev('completed', {filename: 'capa.png', total_bytes: 10})],
    check(s) {
      assert.equal(s.dl.Status, 'completed');
      assert.equal(s.toasts.length, 0);
    },
  },
  {
    name: 'completed for an unknown download creates its record',
    seed: [],
    events: [ev('completed', {filename: 'novo.zip', total_bytes: 10})],
    check(s) {
      assert.equal(s.dl.ID, ID);
      assert.deepEqual(s.indexedAs, ['completed']);
    },
  },
  {
    name: 'error with only a warning changes nothing',
    seed: [rec('active')],
    events: [ev('error', {warning: 'pasta escolhida indisponível'})],
    check(s) {
      assert.equal(s.dl.Status, 'active');
      assert.equal(s.error, null);
      assert.equal(s.toasts.length, 0);
    },
  },
  {
    name: 'error keeps the message as a plain string and the reader shows it',
    seed: [rec('active')],
    events: [ev('error', {error: 'HTTP 404 Not Found'})],
    check(s) {
      assert.equal(s.dl.Status, 'error');
      assert.deepEqual(s.indexedAs, ['error']);
      assert.equal(s.error, 'HTTP 404 Not Found');
      assert.deepEqual(s.toasts.map((t) => [t.msg, t.sub, t.action, t.role]), [
        ['Falha no download: jogo.iso', 'HTTP 404 Not Found', 'Ver', 'alert'],
      ]);
    },
  },
  {
    name: 'error without data reads "Erro" and names the link when there is no file name',
    seed: [rec('active', {Filename: nullable('')})],
    events: [ev('error', undefined), ev('error', {error: 'de novo'})],
    check(s) {
      assert.equal(s.dl.Status, 'error');
      // The second error of a record already failed is not announced again.
      assert.deepEqual(s.toasts.map((t) => [t.msg, t.sub]), [
        ['Falha no download: http://files.invalid/pasta/jogo.iso', 'Erro'],
      ]);
      assert.equal(s.error, 'de novo');
    },
  },
  {
    name: 'paused zeroes the speed',
    seed: [rec('active')],
    events: [ev('paused')],
    check(s) {
      assert.equal(s.dl.Status, 'paused');
      assert.equal(s.dl.DownloadSpeed, 0);
      assert.deepEqual(s.indexedAs, ['paused']);
    },
  },
  {
    name: 'resumed makes the record active',
    seed: [rec('paused', {DownloadSpeed: 0})],
    events: [ev('resumed')],
    check(s) {
      assert.deepEqual(s.indexedAs, ['active']);
    },
  },
  {
    name: 'cancelled moves the record to the cancelled set',
    seed: [rec('active')],
    events: [ev('cancelled')],
    check(s) {
      assert.deepEqual(s.indexedAs, ['cancelled']);
    },
  },
  {
    name: 'paused for an unknown download is ignored',
    seed: [],
    events: [ev('paused')],
    check(s) {
      assert.equal(s.dl, null);
    },
  },
  {
    name: 'files_ready for an unknown download creates it awaiting a choice',
    seed: [],
    events: [ev('files_ready', {file_count: 3})],
    check(s) {
      assert.equal(s.dl.Status, 'awaiting_selection');
      assert.deepEqual(s.indexedAs, ['awaiting_selection']);
    },
  },
  {
    name: 'resolving indexes the record as resolving',
    seed: [rec('queued')],
    events: [ev('resolving')],
    check(s) {
      assert.deepEqual(s.indexedAs, ['resolving']);
    },
  },
  {
    name: 'capitalised keys are read when the lower-case ones are absent',
    seed: [rec('active')],
    events: [{Type: 'paused', DownloadID: ID}],
    check(s) {
      assert.equal(s.dl.Status, 'paused');
    },
  },
  {
    name: 'an event without a download id and a message that is not JSON change nothing',
    seed: [rec('active')],
    events: [ev('paused', undefined, 0), '{not json', {type: 'cancelled', data: {}}],
    check(s) {
      assert.equal(s.dl.Status, 'active');
    },
  },
  {
    name: 'aviso shows a warning notice with its message, literally',
    seed: [],
    events: [ev('aviso', {mensagem: '<b>pasta</b> "cheia"'}, 0)],
    check(s) {
      assert.deepEqual(s.toasts.map((t) => [t.msg, /toast-warning/.test(t.cls)]), [
        ['<b>pasta</b> "cheia"', true],
      ]);
    },
  },
  {
    name: 'store_scan_complete announces the count found, whatever the download id',
    seed: [],
    events: [ev('store_scan_complete', {found: 12}, 0)],
    check(s) {
      assert.deepEqual(s.toasts.map((t) => [t.msg, /toast-success/.test(t.cls)]), [
        ['Escaneamento concluído: 12 encontrados', true],
      ]);
    },
  },
  {
    name: 'smb_envio "erro" notifies once until the next "feito"',
    seed: [rec('completed')],
    events: [
      ev('smb_envio', {status: 'erro', error: 'sem rede'}),
      ev('smb_envio', {status: 'erro', error: 'sem rede'}),
      ev('smb_envio', {status: 'feito', local_removido: true, dest: 'smb://nas/jogos/x.iso'}),
      ev('smb_envio', {status: 'erro', pasta: '/mnt/x'}),
    ],
    check(s) {
      assert.deepEqual(s.toasts.map((t) => [t.msg, t.sub]), [
        [
          'Não deu para mandar para a pasta compartilhada: sem rede',
          'O arquivo continua no app. Tento de novo sozinho.',
        ],
        [
          'Não deu para mandar para a pasta escolhida: erro',
          'O arquivo continua no app. Tento de novo sozinho.',
        ],
      ]);
      assert.deepEqual(s.dl.DestPath, nullable('smb://nas/jogos/x.iso'));
      assert.deepEqual(s.dl.smbEnvio, {status: 'erro', pasta: '/mnt/x'});
    },
  },
];

for (const c of eventCases) {
  pageTest(`feed event: ${c.name}`, async ({page}) => {
    const feed = await scriptedFeed(page);
    await openApp(page, server.url);
    await waitLive(page);
    await seedRecords(page, c.seed);
    for (const e of c.events) feed.send(e);
    await syncFeed(page, feed);
    c.check(await snapshot(page));
  });
}

pageTest('global_stat is kept, and a closed socket forgets it', async ({page}) => {
  await page.clock.install();
  const feed = await scriptedFeed(page);
  await openApp(page, server.url);
  await waitLive(page);
  feed.send(ev('global_stat', {download_speed: 2048, upload_speed: 0}, 0));
  await page.waitForFunction(() => globalStat && globalStat.download_speed === 2048, null, {
    polling: 50,
  });
  await page.clock.pauseAt(Date.now() + 60000);
  feed.refuse = true;
  feed.current().close();
  await page.waitForFunction(() => wsRetry === 1, null, {polling: 50});
  assert.equal(await page.evaluate(() => globalStat), null);
});

// Downloads the page does not hold (older than the newest 200) are fetched one by one, once.
const unknownProgressCases = [
  {name: 'a download the server no longer has', onServer: false},
  {name: 'a download the server has', onServer: true},
];
for (const c of unknownProgressCases) {
  pageTest(`five progress events for ${c.name} make one request by id`, async ({
                                                                          page,
                                                                          allowConsole,
                                                                        }) => {
    let id = 987654321;
    if (c.onServer) {
      const res = await server.api('/api/downloads', {
        method: 'POST',
        body: {url: files.urlFor('/small.bin')},
      });
      assert.equal(res.status < 300, true, `add failed: ${res.status}`);
      id = (await res.json()).ID;
    } else {
      allowConsole(`/api/downloads/${id}`);
    }
    const feed = await scriptedFeed(page);
    const reqs = apiRequests(page);
    await openApp(page, server.url);
    await waitLive(page);
    await page.evaluate((x) => forgetDownload(x), id);
    const listLoadsBefore = reqs.listLoads();
    for (let i = 0; i < 5; i++) feed.send(ev('progress', {completed: i}, id));
    if (c.onServer) {
      await page.waitForFunction((x) => downloads.has(x), id, {polling: 50});
    } else {
      await page.waitForFunction((x) => dlFetchGone.has(x), id, {polling: 50});
      // Remembered as gone: later passes of the poll loop ask nothing more.
      for (let i = 0; i < 3; i++) feed.send(ev('progress', {completed: i}, id));
    }
    await syncFeed(page, feed);
    assert.equal(reqs.count('GET', `/api/downloads/${id}`), 1);
    assert.equal(reqs.listLoads(), listLoadsBefore);
    if (c.onServer) {
      const st = await page.evaluate(
          (x) => [downloads.get(x).Status, downloadsByStatus.get(downloads.get(x).Status).has(x)],
          id,
      );
      assert.equal(st[1], true, `record stored but not indexed under ${st[0]}`);
    }
  });
}

pageTest('an unknown event type with a download id refetches that download', async ({page}) => {
  const res = await server.api('/api/downloads', {
    method: 'POST',
    body: {url: files.urlFor('/small.bin')},
  });
  const added = await res.json();
  const feed = await scriptedFeed(page);
  const reqs = apiRequests(page);
  await openApp(page, server.url);
  await waitLive(page);
  // The page's copy is stale on purpose; the refetch must replace it.
  await page.evaluate((x) => {
    const dl = downloads.get(x);
    dl.Filename = {String: 'velho.bin', Valid: true};
  }, added.ID);
  feed.send(ev('romm_delivered', {path: '/x'}, added.ID));
  feed.send(ev('wishlist_update', {}, 0));
  await page.waitForFunction((x) => ns(downloads.get(x).Filename) !== 'velho.bin', added.ID, {
    polling: 50,
  });
  await syncFeed(page, feed);
  assert.equal(reqs.count('GET', `/api/downloads/${added.ID}`), 1);
  assert.equal(reqs.seen.filter((r) => /^\/api\/downloads\/0$/.test(r.path)).length, 0);
});

pageTest('a late message of a replaced socket is ignored', async ({page}) => {
  const feed = await scriptedFeed(page);
  await openApp(page, server.url);
  await waitLive(page);
  await seedRecords(page, [rec('active')]);
  const applied = await page.evaluate((id) => {
    const msg = (type) =>
        new MessageEvent('message', {data: JSON.stringify({type, download_id: id})});
    const old = ws;
    retryConnectNow();
    const fresh = ws;
    const out = {};
    // Whatever the old socket still delivers must not reach the records.
    if (old.onmessage) old.onmessage(msg('cancelled'));
    old.dispatchEvent(msg('cancelled'));
    out.afterOld = downloads.get(id).Status;
    out.replaced = old !== fresh;
    fresh.onmessage(msg('paused'));
    out.afterFresh = downloads.get(id).Status;
    return out;
  }, ID);
  assert.deepEqual(applied, {afterOld: 'active', replaced: true, afterFresh: 'paused'});
  assert.equal(feed.sockets.length, 2);
});

// The whole back-off: each refused attempt waits 1.5 times longer, up to 30 s; the third failure
// in a row shows "Sem conexão" and the banner's countdown; "Tentar agora" keeps the count.
pageTest('back-off, connection display and the reload after reconnection', async ({page}) => {
  await page.clock.install();
  const feed = await scriptedFeed(page);
  const reqs = apiRequests(page);
  await openApp(page, server.url);
  await waitLive(page);
  await page.clock.pauseAt(Date.now() + 1000);
  // The first open at load did not reload the list: start-up's own request is the only one.
  assert.equal(reqs.listLoads(), 1);

  const display = () =>
      page.evaluate(() => ({
                      state: connState,
                      retry: wsRetry,
                      wait: connNextAt - Date.now(),
                      dots: ['conn-dot-top', 'conn-dot-side', 'conn-dot-more'].map(
                          (id) => document.getElementById(id).title + '|' +
                              document.getElementById(id).getAttribute('aria-label'),
                          ),
                      banner: !document.getElementById('conn-banner').hidden,
                      offlineClass: document.body.classList.contains('is-offline'),
                      next: document.getElementById('conn-banner-next').textContent,
                    }));

  feed.refuse = true;
  feed.current().close();
  const expected = [
    1000,
    1500,
    2250,
    3375,
    5062.5,
    7593.75,
    11390.625,
    17085.9375,
    25628.90625,
    30000,
    30000,
  ];
  for (let i = 0; i < expected.length; i++) {
    await page.waitForFunction((n) => wsRetry === n, i + 1, {polling: 50});
    const d = await display();
    const title = i + 1 >= 3 ? 'Sem conexão' : 'Reconectando';
    assert.equal(d.wait, expected[i], `wait after failure ${i + 1}`);
    assert.equal(d.state, i + 1 >= 3 ? 'offline' : 'reconnecting');
    assert.deepEqual(d.dots, Array(3).fill(`${title}|${title}`));
    assert.equal(d.banner, i + 1 >= 3);
    assert.equal(d.offlineClass, i + 1 >= 3);
    if (i + 1 >= 3) {
      assert.equal(
          d.next,
          `Os números podem estar velhos. Nova tentativa em ${Math.ceil(expected[i] / 1000)}s.`,
      );
    }
    if (i === 2) {
      // The countdown moves each second while the banner shows.
      await page.clock.runFor(1000);
      assert.equal(
          (await display()).next,
          `Os números podem estar velhos. Nova tentativa em ${
              Math.ceil((expected[i] - 1000) / 1000)}s.`,
      );
      await page.clock.runFor(expected[i] - 1000);
    } else {
      await page.clock.runFor(expected[i]);
    }
  }

  // "Tentar agora": reconnecting at once, and the failure that follows keeps counting.
  await page.waitForFunction((n) => wsRetry === n, expected.length + 1, {polling: 50});
  await page.click('#conn-retry');
  await page.waitForFunction((n) => wsRetry === n, expected.length + 2, {polling: 50});
  const afterRetry = await display();
  assert.equal(afterRetry.wait, 30000);
  assert.equal(afterRetry.state, 'offline');

  const loadsBefore = reqs.listLoads();
  feed.refuse = false;
  // Events were lost while down: the open after failures reloads the list.
  const reload = page.waitForRequest(
      (r) => r.method() === 'GET' && new URL(r.url()).pathname === '/api/downloads',
  );
  await page.clock.runFor(30000);
  await waitLive(page);
  await reload;
  const live = await display();
  assert.equal(live.retry, 0);
  assert.deepEqual(live.dots, Array(3).fill('Ao vivo|Ao vivo'));
  assert.equal(live.banner, false);
  assert.equal(live.offlineClass, false);
  assert.equal(reqs.listLoads(), loadsBefore + 1);
});
