// The whole update in Chromium: the real host (trusting the build tree's test
// key), packages and flash images made by tavix-pack, and a simulated Tavix as
// navigator.serial. What the page shows is checked against what the device
// and the backup folder hold afterwards.
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { translate, translateError } from '../../web/i18n.js';
import { artifactDir, launchBrowser } from './lib/browser.mjs';
import { settle } from './lib/page.mjs';
import { killAll, makeFixtures, openUpdater, sha256, startUpdater } from './lib/updater.mjs';

const DEVICE = '7cdfa10b2e94';
const RECOVERY = 'Keep Tavix connected and retry with the same package on this laptop. Your original backup is retained.';
// The simulator as fast as the page takes it, in the 255-byte chunks a
// browser hands over; the slower link leaves time to look at a run.
const FAST = { latencyMs: 0.001, chunkBytes: 255 };
const STEADY = { bytesPerSecond: 4_000_000, latencyMs: 0.5, chunkBytes: 255 };
const VIEW = { viewport: { width: 1440, height: 900 } };
const RUN_TIMEOUT = 120_000;

let dir;
let fixtures;
let browser;
let shots;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'tavix-update-test-'));
  fixtures = makeFixtures(join(dir, 'fixtures'));
  browser = await launchBrowser();
  shots = artifactDir('update');
});

after(async () => {
  await browser?.close();
  killAll();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// ---- helpers -----------------------------------------------------------------

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

function waitForTitle(page, title, timeout = 10_000) {
  return page.waitForFunction((t) => document.getElementById('status-title').dataset.i18n === t,
    title, { timeout, polling: 50 });
}

/// Log entries as logged: without time stamps, the original of a translated line.
async function logLines(page) {
  const rows = (await text(page, 'log')).split('\n');
  const entries = [];
  rows.forEach((row, i) => {
    if (!row.startsWith('[')) return;
    const original = rows[i + 1]?.startsWith('    ') ? rows[i + 1].slice(4) : null;
    entries.push(original ?? row.replace(/^\[[^\]]+\] /, ''));
  });
  return entries;
}

function recordApi(page) {
  const calls = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith('/api/')) calls.push({ path, method: r.method(), headers: r.headers(), size: r.postDataBuffer()?.length ?? 0 });
  });
  return calls;
}

function chooseFile(page, file) {
  return page.setInputFiles('#firmware', file);
}

/// Chooses a file and waits until its check has ended (each ending logs one line).
async function checked(page, file) {
  const count = await text(page, 'log-count');
  await chooseFile(page, file);
  await page.waitForFunction((c) => document.getElementById('log-count').textContent !== c
    && document.getElementById('dropzone').getAttribute('aria-busy') === 'false', count, { polling: 50 });
}

/// Drops a file served under /__tavix-test/ on the drop zone; returns whether
/// the zone showed its drag highlight after each event.
function drop(page, name, events = ['dragenter', 'dragover', 'drop'], as = name) {
  return page.evaluate(async ({ name, events, as }) => {
    const bytes = await (await fetch(`/__tavix-test/${name}`)).arrayBuffer();
    const data = new DataTransfer();
    data.items.add(new File([bytes], as));
    const zone = document.getElementById('dropzone');
    return events.map((type) => {
      zone.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
      return zone.classList.contains('drag');
    });
  }, { name, events, as });
}

function device(page) {
  return page.evaluate(async () => {
    const { device: d, control } = await window.__tavixSim();
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', d.flash));
    return {
      mode: d.mode,
      booted: d.bootedApp?.version ?? null,
      flash: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''),
      portOpen: d.port.isOpen,
      opens: d.port.opens,
      requests: control.requests,
    };
  });
}

function setFault(page, name, value) {
  return page.evaluate(async ([n, v]) => {
    const { device: d } = await window.__tavixSim();
    if (v === null) delete d.faults[n];
    else d.faults[n] = v;
  }, [name, value]);
}

function backups(folder) {
  let names;
  try {
    names = readdirSync(folder);
  } catch {
    return [];
  }
  return names.sort();
}

/// Screenshots of the page as it is, in English and in Chinese.
async function shoot(page, state) {
  for (const language of ['en', 'zh-CN']) {
    await page.click(`[data-language="${language}"]`);
    // A double click on the update button selects its label.
    await page.evaluate(() => getSelection().removeAllRanges());
    await settle(page);
    await page.screenshot({ path: join(shots, `${state}-${language}.png`), fullPage: true });
  }
  await page.click('[data-language="en"]');
}

