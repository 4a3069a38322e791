// First load of the page from the host over loopback in headless Chromium:
// requests, bytes transferred and time to the load event, each from a fresh
// browser context (nothing cached).
//   node bench/page/first-load.mjs [tavix-updater] [runs]
// The host program defaults to TAVIX_UPDATER, then build/tavix-updater.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { controllerPresent, launchBrowser } from '../../tests/browser/lib/browser.mjs';
import { startHost } from '../../tests/browser/lib/host.mjs';
import { repoRoot } from '../../tests/browser/lib/webroot.mjs';

const program = process.argv[2] ?? process.env.TAVIX_UPDATER ?? join(repoRoot, 'build', 'tavix-updater');
const runs = Number(process.argv[3] ?? 7);
if (!existsSync(program)) {
  console.error(`first-load: no host program at ${program}; build the tavix-updater target or name it`);
  process.exit(2);
}
process.env.TAVIX_UPDATER = program;

const standIn = "import './vendor/esptool-js-0.7.0.js';\nimport './core.js';\nimport './i18n.js';\n";
const targets = { requests: 12, bytes: 600 * 1024, loadMs: 300 };

async function firstLoad(browser, url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const sent = new Map();
  const done = [];
  let loaded = false;
  cdp.on('Network.requestWillBeSent', (e) => sent.set(e.requestId, { url: e.request.url, beforeLoad: !loaded }));
  cdp.on('Network.loadingFinished', (e) => done.push({ ...sent.get(e.requestId), bytes: e.encodedDataLength }));
  cdp.on('Network.loadingFailed', (e) => done.push({ ...sent.get(e.requestId), bytes: 0, failed: e.errorText }));
  page.once('load', () => { loaded = true; });
  if (!controllerPresent) {
    // Until the controller lands, a stand-in loads what it will import.
    await page.route(/\/app\.js$/, (route) => route.fulfill({
      contentType: 'text/javascript; charset=utf-8', body: standIn,
    }));
  }
  await page.goto(url, { waitUntil: 'load' });
  const loadMs = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    return nav.loadEventStart - nav.startTime;
  });
  await page.waitForTimeout(300); // let late finish events of the load arrive
  await context.close();
  const page_ = done.filter((r) => r.beforeLoad && !new URL(r.url).pathname.startsWith('/api/'));
  return {
    loadMs,
    requests: page_.length,
    bytes: page_.reduce((n, r) => n + r.bytes, 0),
    api: done.filter((r) => new URL(r.url).pathname.startsWith('/api/')).length,
    resources: page_.map((r) => [new URL(r.url).pathname, r.bytes, r.failed ?? '']),
  };
}

const host = await startHost();
const browser = await launchBrowser();
try {
  await firstLoad(browser, host.url); // warm the browser process itself
  const results = [];
  for (let i = 0; i < runs; i++) results.push(await firstLoad(browser, host.url));
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const last = results.at(-1);
  console.log('resource                                   bytes');
  for (const [path, bytes, failed] of last.resources) {
    console.log(`${path.padEnd(40)} ${String(bytes).padStart(8)} ${failed}`);
  }
  const loadMs = median(results.map((r) => r.loadMs));
  const line = (name, value, target, unit) =>
    console.log(`${name.padEnd(22)} ${String(value).padStart(9)} ${unit.padEnd(3)} (target ≤ ${target}) ${value <= target ? 'ok' : 'OVER'}`);
  console.log(`\n${runs} first loads from ${program}${controllerPresent ? '' : ' (app.js: stand-in importing its modules)'}`);
  line('requests before load', last.requests, targets.requests, '');
  line('bytes transferred', last.bytes, targets.bytes, 'B');
  line('load event, median', Math.round(loadMs), targets.loadMs, 'ms');
  console.log(`load event, all runs   ${results.map((r) => Math.round(r.loadMs)).join(' ')} ms`);
  console.log(`API calls by the page  ${last.api} (not counted above)`);
} finally {
  await browser.close();
  await host.stop();
}
