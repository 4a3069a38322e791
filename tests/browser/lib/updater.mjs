// End-to-end set-up for the update tests: the host program that trusts the
// build tree's test key, packages and flash images made by tavix-pack, and a
// page whose navigator.serial is a simulated Tavix.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { repoRoot } from './webroot.mjs';

const addressLine = /^http:\/\/(127\.0\.0\.1:\d+)\/#([0-9a-f]{48})$/;

export const APP_OFFSET = 0x10000;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (ctest sets it; see tests/browser/CMakeLists.txt)`);
  return value;
}

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

const running = new Set();

/// Ends every host a failed test left running.
export function killAll() {
  for (const child of running) child.kill('SIGKILL');
}

/// Starts tavix-updater-testkey on a free port. Its backup and preferences
/// folders lie under `dir` unless named; start again with the same `dir` to
/// see a stored language. Without `dir` a temporary one is removed at stop().
export async function startUpdater({ dir, preferencesDir, backupDir } = {}) {
  const owned = !dir;
  dir ??= mkdtempSync(join(tmpdir(), 'tavix-e2e-'));
  const backups = backupDir ?? join(dir, 'backups');
  const preferences = preferencesDir ?? join(dir, 'preferences');
  const child = spawn(required('TAVIX_UPDATER_TESTKEY'), ['--no-browser', '--listen', '127.0.0.1:0',
    '--backup-dir', backups, '--preferences-dir', preferences], { stdio: ['ignore', 'pipe', 'inherit'] });
  running.add(child);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    running.delete(child);
    resolve(signal ?? code);
  }));
  const lines = createInterface({ input: child.stdout });
  const [, host, token] = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the host printed no page address within 10 s')), 10_000);
    lines.on('line', (line) => {
      const m = addressLine.exec(line.trim());
      if (m) { clearTimeout(timer); resolve(m); }
    });
    exited.then((code) => { clearTimeout(timer); reject(new Error(`the host exited with ${code}`)); });
  });
  const origin = `http://${host}`;
  return {
    origin,
    token,
    url: `${origin}/#${token}`,
    backupDir: backups,
    preferencesDir: preferences,
    exited,
    /// Asks the host to quit as the page would and waits for it to exit.
    async stop() {
      try {
        await fetch(`${origin}/api/quit`, { method: 'POST', headers: { 'X-Tavix-Session': token } });
      } catch { /* already gone */ }
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      const code = await exited;
      clearTimeout(timer);
      if (owned) rmSync(dir, { recursive: true, force: true });
      return code;
    },
  };
}

function pack(...args) {
  return execFileSync(required('TAVIX_PACK'), args, { encoding: 'utf8' });
}

/**
 * Makes, under `dir`: a device flash running 1.2.0, a signed package of 1.3.0
 * that lists 1.2.0 as installable, and a package signed with a foreign key.
 */
export function makeFixtures(dir) {
  mkdirSync(dir, { recursive: true });
  const file = (name) => join(dir, name);
  const testKey = required('TAVIX_TEST_KEY');
  pack('make-image', '--version', '1.2.0', '--size', '1234567', '--seed', '3', '--out', file('installed.bin'));
  // Random fill: the write then takes some 70 compressed blocks.
  pack('make-image', '--version', '1.3.0', '--size', '1000001', '--seed', '7', '--out', file('new.bin'));
  pack('make-flash', '--app', file('installed.bin'), '--out', file('flash.bin'));
  pack('pack', '--private-key', testKey, '--image', file('new.bin'), '--compatible-image', `1.2.0=${file('installed.bin')}`,
    '--notes', 'Faster start-up.\nClearer lap screen.', '--hardware-tested', '--out', file('update.tavix'));
  pack('keygen', '--private-key', file('foreign-key.txt'));
  pack('pack', '--private-key', file('foreign-key.txt'), '--image', file('new.bin'),
    '--compatible-image', `1.2.0=${file('installed.bin')}`, '--out', file('foreign.tavix'));
  const flash = readFileSync(file('flash.bin'));
  const image = readFileSync(file('new.bin'));
  return {
    dir,
    flash,
    image,
    packagePath: file('update.tavix'),
    foreignPath: file('foreign.tavix'),
    packageBytes: readFileSync(file('update.tavix')),
    /// The flash after a good update: the image at 0x10000, padded to a
    /// multiple of 4 and the rest of its last sector erased, all else kept.
    updatedFlash() {
      const out = Buffer.from(flash);
      const end = APP_OFFSET + Math.ceil(image.length / 4) * 4;
      out.fill(0xff, APP_OFFSET + image.length, Math.ceil(end / 4096) * 4096);
      image.copy(out, APP_OFFSET);
      return out;
    },
  };
}

const testFiles = {
  'serial-page.js': join(repoRoot, 'tests', 'browser', 'lib', 'serial-page.js'),
  'pako.js': join(repoRoot, 'node_modules', 'pako', 'dist', 'pako.esm.mjs'),
};

/**
 * Opens the updater page in a new context. With `flash`, navigator.serial is
 * a simulated Tavix holding that flash (built on first use, reachable in the
 * page as `await __tavixSim()`); with `serial: false` the browser has no Web
 * Serial at all; otherwise the browser's own stays. The simulator is served from a private path of the page's
 * own origin, so the content-security policy stays in force. `clock` installs
 * Playwright's clock before the page loads; `beforeLoad(page)` may add routes
 * and scripts.
 */
export async function openUpdater(browser, url, { flash, serial = true, device = {}, files = {}, clock = false, beforeLoad, ...contextOptions } = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...contextOptions });
  const page = await context.newPage();
  const origin = new URL(url).origin;
  await page.route(`${origin}/__tavix-test/**`, async (route) => {
    const name = new URL(route.request().url()).pathname.slice('/__tavix-test/'.length);
    if (name === 'flash.bin' && flash) return route.fulfill({ status: 200, contentType: 'application/octet-stream', body: flash });
    if (files[name]) return route.fulfill({ status: 200, contentType: 'application/octet-stream', body: files[name] });
    const path = testFiles[name] ?? (name.startsWith('sim/') && /^sim\/[a-z]+\.js$/.test(name) ? join(repoRoot, 'tests', name) : null);
    if (!path) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: readFileSync(path) });
  });
  await page.addInitScript(({ mode, options }) => {
    if (mode === 'none') {
      Object.defineProperty(Navigator.prototype, 'serial', { get: () => undefined, configurable: true });
      return;
    }
    if (mode !== 'simulated') return;
    let started = null;
    const sim = () => (started ??= import('/__tavix-test/serial-page.js').then((m) => m.start(options)));
    const serialPorts = {
      requestPort: async (request) => (await sim()).serial.requestPort(request),
      getPorts: async () => (await sim()).serial.getPorts(),
    };
    Object.defineProperty(Navigator.prototype, 'serial', { get: () => serialPorts, configurable: true });
    Object.defineProperty(window, '__tavixSim', { value: sim });
  }, { mode: !serial ? 'none' : flash ? 'simulated' : 'browser', options: device });
  if (clock) await page.clock.install();
  if (beforeLoad) await beforeLoad(page);
  await page.goto(url, { waitUntil: 'load' });
  return page;
}