/// Records, at every change of the progress bar, what the page shows: the
/// status's source texts, the figure and the stage items' marks.
function recordProgress(page) {
  return page.evaluate(() => {
    window.__shown = [];
    const $ = (id) => document.getElementById(id);
    new MutationObserver(() => {
      window.__shown.push({
        title: $('status-title').dataset.i18n,
        text: $('status-text').dataset.i18n,
        figure: $('progress-value').firstChild.nodeValue,
        value: $('progress').value,
        stages: [...$('stages').children].map((li) => li.className + (li.getAttribute('aria-current') === 'step' ? '*' : '')),
      });
    }).observe($('progress'), { attributes: true, attributeFilter: ['value'] });
  });
}

// ---- a whole update ------------------------------------------------------------

test('a package chosen in the file chooser is checked, backed up and installed, leaving all else on the device', async () => {
  const host = await startUpdater({ dir: mkdtempSync(join(dir, 'host-')) });
  const page = await openUpdater(browser, host.url, { flash: fixtures.flash, device: { link: STEADY }, ...VIEW });
  const api = recordApi(page);
  await page.waitForFunction(() => document.getElementById('app-version').textContent === 'Tavix Updater 1.3.0');
  assert.deepEqual(await logLines(page), [`Offline updater ready. Backups: ${host.backupDir}`]);
  assert.equal(await page.isDisabled('#update'), true);
  await shoot(page, 'idle');

  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#dropzone')]);
  await chooser.setFiles(fixtures.packagePath);
  await waitForTitle(page, 'Ready to update');
  const shown = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      version: $('version').textContent,
      size: $('size').textContent,
      notes: [$('notes').textContent, $('notes').hasAttribute('data-i18n')],
      notice: $('release-status').hidden,
      zone: $('dropzone').className,
      texts: ['file-label', 'file-hint', 'button-label', 'status-text'].map((id) => $(id).textContent),
    };
  });
  assert.deepEqual(shown, {
    version: 'v1.3.0',
    size: `${(fixtures.packageBytes.length / 1048576).toFixed(2)} MB`,
    notes: ['Faster start-up.\nClearer lap screen.', false],
    notice: true,
    zone: 'dropzone selected',
    texts: ['update.tavix', 'Package checked · click to replace', 'Connect & update',
      'Connect Tavix by USB. Select its port when your browser asks.'],
  });
  assert.equal((await logLines(page)).at(-1), 'Package validated: Tavix 1.3.0 / V2 Rev1.1.');
  const upload = api.find((c) => c.path === '/api/package');
  assert.equal(upload.size, fixtures.packageBytes.length);
  assert.equal(upload.headers['content-type'], undefined, 'the page declares no type for the package');
  assert.equal(upload.headers['x-tavix-session'], host.token);
  await shoot(page, 'package-ready');

  await recordProgress(page);
  await page.dblclick('#update');
  await waitForTitle(page, 'Saving your backup');
  const busy = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const leave = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(leave);
    return {
      disabled: ['update', 'firmware', 'quit'].map((id) => $(id).disabled),
      zone: [$('dropzone').classList.contains('locked'), $('dropzone').getAttribute('aria-disabled')],
      ariaBusy: $('update').getAttribute('aria-busy'),
      label: $('button-label').textContent,
      state: document.body.dataset.state,
      leaveAsks: leave.defaultPrevented,
    };
  });
  assert.deepEqual(busy, {
    disabled: [true, true, true], zone: [true, 'true'], ariaBusy: 'true', label: 'Updating Tavix…', state: 'busy', leaveAsks: true,
  });
  // A file dropped while busy is ignored and not highlighted.
  assert.deepEqual(await drop(page, 'update.tavix'), [false, false, false]);
  await shoot(page, 'updating');

  await waitForTitle(page, 'Update complete', RUN_TIMEOUT);
  await page.waitForFunction(() => document.getElementById('update').getAttribute('aria-busy') === 'false');
  const done = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const leave = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(leave);
    return {
      text: $('status-text').textContent,
      state: document.body.dataset.state,
      dot: $('status-dot').className,
      icon: document.querySelector('.status-icon path').getAttribute('d'),
      scene: $('scene-message').lastElementChild.textContent,
      label: $('button-label').textContent,
      enabled: ['update', 'firmware', 'quit'].map((id) => !$(id).disabled),
      progress: [$('progress').value, $('progress-value').textContent, $('progress').hidden, $('stages').hidden],
      leaveAsks: leave.defaultPrevented,
    };
  });
  assert.deepEqual(done, {
    text: 'Firmware verified. Tavix is restarting. Check its screen before unplugging.',
    state: 'success',
    dot: 'status-dot success',
    icon: 'm5 12 4 4L19 6',
    scene: 'Ready for your next session.',
    label: 'Update another Tavix',
    enabled: [true, true, true],
    progress: [100, '100%', false, false],
    leaveAsks: false,
  });

  // Progress: one update per new whole percentage, each stage's messages in
  // turn, the stage items marked behind and at the current stage.
  const steps = await page.evaluate(() => window.__shown);
  const figures = steps.map((s) => Number(s.figure));
  assert.ok(figures.every((f, i) => i === 0 || f > figures[i - 1]), `figures not rising: ${figures}`);
  const at = (figure) => steps.find((s) => s.figure === String(figure));
  assert.deepEqual(at(0), { title: 'Connecting to Tavix', text: 'Select Tavix in the USB device picker.', figure: '0', value: 0, stages: ['active*', '', '', ''] });
  assert.equal(at(5).text, 'Reading a full device backup. Keep the USB cable connected.');
  assert.equal(steps[steps.indexOf(at(5)) + 1].text, 'Reading a full device backup…');
  assert.equal(steps[steps.indexOf(at(5)) + 1].figure, '6');
  assert.deepEqual(at(5).stages, ['done', 'active*', '', '']);
  assert.equal(at(56).text, 'Installing firmware. Keep Tavix plugged in and this page open.');
  assert.equal(steps[steps.indexOf(at(56)) + 1].text, 'Installing firmware…');
  assert.deepEqual(at(94), { title: 'Verifying installation', text: 'Checking the firmware written to Tavix…', figure: '94', value: 94, stages: ['done', 'done', 'done', 'active*'] });
  assert.deepEqual(steps.at(-1).stages, ['done', 'done', 'done', 'done']);
  assert.ok(steps.some((s) => !Number.isInteger(s.value)), 'the bar takes the unrounded percentage');

  // The device holds the new application and everything else it held before,
  // and runs it; one run asked for the port once, with the Espressif filter.
  const after = await device(page);
  assert.equal(after.flash, sha256(fixtures.updatedFlash()));
  assert.deepEqual([after.mode, after.booted, after.portOpen], ['app', '1.3.0', false]);
  assert.deepEqual(after.requests, [[{ usbVendorId: 0x303a, usbProductId: 0x1001 }]]);

  // The host got the untouched device image, and keeps it with its record.
  const files = backups(host.backupDir);
  assert.equal(files.length, 2);
  const [image, record] = files.map((f) => join(host.backupDir, f));
  assert.match(files[0], new RegExp(`^tavix-${DEVICE}-\\d{8}T\\d{6}Z-[0-9a-f]{8}\\.bin$`));
  assert.equal(sha256(readFileSync(image)), sha256(fixtures.flash));
  assert.equal(JSON.parse(readFileSync(record, 'utf8')).path, image);
  const save = api.filter((c) => c.path === '/api/backup');
  assert.equal(save.length, 1);
  const packageId = JSON.parse(readFileSync(record, 'utf8')).package_id;
  assert.deepEqual(
    ['x-tavix-package', 'x-tavix-device', 'x-tavix-sha256', 'content-type', 'x-tavix-session'].map((h) => save[0].headers[h]),
    [packageId, DEVICE, sha256(fixtures.flash), 'application/octet-stream', host.token]);

  const lines = await logLines(page);
  const order = [
    `Connected to device ${DEVICE}.`,
    `Backup saved: ${image}`,
    'Installed firmware: 1.2.0. Selected firmware: 1.3.0.',
    'Written firmware verified. Settings, partition table and bootloader were retained.',
    'Update complete: 1.3.0. Restart requested.',
  ];
  const positions = order.map((line) => lines.indexOf(line));
  assert.ok(positions.every((p, i) => p >= 0 && (i === 0 || p > positions[i - 1])), `log order: ${positions}`);
  assert.ok(lines.includes('Chip is ESP32-S3 (QFN56) (revision v0.0)'), 'the library writes to the activity log');
  await shoot(page, 'done');

  await page.context().close();
  assert.equal(await host.stop(), 0);
});

