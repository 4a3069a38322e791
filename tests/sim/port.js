// A stand-in for a Web Serial SerialPort, wired to a simulated device, with an
// optional link model: bytes per second and latency per transfer, each way, and
// the largest chunk the readable stream hands over (a browser gives at most the
// port's bufferSize, 255 bytes unless the page asks for more).

const VENDOR_ID = 0x303a;
const PRODUCT_ID = 0x1001;

export class SimulatedSerialPort {
  constructor(device, link) {
    this.device = device;
    this.down = new Pipe(link); // device to host
    this.up = new Pipe(link); // host to device
    this.chunkBytes = link?.chunkBytes ?? Infinity;
    this.isOpen = false;
    this.opens = 0;
    this.closes = 0;
    this.openOptions = null;
    this.lost = false;
    this.pending = []; // device bytes waiting for a readable stream
    this.readableStream = null;
    this.readableController = null;
    this.writableStream = null;
  }

  getInfo() {
    return { usbVendorId: VENDOR_ID, usbProductId: PRODUCT_ID };
  }

  async open(options = {}) {
    if (this.isOpen) throw domError("InvalidStateError", "The port is already open.");
    if (this.lost || this.device.faults.openFails) throw domError("NetworkError", "Failed to open serial port.");
    this.isOpen = true;
    this.opens++;
    this.openOptions = { ...options };
    this.pending = [];
    this.writableStream = null;
    // Serial drivers raise DTR and RTS when a port is opened.
    this.device.setControlLines({ dataTerminalReady: true, requestToSend: true });
  }

  get readable() {
    if (!this.isOpen || this.lost) return null;
    if (!this.readableStream) {
      this.readableStream = new ReadableStream({
        start: (controller) => {
          this.readableController = controller;
        },
        cancel: () => {
          this.readableStream = null;
          this.readableController = null;
        },
      });
      for (const chunk of this.pending) this.readableController.enqueue(chunk);
      this.pending = [];
    }
    return this.readableStream;
  }

  get writable() {
    if (!this.isOpen || this.lost) return null;
    if (!this.writableStream) {
      this.writableStream = new WritableStream({
        write: (chunk) => this.hostWrite(chunk),
      });
    }
    return this.writableStream;
  }

  async setSignals(signals = {}) {
    if (!this.isOpen) throw domError("InvalidStateError", "The port is closed.");
    if (this.lost) throw domError("NetworkError", "The device has been lost.");
    if (this.device.faults.failReset && this.device.mode === "stub") {
      throw domError("NetworkError", "Failed to set control signals.");
    }
    this.device.setControlLines(signals);
  }

  async getSignals() {
    if (!this.isOpen) throw domError("InvalidStateError", "The port is closed.");
    return { dataCarrierDetect: false, clearToSend: false, ringIndicator: false, dataSetReady: false };
  }

  async close() {
    if (!this.isOpen) throw domError("InvalidStateError", "The port is already closed.");
    if (this.readableStream?.locked || this.writableStream?.locked) {
      throw new TypeError("Cannot close a port while its streams are locked.");
    }
    if (this.device.faults.closeFails) throw domError("NetworkError", "Failed to close serial port.");
    if (this.readableController) {
      try {
        this.readableController.close();
      } catch {
        // already errored by a lost device
      }
    }
    this.readableStream = null;
    this.readableController = null;
    this.writableStream = null;
    this.pending = [];
    this.down.clear();
    this.isOpen = false;
    this.closes++;
    if (!this.lost) this.device.setControlLines({ dataTerminalReady: false, requestToSend: false });
  }

  async hostWrite(chunk) {
    if (this.lost) throw domError("NetworkError", "The device has been lost.");
    const bytes = chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk);
    const cut = this.device.faults.disconnectAfterWriteBytes;
    if (cut !== undefined && this.device.writing && this.device.writes.at(-1).received >= cut) {
      this.device.unplug();
      throw domError("NetworkError", "The device has been lost.");
    }
    const copy = bytes.slice();
    await this.up.send(copy.length, () => this.device.receive(copy));
  }

  // Device output, delivered after it has crossed the link.
  deliver(bytes) {
    if (!this.isOpen || this.lost) return;
    this.down.send(bytes.length, () => {
      if (!this.isOpen || this.lost) return;
      for (let at = 0; at < bytes.length; at += this.chunkBytes) {
        const chunk = this.chunkBytes >= bytes.length ? bytes : bytes.subarray(at, at + this.chunkBytes);
        if (this.readableController) this.readableController.enqueue(chunk);
        else this.pending.push(chunk);
      }
    });
  }

  // Runs `action` once everything the device has sent so far has arrived.
  afterPendingOutput(action) {
    this.down.send(0, action);
  }

  deviceLost() {
    this.lost = true;
    const error = domError("NetworkError", "The device has been lost.");
    if (this.readableController) {
      try {
        this.readableController.error(error);
      } catch {
        // stream already closed
      }
    }
    this.readableStream = null;
    this.readableController = null;
    this.writableStream = null;
    this.down.clear();
  }
}

// One direction of the link. With no rate and no latency, bytes arrive at once.
class Pipe {
  constructor(link) {
    this.rate = link?.bytesPerSecond ?? 0;
    this.latency = link?.latencyMs ?? 0;
    this.freeAt = 0;
    this.queue = [];
    this.timer = null;
  }

  // Schedules `arrive` for when `length` bytes have crossed; resolves when they
  // have left the sender, which is what paces a writer.
  send(length, arrive) {
    if (!this.rate && !this.latency) {
      arrive();
      return Promise.resolve();
    }
    const now = performance.now();
    const start = Math.max(now, this.freeAt);
    this.freeAt = start + (this.rate ? (length * 1000) / this.rate : 0);
    this.queue.push({ at: this.freeAt + this.latency, arrive });
    this.arm();
    const wait = this.freeAt - now;
    return wait > 0 ? new Promise((resolve) => setTimeout(resolve, wait)) : Promise.resolve();
  }

  arm() {
    if (this.timer !== null || this.queue.length === 0) return;
    const wait = Math.max(0, this.queue[0].at - performance.now());
    this.timer = setTimeout(() => {
      this.timer = null;
      const now = performance.now();
      while (this.queue.length > 0 && this.queue[0].at <= now + 0.5) this.queue.shift().arrive();
      this.arm();
    }, wait);
  }

  clear() {
    this.queue = [];
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

function domError(name, message) {
  return new DOMException(message, name);
}

/**
 * A stand-in for navigator.serial offering the simulated ports. `cancel: true`
 * makes the picker behave as if the user closed it.
 */
export function createSimulatedSerial(ports, { cancel = false } = {}) {
  const list = Array.isArray(ports) ? ports : [ports];
  return {
    requestedFilters: [],
    async requestPort({ filters = [] } = {}) {
      this.requestedFilters.push(filters);
      const match = list.find((port) => {
        const info = port.getInfo();
        return (
          filters.length === 0 ||
          filters.some(
            (f) =>
              (f.usbVendorId === undefined || f.usbVendorId === info.usbVendorId) &&
              (f.usbProductId === undefined || f.usbProductId === info.usbProductId),
          )
        );
      });
      if (cancel || !match) throw domError("NotFoundError", "No port selected by the user.");
      return match;
    },
    async getPorts() {
      return [...list];
    },
  };
}
