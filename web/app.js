// The page controller: owns the page state and the document, checks the
// chosen package with the host, runs the install sequence with the browser's
// serial port, esptool-js and the host's backup intake, keeps the host alive
// and switches the language. Texts are English source texts; i18n.js renders
// them when they are shown.

import { ESPError, ESPLoader, Transport } from './vendor/esptool-js-0.7.0.js';
import { installFirmware } from './core.js';
import {
  annotate, detectLanguage, localize, normalizeLanguage, setText, translate, translateError,
} from './i18n.js';

const PACKAGE_LIMIT = 6 * 1024 * 1024;
const HEARTBEAT_MS = 15_000;
const LOG_LIMIT = 700;
const BAUD_RATE = 460800;
// Espressif's vendor id and the ESP32-S3's built-in USB serial/JTAG interface.
const PORT_FILTER = { usbVendorId: 0x303a, usbProductId: 0x1001 };
const LANGUAGE_KEY = 'tavix-language';
const HOST_FALLBACK = 'The local updater could not complete this step.';
const SLIP_END = 0xc0;
const SLIP_ESC = 0xdb;
const SLIP_ESC_END = 0xdc;
const SLIP_ESC_ESC = 0xdd;

const STAGES = ['connect', 'backup', 'install', 'verify', 'done'];
const STAGE_TITLES = {
  connect: 'Connecting to Tavix',
  backup: 'Saving your backup',
  install: 'Installing firmware',
  verify: 'Verifying installation',
  done: 'Update complete',
};
const ICONS = {
  success: 'm5 12 4 4L19 6',
  error: 'M12 6v8m0 3v1M21 12a9 9 0 1 1-18 0 9 9 0 0 1 18 0Z',
  idle: 'M12 3v13m0-10 4 4m-4 3-4-4M8 5h8M9 19a3 3 0 1 0 6 0 3 3 0 0 0-6 0Z',
};
const SCENE_MESSAGES = {
  success: 'Ready for your next session.',
  error: 'Let’s get you back on track.',
  busy: 'A little progress. A little closer.',
  idle: 'Ready for what’s next.',
};

const $ = (id) => document.getElementById(id);
const elements = {
  heading: $('update-heading'),
  sceneText: $('scene-message').lastElementChild,
  dropzone: $('dropzone'),
  firmware: $('firmware'),
  fileLabel: $('file-label'),
  fileHint: $('file-hint'),
  package: $('package'),
  version: $('version'),
  size: $('size'),
  releaseStatus: $('release-status'),
  notes: $('notes'),
  statusTitle: $('status-title'),
  statusText: $('status-text'),
  statusDot: $('status-dot'),
  statusIcon: document.querySelector('.status-icon path'),
  progressValue: $('progress-value'),
  progress: $('progress'),
  stages: $('stages'),
  update: $('update'),
  buttonLabel: $('button-label'),
  support: $('support'),
  logCount: $('log-count'),
  log: $('log'),
  exportLog: $('export-log'),
  appVersion: $('app-version'),
  quit: $('quit'),
  languageButtons: [...document.querySelectorAll('[data-language]')],
  skipLink: document.querySelector('.skip-link'),
  supportLink: document.querySelector('.support-link'),
};

// ---- state -------------------------------------------------------------------

const token = location.hash.slice(1);
let firmware = null;
let busy = false;
let closed = false;
let sequence = 0;
let logLines = [];
let heartbeat = null;
let language = startLanguage();
let manualLanguageRevision = 0;
let preferenceQueue = Promise.resolve();
const compatible = Boolean(navigator.serial) && window.isSecureContext === true;
let statusData = {
  title: 'Ready when you are',
  text: 'Use a USB data cable to connect your Tavix.',
  type: '',
  error: false,
  recovery: '',
};
let dragDepth = 0;
// What the progress handler last put on screen during the current run.
let shownStage = '';
let shownPercent = -1;

function startLanguage() {
  const list = navigator.languages?.length ? navigator.languages : [navigator.language];
  let chosen = detectLanguage(list);
  try {
    chosen = normalizeLanguage(localStorage.getItem(LANGUAGE_KEY)) ?? chosen;
  } catch {
    // no storage: the browser's languages decide
  }
  return chosen;
}

function messageOf(error) {
  return typeof error?.message === 'string' ? error.message : String(error);
}

// ---- host calls --------------------------------------------------------------

