// The page's layout at the widths where it changes shape, the phone's add sheet, touch targets
// and reduced motion, all on the served page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openPage, pageTest, useBrowser } from './support/browser.mjs';
import { useServer } from './support/server.mjs';
import { openHome as openAt } from './look-support.mjs';

const browser = useBrowser();
const server = useServer();

function openHome(page) {
  return openAt(page, server.url);
}

// What the layout shows at the current width.
function readLayout(page) {
  return page.evaluate(() => {
    const vis = (sel) => {
      const el = document.querySelector(sel);
      return !!el && el.checkVisibility();
    };
    const box = (sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return Math.round(r.width * 10) / 10;
    };
    const height = (sel) => Math.round(document.querySelector(sel).getBoundingClientRect().height);
    return {
      sidebar: vis('#sidebar') ? box('#sidebar') : 0,
      navLabels: vis('.nav-item .nav-label'),
      brandName: vis('.brand-name'),
      bottomBar: vis('#bottom-nav') ? height('#bottom-nav') : 0,
      topBar: height('#topbar'),
      pasteBar: vis('#paste-bar'),
      topTitle: vis('#top-title'),
      autoTorrentText: vis('#auto-select-text'),
      autoTorrentCheck: vis('#auto-select'),
    };
  });
}

const WIDTHS = [
  // width, sidebar px (0: none), labels, bottom bar px (0: none), top bar px, "Auto torrent" text
  { width: 1440, sidebar: 240, labels: true, bottom: 0, top: 56, autoText: true },
  { width: 1280, sidebar: 240, labels: true, bottom: 0, top: 56, autoText: true },
  { width: 1279, sidebar: 240, labels: true, bottom: 0, top: 56, autoText: false },
  { width: 1024, sidebar: 240, labels: true, bottom: 0, top: 56, autoText: false },
  { width: 1023, sidebar: 64, labels: false, bottom: 0, top: 56, autoText: false },
  { width: 768, sidebar: 64, labels: false, bottom: 0, top: 56, autoText: false },
  { width: 767, sidebar: 0, labels: false, bottom: 56, top: 48, autoText: false },
  { width: 360, sidebar: 0, labels: false, bottom: 56, top: 48, autoText: false },
];

pageTest('each width shows its layout: sidebar, icon rail, or bottom bar', async ({ page }) => {
  await openHome(page);
  for (const w of WIDTHS) {
    await page.setViewportSize({ width: w.width, height: 800 });
    const got = await readLayout(page);
    const phone = w.width <= 767;
    assert.deepEqual(
      got,
      {
        sidebar: w.sidebar,
        navLabels: w.labels,
        brandName: w.labels,
        bottomBar: w.bottom,
        topBar: w.top,
        pasteBar: !phone,
        topTitle: phone,
        autoTorrentText: w.autoText,
        // The check itself stays wherever the bar shows; only its text goes.
        autoTorrentCheck: !phone,
      },
      `at ${w.width} px`,
    );
  }
});

pageTest('at 767 px "+" opens the bottom sheet holding the link field; widening puts the field back', async ({ page }) => {
  await page.setViewportSize({ width: 767, height: 800 });
  await openHome(page);
  await page.click('#bn-add');
  await page.waitForSelector('#add-sheet.open');
  // The sheet slides up from the bottom edge and stays 48 px short of the top.
  await page.waitForFunction(() => {
    const r = document.querySelector('#add-sheet .modal').getBoundingClientRect();
    return Math.abs(r.bottom - innerHeight) < 1;
  });
  const sheet = await page.evaluate(() => {
    const modal = document.querySelector('#add-sheet .modal');
    const r = modal.getBoundingClientRect();
    return {
      holdsField: document.querySelector('#add-sheet').contains(document.querySelector('#url-input')),
      fieldVisible: document.querySelector('#url-input').checkVisibility(),
      grip: document.querySelector('#add-sheet .sheet-grip').checkVisibility(),
      fullWidth: Math.round(r.width) === innerWidth,
      maxHeight: getComputedStyle(modal).maxHeight,
    };
  });
  assert.deepEqual(sheet, { holdsField: true, fieldVisible: true, grip: true, fullWidth: true, maxHeight: '752px' });

  await page.setViewportSize({ width: 1280, height: 800 });
  await page.waitForFunction(() => !document.querySelector('#add-sheet').classList.contains('open'));
  const order = await page.evaluate(() => {
    const bar = document.querySelector('#paste-bar');
    return [...bar.children].filter((el) => el.type !== 'file').map((el) => el.id);
  });
  assert.deepEqual(order.slice(0, 3), ['url-input', 'paste-opts', 'add-btn']);
  assert.ok(order.indexOf('add-btn') < order.indexOf('torrent-btn'), order.join(','));
  assert.equal(await page.isVisible('#auto-select-text'), true);
});

// Components that move: a spinner, a busy button, an indeterminate bar, the live dot, a skeleton,
// a pulsing badge, an entering card, an open dialog and a notice.
const MOVING = `
  <span class="spinner"></span>
  <button class="btn is-busy" type="button"><span>Adicionar</span></button>
  <div class="progress is-indeterminate" id="m-bar"><div class="progress-fill"></div></div>
  <span class="conn-dot" data-state="live" id="m-dot"></span>
  <span class="conn-dot" data-state="reconnecting"></span>
  <div class="skeleton skel-card" id="m-skel"></div>
  <span class="badge badge-active">Baixando</span>
  <article class="dl-card new"><div class="dl-body">x</div></article>
  <div class="toast toast-info"><div class="toast-body">x</div></div>`;