test('a closed port picker, then a write cut short: the retry reuses the first backup and stores nothing new', async () => {
  const host = await startUpdater({ dir: mkdtempSync(join(dir, 'host-')) });
  const page = await openUpdater(browser, host.url, {
    flash: fixtures.flash, device: { link: FAST }, files: { 'update.tavix': fixtures.packageBytes }, ...VIEW,
  });
  await page.waitForFunction(() => document.getElementById('app-version').textContent !== 'Tavix Updater');

  // Drag highlight: nested enters and leaves, then the drop selects the file.
  assert.deepEqual(await drop(page, 'update.tavix', ['dragenter', 'dragenter', 'dragleave']), [true, true, true]);
  assert.deepEqual(await drop(page, 'update.tavix', ['dragleave', 'dragleave', 'dragover', 'dragleave']), [false, false, true, false]);
  assert.deepEqual(await drop(page, 'update.tavix'), [true, true, false]);
  await waitForTitle(page, 'Ready to update');

  await page.evaluate(async () => { (await window.__tavixSim()).control.cancel = true; });
  await page.click('#update');
  await waitForTitle(page, 'Update did not start');
  assert.deepEqual(
    await Promise.all(['status-text', 'button-label'].map((id) => text(page, id))),
    ['No device selected. Click below to try again.', 'Try again']);
  assert.equal((await logLines(page)).at(-1), 'No device selected. Click below to try again.');
  assert.equal((await device(page)).opens, 0, 'the device was never touched');

  await page.evaluate(async () => { (await window.__tavixSim()).control.cancel = false; });
  await setFault(page, 'failWriteBlock', 5);
  await page.click('#update');
  await waitForTitle(page, 'Update interrupted', RUN_TIMEOUT);
  await page.waitForFunction(() => document.getElementById('update').getAttribute('aria-busy') === 'false');
  const lines = await logLines(page);
  const [message, recovery] = lines.slice(-2);
  assert.equal(recovery, RECOVERY);
  assert.match(message, /write/i);
  assert.equal(await text(page, 'status-text'), `${message} ${RECOVERY}`);
  assert.equal(await text(page, 'button-label'), 'Try again');
  assert.equal(await page.evaluate(() => document.body.dataset.state), 'error');
  // Left in the flasher stub, never booted into a half-written application.
  const cut = await device(page);
  assert.deepEqual([cut.mode, cut.portOpen], ['stub', false]);
  assert.notEqual(cut.flash, sha256(fixtures.flash));
  const first = backups(host.backupDir);
  assert.equal(first.length, 2);

  await page.click('[data-language="zh-CN"]');
  assert.deepEqual(
    await Promise.all(['status-title', 'status-text'].map((id) => text(page, id))),
    ['更新中断', `${translateError(message, 'zh-CN')} 请保持 Tavix 连接，并在这台电脑上用同一个固件包重试。原始备份已保留。`]);
  await page.click('[data-language="en"]');
  await shoot(page, 'interrupted');

  await setFault(page, 'failWriteBlock', null);
  await page.click('#update');
  await waitForTitle(page, 'Update complete', RUN_TIMEOUT);
  const retry = await logLines(page);
  const reused = retry.indexOf(`Reusing verified pre-update backup: ${join(host.backupDir, first[0])}`);
  assert.ok(reused > 0, 'the first backup is reused');
  assert.equal(retry[reused + 2], 'An interrupted update was detected. Retrying with the original good backup retained.');
  assert.deepEqual(backups(host.backupDir), first);
  const done = await device(page);
  assert.equal(done.flash, sha256(fixtures.updatedFlash()));
  assert.deepEqual([done.mode, done.booted], ['app', '1.3.0']);

  await page.context().close();
  assert.equal(await host.stop(), 0);
});

