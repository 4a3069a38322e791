// A simulated Tavix: an ESP32-S3 with 16 MiB of flash behind its USB-Serial/JTAG
// port. It speaks the ROM serial bootloader and the flasher stub well enough for
// an unmodified esptool-js 0.7.0 to connect, load its stub and read, write and
// hash flash. Plain ES module with no Node APIs: inflate and md5 are injected so
// the same model runs under node --test and inside a browser page.

import { SimulatedSerialPort } from "./port.js";

export const FLASH_SIZE = 0x1000000;
const SECTOR_SIZE = 0x1000;

export const OP = Object.freeze({
  FLASH_BEGIN: 0x02,
  FLASH_DATA: 0x03,
  FLASH_END: 0x04,
  MEM_BEGIN: 0x05,
  MEM_END: 0x06,
  MEM_DATA: 0x07,
  SYNC: 0x08,
  WRITE_REG: 0x09,
  READ_REG: 0x0a,
  SPI_SET_PARAMS: 0x0b,
  SPI_ATTACH: 0x0d,
  CHANGE_BAUDRATE: 0x0f,
  FLASH_DEFL_BEGIN: 0x10,
  FLASH_DEFL_DATA: 0x11,
  FLASH_DEFL_END: 0x12,
  SPI_FLASH_MD5: 0x13,
  GET_SECURITY_INFO: 0x14,
  ERASE_FLASH: 0xd0,
  ERASE_REGION: 0xd1,
  READ_FLASH: 0xd2,
  RUN_USER_CODE: 0xd3,
});
const OP_NAMES = Object.fromEntries(Object.entries(OP).map(([name, op]) => [op, name.toLowerCase()]));

// Error codes as the ROM and the stub report them in the status bytes.
const ROM_INVALID_MESSAGE = 0x05;
const ROM_FAILED = 0x06;
const ROM_BAD_CHECKSUM = 0x07;
const STUB_BAD_DATA_LEN = 0xc0;
const STUB_BAD_CHECKSUM = 0xc1;
const STUB_INVALID_COMMAND = 0xc3;
const STUB_FLASH_WRITE_FAILED = 0xc4;
const STUB_NOT_IN_FLASH_MODE = 0xc6;
const STUB_INFLATE_ERROR = 0xc7;
const STUB_NOT_ENOUGH_DATA = 0xc8;
const STUB_TOO_MUCH_DATA = 0xc9;

const CHECKSUM_SEED = 0xef;
const SECURE_DOWNLOAD_FLAG = 1 << 2;

// Register layouts of the chips the simulator can pretend to be. Both have
// their SPI flash controller at the same base, so one flash-ID model serves.
const CHIPS = {
  "ESP32-S3": { chipId: 9, magic: 0x9, efuseBase: 0x60007000, rom: "esp32s3-20210327" },
  "ESP32-C3": { chipId: 5, magic: 0x1b31506f, efuseBase: 0x60008800, rom: "esp32c3-api1-20210207" },
};
const CHIP_DETECT_MAGIC_REG = 0x40001000;
const SPI_BASE = 0x60002000;
const SPI_CMD_REG = SPI_BASE + 0x00;
const SPI_USR2_REG = SPI_BASE + 0x20;
const SPI_W0_REG = SPI_BASE + 0x58;
const SPI_CMD_USR = 1 << 18;
const SPIFLASH_RDID = 0x9f;

const SLIP_END = 0xc0;
const SLIP_ESC = 0xdb;

/**
 * Builds a simulated device. Options:
 *   flash        16 MiB Uint8Array, copied (required)
 *   inflate      (zlibPrefix) => bytes decodable so far; must accept a truncated stream (required)
 *   md5          (bytes) => 32 lowercase hex digits (required)
 *   chip         "ESP32-S3" (default) or "ESP32-C3"
 *   mac          "7c:df:a1:0b:2e:94" style text
 *   flashId      { manufacturer, device, capacity } JEDEC bytes; capacity 0x18 = 16 MB
 *   secureDownload  true: the ROM runs in Secure Download Mode
 *   link         { bytesPerSecond, latencyMs, chunkBytes } or null for instant delivery
 *   faults       see README.md; the object stays live and may be changed mid-run
 */
export function createSimulatedDevice(options) {
  return new SimulatedDevice(options);
}