async function motionReport(page) {
  return page.evaluate(() => {
    // A computed list of CSS times ("0.7s, 1ms") in milliseconds.
    const parse = (list) => list.split(',').map((t) => t.trim()).map((t) => (t.endsWith('ms') ? parseFloat(t) : parseFloat(t) * 1000));
    const longest = [];
    for (const el of document.querySelectorAll('*')) {
      for (const pseudo of [null, '::before', '::after']) {
        const s = getComputedStyle(el, pseudo);
        if (pseudo && s.content === 'none') continue;
        const names = s.animationName.split(',').map((n) => n.trim());
        const durs = parse(s.animationDuration);
        const counts = s.animationIterationCount.split(',').map((c) => (c.trim() === 'infinite' ? Infinity : Number(c)));
        names.forEach((n, i) => {
          if (n === 'none') return;
          const total = durs[i % durs.length] * counts[i % counts.length] + parse(s.animationDelay)[i % durs.length];
          longest.push({ what: `${el.tagName.toLowerCase()}.${el.className?.baseVal ?? el.className}${pseudo || ''} animation ${n}`, ms: total });
        });
        if (s.transitionProperty !== 'none' && s.transitionProperty !== '') {
          const d = Math.max(...parse(s.transitionDuration)) + Math.max(...parse(s.transitionDelay));
          if (d > 0) longest.push({ what: `${el.tagName.toLowerCase()}.${el.className?.baseVal ?? el.className}${pseudo || ''} transition`, ms: d });
        }
      }
    }
    const running = document.getAnimations().map((a) => a.effect.getComputedTiming().endTime);
    const fill = document.querySelector('#m-bar .progress-fill');
    return {
      longest: longest.sort((a, b) => b.ms - a.ms).slice(0, 5),
      count: longest.length,
      runningEnd: running.length ? Math.max(...running) : 0,
      barFill: {
        fullWidth: Math.round(fill.getBoundingClientRect().width) === Math.round(document.querySelector('#m-bar').getBoundingClientRect().width),
        faint: Number(getComputedStyle(fill).opacity) < 1,
      },
      ring: getComputedStyle(document.querySelector('#m-dot'), '::after').animationName,
      shimmer: getComputedStyle(document.querySelector('#m-skel'), '::after').animationName,
    };
  });
}

const MOTION = [
  { reducedMotion: 'reduce', limitMs: 5 },
  { reducedMotion: 'no-preference', limitMs: null },
];

for (const m of MOTION) {
  test(`motion with prefers-reduced-motion: ${m.reducedMotion}`, async () => {
    const h = await openPage(browser(), { contextOptions: { reducedMotion: m.reducedMotion } });
    try {
      await openHome(h.page);
      await h.page.evaluate((markup) => {
        const box = document.createElement('div');
        box.innerHTML = markup;
        document.body.append(box);
      }, MOVING);
      // A dialog opened through the page's own class, so its transition is in play too.
      await h.page.evaluate(() => document.querySelector('#confirm-modal').classList.add('open'));
      const got = await motionReport(h.page);
      assert.ok(got.count > 5, `the sample produced animations and transitions (${got.count})`);
      if (m.limitMs !== null) {
        assert.ok(got.longest[0].ms <= m.limitMs, `longest: ${JSON.stringify(got.longest)}`);
        assert.ok(got.runningEnd <= m.limitMs, `a running animation ends at ${got.runningEnd} ms`);
        assert.deepEqual(got.barFill, { fullWidth: true, faint: true });
        assert.equal(got.ring, 'none');
        assert.equal(got.shimmer, 'none');
      } else {
        // Without the preference the same sample really moves, so the limit above means something.
        assert.equal(got.longest[0].ms, Infinity, JSON.stringify(got.longest));
        assert.equal(got.runningEnd, Infinity);
        assert.deepEqual(got.barFill, { fullWidth: false, faint: false });
        assert.notEqual(got.ring, 'none');
        assert.notEqual(got.shimmer, 'none');
      }
      h.assertClean();
    } finally {
      await h.close();
    }
  });
}

pageTest('with a coarse pointer, small controls take a 44 × 44 px touch area without growing', { viewport: { width: 800, height: 800 }, contextOptions: { hasTouch: true, isMobile: false } }, async ({ page }) => {
  await openHome(page);
  assert.equal(await page.evaluate(() => matchMedia('(pointer: coarse)').matches), true, 'the context emulates a touch screen');
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'touch-sample';
    box.style.cssText = 'position:fixed;left:300px;top:300px;z-index:99';
    box.innerHTML = '<button class="btn btn-icon btn-sm" id="t-small" type="button">x</button>';
    document.body.append(box);
  });
  const got = await page.evaluate(() => {
    const b = document.querySelector('#t-small');
    const r = b.getBoundingClientRect();
    const cx = r.left + r.width / 2;
    const cy = r.top + r.height / 2;
    // Points 21 px from the centre fall outside the 28 px button but inside a 44 px area.
    const hits = [[cx + 21, cy], [cx - 21, cy], [cx, cy + 21], [cx, cy - 21]].map(([x, y]) => b.contains(document.elementFromPoint(x, y)));
    const miss = b.contains(document.elementFromPoint(cx + 30, cy));
    return { size: [r.width, r.height], hits, miss };
  });
  assert.deepEqual(got, { size: [28, 28], hits: [true, true, true, true], miss: false });
});
