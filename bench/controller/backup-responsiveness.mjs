// How the page behaves while it reads a 16 MiB backup from a simulated Tavix,
// in headless Chromium with the real host: the main thread's long tasks
// (over 50 ms) during the read, which of them hold the whole-backup digests,
// how often the progress handler touches the page, and how long the stages
// take.
//   node bench/controller/backup-responsiveness.mjs [build-dir]
// The build folder (default build/) supplies tavix-updater-testkey, tavix-pack
// and the test key. Two links are measured: the simulator at full speed
// (delivered asynchronously in the 255-byte chunks a browser hands over), and
// a USB full-speed link of about 1.1 MB/s with 1 ms per exchange.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launchBrowser } from '../../tests/browser/lib/browser.mjs';
import { killAll, makeFixtures, openUpdater, startUpdater } from '../../tests/browser/lib/updater.mjs';
import { repoRoot } from '../../tests/browser/lib/webroot.mjs';

const build = resolve(process.argv[2] ?? join(repoRoot, 'build'));
process.env.TAVIX_UPDATER_TESTKEY ??= join(build, 'tavix-updater-testkey');
process.env.TAVIX_PACK ??= join(build, 'tavix-pack');
process.env.TAVIX_TEST_KEY ??= join(build, 'test-key', 'private-key.txt');
for (const name of ['TAVIX_UPDATER_TESTKEY', 'TAVIX_PACK', 'TAVIX_TEST_KEY']) {
  if (!existsSync(process.env[name])) {
    console.error(`backup-responsiveness: ${process.env[name]} is missing; build the tree or name its folder`);
    process.exit(2);
  }
}

const LONG_TASK_MS = 50;
const links = [
  { name: 'full speed', link: { latencyMs: 0.001, chunkBytes: 255 } },
  { name: 'USB full speed (1.1 MB/s, 1 ms)', link: { bytesPerSecond: 1_100_000, latencyMs: 1, chunkBytes: 255 } },
];

// Runs in the page before its scripts: records long tasks, when the backup
// read starts and ends, every digest of a whole backup (the page's and the
// simulated device's) and every change the progress handler makes.
function instrument() {
  const marks = { longTasks: [], digests: [], progressUpdates: 0, readStart: null, readEnd: null };
  window.__bench = marks;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) marks.longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  let inDevice = false;
  const timed = (who, hash) => (...args) => {
    const started = performance.now();
    try {
      return hash(...args);
    } finally {
      const bytes = args[0].byteLength ?? args[0].length;
      if (bytes >= 16 * 1024 * 1024) marks.digests.push({ who, start: started, duration: performance.now() - started });
    }
  };
  // The page's MD5 is spark-md5, loaded by a deferred classic script.
  document.addEventListener('DOMContentLoaded', () => {
    const spark = globalThis.SparkMD5.ArrayBuffer;
    const hash = spark.hash.bind(spark);
    const pageHash = timed('page', hash);
    spark.hash = (...args) => (inDevice ? hash(...args) : pageHash(...args));
    new MutationObserver(() => { marks.progressUpdates++; })
      .observe(document.getElementById('progress'), { attributes: true, attributeFilter: ['value'] });
    new MutationObserver(() => {
      const title = document.getElementById('status-title').textContent;
      if (title === 'Saving your backup' && marks.readStart === null) marks.readStart = performance.now();
    }).observe(document.getElementById('status-title'), { childList: true, characterData: true, subtree: true });
  });
  const send = window.fetch;
  window.fetch = (url, options) => {
    if (String(url).endsWith('/api/backup') && marks.readEnd === null) marks.readEnd = performance.now();
    return send(url, options);
  };
  window.__benchTimeDevice = (device) => {
    const deviceHash = timed('device', device.md5.bind(device));
    device.md5 = (bytes) => {
      inDevice = true;
      try {
        return deviceHash(bytes);
      } finally {
        inDevice = false;
      }
    };
  };
}

async function measure(browser, fixtures, { name, link }) {
  const host = await startUpdater({ dir: mkdtempSync(join(dir, 'host-')) });
  const page = await openUpdater(browser, host.url, { flash: fixtures.flash, device: { link } });
  await page.addInitScript(instrument);
  await page.reload({ waitUntil: 'load' });
  await page.evaluate(async () => window.__benchTimeDevice((await window.__tavixSim()).device));
  await page.setInputFiles('#firmware', fixtures.packagePath);
  await page.waitForSelector('#package:not([hidden])');
  const started = Date.now();
  await page.click('#update');
  await page.waitForFunction(() => document.getElementById('update').getAttribute('aria-busy') === 'false',
    null, { timeout: 600_000, polling: 500 });
  const total = (Date.now() - started) / 1000;
  const outcome = await page.locator('#status-title').textContent();
  const marks = await page.evaluate(() => window.__bench);
  const calls = await page.evaluate(async () => {
    const { device } = await window.__tavixSim();
    // connect, backup start, one per read frame, install start, one before
    // and one after each write block, verify, done
    return 4 + device.reads.at(-1).frames.length + device.writes.at(-1).blocks + 1;
  });
  await page.context().close();
  const code = await host.stop();

  const during = marks.longTasks.filter((t) => t.start + t.duration >= marks.readStart && t.start <= marks.readEnd);
  const holds = (task, who) => marks.digests.some((d) => d.who === who && d.start >= task.start && d.start < task.start + task.duration);
  const label = (t) => [holds(t, 'page') && 'page digest', holds(t, 'device') && 'device digest'].filter(Boolean).join(' + ') || 'other';
  return {
    name,
    outcome,
    hostExit: code,
    runSeconds: total,
    readSeconds: (marks.readEnd - marks.readStart) / 1000,
    readRate: 16 * 1024 * 1024 / ((marks.readEnd - marks.readStart) / 1000) / 1e6,
    longTasks: during.map((t) => `${t.duration.toFixed(0)} ms (${label(t)})`),
    otherLongest: Math.max(0, ...during.filter((t) => label(t) === 'other').map((t) => t.duration)),
    digests: marks.digests.map((d) => `${d.who} ${d.duration.toFixed(0)} ms`),
    progressUpdates: marks.progressUpdates,
    progressCalls: calls,
  };
}

const dir = mkdtempSync(join(tmpdir(), 'tavix-bench-controller-'));
const fixtures = makeFixtures(join(dir, 'fixtures'));
const browser = await launchBrowser();
let failed = false;
try {
  for (const setting of links) {
    const r = await measure(browser, fixtures, setting);
    console.log(`\n${r.name}: ${r.outcome}, host exit ${r.hostExit}, run ${r.runSeconds.toFixed(1)} s`);
    console.log(`  backup read: ${r.readSeconds.toFixed(2)} s (${r.readRate.toFixed(2)} MB/s)`);
    console.log(`  whole-backup digests (MD5): ${r.digests.join(', ')}`);
    console.log(`  long tasks (> ${LONG_TASK_MS} ms) during the read: ${r.longTasks.length ? r.longTasks.join(', ') : 'none'}`);
    console.log(`  longest other task: ${r.otherLongest.toFixed(0)} ms (budget ${LONG_TASK_MS} ms)`);
    console.log(`  progress: ${r.progressCalls} reports from the install sequence, ${r.progressUpdates} page updates (budget about 100)`);
    if (r.outcome !== 'Update complete' || r.otherLongest > LONG_TASK_MS || r.progressUpdates > 150) failed = true;
  }
} finally {
  await browser.close();
  killAll();
  rmSync(dir, { recursive: true, force: true });
}
console.log(failed ? '\nover budget' : '\nwithin budget');
process.exit(failed ? 1 : 0);