export class SimulatedDevice {
  constructor({
    flash,
    inflate,
    md5,
    chip = "ESP32-S3",
    mac = "7c:df:a1:0b:2e:94",
    flashId = {},
    secureDownload = false,
    link = null,
    faults = {},
  }) {
    if (!(flash instanceof Uint8Array) || flash.length !== FLASH_SIZE) {
      throw new Error("flash must be a 16 MiB Uint8Array");
    }
    if (typeof inflate !== "function" || typeof md5 !== "function") {
      throw new Error("inflate and md5 must be supplied");
    }
    if (!CHIPS[chip]) throw new Error("unknown chip " + chip);
    this.memory = new Uint8Array(flash);
    this.inflate = inflate;
    this.md5 = md5;
    this.chip = chip;
    this.profile = CHIPS[chip];
    this.mac = mac;
    this.flashId = { manufacturer: 0xc8, device: 0x40, capacity: 0x18, ...flashId };
    this.secureDownload = secureDownload;
    this.faults = faults;

    // What the chip is doing: "app", "reset", "rom", "stub" or "unplugged".
    this.mode = "app";
    this.readBytesSent = 0;
    this.bootedApp = describeApp(this.memory);
    this.boots = [];
    this.console = "";
    this.baudRate = 115200;
    this.commands = [];
    this.reads = [];
    this.writes = [];
    this.signalLog = [];
    this.protocolErrors = [];

    this.dtr = false;
    this.rts = false;
    this.downloadLatch = false;
    this.rx = new SlipDecoder((frame) => this.handleFrame(frame));
    this.resetRuntime();
    this.port = new SimulatedSerialPort(this, link);
  }

  /** The flash contents, including whatever an unfinished write has decoded so far. */
  get flash() {
    const w = this.writing;
    if (w && w.dirty) {
      w.dirty = false;
      let output;
      try {
        output = this.inflate(concat(w.compressed));
      } catch {
        output = new Uint8Array(0);
      }
      this.applyWrite(w, output.subarray(0, w.size));
    }
    return this.memory;
  }

  // ---- control lines -------------------------------------------------------

  // The USB-Serial/JTAG holds the chip in reset while RTS is asserted and DTR
  // is not. Entering that state straight from one with DTR asserted latches the
  // boot strap low, so the chip leaves reset in download mode; entering it from
  // DTR low gives a normal boot. Other line states do nothing.
  setControlLines({ dataTerminalReady, requestToSend }) {
    if (this.mode === "unplugged") return;
    const previousDtr = this.dtr;
    const wasInReset = !this.dtr && this.rts;
    if (dataTerminalReady !== undefined) this.dtr = Boolean(dataTerminalReady);
    if (requestToSend !== undefined) this.rts = Boolean(requestToSend);
    this.signalLog.push({ dtr: this.dtr, rts: this.rts });
    const inReset = !this.dtr && this.rts;
    if (!wasInReset && inReset) {
      this.downloadLatch = previousDtr;
      this.enterReset();
    } else if (wasInReset && !inReset) {
      this.boot(this.downloadLatch ? "download" : "app");
    }
  }

  enterReset() {
    this.closeFlashWrite();
    this.mode = "reset";
    this.resetRuntime();
  }

  resetRuntime() {
    this.registers = new Map();
    this.registers.set(CHIP_DETECT_MAGIC_REG, this.profile.magic);
    const [m0, m1, m2, m3, m4, m5] = this.mac.split(":").map((part) => parseInt(part, 16));
    this.registers.set(this.profile.efuseBase + 0x44, ((m2 << 24) | (m3 << 16) | (m4 << 8) | m5) >>> 0);
    this.registers.set(this.profile.efuseBase + 0x48, (m0 << 8) | m1);
    this.ram = [];
    this.ramLoad = null;
    this.reading = null;
    this.writing = null;
    this.md5Count = 0;
  }

  boot(kind) {
    if (kind === "download") {
      this.mode = "rom";
      this.boots.push({ mode: "download" });
      this.emitText(
        `ESP-ROM:${this.profile.rom}\r\nBuild:Mar 27 2021\r\n` +
          "rst:0x15 (USB_UART_CHIP_RESET),boot:0x0 (DOWNLOAD(USB/UART0))\r\n" +
          "Saved PC:0x40048a2e\r\nwaiting for download\r\n",
      );
      return;
    }
    this.mode = "app";
    this.readBytesSent = 0;
    this.bootedApp = describeApp(this.memory);
    this.boots.push({ mode: "app", app: this.bootedApp });
    const banner =
      `ESP-ROM:${this.profile.rom}\r\nBuild:Mar 27 2021\r\n` +
      "rst:0x15 (USB_UART_CHIP_RESET),boot:0x8 (SPI_FAST_FLASH_BOOT)\r\n";
    this.emitText(
      banner +
        (this.bootedApp
          ? `I (312) app_init: Project name:     ${this.bootedApp.project}\r\n` +
            `I (312) app_init: App version:      ${this.bootedApp.version}\r\n`
          : "invalid header: 0xffffffff\r\n"),
    );
  }

