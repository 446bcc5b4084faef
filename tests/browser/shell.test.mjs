// The shell on the real page and server: formatters, the API call, notices, menus, the
// confirmation dialog and overlay focus, screen switching, the server chip and the phone sheet.
import assert from 'node:assert/strict';

import {apiRequests, openApp} from './shell-support.mjs';
import {DESKTOP, pageTest, PHONE, useBrowser} from './support/browser.mjs';
import {useServer} from './support/server.mjs';

useBrowser();
const server = useServer();

const HOSTILE = [`"><img src=x onerror=window.__pwned=1>`, `');window.__pwned=1;//`];
const TB = 1024 ** 4;

pageTest('formatters and the nullable-text reader', async ({page}) => {
  await openApp(page, server.url);
  const cases = [
    ['fmtBytes', [0], '0 B'],
    ['fmtBytes', [-5], '0 B'],
    ['fmtBytes', [undefined], '0 B'],
    ['fmtBytes', [1023], '1023 B'],
    ['fmtBytes', [1536], '1.5 KB'],
    ['fmtBytes', [5 * 1024 ** 3], '5.0 GB'],
    ['fmtBytes', [3 * TB], '3.0 TB'],
    ['fmtBytes', [2048 * TB], '2048.0 TB'],
    ['fmtSpeed', [0], '0 B/s'],
    ['fmtSpeed', [1536], '1.5 KB/s'],
    ['fmtETA', [165, 100, 1], '1m 5s'],
    ['fmtETA', [59, 0, 1], '59s'],
    ['fmtETA', [3600, 0, 1], '1h 0m'],
    ['fmtETA', [3725, 0, 1], '1h 2m'],
    ['fmtETA', [100, 100, 5], ''],
    ['fmtETA', [100, 0, 0], ''],
    ['fmtETA', [100, 0, -3], ''],
    ['fmtETA', [0, 0, 5], ''],
    ['pct', [0, 0], 0],
    ['pct', [50, 0], 0],
    ['pct', [50, 200], 25],
    ['pct', [1, 3], 33],
    ['pct', [2, 3], 67],
    ['pct', [300, 200], 100],
    ['ns', [{String: 'a', Valid: true}], 'a'],
    ['ns', [{String: 'a', Valid: false}], null],
    ['ns', ['texto solto'], 'texto solto'],
    ['ns', [null], null],
    ['ns', [undefined], null],
    ['statusLabel', ['awaiting_selection'], 'Escolher arquivos'],
    ['statusLabel', ['fetching_metadata'], 'Metadados'],
    ['statusLabel', ['estranho'], 'estranho'],
    ['sourceLabel', ['mediafire'], 'MediaFire'],
    ['sourceLabel', ['smb'], 'Pasta compartilhada'],
    ['sourceLabel', ['desconhecida'], 'HTTP'],
    ['kindOf', ['ROMs/PS2'], 'game'],
    ['kindOf', ['Jogos/PC'], 'game'],
    ['kindOf', ['Filmes'], 'film'],
    ['kindOf', ['Redes Sociais/Instagram'], 'social'],
    ['kindOf', ['Emuladores'], 'app'],
    ['kindOf', [''], 'other'],
    ['kindOf', ['Comprimidos'], 'other'],
  ];
  const got = await page.evaluate(
      (cs) => cs.map(([fn, args]) => window[fn](...args)),
      cases.map(([fn, args]) => [fn, args]),
  );
  cases.forEach(([fn, args, want], i) => {
    assert.deepEqual(got[i], want, `${fn}(${JSON.stringify(args)})`);
  });
});