// ---- packages ------------------------------------------------------------------

test('packages the page or the host refuses show why, in English and Chinese, and choosing again checks again', async () => {
  const host = await startUpdater({ dir: mkdtempSync(join(dir, 'host-')) });
  const page = await openUpdater(browser, host.url, VIEW);
  const api = recordApi(page);
  const posted = () => api.filter((c) => c.path === '/api/package').length;
  const foreign = readFileSync(fixtures.foreignPath);
  const refusal = await (await fetch(`${host.origin}/api/package`, {
    method: 'POST', headers: { 'X-Tavix-Session': host.token }, body: foreign,
  })).json();

  const cases = [
    { name: 'update.bin', buffer: fixtures.packageBytes, host: false,
      message: 'Choose a .tavix package supplied by the owner. Raw .bin files and source ZIPs are not supported.' },
    { name: 'big.tavix', buffer: Buffer.alloc(6 * 1024 * 1024 + 1), host: false,
      message: 'This package is too large. Choose a Tavix firmware package under 6 MB.' },
    // Exactly 6 MiB passes the page's size check; the host then refuses it.
    { name: 'edge.tavix', buffer: Buffer.alloc(6 * 1024 * 1024), host: true },
    { name: 'foreign.tavix', buffer: foreign, host: true, message: refusal.error },
  ];
  for (const c of cases) {
    const before = posted();
    await checked(page, { name: c.name, mimeType: 'application/octet-stream', buffer: c.buffer });
    assert.equal(await text(page, 'status-title'), 'Package not accepted', c.name);
    assert.equal(posted() - before, c.host ? 1 : 0, c.name);
    const shown = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return [$('status-text').textContent, $('file-hint').textContent, $('button-label').textContent,
        $('dropzone').className, $('update').disabled, $('package').hidden];
    });
    if (c.message) assert.equal(shown[0], c.message, c.name);
    assert.deepEqual(shown.slice(1), ['Choose another firmware package', 'Choose firmware to continue', 'dropzone rejected', true, true], c.name);
    assert.equal((await logLines(page)).at(-1), shown[0], c.name);
  }

  // A capitalised ending passes the name check.
  await chooseFile(page, { name: 'UPDATE.TAVIX', mimeType: 'application/octet-stream', buffer: fixtures.packageBytes });
  await waitForTitle(page, 'Ready to update');

  await page.click('[data-language="zh-CN"]');
  const before = posted();
  for (let i = 0; i < 2; i++) await checked(page, fixtures.foreignPath);
  assert.equal(posted() - before, 2, 'the same file chosen twice is checked twice');
  assert.deepEqual(await Promise.all(['status-title', 'status-text'].map((id) => text(page, id))),
    ['固件包未通过', translateError(refusal.error, 'zh-CN')]);
  assert.doesNotMatch(await text(page, 'status-text'), /[A-Za-z]{4}/, 'no English error reaches a Chinese page');

  await page.context().close();
  await host.stop();
});

