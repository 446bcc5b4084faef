// Chromium for the browser tests: Debian's /usr/bin/chromium driven by playwright-core, headless,
// one browser per test file and one fresh context per test. A page fails its test on any uncaught
// page error and on any console error the test did not declare.
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';

export const CHROMIUM = process.env.MOXEL_CHROMIUM || '/usr/bin/chromium';
export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };
// openPage/pageTest options of a touch phone: its viewport, touch events and the mobile layout.
export const TOUCH_PHONE = { viewport: PHONE, contextOptions: { hasTouch: true, isMobile: true } };

async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch (err) {
    throw new Error(
      `playwright-core is not installed (${err.code ?? err.message}): run "npm ci" in ` +
        'tests/browser (scripts/test does)');
  }
}

// Playwright's default flags plus --disable-quic (QUIC probes fail noisily in this sandbox).
export async function launchBrowser({ executablePath = CHROMIUM } = {}) {
  if (!existsSync(executablePath)) {
    throw new Error(`${executablePath} is missing: run scripts/deps (Debian package "chromium")`);
  }
  const { chromium } = await loadPlaywright();
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-quic', '--disable-gpu'],
  });
}

let shared = null;

// Registers before/after hooks that launch one browser for the file and close it at the end;
// returns a getter. Call once at the top level of a test file.
export function useBrowser() {
  before(async () => {
    shared = await launchBrowser();
  });
  after(async () => {
    await shared?.close();
    shared = null;
  });
  return () => {
    if (!shared) throw new Error('useBrowser(): the browser is not running (called outside a test?)');
    return shared;
  };
}

function matches(patterns, text) {
  return patterns.some((p) => (p instanceof RegExp ? p.test(text) : text.includes(p)));
}

// openPage(browser, {viewport, serviceWorkers, allowConsole, locale, contextOptions}) →
//   {context, page, problems, allowConsole(pattern), assertClean(), close()}
//   serviceWorkers: 'block' (default: a worker hides requests from page.route) or 'allow';
//   allowConsole: strings or RegExps matching console errors the test provokes on purpose
//   (a 404 it asked for, the feed refused while the server is down). Page errors are never
//   allowed.
export async function openPage(browser, options = {}) {
  const {
    viewport = DESKTOP,
    serviceWorkers = 'block',
    allowConsole = [],
    locale = 'pt-BR',
    contextOptions = {},
  } = options;
  const context = await browser.newContext({
    locale,
    viewport,
    serviceWorkers,
    ...contextOptions,
  });
  const page = await context.newPage();
  const allowed = [...allowConsole];
  const problems = [];
  const watch = (p) => {
    p.on('pageerror', (err) => problems.push(`uncaught page error: ${err.stack || err.message}`));
    p.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const where = msg.location()?.url ?? '';
      const text = `${msg.text()} ${where}`.trim();
      if (!matches(allowed, text)) problems.push(`console error: ${text}`);
    });
  };
  watch(page);
  context.on('page', (p) => p !== page && watch(p));
  let closed = false;
  const handle = {
    context,
    page,
    problems,
    allowConsole: (pattern) => allowed.push(pattern),
    assertClean() {
      if (problems.length) {
        throw new Error(`the page reported ${problems.length} problem(s):\n${problems.join('\n')}`);
      }
    },
    async close() {
      if (closed) return;
      closed = true;
      await context.close();
    },
  };
  return handle;
}

// pageTest(name, options, fn): a node:test test with a fresh context and page from the file's
// browser (see useBrowser). fn receives {page, context, allowConsole, t}. After fn the test fails
// when the page reported an uncaught error or an undeclared console error; the context is closed
// either way.
export function pageTest(name, options, fn) {
  if (typeof options === 'function') {
    fn = options;
    options = {};
  }
  const { testOptions = {}, ...pageOptions } = options;
  return test(name, testOptions, async (t) => {
    if (!shared) throw new Error('pageTest needs useBrowser() at the top of the file');
    const handle = await openPage(shared, pageOptions);
    try {
      await fn({ ...handle, t });
      handle.assertClean();
    } finally {
      await handle.close();
    }
  });
}