pageTest('escHtml keeps hostile text literal in content and in double-quoted attributes', async ({
                                                                                            page,
                                                                                          }) => {
  await openApp(page, server.url);
  for (const s of HOSTILE) {
    const out = await page.evaluate((text) => {
      const box = document.createElement('div');
      box.innerHTML =
          `<span title="${escHtml(text)}" data-x="${escHtml(text)}">${escHtml(text)}</span>`;
      document.body.appendChild(box);
      const span = box.firstElementChild;
      const r = {
        children: box.children.length,
        imgs: box.querySelectorAll('img').length,
        text: span.textContent,
        title: span.title,
        data: span.dataset.x,
        escaped: escHtml(`&<>"'`),
      };
      box.remove();
      return r;
    }, s);
    assert.deepEqual(out, {
      children: 1,
      imgs: 0,
      text: s,
      title: s,
      data: s,
      escaped: '&amp;&lt;&gt;&quot;&#39;',
    });
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

// Replies the real server cannot be made to give stand in through page.route; the others come
// from the server itself.
pageTest('api(): replies, errors and the JSON content type on every method', async ({
                                                                               page,
                                                                               allowConsole,
                                                                             }) => {
  allowConsole(/status of (400|404|409|500|502)/);
  await page.route(
      (u) => u.pathname.startsWith('/api/probe/'),
      (route) => {
        const name = new URL(route.request().url()).pathname.split('/').pop();
        const replies = {
          text: {status: 200, body: 'isto não é JSON', contentType: 'text/plain'},
          empty: {status: 200, body: ''},
          conflict: {status: 409, body: '{"error":"já existe","extra":[1,2]}'},
          bare500: {status: 500, body: ''},
          html502: {status: 502, body: '<html>bad gateway</html>', contentType: 'text/html'},
        };
        return route.fulfill(replies[name]);
      },
  );
  await openApp(page, server.url);
  const reqs = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/probe/')) {
      reqs.push([r.method(), r.headers()['content-type'] ?? null, r.postData() ?? null]);
    }
  });
  const cases = [
    {method: 'GET', path: '/probe/text', ok: true, result: {}},
    {method: 'DELETE', path: '/probe/empty', ok: true, result: {}},
    {
      method: 'POST',
      path: '/probe/conflict',
      body: {a: 1},
      ok: false,
      message: 'já existe',
      data: {error: 'já existe', extra: [1, 2]},
    },
    {
      method: 'PUT',
      path: '/probe/bare500',
      body: {},
      ok: false,
      message: 'Internal Server Error',
      data: {}
    },
    {method: 'PATCH', path: '/probe/html502', ok: false, message: 'Bad Gateway', data: {}},
    // The real server's own error replies.
    {
      method: 'GET',
      path: '/downloads/424242',
      ok: false,
      message: 'download not found',
      data: {error: 'download not found'}
    },
    {
      method: 'GET',
      path: '/downloads/abc',
      ok: false,
      message: 'invalid id',
      data: {error: 'invalid id'}
    },
  ];
  for (const c of cases) {
    const out = await page.evaluate(async (k) => {
      try {
        return {ok: true, result: await api(k.method, k.path, k.body)};
      } catch (e) {
        return {ok: false, message: e.message, data: e.data, isError: e instanceof Error};
      }
    }, c);
    assert.equal(out.ok, c.ok, `${c.method} ${c.path}`);
    if (c.ok) {
      assert.deepEqual(out.result, c.result, `${c.method} ${c.path}`);
    } else {
      assert.equal(out.isError, true);
      assert.equal(out.message, c.message, `${c.method} ${c.path}`);
      assert.deepEqual(out.data, c.data, `${c.method} ${c.path}`);
    }
  }
  assert.deepEqual(reqs, [
    ['GET', 'application/json', null],
    ['DELETE', 'application/json', null],
    ['POST', 'application/json', '{"a":1}'],
    ['PUT', 'application/json', '{}'],
    ['PATCH', 'application/json', null],
  ]);
  // A successful call returns the parsed reply of the real server.
  const list = await page.evaluate(() => api('GET', '/downloads?status=all&limit=200'));
  assert.deepEqual(list, await (await server.api('/api/downloads?status=all&limit=200')).json());
});

async function toastsShown(page) {
  return page.$$eval(
      '#toast-stack .toast:not(.leaving)',
      (ts) => ts.map((t) => t.querySelector('.toast-msg').textContent),
  );
}

const toastLimitCases = [
  {
    name: 'desktop keeps three and dismisses the oldest',
    viewport: DESKTOP,
    shown: ['n2', 'n3', 'n4']
  },
  {name: 'phone keeps one, each replacing the last', viewport: PHONE, shown: ['n4']},
];
for (const c of toastLimitCases) {
  pageTest(`notices: ${c.name}`, {viewport: c.viewport}, async ({page}) => {
    await openApp(page, server.url);
    await page.evaluate(() => ['n1', 'n2', 'n3', 'n4'].forEach((m) => showToast(m)));
    assert.deepEqual(await toastsShown(page), c.shown);
  });
}