test('only the latest selection shows a result, whatever the earlier reply does', async () => {
  const host = await startUpdater({ dir: mkdtempSync(join(dir, 'host-')) });
  const record = (version, notes, tested) => ({
    id: 'f'.repeat(64), manifest: { version, release_notes: notes, hardware_tested: tested }, image: '', partition: '', md5: '',
  });
  for (const late of ['success', 'failure']) {
    const page = await openUpdater(browser, host.url, VIEW);
    let releaseFirst;
    const firstHeld = new Promise((resolve) => { releaseFirst = resolve; });
    let count = 0;
    await page.route('**/api/package', async (route) => {
      if (count++ === 0) {
        await firstHeld;
        if (late === 'success') await route.fulfill({ json: record('9.9.9', 'Old.', true) });
        else await route.fulfill({ status: 400, json: { error: 'Duplicate package entry' } });
      } else {
        await route.fulfill({ json: record('2.4.0', '', false) });
      }
    });
    await chooseFile(page, { name: 'first.tavix', mimeType: '', buffer: Buffer.alloc(100) });
    await waitForTitle(page, 'Checking firmware');
    await chooseFile(page, { name: 'second.tavix', mimeType: '', buffer: Buffer.alloc(1_572_864) });
    await waitForTitle(page, 'Ready to update');
    releaseFirst();
    await page.waitForTimeout(300);
    const shown = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        title: $('status-title').textContent,
        version: $('version').textContent,
        size: $('size').textContent,
        notes: $('notes').dataset.i18n,
        notice: [$('release-status').hidden, $('release-status').textContent],
        zone: $('dropzone').className,
        label: $('file-label').textContent,
        busy: $('dropzone').getAttribute('aria-busy'),
      };
    });
    assert.deepEqual(shown, {
      title: 'Ready to update',
      version: 'v2.4.0',
      size: '1.50 MB',
      notes: 'No release notes supplied.',
      notice: [false, 'This release is awaiting physical device acceptance.'],
      zone: 'dropzone selected',
      label: 'second.tavix',
      busy: 'false',
    }, late);
    assert.deepEqual((await logLines(page)).filter((l) => !l.startsWith('Offline')), ['Package validated: Tavix 2.4.0 / V2 Rev1.1.'], late);
    await page.context().close();
  }
  await host.stop();
});

