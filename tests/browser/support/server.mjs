// Starts and stops moxel-web-test-server, the program's back end without its window, for one test
// file. Each server gets its own folder (data, config, temp and HOME live there), so "~/Downloads"
// is a folder of the test's own.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';

const START_TIMEOUT_MS = 30_000;
const STOP_TIMEOUT_MS = 20_000;

let fileRoot = null;
let serial = 0;

// One temp folder per test file (node --test runs each file in its own process); removed when the
// process exits unless MOXEL_KEEP_TEST_DIRS is set, to look at a failure afterwards.
export function testFileRoot() {
  if (fileRoot) return fileRoot;
  const script = basename(process.argv[1] || 'browser-test').replace(/[^A-Za-z0-9._-]/g, '_');
  fileRoot = mkdtempSync(join(tmpdir(), `moxel-${script}-`));
  if (!process.env.MOXEL_KEEP_TEST_DIRS) {
    process.on('exit', () => rmSync(fileRoot, { recursive: true, force: true }));
  }
  return fileRoot;
}

export function serverBinary() {
  const binary = process.env.MOXEL_WEB_TEST_SERVER;
  if (!binary) {
    throw new Error(
      'MOXEL_WEB_TEST_SERVER is not set: run the browser tests through ctest, or set it to ' +
        '<build>/src/testing/moxel-web-test-server');
  }
  if (!existsSync(binary)) {
    throw new Error(`MOXEL_WEB_TEST_SERVER names a missing file: ${binary} (build it first)`);
  }
  return binary;
}

// Launches the binary and waits for its one line: the URL it serves.
async function launch({ binary, dir, port, realRateLimit, seedFile, artwork, driveFile, treeFile }) {
  const args = ['--dir', dir, '--port', String(port ?? 0)];
  if (realRateLimit) args.push('--real-rate-limit');
  if (artwork) args.push('--artwork');
  if (driveFile) args.push('--fake-drive', driveFile);
  if (treeFile) args.push('--index-tree', treeFile);
  if (seedFile) args.push('--seed', seedFile);
  // The server's own folder as working folder: nothing may depend on the source tree at run time.
  const child = spawn(binary, args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
    if (process.env.MOXEL_SERVER_STDERR) process.stderr.write(chunk);
  });
  const exited = once(child, 'exit');
  const lines = createInterface({ input: child.stdout });
  const first = new Promise((resolve) => lines.once('line', resolve));
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), START_TIMEOUT_MS);
  });
  const outcome = await Promise.race([
    first.then((line) => ({ line })),
    exited.then(([code, signal]) => ({ code, signal })),
    timeout.then(() => ({ timedOut: true })),
  ]);
  clearTimeout(timer);
  if (!outcome.line) {
    if (child.exitCode === null) child.kill('SIGKILL');
    const why = outcome.timedOut
      ? `printed no URL within ${START_TIMEOUT_MS} ms`
      : `exited (code ${outcome.code}, signal ${outcome.signal}) before printing its URL`;
    throw new Error(`moxel-web-test-server ${why}\n${stderr}`);
  }
  const url = new URL(outcome.line.trim());
  // Later output is drained so the child never blocks on a full pipe.
  lines.on('line', () => {});
  return { child, url: url.href, port: Number(url.port), stderr: () => stderr, exited };
}

async function terminate(running) {
  if (!running || running.child.exitCode !== null || running.child.signalCode !== null) return;
  process.kill(running.child.pid, 'SIGTERM');
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve('timeout'), STOP_TIMEOUT_MS);
  });
  const result = await Promise.race([running.exited, timeout]);
  clearTimeout(timer);
  if (result === 'timeout') {
    process.kill(running.child.pid, 'SIGKILL');
    await running.exited;
    throw new Error(`moxel-web-test-server did not stop within ${STOP_TIMEOUT_MS} ms of SIGTERM`);
  }
  const [code, signal] = result;
  if (code !== 0) {
    throw new Error(
      `moxel-web-test-server stopped with code ${code}, signal ${signal}\n${running.stderr()}`);
  }
}

// startServer({port, dir, realRateLimit, seed}) → {url, port, dir, pid, stop(), restart(), stderr()}
//   port: 0 or absent lets the OS pick; dir: absent makes a fresh folder under the file's root;
//   realRateLimit: keep the shipped per-client request limit (100/s) instead of a raised one;
//   seed: rows written before the first start ({downloads, sources_config, settings}, see
//   src/testing/web_test_seed.h); artwork: the cover fetcher asks the in-process artwork fakes
//   (scripted through /api/test/artwork/...) instead of a closed port; fakeDrive: a Drive tree
//   ({name, children: [...]}, files {name, size}) served by a loopback fake Google Drive
//   (scripted through /api/test/drive/...); indexTree: {"SNES/Game.sfc": "content"}, a loopback
//   web directory with index pages (its root's address at /api/test/index-tree/url), for own
//   sources to point at.
// restart() stops the server and starts it again on the same port and folder (same data).
export async function startServer({ port = 0, dir, realRateLimit = false, seed, artwork = false, fakeDrive, indexTree } = {}) {
  const binary = serverBinary();
  const folder = dir ?? join(testFileRoot(), `server-${++serial}`);
  mkdirSync(folder, { recursive: true });
  let seedFile = null;
  if (seed) {
    seedFile = join(folder, 'seed.json');
    writeFileSync(seedFile, JSON.stringify(seed));
  }
  let driveFile = null;
  if (fakeDrive) {
    driveFile = join(folder, 'drive.json');
    writeFileSync(driveFile, JSON.stringify(fakeDrive));
  }
  let treeFile = null;
  if (indexTree) {
    treeFile = join(folder, 'index-tree.json');
    writeFileSync(treeFile, JSON.stringify(indexTree));
  }
  let running = await launch({ binary, dir: folder, port, realRateLimit, seedFile, artwork, driveFile, treeFile });
  const server = {
    url: running.url,
    port: running.port,
    dir: folder,
    get pid() {
      return running?.child.pid;
    },
    get running() {
      return running !== null;
    },
    stderr: () => running?.stderr() ?? '',
    async stop() {
      const current = running;
      running = null;
      await terminate(current);
    },
    async restart() {
      await server.stop();
      running = await launch({ binary, dir: folder, port: server.port, realRateLimit, artwork, driveFile, treeFile });
      return server;
    },
    // Fetches a path of this server from Node (no browser), e.g. to check the server's state.
    async api(path, init = {}) {
      const headers = { 'Content-Type': 'application/json', ...(init.headers ?? {}) };
      const body =
        init.body !== undefined && typeof init.body !== 'string' && !(init.body instanceof Buffer)
          ? JSON.stringify(init.body)
          : init.body;
      return fetch(new URL(path, server.url), { ...init, headers, body });
    },
  };
  return server;
}

// Registers before/after hooks that start one resource for the whole test file with start() and
// stop() it at the end; returns a stand-in that reads through to the running resource, so a file
// names it once at the top level. `label` names the call in the error for a use before the start.
export function useForFile(start, label) {
  let current = null;
  before(async () => {
    current = await start();
  });
  after(async () => {
    await current?.stop();
  });
  return new Proxy({}, {
    get(_, key) {
      if (!current) throw new Error(`${label}: not started yet (used outside a test or hook?)`);
      return Reflect.get(current, key);
    },
  });
}

// useServer(options): one server for the test file (startServer's options), stopped at the end.
export function useServer(options = {}) {
  return useForFile(() => startServer(options), 'useServer()');
}