pageTest('notices: type, lines, action, lifetime and hostile text', async ({page}) => {
  await page.clock.install();
  await openApp(page, server.url);
  await page.clock.pauseAt(Date.now() + 1000);
  const cases = [
    {type: undefined, icon: 'i-circle-check', role: 'status', cls: 'toast-success'},
    {type: 'error', icon: 'i-circle-alert', role: 'alert', cls: 'toast-error'},
    {type: 'warning', icon: 'i-triangle-alert', role: 'status', cls: 'toast-warning'},
    {type: 'info', icon: 'i-info', role: 'status', cls: 'toast-info'},
    {type: 'estranho', icon: 'i-info', role: 'status', cls: 'toast-info'},
  ];
  for (const c of cases) {
    const got = await page.evaluate((type) => {
      const t = showToast(`linha 1\nlinha 2\nlinha 3`, type);
      return {
        icon: t.querySelector('use').getAttribute('href'),
        role: t.getAttribute('role'),
        cls: t.className,
        sub: t.querySelector('.toast-sub').textContent,
        close: t.querySelector('.toast-close').getAttribute('aria-label'),
      };
    }, c.type);
    assert.equal(got.icon, `#${c.icon}`, String(c.type));
    assert.equal(got.role, c.role);
    assert.match(got.cls, new RegExp(c.cls));
    assert.equal(got.sub, 'linha 2 linha 3');
    assert.equal(got.close, 'Fechar');
  }
  await page.evaluate(
      () => document.querySelectorAll('#toast-stack .toast').forEach((t) => t.remove()));

  // Lifetimes: 4000 ms plain, 8000 ms with an action, then 170 ms of fading.
  await page.evaluate((h) => {
    window.__acted = 0;
    showToast(h[0]);
    showToast('com ação', 'info', {
      label: h[1],
      onClick: () => {
        window.__acted++;
      }
    });
  }, HOSTILE);
  assert.deepEqual(await toastsShown(page), [HOSTILE[0], 'com ação']);
  assert.equal(await page.textContent('.toast-action'), HOSTILE[1]);
  await page.clock.runFor(3999);
  assert.equal((await toastsShown(page)).length, 2);
  await page.clock.runFor(1);
  assert.deepEqual(await toastsShown(page), ['com ação']);
  await page.clock.runFor(170);
  assert.equal(await page.$$eval('#toast-stack .toast', (t) => t.length), 1);
  await page.clock.runFor(3829);
  assert.equal((await toastsShown(page)).length, 1);
  await page.click('.toast-action');
  assert.equal(await page.evaluate(() => window.__acted), 1);
  assert.deepEqual(await toastsShown(page), []);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.$$eval('#toast-stack img', (i) => i.length), 0);
});