// ---- activity log ----------------------------------------------------------------

test('the activity log keeps 700 non-blank lines and exports them, translated with the original beneath', async () => {
  const host = await startUpdater({ dir: mkdtempSync(join(dir, 'host-')) });
  const page = await openUpdater(browser, host.url, VIEW);
  await page.waitForFunction(() => document.getElementById('log-count').textContent === '1 events');
  const lines = Array.from({ length: 701 }, (_, i) => `line ${i + 1}`);
  const message = lines.flatMap((l, i) => (i % 100 === 0 ? [l, '', '   \t'] : [l])).join('\r\n');
  await page.route('**/api/package', (route) => route.fulfill({ status: 400, json: { error: message } }));
  await chooseFile(page, { name: 'many.tavix', mimeType: '', buffer: Buffer.alloc(10) });
  await waitForTitle(page, 'Package not accepted');
  assert.equal(await text(page, 'log-count'), '700 events');
  assert.deepEqual(await logLines(page), lines.slice(1));
  const scrolled = await page.evaluate(() => { const l = document.getElementById('log'); return l.scrollTop + l.clientHeight >= l.scrollHeight - 1; });
  await page.evaluate(() => { document.querySelector('.activity').open = true; });

  await page.click('[data-language="zh-CN"]');
  await page.unroute('**/api/package');
  await chooseFile(page, fixtures.packagePath);
  await waitForTitle(page, 'Ready to update');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-log')]);
  assert.equal(download.suggestedFilename(), 'Tavix-update-activity.txt');
  const exported = readFileSync(await download.path(), 'utf8').split('\n');
  assert.equal(exported[0], 'Tavix 固件更新器记录');
  assert.equal(exported.length, 1 + 700 + 1, 'title, 700 entries and the original beneath the one translated line');
  const validated = 'Package validated: Tavix 1.3.0 / V2 Rev1.1.';
  assert.equal(exported.at(-2).replace(/^\[[^\]]+\] /, ''), translate(validated, 'zh-CN'));
  assert.equal(exported.at(-1), `    ${validated}`);
  assert.equal(exported[1].replace(/^\[[^\]]+\] /, ''), 'line 3');
  assert.equal(await text(page, 'log-count'), translate('700 events', 'zh-CN'));
  assert.ok(scrolled, 'the log shows its end');
  await page.context().close();
  await host.stop();
});

// ---- language ----------------------------------------------------------------------

async function until(check, what, timeout = 10_000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function storedLanguage(host) {
  try {
    return readFileSync(join(host.preferencesDir, 'preferences.json'), 'utf8');
  } catch {
    return null;
  }
}

const language = (page) => page.evaluate(() => ({
  lang: document.documentElement.lang,
  title: document.title,
  pressed: [...document.querySelectorAll('[data-language]')].map((b) => b.getAttribute('aria-pressed')),
  stored: localStorage.getItem('tavix-language'),
}));

test('a language choice outlives a restart of the host and reaches it in click order', async () => {
  const hostDir = mkdtempSync(join(dir, 'host-'));
  const first = await startUpdater({ dir: hostDir });
  let page = await openUpdater(browser, first.url, { locale: 'en-US', ...VIEW });
  await page.waitForFunction(() => document.getElementById('app-version').textContent !== 'Tavix Updater');
  assert.equal((await language(page)).lang, 'en');
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/preferences') && r.request().method() === 'POST'),
    page.click('[data-language="zh-CN"]'),
  ]);
  assert.deepEqual(await language(page), { lang: 'zh-CN', title: 'Tavix 固件更新器', pressed: ['false', 'true'], stored: 'zh-CN' });
  assert.equal(await text(page, 'app-version'), 'Tavix 固件更新器 1.3.0');
  assert.equal(storedLanguage(first), '{"language":"zh-CN"}\n');
  await page.context().close();
  assert.equal(await first.stop(), 0);

  // A fresh browser profile in English: the host's stored choice wins.
  const second = await startUpdater({ dir: hostDir });
  page = await openUpdater(browser, second.url, { locale: 'en-US', ...VIEW });
  await page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
  assert.equal((await language(page)).stored, 'zh-CN');

  // Three quick clicks: the saves go one at a time, in order, and the last stays.
  const sent = [];
  let open = 0;
  let overlapped = false;
  await page.route('**/api/preferences', async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    overlapped ||= open > 0;
    open++;
    sent.push(JSON.parse(route.request().postData()).language);
    await new Promise((resolve) => setTimeout(resolve, 150));
    await route.continue();
    open--;
  });
  for (const choice of ['en', 'zh-CN', 'en']) await page.click(`[data-language="${choice}"]`);
  assert.equal((await language(page)).lang, 'en', 'the page switches at once');
  await until(() => sent.length === 3 && storedLanguage(second) === '{"language":"en"}\n', 'the third save');
  assert.deepEqual(sent, ['en', 'zh-CN', 'en']);
  assert.equal(overlapped, false, 'a save starts only after the previous one');
  await page.context().close();
  await second.stop();
});