  // The cable is pulled: the port loses its streams and the chip keeps its flash.
  unplug() {
    if (this.mode === "unplugged") return;
    this.closeFlashWrite();
    this.mode = "unplugged";
    this.reading = null;
    this.port.deviceLost();
  }

  // ---- host bytes ------------------------------------------------------------

  receive(bytes) {
    if (this.mode === "rom" || this.mode === "stub") this.rx.push(bytes);
  }

  handleFrame(frame) {
    if (this.mode !== "rom" && this.mode !== "stub") return;
    if (this.reading) {
      this.handleReadAck(frame);
      return;
    }
    if (frame.length < 8 || frame[0] !== 0x00) {
      this.protocolErrors.push("malformed command frame");
      return;
    }
    const op = frame[1];
    const length = frame[2] | (frame[3] << 8);
    const checksum = u32(frame, 4);
    const data = frame.subarray(8);
    const words = [];
    for (let i = 0; i + 4 <= data.length && i < 32; i += 4) words.push(u32(data, i));
    this.commands.push({ op, name: OP_NAMES[op] ?? "0x" + op.toString(16), mode: this.mode, words });
    if (data.length !== length) {
      this.error(op, this.mode === "stub" ? STUB_BAD_DATA_LEN : ROM_INVALID_MESSAGE);
      return;
    }
    this.execute(op, data, words, checksum);
  }

  execute(op, data, words, checksum) {
    const stub = this.mode === "stub";
    const locked = !stub && this.secureDownload;
    switch (op) {
      case OP.SYNC:
        if (stub) {
          this.respond(op, 0);
        } else {
          for (let i = 0; i < 8; i++) this.respond(op, 0x20120707);
        }
        return;
      case OP.GET_SECURITY_INFO: {
        const info = new Uint8Array(20);
        const view = new DataView(info.buffer);
        view.setUint32(0, this.secureDownload ? SECURE_DOWNLOAD_FLAG : 0, true);
        view.setUint32(12, this.profile.chipId, true);
        view.setUint32(16, 1, true);
        this.respond(op, 0, info);
        return;
      }
      case OP.READ_REG:
        if (locked) return this.error(op, ROM_INVALID_MESSAGE);
        this.respond(op, this.registers.get(words[0]) ?? 0);
        return;
      case OP.WRITE_REG:
        if (locked) return this.error(op, ROM_INVALID_MESSAGE);
        for (let i = 0; i + 4 <= words.length; i += 4) this.writeRegister(words[i], words[i + 1], words[i + 2]);
        this.respond(op, 0);
        return;
      case OP.MEM_BEGIN:
        if (locked) return this.error(op, ROM_INVALID_MESSAGE);
        this.ramLoad = { size: words[0], blocks: words[1], blockSize: words[2], offset: words[3], next: 0, bytes: [] };
        this.respond(op, 0);
        return;
      case OP.MEM_DATA: {
        const load = this.ramLoad;
        const payload = data.subarray(16);
        if (!load || locked) return this.error(op, ROM_INVALID_MESSAGE);
        if (xorChecksum(payload) !== checksum) return this.error(op, ROM_BAD_CHECKSUM);
        if (words[1] !== load.next || words[0] !== payload.length) return this.error(op, ROM_FAILED);
        load.bytes.push(payload.slice());
        load.next++;
        if (load.next === load.blocks) this.ram.push({ offset: load.offset, size: load.size });
        this.respond(op, 0);
        return;
      }
      case OP.MEM_END: {
        if (locked) return this.error(op, ROM_INVALID_MESSAGE);
        this.respond(op, 0);
        const entry = words[1];
        const runnable = this.ram.some(({ offset, size }) => entry >= offset && entry < offset + size);
        if (words[0] === 0 && runnable && !stub) {
          this.mode = "stub";
          this.send(new TextEncoder().encode("OHAI"));
        }
        return;
      }
      case OP.CHANGE_BAUDRATE:
        this.respond(op, 0);
        this.baudRate = words[0];
        return;
      case OP.SPI_ATTACH:
      case OP.SPI_SET_PARAMS:
        this.respond(op, 0);
        return;
      case OP.READ_FLASH:
        if (!stub) return this.error(op, ROM_INVALID_MESSAGE);
        this.startRead(words);
        return;
      case OP.FLASH_DEFL_BEGIN:
        // Secure Download Mode still lets the ROM write flash.
        this.beginFlashWrite(op, words);
        return;
      case OP.FLASH_DEFL_DATA:
        this.flashWriteBlock(op, data, words, checksum);
        return;
      case OP.FLASH_DEFL_END:
        this.endFlashWrite(op, words);
        return;
      case OP.SPI_FLASH_MD5:
        this.flashMd5(op, words, locked);
        return;
      default:
        // Anything else (erase, plain writes, run user code) is unexpected in
        // this product's traffic; refusing it makes such traffic visible.
        this.error(op, stub ? STUB_INVALID_COMMAND : ROM_INVALID_MESSAGE);
    }
  }