const menuCases = [
  {name: 'with room below opens below its button', css: 'top: 300px; right: 40px;', below: true},
  {
    name: 'near the bottom edge opens above its button',
    css: 'bottom: 6px; right: 40px;',
    below: false
  },
];
for (const c of menuCases) {
  pageTest(`menu ${c.name}`, async ({page}) => {
    await openApp(page, server.url);
    await page.evaluate((css) => {
      const b = document.createElement('button');
      b.id = 'menu-anchor';
      b.textContent = 'Mais ações';
      b.style.cssText = `position: fixed; ${css} height: 28px; z-index: 1000;`;
      document.body.appendChild(b);
      window.__chosen = [];
      b.addEventListener(
          'click',
          () => openMenu(
              b,
              [
                {icon: 'pencil', label: 'Primeiro', onClick: () => window.__chosen.push(1)},
                {sep: true},
                {icon: 'copy', label: '<b>Segundo</b>', onClick: () => window.__chosen.push(2)},
                {
                  icon: 'trash',
                  label: 'Remover',
                  danger: true,
                  onClick: () => window.__chosen.push(3)
                },
              ]),
      );
    }, c.css);
    await page.click('#menu-anchor');
    const geo = await page.evaluate(() => {
      const a = document.getElementById('menu-anchor').getBoundingClientRect();
      // Offsets, not client rects: the opening animation scales the menu for a moment.
      const m = document.querySelector('.menu');
      return {
        aTop: a.top,
        aBottom: a.bottom,
        aRight: a.right,
        mTop: m.offsetTop,
        mBottom: m.offsetTop + m.offsetHeight,
        mRight: m.offsetLeft + m.offsetWidth,
        vh: innerHeight,
      };
    });
    if (c.below)
      assert.equal(Math.round(geo.mTop), Math.round(geo.aBottom + 4));
    else
      assert.equal(Math.round(geo.mBottom), Math.round(geo.aTop - 4));
    assert.ok(geo.mBottom <= geo.vh - 8);
    assert.equal(Math.round(geo.mRight), Math.round(geo.aRight));
    assert.equal(await page.getAttribute('#menu-anchor', 'aria-expanded'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'menu menu-pop');
    assert.deepEqual(
        await page.$$eval(
            '.menu-item', (b) => b.map((x) => [x.textContent, x.classList.contains('danger')])),
        [['Primeiro', false], ['<b>Segundo</b>', false], ['Remover', true]],
    );

    // Down enters the items and wraps; Up wraps back.
    const focused = () => page.evaluate(() => document.activeElement.textContent);
    const keys = [
      ['ArrowDown', 'Primeiro'], ['ArrowDown', '<b>Segundo</b>'], ['ArrowDown', 'Remover'],
      ['ArrowDown', 'Primeiro'], ['ArrowUp', 'Remover']
    ];
    for (const [k, want] of keys) {
      await page.keyboard.press(k);
      assert.equal(await focused(), want, k);
    }
    await page.keyboard.press('Escape');
    assert.equal(await page.$$eval('.menu', (m) => m.length), 0);
    assert.equal(await page.getAttribute('#menu-anchor', 'aria-expanded'), 'false');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'menu-anchor');

    // Choosing an item closes the menu first, then runs it; a press outside just closes.
    await page.click('#menu-anchor');
    await page.click('.menu-item >> text=<b>Segundo</b>');
    assert.deepEqual(await page.evaluate(() => window.__chosen), [2]);
    assert.equal(await page.$$eval('.menu', (m) => m.length), 0);
    await page.click('#menu-anchor');
    await page.mouse.click(5, 400);
    assert.equal(await page.$$eval('.menu', (m) => m.length), 0);
    assert.deepEqual(await page.evaluate(() => window.__chosen), [2]);
  });
}

// A scroll event arrives with the frame after the scroll: a click right after a scroll opens the
// menu before the event comes, and that event must not close it. A scroll after the opening
// carries the button away, so it does.
pageTest('a menu outlives the scroll before it and closes on a later one', async ({page}) => {
  await openApp(page, server.url);
  const seen = await page.evaluate(async () => {
    const main = document.getElementById('main');
    const spacer = document.createElement('div');
    spacer.style.height = '3000px';
    const b = document.createElement('button');
    b.textContent = 'Mais ações';
    main.append(spacer, b);
    // Added after the menu's own listener, so it runs after it for the same event.
    const nextScroll = () => new Promise((resolve) => {
      main.addEventListener('scroll', () => resolve(document.querySelectorAll('.menu').length), {
        once: true,
      });
    });
    main.scrollTop = 400;
    const top = main.scrollTop;
    openMenu(b, [{label: 'Primeiro', onClick: () => {}}]);
    const menusAfterEarlierScroll = await nextScroll();
    main.scrollTop = 800;
    const menusAfterLaterScroll = await nextScroll();
    return {top, menusAfterEarlierScroll, menusAfterLaterScroll};
  });
  assert.deepEqual(seen, {top: 400, menusAfterEarlierScroll: 1, menusAfterLaterScroll: 0});
});