test('browser languages, local storage and the host preference decide in turn; a late host answer loses to a click', async () => {
  const host = await startUpdater({ dir: mkdtempSync(join(dir, 'host-')) });
  const cases = [
    { locale: 'en-US', stored: null, host: '', expected: 'en' },
    { locale: 'zh-TW', stored: null, host: '', expected: 'zh-CN' },
    { locale: 'en-US', stored: 'zh-CN', host: '', expected: 'zh-CN' },
    { locale: 'zh-CN', stored: 'en', host: '', expected: 'en' },
    { locale: 'zh-CN', stored: 'en', host: 'zh-CN', expected: 'zh-CN' },
    { locale: 'en-US', stored: 'zh-CN', host: 'en', expected: 'en' },
  ];
  for (const c of cases) {
    let answered = false;
    const page = await openUpdater(browser, host.url, {
      locale: c.locale,
      beforeLoad: async (p) => {
        if (c.stored) await p.addInitScript((v) => localStorage.setItem('tavix-language', v), c.stored);
        await p.route('**/api/preferences', async (route) => {
          await route.fulfill({ json: { language: c.host } });
          answered = true;
        });
      },
    });
    await until(() => answered, 'the preference reply');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
    assert.equal((await language(page)).lang, c.expected, JSON.stringify(c));
    await page.context().close();
  }

  // The host's answer arrives after the user picked Chinese: the click stands.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let answered = false;
  const page = await openUpdater(browser, host.url, {
    locale: 'en-US',
    beforeLoad: (p) => p.route('**/api/preferences', async (route) => {
      if (route.request().method() === 'POST') return route.fulfill({ json: { language: 'zh-CN' } });
      await held;
      await route.fulfill({ json: { language: 'en' } });
      answered = true;
    }),
  });
  await page.click('[data-language="zh-CN"]');
  release();
  await until(() => answered, 'the late preference reply');
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
  assert.equal((await language(page)).lang, 'zh-CN');
  await page.context().close();

  // A save the host refuses keeps the choice for the page and says so.
  const refused = await openUpdater(browser, host.url, {
    locale: 'en-US',
    beforeLoad: (p) => p.route('**/api/preferences', (route) => (route.request().method() === 'POST'
      ? route.fulfill({ status: 500, json: { error: 'Could not save the language preference' } })
      : route.continue())),
  });
  await refused.click('[data-language="zh-CN"]');
  await until(async () => (await logLines(refused)).includes('Language preference could not be saved. Your choice applies to this session.'), 'the refusal in the log');
  assert.deepEqual(await language(refused), { lang: 'zh-CN', title: 'Tavix 固件更新器', pressed: ['false', 'true'], stored: 'zh-CN' });
  await refused.context().close();
  await host.stop();
});

// ---- session -------------------------------------------------------------------------