  writeRegister(address, value, mask) {
    const old = this.registers.get(address) ?? 0;
    this.registers.set(address, ((old & ~mask) | (value & mask)) >>> 0);
    if (address === SPI_CMD_REG && value & SPI_CMD_USR) this.runSpiCommand();
  }

  runSpiCommand() {
    const command = (this.registers.get(SPI_USR2_REG) ?? 0) & 0xffff;
    const { manufacturer, device, capacity } = this.flashId;
    const result = command === SPIFLASH_RDID ? manufacturer | (device << 8) | (capacity << 16) : 0;
    this.registers.set(SPI_W0_REG, result >>> 0);
    this.registers.set(SPI_CMD_REG, (this.registers.get(SPI_CMD_REG) & ~SPI_CMD_USR) >>> 0);
  }

  // ---- flash read (stub) -----------------------------------------------------

  startRead([address, size, packetSize, inFlight]) {
    if (address + size > FLASH_SIZE || packetSize === 0 || inFlight === 0) {
      this.error(OP.READ_FLASH, STUB_BAD_DATA_LEN);
      return;
    }
    const record = { address, size, packetSize, inFlight, frames: [], acks: [], digestSent: false };
    this.reads.push(record);
    const value = this.faults.readResponseValue ?? 0;
    this.respond(OP.READ_FLASH, value);
    if (value !== 0) return;
    this.reading = { address, size, packetSize, inFlight, sent: 0, acked: 0, frame: 0, index: this.reads.length, record };
    this.pumpRead();
  }

  pumpRead() {
    const r = this.reading;
    const limit = this.faults.disconnectAfterReadBytes;
    while (r.sent < r.size && r.sent - r.acked < r.inFlight * r.packetSize) {
      if (limit !== undefined && this.readBytesSent >= limit) {
        this.port.afterPendingOutput(() => this.unplug());
        return;
      }
      let length = Math.min(r.packetSize, r.size - r.sent);
      const fault = this.faults.readFrame;
      if (fault && fault.frame === r.frame && (fault.read === undefined || fault.read === r.index)) {
        length = fault.length;
      }
      const start = r.address + r.sent;
      let frame = this.flash.subarray(start, Math.min(start + length, FLASH_SIZE));
      if (frame.length < length) {
        frame = padded(frame, length);
      }
      this.send(frame);
      r.record.frames.push(frame.length);
      r.sent += frame.length;
      this.readBytesSent += frame.length;
      r.frame++;
    }
  }

  // The stub takes every frame during a read as an acknowledgement of the
  // running total, as its read loop does.
  handleReadAck(frame) {
    const r = this.reading;
    r.record.acks.push(frame.slice());
    if (frame.length !== 4) {
      this.protocolErrors.push(`acknowledgement of ${frame.length} bytes`);
      return;
    }
    r.acked = u32(frame, 0);
    if (r.acked >= r.size || r.acked > r.sent) {
      this.finishRead();
    } else {
      this.pumpRead();
    }
  }

  finishRead() {
    const r = this.reading;
    this.reading = null;
    const digest = fromHex(this.md5(this.flash.subarray(r.address, r.address + Math.min(r.sent, r.size))));
    const fault = this.faults.digest;
    let frame = digest;
    if (fault && (fault.read === undefined || fault.read === r.index)) {
      if (fault.kind === "missing") return;
      if (fault.kind === "wrong") frame = digest.map((b, i) => (i === 0 ? b ^ 0xff : b));
      if (fault.kind === "short") frame = digest.subarray(0, 15);
      if (fault.kind === "long") frame = padded(digest, 17);
    }
    r.record.digestSent = true;
    this.send(frame);
  }