/// Calls the host with the session header. Resolves to the parsed reply;
/// rejects with the host's own message, or the fallback when it gives none.
async function api(path, options = {}) {
  const response = await fetch(path, {
    ...options,
    headers: { ...options.headers, 'X-Tavix-Session': token },
  });
  const reply = await response.json();
  if (!response.ok) {
    const message = reply?.error;
    throw new Error(message ? String(message) : HOST_FALLBACK);
  }
  return reply;
}

async function ping() {
  if (closed) return;
  try {
    await api('/api/ping', { method: 'POST' });
  } catch {
    // A long backup or write must never be cut short by the page itself.
    if (busy || closed) return;
    firmware = null;
    controls();
    status({ title: 'Updater is not running', text: 'Open Tavix Updater again to continue.', type: 'error' });
  }
}

// ---- controls and status -------------------------------------------------------

function controls() {
  const noSession = !compatible || !token;
  elements.update.disabled = busy || closed || !firmware || noSession;
  elements.firmware.disabled = busy || closed || noSession;
  elements.quit.disabled = busy || closed;
  elements.dropzone.classList.toggle('locked', busy);
  elements.dropzone.setAttribute('aria-disabled', String(elements.firmware.disabled));
  elements.update.setAttribute('aria-busy', String(busy));
}

function bind(element, source) {
  setText(element, source, language);
}

function status({ title, text, type = '', error = false, recovery = '' }) {
  statusData = { title, text, type, error, recovery };
  renderStatus();
}

function renderStatus() {
  const { title, text, type, error, recovery } = statusData;
  bind(elements.statusTitle, title);
  if (!error && !recovery) {
    bind(elements.statusText, text);
  } else {
    // An error text is shown through the error rules, which a later
    // localize would not apply: the next renderStatus redraws it instead.
    elements.statusText.removeAttribute('data-i18n');
    const shown = error ? translateError(text, language) : translate(text, language);
    elements.statusText.textContent = recovery ? `${shown} ${translate(recovery, language)}` : shown;
  }
  elements.statusDot.className = `status-dot ${type}`;
  document.body.dataset.state = type || 'idle';
  const path = ICONS[type] ?? ICONS.idle;
  if (elements.statusIcon.getAttribute('d') !== path) elements.statusIcon.setAttribute('d', path);
  bind(elements.sceneText, SCENE_MESSAGES[type] ?? SCENE_MESSAGES.idle);
}

// ---- activity log ----------------------------------------------------------------

function log(message) {
  const time = new Date().toLocaleTimeString();
  for (const line of String(message).split(/\r?\n/)) {
    if (line.trim() !== '') logLines.push({ time, line });
  }
  if (logLines.length > LOG_LIMIT) logLines = logLines.slice(-LOG_LIMIT);
  renderLog();
}

function logText() {
  return logLines.map(({ time, line }) => {
    const shown = translate(line, language);
    return shown === line ? `[${time}] ${shown}` : `[${time}] ${shown}\n    ${line}`;
  }).join('\n');
}

function renderLog() {
  elements.log.textContent = logText();
  bind(elements.logCount, `${logLines.length} events`);
  elements.log.scrollTop = elements.log.scrollHeight;
}

function exportLog() {
  const text = `${translate('Tavix Updater activity', language)}\n${logText()}`;
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = 'Tavix-update-activity.txt';
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// ---- language ----------------------------------------------------------------------

function setLanguage(requested) {
  language = normalizeLanguage(requested) ?? 'en';
  localize(document, language);
  renderStatus();
  renderLog();
  for (const button of elements.languageButtons) {
    button.setAttribute('aria-pressed', String(button.dataset.language === language));
  }
  try {
    localStorage.setItem(LANGUAGE_KEY, language);
  } catch {
    // the choice then lasts for this page only
  }
}

function chooseLanguage(chosen) {
  manualLanguageRevision++;
  setLanguage(chosen);
  // One save at a time, in click order, so the host keeps the last click.
  preferenceQueue = preferenceQueue
    .then(() => api('/api/preferences', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ language: chosen }),
    }))
    .then(() => {}, () => log('Language preference could not be saved. Your choice applies to this session.'));
}

function loadPreference() {
  const revision = manualLanguageRevision;
  api('/api/preferences').then((reply) => {
    // A click since the request was sent is the newer choice.
    if (manualLanguageRevision !== revision) return;
    const stored = normalizeLanguage(reply?.language);
    if (stored) setLanguage(stored);
  }, (error) => log(messageOf(error)));
}

// ---- package selection ---------------------------------------------------------------

