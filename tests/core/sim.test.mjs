// The simulated device and its fixtures, which the install tests (and the page's
// browser tests) rely on.

import assert from "node:assert/strict";
import { test } from "node:test";

import * as pako from "../../node_modules/pako/dist/pako.esm.mjs";
import { pakoInflate } from "../sim/browser.js";
import { describeApp, slipEncode } from "../sim/device.js";
import { buildAppImage, buildFlash, buildPartitionTable } from "../sim/fixtures.js";
import { nodeInflate, nodeMd5 } from "../sim/node.js";
import { createSimulatedSerial } from "../sim/port.js";
import { FastReadTransport, Transport, connect, fixtures, simulate } from "./harness.mjs";

test("fixtures hold the product's partition layout and a described application", () => {
  const table = buildPartitionTable(nodeMd5);
  const view = new DataView(table.buffer);
  const entries = [];
  for (let at = 0; table[at] === 0xaa && table[at + 1] === 0x50; at += 32) {
    const label = table.subarray(at + 12, at + 28);
    entries.push([
      table[at + 2],
      table[at + 3],
      view.getUint32(at + 4, true),
      view.getUint32(at + 8, true),
      Buffer.from(label.subarray(0, label.indexOf(0))).toString(),
      view.getUint32(at + 28, true),
    ]);
  }
  assert.deepEqual(entries, [
    [1, 2, 0x9000, 0x6000, "nvs", 0],
    [1, 1, 0xf000, 0x1000, "phy_init", 0],
    [0, 0, 0x10000, 0x400000, "factory", 0],
    [1, 3, 0x410000, 0x40000, "coredump", 0],
  ]);
  assert.deepEqual([...table.subarray(128, 144)], [0xeb, 0xeb, ...Array(14).fill(0xff)]);
  assert.equal(Buffer.from(table.subarray(144, 160)).toString("hex"), nodeMd5(table.subarray(0, 128)));
  assert.ok(table.subarray(160).every((b) => b === 0xff));
  assert.equal(table.length, 3072);

  const image = buildAppImage({ version: "10.0.0-rc.1", size: 289 });
  assert.equal(image.length, 289);
  const flash = buildFlash({ md5: nodeMd5, app: image });
  assert.deepEqual(describeApp(flash), { version: "10.0.0-rc.1", project: "tavix" });
  assert.deepEqual(flash.subarray(0x8000, 0x8c00), table);
});

test("the USB-Serial/JTAG reset lines: download mode on connect, the application only after an RTS pulse", async () => {
  const { flash } = await fixtures();

  // esptool-js 0.7.0's own hard reset only releases RTS: the chip keeps running the stub.
  const plain = simulate({ flash });
  const library = await connect(plain, { hardReset: null });
  assert.equal(plain.mode, "stub");
  assert.deepEqual(plain.boots, [{ mode: "download" }]);
  await library.loader.after("hard_reset");
  assert.equal(plain.mode, "stub");
  await library.transport.disconnect();
  assert.equal(plain.mode, "stub", "closing the port resets nothing");

  const pulsed = simulate({ flash });
  const made = await connect(pulsed);
  await made.loader.after("hard_reset");
  assert.equal(pulsed.mode, "app");
  assert.deepEqual(pulsed.boots.at(-1), { mode: "app", app: { version: "1.2.0", project: "tavix" } });
  assert.match(pulsed.console, /boot:0x8 \(SPI_FAST_FLASH_BOOT\)[\s\S]*App version: {6}1\.2\.0/);
  await made.transport.disconnect();
});

test("the one-pass frame reader of the tests gives the library's frames and errors", async () => {
  const frames = [
    new Uint8Array([0x01, 0xc0, 0xdb, 0x02]),
    new Uint8Array(4096).map((_, i) => (i * 37) & 0xff),
    new Uint8Array([0xdb, 0xdb, 0xc0]),
    new Uint8Array(0),
  ];
  const wire = Buffer.concat(frames.map((f) => slipEncode(f)));
  const chunks = [];
  for (let at = 0, n = 1; at < wire.length; at += n, n = (n * 7 + 3) % 500) chunks.push(wire.subarray(at, at + n));

  // Both read from a stream through their own read loop, as on a port.
  async function readAll(TransportClass) {
    let stream;
    const port = { getInfo: () => ({}), readable: new ReadableStream({ start: (c) => (stream = c) }) };
    const transport = new TransportClass(port, false);
    const loop = transport.readLoop();
    const feeding = (async () => {
      for (const chunk of chunks) {
        stream.enqueue(new Uint8Array(chunk));
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
    })();
    const out = [];
    for (let i = 0; i < frames.length; i++) out.push(await transport.read(200));
    await feeding;
    const errors = [];
    for (const noise of [[], [0x41, 0x42], [0xc0, 0x01]]) {
      if (noise.length) stream.enqueue(new Uint8Array(noise));
      errors.push(await transport.read(50).then(() => "no error", (e) => e.message));
    }
    stream.close();
    await loop;
    return { out, errors };
  }

  const library = await readAll(Transport);
  const fast = await readAll(FastReadTransport);
  assert.deepEqual(library.out, frames);
  assert.deepEqual(fast.out, library.out);
  assert.deepEqual(fast.errors, library.errors);
});

test("the browser's pako inflate decodes a cut stream as far as Node's zlib does", () => {
  const data = buildAppImage({ version: "1.3.0", size: 200_000 });
  const stream = pako.deflate(data, { level: 9 });
  for (const cut of [1000, stream.length >> 1, stream.length]) {
    const part = stream.subarray(0, cut);
    assert.deepEqual(pakoInflate(pako)(part), nodeInflate(part));
  }
  assert.deepEqual(nodeInflate(stream), data);
});

test("the simulated navigator.serial offers the port for the Tavix filter, or acts cancelled", async () => {
  const { flash } = await fixtures();
  const sim = simulate({ flash });
  const filters = [{ usbVendorId: 0x303a, usbProductId: 0x1001 }];
  assert.equal(await createSimulatedSerial(sim.port).requestPort({ filters }), sim.port);
  await assert.rejects(createSimulatedSerial(sim.port, { cancel: true }).requestPort({ filters }), {
    name: "NotFoundError",
  });
  await assert.rejects(createSimulatedSerial(sim.port).requestPort({ filters: [{ usbVendorId: 0x10c4 }] }), {
    name: "NotFoundError",
  });
});