const confirmCases = [
  {
    name: 'confirming with the box checked',
    check: true,
    act: 'ok-checked',
    want: {ok: true, checked: true}
  },
  {name: 'confirming without a box', check: false, act: 'ok', want: {ok: true, checked: false}},
  {name: 'Cancelar', check: true, act: 'cancel', want: {ok: false, checked: false}},
  {name: 'Escape', check: false, act: 'escape', want: {ok: false, checked: false}},
  {name: 'a click on the veil', check: false, act: 'veil', want: {ok: false, checked: false}},
];
for (const c of confirmCases) {
  pageTest(`confirmDialog resolves on ${c.name}, traps the focus and gives it back`, async ({
                                                                                       page,
                                                                                     }) => {
    await openApp(page, server.url);
    await page.evaluate(({check, hostile}) => {
      const b = document.createElement('button');
      b.id = 'opener';
      b.textContent = 'abrir';
      document.querySelector('#panel-downloads').prepend(b);
      b.addEventListener('click', () => {
        window.__result = null;
        confirmDialog({
          title: `Remover ${hostile}?`,
          text: `O arquivo continua em <span class="mono">${escHtml(hostile)}</span>.`,
          ok: 'Remover',
          okIcon: 'trash',
          danger: true,
          check: check ? 'Apagar também o arquivo' : undefined,
        }).then((r) => {
          window.__result = r;
        });
      });
    }, {check: c.check, hostile: HOSTILE[0]});
    await page.click('#opener');
    await page.waitForFunction(() => document.activeElement.id === 'confirm-cancel');
    assert.equal(await page.textContent('#confirm-title'), `Remover ${HOSTILE[0]}?`);
    assert.equal(await page.textContent('#confirm-text .mono'), HOSTILE[0]);
    assert.equal(await page.$$eval('#confirm-modal img', (i) => i.length), 0);
    assert.equal(await page.isVisible('#confirm-check-row'), c.check);
    assert.equal(await page.isChecked('#confirm-check'), false);
    assert.match(await page.getAttribute('#confirm-ok', 'class'), /btn-danger/);
    assert.equal(await page.textContent('#confirm-ok'), 'Remover');

    // Tab and Shift+Tab stay inside the dialog.
    const ring = c.check ? ['confirm-check', 'confirm-cancel', 'confirm-ok'] :
                           ['confirm-cancel', 'confirm-ok'];
    const start = ring.indexOf('confirm-cancel');
    for (let i = 1; i <= ring.length + 1; i++) {
      await page.keyboard.press('Tab');
      assert.equal(
          await page.evaluate(() => document.activeElement.id), ring[(start + i) % ring.length]);
    }
    await page.keyboard.press('Shift+Tab');
    assert.equal(
        await page.evaluate(() => document.activeElement.id),
        ring[(start + ring.length) % ring.length]);

    if (c.act === 'ok-checked') {
      await page.check('#confirm-check');
      await page.click('#confirm-ok');
    } else if (c.act === 'ok')
      await page.click('#confirm-ok');
    else if (c.act === 'cancel')
      await page.click('#confirm-cancel');
    else if (c.act === 'escape')
      await page.keyboard.press('Escape');
    else
      await page.mouse.click(4, 4);
    await page.waitForFunction(() => window.__result !== null);
    assert.deepEqual(await page.evaluate(() => window.__result), c.want);
    assert.equal(
        await page.evaluate(
            () => document.getElementById('confirm-modal').classList.contains('open')),
        false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'opener');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
}

pageTest('openModal focuses by selector, else the enabled primary, else the close button', async ({
                                                                                             page,
                                                                                           }) => {
  await openApp(page, server.url);
  const cases = [
    {id: 'more-sheet', sel: '.more-row', want: 'Loja'},
    {id: 'add-sheet', sel: undefined, want: 'Fechar'},
  ];
  for (const c of cases) {
    await page.evaluate(() => document.getElementById('opener-x')?.remove());
    await page.evaluate(() => {
      const b = document.createElement('button');
      b.id = 'opener-x';
      b.textContent = 'x';
      document.querySelector('#panel-downloads').prepend(b);
      b.focus();
    });
    await page.evaluate(({id, sel}) => openModal(id, sel), c);
    await page.waitForFunction(
        (id) => document.getElementById(id).contains(document.activeElement), c.id);
    const label = await page.evaluate(
        () => document.activeElement.getAttribute('aria-label') ||
            document.activeElement.textContent.trim());
    assert.match(label, new RegExp(c.want));
    assert.equal(await page.evaluate(() => closeTopOverlay()), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'opener-x');
  }
  assert.equal(await page.evaluate(() => closeTopOverlay()), false);
});

const switchCases = [
  {
    tab: 'library',
    panel: 'panel-completed',
    title: 'Biblioteca · Moxel Downloader',
    top: 'Biblioteca',
    side: 'library',
    bottom: 'library',
    active: 'completed'
  },
  {
    tab: 'wishlist',
    panel: 'panel-wishlist',
    title: 'Minha Lista · Moxel Downloader',
    top: 'Minha Lista',
    side: 'wishlist',
    bottom: 'wishlist',
    active: 'wishlist'
  },
  {
    tab: 'store',
    panel: 'panel-store',
    title: 'Loja · Moxel Downloader',
    top: 'Loja',
    side: 'store',
    bottom: 'more',
    active: 'store'
  },
  {
    tab: 'explorar',
    panel: 'panel-explorar',
    title: 'Explorar · Moxel Downloader',
    top: 'Explorar',
    side: 'explorar',
    bottom: 'more',
    active: 'explorar'
  },
  {
    tab: 'fontes',
    panel: 'panel-fontes',
    title: 'Minhas fontes · Moxel Downloader',
    top: 'Minhas fontes',
    side: 'fontes',
    bottom: 'more',
    active: 'fontes'
  },
  {
    tab: 'settings',
    panel: 'panel-settings',
    title: 'Configurações · Moxel Downloader',
    top: 'Configurações',
    side: 'settings',
    bottom: 'more',
    active: 'settings'
  },
  {
    tab: 'paused',
    panel: 'panel-downloads',
    title: 'Moxel Downloader',
    top: 'Downloads',
    side: 'downloads',
    bottom: 'downloads',
    active: 'paused',
    view: 'view-paused'
  },
  // "downloads" returns to the filter last shown.
  {
    tab: 'downloads',
    panel: 'panel-downloads',
    title: 'Moxel Downloader',
    top: 'Downloads',
    side: 'downloads',
    bottom: 'downloads',
    active: 'paused',
    view: 'view-paused'
  },
  {
    tab: 'no-such-screen',
    panel: 'panel-downloads',
    title: 'Moxel Downloader',
    top: 'Downloads',
    side: 'downloads',
    bottom: 'downloads',
    active: 'paused',
    view: 'view-paused'
  },
  {
    tab: 'error',
    panel: 'panel-downloads',
    title: 'Moxel Downloader',
    top: 'Downloads',
    side: 'downloads',
    bottom: 'downloads',
    active: 'error',
    view: 'view-error'
  },
];

pageTest('switchTab shows one panel and marks its links', async ({page}) => {
  await openApp(page, server.url);
  for (const c of switchCases) {
    await page.evaluate((t) => switchTab(t), c.tab);
    const got = await page.evaluate(
        () => ({
          panels: Array.from(document.querySelectorAll('main > .panel'))
                      .filter((p) => !p.hidden)
                      .map((p) => p.id),
          title: document.title,
          top: document.getElementById('top-title').textContent,
          side: Array.from(document.querySelectorAll('.sidebar [aria-current="page"]'))
                    .map((a) => a.dataset.nav),
          bottom: Array.from(document.querySelectorAll('.bottom-nav [aria-current="page"]'))
                      .map((a) => a.dataset.nav),
          active: activeTab,
          views: Array.from(document.querySelectorAll('.dl-view'))
                     .filter((v) => !v.hidden)
                     .map((v) => v.id),
          tabSel: Array.from(document.querySelectorAll('#dl-tabs [aria-selected="true"]'))
                      .map((t) => t.dataset.tab),
        }));
    assert.deepEqual(got.panels, [c.panel], c.tab);
    assert.equal(got.title, c.title, c.tab);
    assert.equal(got.top, c.top, c.tab);
    assert.deepEqual(got.side, [c.side], c.tab);
    assert.deepEqual(got.bottom, [c.bottom], c.tab);
    assert.equal(got.active, c.active, c.tab);
    if (c.view) {
      assert.deepEqual(got.views, [c.view], c.tab);
      assert.deepEqual(got.tabSel, [c.active], c.tab);
    }
  }
});

pageTest('navigation links switch screens without changing the address', async ({page}) => {
  await openApp(page, server.url);
  const startUrl = page.url();
  const cases = [
    ['.sidebar [data-nav="store"]', 'panel-store'],
    ['.sidebar [data-nav="downloads"]', 'panel-downloads'],
    ['#dl-tabs [data-tab="all"]', 'panel-downloads'],
    ['.sidebar [data-nav="settings"]', 'panel-settings'],
    ['#global-speed', 'panel-downloads'],
  ];
  for (const [sel, panel] of cases) {
    await page.click(sel);
    const shown =
        await page.$$eval('main > .panel', (ps) => ps.filter((p) => !p.hidden).map((p) => p.id));
    assert.deepEqual(shown, [panel], sel);
    assert.equal(page.url(), startUrl);
  }
  // The total-speed button goes to "Ativos".
  assert.equal(await page.evaluate(() => activeTab), 'active');
});

const chipCases = [
  {viewport: DESKTOP, name: 'Este computador'},
  {viewport: PHONE, name: 'Este aparelho'},
];
for (const c of chipCases) {
  pageTest(`the server chip reads "${c.name}"`, {viewport: c.viewport}, async ({page}) => {
    await openApp(page, server.url);
    const port = new URL(server.url).port;
    assert.equal(await page.textContent('#server-name'), c.name);
    assert.equal(await page.textContent('#server-port'), `:${port}`);
    assert.equal(await page.textContent('#more-server-name'), c.name);
    assert.equal(await page.textContent('#more-server-host'), `127.0.0.1:${port}`);
  });
}

pageTest(
    'phone sheet: the link field moves in and back in order when the window widens', {
      viewport: PHONE,
    },
    async ({page, context}) => {
      await openApp(page, server.url);
      const barOrder = () => page.$$eval('#paste-bar > *', (els) => els.map((e) => e.id));
      const original = await barOrder();
      assert.deepEqual(
          original.slice(0, 4), ['url-input', 'paste-opts', 'add-btn', 'torrent-input']);

      await page.click('#bn-add');
      await page.waitForFunction(
          () => document.getElementById('add-sheet').classList.contains('open'));
      const inSheet = await page.evaluate(
          () => ({
            field: document.getElementById('add-sheet-body')
                       .contains(document.getElementById('url-input')),
            opts: document.getElementById('add-sheet-body')
                      .contains(document.getElementById('cat-override')),
            add: document.getElementById('add-sheet-foot')
                     .contains(document.getElementById('add-btn')),
            label: document.getElementById('auto-select-text').textContent,
            sub: document.getElementById('add-sheet-sub').textContent,
            focus: document.activeElement.id,
            linkLabel: document.querySelector('#add-sheet-body label[for="url-input"]').textContent,
          }));
      assert.deepEqual(inSheet, {
        field: true,
        opts: true,
        add: true,
        label: 'Baixar todos os arquivos do torrent',
        sub: 'HTTP, Google Drive, Mega, MediaFire, magnet ou .torrent.',
        focus: 'url-input',
        linkLabel: 'Link',
      });

      await page.setViewportSize({width: 900, height: 800});
      await page.waitForFunction(
          () => !document.getElementById('add-sheet').classList.contains('open'));
      assert.deepEqual(await barOrder(), original);
      assert.equal(await page.textContent('#auto-select-text'), 'Auto torrent');
      assert.equal(await page.$$eval('#add-sheet-body > *', (e) => e.length), 0);
      void context;
    });

pageTest('start-up sends the device language and the four first requests', async ({page}) => {
  const reqs = apiRequests(page);
  const idioma = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/pastas/idioma');
  await openApp(page, server.url);
  const r = await idioma;
  assert.equal(r.method(), 'PUT');
  assert.deepEqual(JSON.parse(r.postData()), {idioma: 'pt'});
  const list = reqs.seen.find((x) => x.path === '/api/downloads');
  assert.equal(list.search, '?status=all&limit=200');
  assert.equal(reqs.count('GET', '/api/wishlist/stats'), 1);
});