async function select(file) {
  if (busy || closed || !compatible || !token || !file) return;
  const number = ++sequence;
  firmware = null;
  for (const element of [elements.package, elements.progress, elements.stages, elements.progressValue]) {
    element.hidden = true;
  }
  elements.dropzone.classList.remove('selected', 'rejected');
  elements.dropzone.setAttribute('aria-busy', 'true');
  controls();
  bind(elements.fileLabel, file.name);
  bind(elements.fileHint, 'Checking firmware package…');
  status({ title: 'Checking firmware', text: 'Validating the package and its compatibility.', type: 'busy' });

  try {
    if (!file.name.toLowerCase().endsWith('.tavix')) {
      throw new Error('Choose a .tavix package supplied by the owner. Raw .bin files and source ZIPs are not supported.');
    }
    if (file.size > PACKAGE_LIMIT) {
      throw new Error('This package is too large. Choose a Tavix firmware package under 6 MB.');
    }
    // The bytes alone, so that no content type is declared for them.
    const record = await api('/api/package', { method: 'POST', body: await file.arrayBuffer() });
    if (number !== sequence) return;
    accept(record, file);
  } catch (error) {
    if (number !== sequence) return;
    const message = messageOf(error);
    elements.dropzone.classList.add('rejected');
    bind(elements.fileHint, 'Choose another firmware package');
    status({ title: 'Package not accepted', text: message, type: 'error', error: true });
    log(message);
    bind(elements.buttonLabel, 'Choose firmware to continue');
  }
  elements.dropzone.setAttribute('aria-busy', 'false');
  controls();
}

function accept(record, file) {
  const { manifest } = record;
  firmware = record;
  elements.package.hidden = false;
  bind(elements.version, `v${manifest.version}`);
  bind(elements.size, `${(file.size / 1048576).toFixed(2)} MB`);
  elements.dropzone.classList.add('selected');
  if (manifest.release_notes) {
    // Release notes are shown as the owner wrote them, in every language.
    elements.notes.removeAttribute('data-i18n');
    elements.notes.textContent = manifest.release_notes;
  } else {
    bind(elements.notes, 'No release notes supplied.');
  }
  elements.releaseStatus.hidden = manifest.hardware_tested === true;
  bind(elements.releaseStatus, 'This release is awaiting physical device acceptance.');
  bind(elements.fileHint, 'Package checked · click to replace');
  bind(elements.buttonLabel, 'Connect & update');
  status({ title: 'Ready to update', text: 'Connect Tavix by USB. Select its port when your browser asks.' });
  log(`Package validated: Tavix ${manifest.version} / V2 Rev1.1.`);
}

// ---- update run -----------------------------------------------------------------------

// esptool-js's own hard reset only releases RTS, which leaves a chip on its
// built-in USB serial/JTAG port running the flasher stub. Both lines are
// released first (reopening the port at the new baud rate raised them, and
// entering reset with DTR raised would select download mode), then an RTS
// pulse resets the chip into its application.
class RestartPulse {
  constructor(transport) {
    this.transport = transport;
  }

  async reset() {
    await this.transport.setRTS(false);
    await this.transport.setDTR(false);
    await this.transport.setRTS(true);
    await new Promise((resolve) => setTimeout(resolve, 100));
    await this.transport.setRTS(false);
  }
}

// esptool-js 0.7.0 copies everything buffered with every chunk that arrives
// (at most 255 bytes each from a browser) and grows each frame it decodes by
// one byte at a time; during a 16 MiB backup that keeps the page busy for
// hundreds of milliseconds at a stretch and slows the read below the link's
// rate. This transport queues the chunks as they come and decodes each frame
// in one pass, with the library's own errors and panic detection. Everything
// else of the library still sees one `buffer`.
class FrameTransport extends Transport {
  get buffer() {
    if (this.chunks.length > 1) this.chunks = [joined(...this.chunks)];
    return this.chunks[0] ?? new Uint8Array(0);
  }

  set buffer(bytes) {
    this.chunks = bytes.length > 0 ? [bytes] : [];
  }

