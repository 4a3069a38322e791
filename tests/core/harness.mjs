// Shared set-up for the install-sequence tests: the real esptool-js 0.7.0 bundle
// (the file the page serves) driving the simulated device.

import { ESPError, ESPLoader, Transport } from "../../node_modules/esptool-js/bundle.js";
import { createSimulatedDevice } from "../sim/device.js";
import { buildAppImage, buildFirmwareRecord, buildFlash, buildPartitionTable } from "../sim/fixtures.js";
import { nodeInflate, nodeMd5 } from "../sim/node.js";

export { ESPLoader, Transport };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const INSTALLED_VERSION = "1.2.0";
export const NEW_VERSION = "1.3.0";
export const MAC = "7c:df:a1:0b:2e:94";
export const DEVICE_ID = "7cdfa10b2e94";

/** A simulated device with Node's zlib and MD5. */
export function simulate(options) {
  return createSimulatedDevice({ inflate: nodeInflate, md5: nodeMd5, mac: MAC, ...options });
}

let shared = null;

/**
 * The standard fixtures, built once per process: a device running 1.2.0 and
 * a package for 1.3.0 whose image is 1,000,001 bytes (not a multiple of 4).
 */
export async function fixtures() {
  if (!shared) {
    const partition = buildPartitionTable(nodeMd5);
    const installedApp = buildAppImage({ version: INSTALLED_VERSION, size: 1_234_567 });
    const image = buildAppImage({ version: NEW_VERSION, size: 1_000_001 });
    const flash = buildFlash({ md5: nodeMd5, app: installedApp, partition });
    const firmware = await buildFirmwareRecord({
      md5: nodeMd5,
      image,
      partition,
      version: NEW_VERSION,
      installed: [{ version: INSTALLED_VERSION, image: installedApp }],
    });
    shared = { partition, installedApp, image, flash, firmware };
  }
  return shared;
}

/**
 * Restarts a USB-Serial/JTAG chip by pulsing reset with DTR low, so that it
 * boots its application. esptool-js 0.7.0's own hard reset only releases RTS,
 * which does not restart a chip on this port (see tests/sim/README.md).
 */
export class RtsPulseReset {
  constructor(transport) {
    this.transport = transport;
  }

  async reset() {
    await this.transport.setRTS(false);
    await this.transport.setDTR(false);
    await this.transport.setRTS(true);
    await sleep(100);
    await this.transport.setRTS(false);
  }
}

/**
 * The library's Transport with its input queued chunk by chunk and each frame
 * decoded in one pass. The library re-copies everything buffered for every
 * chunk that arrives and grows each frame one byte at a time (several
 * milliseconds per 4 KiB frame), so a 16 MiB backup takes half a minute of
 * CPU; the page uses a transport of this kind. Same frames and same errors as
 * the library's read (sim.test.mjs compares them).
 */
export class FastReadTransport extends Transport {
  // Library code that touches `buffer` directly sees one array, as before.
  get buffer() {
    if (this.chunks.length > 1) this.chunks = [joinBytes(this.chunks)];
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
        // As the library: read on after line errors, stop after anything else.
        if (!["BufferOverrunError", "FramingError", "BreakError", "ParityError"].includes(error?.name)) return;
      } finally {
        reader.releaseLock();
      }
    }
  }

  async read(timeout) {
    let frame = null;
    let length = 0;
    let escaping = false;
    for (;;) {
      const started = Date.now();
      while (this.chunks.length === 0) {
        if (Date.now() - started >= timeout) {
          throw new ESPError(
            frame === null ? "Serial data stream stopped: Possible serial noise or corruption." : "No serial data received.",
          );
        }
        await sleep(1);
      }
      const bytes = this.chunks.shift();
      let i = 0;
      if (frame === null) {
        if (bytes[0] !== 0xc0) {
          throw new ESPError(`Invalid head of packet (0x${bytes[0].toString(16)}): Possible serial noise or corruption.`);
        }
        frame = new Uint8Array(4096);
        i = 1;
      }
      // Decoding never lengthens a frame, so the chunk's length is room enough.
      if (length + bytes.length > frame.length) {
        const grown = new Uint8Array(Math.max(2 * frame.length, length + bytes.length));
        grown.set(frame.subarray(0, length));
        frame = grown;
      }
      for (; i < bytes.length; i++) {
        const b = bytes[i];
        if (escaping) {
          escaping = false;
          if (b === 0xdc) frame[length++] = 0xc0;
          else if (b === 0xdd) frame[length++] = 0xdb;
          else throw new ESPError(`Invalid SLIP escape (0xdb, 0x${b.toString(16)})`);
        } else if (b === 0xdb) {
          escaping = true;
        } else if (b === 0xc0) {
          if (i + 1 < bytes.length) this.chunks.unshift(bytes.subarray(i + 1));
          return frame.slice(0, length);
        } else {
          frame[length++] = b;
        }
      }
    }
  }
}

function joinBytes(parts) {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

/**
 * An ESPLoader at 460800 baud on `port`, as the page builds it, with a quick
 * frame time-out so that lost devices fail fast.
 */
export function makeLoader(port, { fastRead = true, baudrate = 460800, readTimeout = 1000, hardReset = RtsPulseReset } = {}) {
  const transport = fastRead ? new FastReadTransport(port, false) : new Transport(port, false);
  const terminal = [];
  const loader = new ESPLoader({
    transport,
    baudrate,
    terminal: { clean() {}, writeLine: (line) => terminal.push(line), write: (text) => terminal.push(text) },
    resetConstructors: hardReset ? { hardReset: (t) => new hardReset(t) } : {},
  });
  loader.FLASH_READ_TIMEOUT = readTimeout;
  return { loader, transport, terminal };
}

/**
 * Dependencies for installFirmware that record what the run did. `record`
 * overrides fields of the backup record the fake host returns.
 */
export function installDeps(sim, { loader: loaderOptions, record, saveBackup, choosePort, readMac } = {}) {
  const events = { progress: [], log: [], backups: [], loaders: [] };
  const deps = {
    choosePort: choosePort ?? (async () => sim.port),
    createLoader(port) {
      const made = makeLoader(port, loaderOptions);
      if (readMac) {
        const { loader } = made;
        const main = loader.main.bind(loader);
        loader.main = async () => {
          const result = await main();
          loader.chip.readMac = readMac;
          return result;
        };
      }
      events.loaders.push(made);
      return { loader: made.loader, transport: made.transport };
    },
    async saveBackup(bytes, device, sha) {
      events.backups.push({ bytes, device, sha });
      if (saveBackup) return saveBackup(bytes, device, sha);
      return {
        device,
        package_id: "0".repeat(64),
        sha256: sha,
        installed_version: INSTALLED_VERSION,
        path: "/home/tavix/Documents/Tavix Backups/tavix-" + device + "-20250101T120000Z-0a1b2c3d.bin",
        reused: false,
        ...record,
      };
    },
    md5: nodeMd5,
    progress: (stage, percent, message) => events.progress.push([stage, percent, message]),
    log: (line) => events.log.push(line),
  };
  return { deps, events };
}

/** Connects a loader to the device the way the install sequence does. */
export async function connect(sim, options) {
  const made = makeLoader(sim.port, options);
  await made.loader.main();
  return made;
}