test('closing the updater stops the heartbeat and the host; a host that has gone is noticed at the next heartbeat', async () => {
  const host = await startUpdater({ dir: mkdtempSync(join(dir, 'host-')) });
  let api;
  const page = await openUpdater(browser, host.url, { clock: true, beforeLoad: (p) => { api = recordApi(p); }, ...VIEW });
  const pings = () => api.filter((c) => c.path === '/api/ping').length;
  await page.waitForFunction(() => document.getElementById('app-version').textContent !== 'Tavix Updater');
  await until(() => pings() === 1, 'the first ping');
  await page.clock.runFor(15_000);
  await until(() => pings() === 2, 'the heartbeat');
  await chooseFile(page, fixtures.packagePath);
  await waitForTitle(page, 'Ready to update');

  await page.click('#quit');
  await waitForTitle(page, 'Updater closed');
  assert.equal(await host.exited, 0, 'the host exits with status 0');
  const closed = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return [$('status-text').textContent, $('button-label').textContent, document.body.dataset.state,
      ['update', 'firmware', 'quit'].map((id) => $(id).disabled)];
  });
  assert.deepEqual(closed, ['You can close this browser tab.', 'Updater closed', 'idle', [true, true, true]]);
  await page.clock.runFor(60_000);
  assert.equal(pings(), 2, 'no heartbeat after closing');
  assert.equal(await text(page, 'status-title'), 'Updater closed');
  await page.context().close();

  const gone = await startUpdater({ dir: mkdtempSync(join(dir, 'host-')) });
  const other = await openUpdater(browser, gone.url, { clock: true, ...VIEW });
  await chooseFile(other, fixtures.packagePath);
  await waitForTitle(other, 'Ready to update');
  assert.equal(await gone.stop(), 0);
  await other.clock.runFor(15_000);
  await waitForTitle(other, 'Updater is not running');
  const shown = await other.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return [$('status-text').textContent, document.body.dataset.state, $('update').disabled, $('firmware').disabled];
  });
  assert.deepEqual(shown, ['Open Tavix Updater again to continue.', 'error', true, false]);
  await other.context().close();
});

test('without Web Serial or without a session the page says why, offers no update and never pings', async () => {
  const host = await startUpdater({ dir: mkdtempSync(join(dir, 'host-')) });
  const read = (page) => page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return [$('status-title').textContent, $('status-text').textContent, $('button-label').textContent,
      document.body.dataset.state, $('update').disabled, $('firmware').disabled, $('dropzone').getAttribute('aria-disabled')];
  });

  let api;
  const noSerial = await openUpdater(browser, host.url, { serial: false, clock: true, beforeLoad: (p) => { api = recordApi(p); }, ...VIEW });
  await noSerial.clock.runFor(31_000);
  assert.deepEqual(await read(noSerial), ['Open this page in Chrome or Edge',
    'This browser cannot access Tavix’s USB connection. Copy this page’s full address into desktop Chrome or Edge.',
    'Chrome or Edge required', 'error', true, true, 'true']);
  assert.deepEqual(api.map((c) => `${c.method} ${c.path}`), ['GET /api/preferences'], 'no heartbeat and no service information');
  await noSerial.context().close();

  let calls;
  const noToken = await openUpdater(browser, `${host.origin}/`, { clock: true, beforeLoad: (p) => { calls = recordApi(p); }, ...VIEW });
  await noToken.clock.runFor(31_000);
  assert.deepEqual(await read(noToken), ['Open Tavix Updater first',
    'Launch the application to open a new local update session.', 'Choose firmware to continue', 'error', true, true, 'true']);
  assert.deepEqual(calls, []);
  await noToken.context().close();

  // An empty log exports as its title alone.
  const empty = await openUpdater(browser, `${host.origin}/`, VIEW);
  await empty.click('.activity summary');
  const [download] = await Promise.all([empty.waitForEvent('download'), empty.click('#export-log')]);
  assert.equal(readFileSync(await download.path(), 'utf8'), 'Tavix Updater activity\n');
  await empty.context().close();
  await host.stop();
});

test('the skip and support links move the focus without touching the address', async () => {
  const host = await startUpdater({ dir: mkdtempSync(join(dir, 'host-')) });
  const page = await openUpdater(browser, host.url, { viewport: { width: 1440, height: 500 }, reducedMotion: 'reduce' });
  await page.focus('.skip-link');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'update-heading');

  await page.evaluate(() => window.scrollTo(0, 0));
  await page.click('.support-link');
  const support = await page.evaluate(() => {
    const s = document.getElementById('support');
    const r = s.getBoundingClientRect();
    return { open: s.open, focused: document.activeElement === s.querySelector('summary'), inView: r.top >= 0 && r.top < innerHeight, scrolled: scrollY > 0 };
  });
  // With reduced motion the scroll is instant: in view at once.
  assert.deepEqual(support, { open: true, focused: true, inView: true, scrolled: true });
  assert.equal(await page.evaluate(() => location.hash), `#${host.token}`, 'the session token stays in the address');
  await page.context().close();
  await host.stop();
});