  async readLoop() {
    while (this.device.readable) {
      const reader = this.device.readable.getReader();
      this.reader = reader;
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) return;
          if (value?.length) this.chunks.push(value);
        }
      } catch (error) {
        // The library reads on after these and stops after anything else.
        if (!['BufferOverrunError', 'FramingError', 'BreakError', 'ParityError'].includes(error?.name)) return;
      } finally {
        reader.releaseLock();
      }
    }
  }

  async read(timeout) {
    let open = false; // the opening delimiter has been seen
    let frame = new Uint8Array(0);
    let length = 0;
    let escaping = false;
    for (;;) {
      const since = Date.now();
      while (this.chunks.length === 0) {
        if (Date.now() - since >= timeout) {
          throw new ESPError(open
            ? 'No serial data received.'
            : 'Serial data stream stopped: Possible serial noise or corruption.');
        }
        await new Promise((resolve) => setTimeout(resolve, 1));
      }
      const bytes = this.chunks.shift();
      let i = 0;
      if (!open) {
        if (bytes[0] !== SLIP_END) {
          this.detectPanicHandler(joined(bytes, this.buffer));
          throw new ESPError(`Invalid head of packet (0x${bytes[0].toString(16)}): Possible serial noise or corruption.`);
        }
        open = true;
        i = 1;
      }
      const close = bytes.indexOf(SLIP_END, i);
      const stop = close < 0 ? bytes.length : close;
      // Decoding never lengthens a frame, so this is all the room it needs.
      if (length + stop - i > frame.length) {
        const grown = new Uint8Array(Math.max(length + stop - i, 2 * frame.length, 4096));
        grown.set(frame.subarray(0, length));
        frame = grown;
      }
      for (; i < stop; i++) {
        const byte = bytes[i];
        if (escaping) {
          escaping = false;
          if (byte === SLIP_ESC_END) frame[length++] = SLIP_END;
          else if (byte === SLIP_ESC_ESC) frame[length++] = SLIP_ESC;
          else {
            this.detectPanicHandler(joined(bytes, this.buffer));
            throw new ESPError(`Invalid SLIP escape (0xdb, 0x${byte.toString(16)})`);
          }
        } else if (byte === SLIP_ESC) {
          escaping = true;
        } else {
          frame[length++] = byte;
        }
      }
      if (close >= 0) {
        // Bytes after the frame stay queued, ahead of anything newer.
        if (close + 1 < bytes.length) this.chunks.unshift(bytes.subarray(close + 1));
        return frame.slice(0, length);
      }
    }
  }
}