  // ---- compressed flash write ------------------------------------------------

  beginFlashWrite(op, words) {
    const [size, blocks, blockSize, offset] = words;
    if (offset % SECTOR_SIZE !== 0 || offset + size > FLASH_SIZE) {
      this.error(op, this.mode === "stub" ? STUB_FLASH_WRITE_FAILED : ROM_FAILED);
      return;
    }
    const record = { offset, size, blocks, blockSize, received: 0, finished: false, written: 0 };
    this.writes.push(record);
    this.writing = { ...record, record, next: 0, compressed: [] };
    this.respond(op, 0);
  }

  flashWriteBlock(op, data, words, checksum) {
    const w = this.writing;
    const stub = this.mode === "stub";
    if (!w) return this.error(op, stub ? STUB_NOT_IN_FLASH_MODE : ROM_FAILED);
    const payload = data.subarray(16);
    if (words[0] !== payload.length) return this.error(op, stub ? STUB_BAD_DATA_LEN : ROM_INVALID_MESSAGE);
    if (xorChecksum(payload) !== checksum) return this.error(op, stub ? STUB_BAD_CHECKSUM : ROM_BAD_CHECKSUM);
    if (this.faults.failWriteBlock === words[1]) return this.error(op, stub ? STUB_FLASH_WRITE_FAILED : ROM_FAILED);
    if (words[1] === w.next - 1) return this.respond(op, 0); // a retry of a block already taken
    if (words[1] !== w.next) return this.error(op, stub ? STUB_BAD_DATA_LEN : ROM_FAILED);
    w.compressed.push(payload.slice());
    w.dirty = true;
    w.next++;
    w.record.received += payload.length;
    this.respond(op, 0);
  }

  endFlashWrite(op, words) {
    const w = this.writing;
    const stub = this.mode === "stub";
    if (!w) return this.error(op, stub ? STUB_NOT_IN_FLASH_MODE : ROM_FAILED);
    let output;
    try {
      output = this.inflate(concat(w.compressed));
    } catch {
      this.writing = null;
      return this.error(op, stub ? STUB_INFLATE_ERROR : ROM_FAILED);
    }
    // The ROM is told the erase size rather than the data size, so only the
    // stub can check that the stream filled the region exactly.
    if (!stub) output = output.subarray(0, w.size);
    if (output.length !== w.size && stub) {
      this.applyWrite(w, output.subarray(0, w.size));
      this.writing = null;
      return this.error(op, output.length < w.size ? STUB_NOT_ENOUGH_DATA : STUB_TOO_MUCH_DATA);
    }
    this.applyWrite(w, output);
    this.writing = null;
    w.record.finished = true;
    if (this.faults.corruptWrite) this.memory[w.offset] ^= 0x01;
    this.respond(op, 0);
    if (words[0] === 0) this.boot("app"); // "reboot" flag: run the new application
  }

  // A write cut short keeps what the stub had already decoded in flash.
  closeFlashWrite() {
    if (!this.writing) return;
    void this.flash;
    this.writing = null;
  }

  // The stub erases whole sectors ahead of writing, so the rest of the last
  // sector touched reads as erased flash.
  applyWrite(w, bytes) {
    if (bytes.length === 0) return;
    const end = w.offset + bytes.length;
    const sectorEnd = Math.min(Math.ceil(end / SECTOR_SIZE) * SECTOR_SIZE, FLASH_SIZE);
    this.memory.fill(0xff, end, sectorEnd);
    this.memory.set(bytes, w.offset);
    w.record.written = bytes.length;
  }

  flashMd5(op, [address, size], locked) {
    if (locked || address + size > FLASH_SIZE) return this.error(op, this.mode === "stub" ? STUB_BAD_DATA_LEN : ROM_FAILED);
    this.md5Count++;
    let digest = this.md5(this.flash.subarray(address, address + size));
    const wrong = this.faults.wrongMd5;
    if (wrong === "always" || wrong === this.md5Count || (Array.isArray(wrong) && wrong.includes(this.md5Count))) {
      digest = (digest[0] === "0" ? "1" : "0") + digest.slice(1);
    }
    // The stub answers with the raw digest, the ROM with its hex text.
    this.respond(op, 0, this.mode === "stub" ? fromHex(digest) : new TextEncoder().encode(digest));
  }