function joined(...parts) {
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

function md5(view) {
  const whole = view.byteOffset === 0 && view.byteLength === view.buffer.byteLength;
  const bytes = whole ? view.buffer : view.buffer.slice(view.byteOffset, view.byteOffset + view.byteLength);
  return globalThis.SparkMD5.ArrayBuffer.hash(bytes);
}

function dependencies(record) {
  return {
    choosePort: () => navigator.serial.requestPort({ filters: [PORT_FILTER] }),
    createLoader(port) {
      const transport = new FrameTransport(port, false);
      const loader = new ESPLoader({
        transport,
        baudrate: BAUD_RATE,
        debugLogging: false,
        terminal: { clean() {}, writeLine: (line) => log(line), write: (text) => log(text) },
        resetConstructors: { hardReset: (t) => new RestartPulse(t) },
      });
      return { loader, transport };
    },
    md5,
    log,
    // Handing fetch the bytes in a Blob keeps the page responsive: given the
    // array itself, the browser spends a few hundred milliseconds copying it
    // on the main thread before the upload starts.
    saveBackup: (bytes, device, sha) => api('/api/backup', {
      method: 'POST',
      headers: {
        'X-Tavix-Package': record.id,
        'X-Tavix-Device': device,
        'X-Tavix-SHA256': sha,
        'Content-Type': 'application/octet-stream',
      },
      body: new Blob([bytes]),
    }),
    progress,
  };
}

/// Shows install progress; a run reports thousands of times, so the page
/// changes only when the stage or the whole percentage does.
function progress(stage, percentage, message) {
  const whole = Math.floor(percentage);
  if (stage === shownStage && whole === shownPercent) return;
  shownStage = stage;
  shownPercent = whole;
  const position = STAGES.indexOf(stage);
  elements.progress.value = percentage;
  const figure = elements.progressValue.firstChild;
  if (figure?.nodeType === Node.TEXT_NODE) figure.nodeValue = String(whole);
  else elements.progressValue.prepend(String(whole));
  [...elements.stages.children].forEach((item, i) => {
    item.classList.toggle('done', i < position);
    item.classList.toggle('active', i === position);
    if (i === position) item.setAttribute('aria-current', 'step');
    else item.removeAttribute('aria-current');
  });
  status({ title: STAGE_TITLES[stage], text: message, type: stage === 'done' ? 'success' : 'busy' });
}

async function runUpdate() {
  if (busy || !firmware) return;
  busy = true;
  controls();
  elements.progress.value = 0;
  elements.progress.hidden = false;
  elements.stages.hidden = false;
  elements.progressValue.hidden = false;
  bind(elements.buttonLabel, 'Updating Tavix…');
  shownStage = '';
  shownPercent = -1;
  const record = firmware;
  try {
    const result = await installFirmware(record, dependencies(record));
    const restart = result.restarted ? 'Restart requested.' : 'Manual restart needed.';
    log(`Update complete: ${record.manifest.version}. ${restart}`);
    bind(elements.buttonLabel, 'Update another Tavix');
  } catch (error) {
    const message = error?.name === 'NotFoundError'
      ? 'No device selected. Click below to try again.'
      : messageOf(error);
    const recovery = error?.updateStarted === true
      ? 'Keep Tavix connected and retry with the same package on this laptop. Your original backup is retained.'
      : '';
    status({
      title: recovery ? 'Update interrupted' : 'Update did not start',
      text: message,
      type: 'error',
      error: true,
      recovery,
    });
    log(message);
    if (recovery) log(recovery);
    bind(elements.buttonLabel, 'Try again');
  } finally {
    busy = false;
    controls();
  }
}

// ---- close -----------------------------------------------------------------------------

async function quit() {
  if (busy || closed) return;
  try {
    await api('/api/quit', { method: 'POST' });
  } catch (error) {
    status({ title: 'Updater unavailable', text: messageOf(error), type: 'error', error: true });
    return;
  }
  closed = true;
  sequence++; // a package check still under way is dropped
  clearInterval(heartbeat);
  heartbeat = null;
  firmware = null;
  status({ title: 'Updater closed', text: 'You can close this browser tab.' });
  bind(elements.buttonLabel, 'Updater closed');
  controls();
}

// ---- handlers ----------------------------------------------------------------------------

function dropzoneEvent(event) {
  event.preventDefault();
  if (elements.firmware.disabled) return;
  if (event.type === 'dragenter') dragDepth++;
  else if (event.type === 'dragleave') dragDepth = Math.max(0, dragDepth - 1);
  else if (event.type === 'drop') {
    dragDepth = 0;
    select(event.dataTransfer?.files?.[0]);
  }
  elements.dropzone.classList.toggle('drag', event.type === 'dragover' || dragDepth > 0);
}

function installHandlers() {
  for (const button of elements.languageButtons) {
    button.addEventListener('click', () => chooseLanguage(button.dataset.language));
  }
  elements.firmware.addEventListener('change', () => {
    const file = elements.firmware.files?.[0];
    // Cleared so that choosing the same file again starts a new check.
    elements.firmware.value = '';
    select(file);
  });
  for (const type of ['dragenter', 'dragover', 'dragleave', 'drop']) {
    elements.dropzone.addEventListener(type, dropzoneEvent);
  }
  // A file dropped beside the drop zone must not replace the page.
  window.addEventListener('dragover', (event) => event.preventDefault());
  window.addEventListener('drop', (event) => event.preventDefault());
  elements.update.addEventListener('click', runUpdate);
  window.addEventListener('beforeunload', (event) => {
    if (!busy) return;
    event.preventDefault();
    event.returnValue = '';
  });
  elements.skipLink.addEventListener('click', (event) => {
    event.preventDefault();
    elements.heading.focus({ preventScroll: true });
    elements.heading.scrollIntoView({ block: 'nearest' });
  });
  elements.supportLink.addEventListener('click', (event) => {
    event.preventDefault();
    elements.support.open = true;
    elements.support.querySelector('summary').focus({ preventScroll: true });
    const still = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    elements.support.scrollIntoView({ block: 'nearest', behavior: still ? 'instant' : 'smooth' });
  });
  elements.exportLog.addEventListener('click', exportLog);
  elements.quit.addEventListener('click', quit);
}

// ---- start-up ------------------------------------------------------------------------------

function start() {
  annotate(document);
  setLanguage(language);
  installHandlers();
  if (token) loadPreference();
  if (!compatible) {
    status({
      title: 'Open this page in Chrome or Edge',
      text: 'This browser cannot access Tavix’s USB connection. Copy this page’s full address into desktop Chrome or Edge.',
      type: 'error',
    });
    bind(elements.buttonLabel, 'Chrome or Edge required');
  } else if (!token) {
    status({
      title: 'Open Tavix Updater first',
      text: 'Launch the application to open a new local update session.',
      type: 'error',
    });
  } else {
    api('/api/info').then((info) => {
      bind(elements.appVersion, `Tavix Updater ${info.version}`);
      log(`Offline updater ready. Backups: ${info.backups}`);
    }, (error) => {
      status({ title: 'Updater unavailable', text: messageOf(error), type: 'error', error: true });
    });
    ping();
    heartbeat = setInterval(ping, HEARTBEAT_MS);
  }
  controls();
}

start();