  // ---- device bytes ----------------------------------------------------------

  respond(op, value, data = new Uint8Array(0), status = 0, error = 0) {
    const statusLength = this.mode === "stub" ? 2 : 4;
    const body = new Uint8Array(8 + data.length + statusLength);
    body[0] = 0x01;
    body[1] = op;
    body[2] = (data.length + statusLength) & 0xff;
    body[3] = (data.length + statusLength) >> 8;
    new DataView(body.buffer).setUint32(4, value >>> 0, true);
    body.set(data, 8);
    body[8 + data.length] = status;
    body[9 + data.length] = error;
    this.send(body);
  }

  error(op, code) {
    this.respond(op, 0, new Uint8Array(0), 1, code);
  }

  send(payload) {
    this.port.deliver(slipEncode(payload));
  }

  emitText(text) {
    this.console += text;
    this.port.deliver(new TextEncoder().encode(text));
  }
}

// Version and project name from the esp_app_desc of the application at 0x10000,
// or null when no valid ESP32-S3 application image starts there.
export function describeApp(flash) {
  const image = flash.subarray(0x10000, 0x10000 + 288);
  if (image[0] !== 0xe9 || (image[12] | (image[13] << 8)) !== 9 || u32(image, 32) !== 0xabcd5432) return null;
  return { version: cString(image.subarray(48, 80)), project: cString(image.subarray(80, 112)) };
}

function cString(bytes) {
  const end = bytes.indexOf(0);
  return new TextDecoder().decode(end < 0 ? bytes : bytes.subarray(0, end));
}

function u32(bytes, offset) {
  return (bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) | (bytes[offset + 3] << 24)) >>> 0;
}

function xorChecksum(bytes) {
  let state = CHECKSUM_SEED;
  for (let i = 0; i < bytes.length; i++) state ^= bytes[i];
  return state;
}

function fromHex(text) {
  const bytes = new Uint8Array(text.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(text.substr(i * 2, 2), 16);
  return bytes;
}

function padded(bytes, length) {
  const out = new Uint8Array(length).fill(0xff);
  out.set(bytes.subarray(0, length));
  return out;
}

function concat(chunks) {
  const out = new Uint8Array(chunks.reduce((sum, c) => sum + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

export function slipEncode(payload) {
  let escapes = 0;
  for (let i = 0; i < payload.length; i++) {
    if (payload[i] === SLIP_END || payload[i] === SLIP_ESC) escapes++;
  }
  const out = new Uint8Array(payload.length + escapes + 2);
  let at = 0;
  out[at++] = SLIP_END;
  for (let i = 0; i < payload.length; i++) {
    const b = payload[i];
    if (b === SLIP_END) {
      out[at++] = SLIP_ESC;
      out[at++] = 0xdc;
    } else if (b === SLIP_ESC) {
      out[at++] = SLIP_ESC;
      out[at++] = 0xdd;
    } else {
      out[at++] = b;
    }
  }
  out[at] = SLIP_END;
  return out;
}

// Incremental SLIP decoder for the host's byte stream; bytes outside a frame
// are line noise and dropped, as the ROM does.
class SlipDecoder {
  constructor(onFrame) {
    this.onFrame = onFrame;
    this.buffer = new Uint8Array(1024);
    this.length = 0;
    this.inFrame = false;
    this.escaping = false;
  }

  push(bytes) {
    for (let i = 0; i < bytes.length; i++) {
      const b = bytes[i];
      if (b === SLIP_END) {
        if (this.inFrame && this.length > 0) {
          const frame = this.buffer.slice(0, this.length);
          this.length = 0;
          this.escaping = false;
          this.onFrame(frame);
          continue;
        }
        this.inFrame = true;
        this.length = 0;
        continue;
      }
      if (!this.inFrame) continue;
      if (this.escaping) {
        this.escaping = false;
        this.append(b === 0xdc ? SLIP_END : b === 0xdd ? SLIP_ESC : b);
      } else if (b === SLIP_ESC) {
        this.escaping = true;
      } else {
        this.append(b);
      }
    }
  }

  append(b) {
    if (this.length === this.buffer.length) {
      const bigger = new Uint8Array(this.buffer.length * 2);
      bigger.set(this.buffer);
      this.buffer = bigger;
    }
    this.buffer[this.length++] = b;
  }
}
