// The page's own flash read against the simulated flasher stub, and the small
// byte helpers of core.js.

import assert from "node:assert/strict";
import { test } from "node:test";

import { bytesFromBase64, hex, readFlashVerified, sameBytes, sha256 } from "../../web/core.js";
import { nodeMd5 } from "../sim/node.js";
import { connect as connectFast, fixtures, simulate } from "./harness.mjs";

// These reads are small, so they go through the library's own frame reader.
const connect = (sim, options) => connectFast(sim, { fastRead: false, ...options });

const BAD_PACKET = "Incomplete or invalid USB backup packet.";
const BAD_DIGEST = "USB backup verification failed. No firmware was written.";

test("byte helpers", async () => {
  assert.deepEqual(bytesFromBase64("AAEC/w=="), new Uint8Array([0, 1, 2, 255]));
  assert.deepEqual(bytesFromBase64(""), new Uint8Array(0));
  assert.equal(hex(new Uint8Array([0x00, 0x0f, 0xa0, 0xff])), "000fa0ff");
  assert.equal(sameBytes(new Uint8Array([1, 2]), new Uint8Array([1, 2])), true);
  assert.equal(sameBytes(new Uint8Array([1, 2]), new Uint8Array([1, 3])), false);
  assert.equal(sameBytes(new Uint8Array([1, 2]), new Uint8Array([1, 2, 0])), false);
  assert.equal(
    await sha256(new TextEncoder().encode("abc")),
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
  );
});

test("reads arrive as whole frames, each acknowledged with the running total, then the digest", async () => {
  const { flash } = await fixtures();
  const sim = simulate({ flash });
  const { loader } = await connect(sim);

  const table = await readFlashVerified(loader, 0x8000, 0xc00, nodeMd5);
  assert.deepEqual(table, flash.subarray(0x8000, 0x8c00));
  const [tableRead] = sim.reads;
  assert.deepEqual(
    [tableRead.address, tableRead.size, tableRead.packetSize, tableRead.inFlight],
    [0x8000, 3072, 4096, 64],
  );
  assert.deepEqual(tableRead.frames, [3072]);
  assert.deepEqual(tableRead.acks, [new Uint8Array([0x00, 0x0c, 0x00, 0x00])]);
  assert.equal(tableRead.digestSent, true);

  const seen = [];
  const start = 0x10000 - 4096;
  const data = await readFlashVerified(loader, start, 3 * 4096 + 5, nodeMd5, (received, total) =>
    seen.push([received, total]),
  );
  assert.deepEqual(data, flash.subarray(start, start + 3 * 4096 + 5));
  assert.deepEqual(seen, [
    [4096, 12293],
    [8192, 12293],
    [12288, 12293],
    [12293, 12293],
  ]);
  assert.deepEqual(sim.reads[1].acks[2], new Uint8Array([0x00, 0x30, 0x00, 0x00]));
  assert.deepEqual(sim.protocolErrors, []);
  await loader.transport.disconnect();
});

test("a data frame of the wrong size is refused before it is acknowledged", async (t) => {
  const { flash } = await fixtures();
  const cases = [
    { name: "4,095 bytes before the end", size: 8192, frame: 0, length: 4095 },
    { name: "empty", size: 3072, frame: 0, length: 0 },
    { name: "4,097 bytes", size: 8192, frame: 0, length: 4097 },
    { name: "a last frame past the requested count", size: 8192, frame: 1, length: 4096 + 8 },
    { name: "a single frame past the requested count", size: 3072, frame: 0, length: 4096 },
  ];
  for (const { name, size, frame, length } of cases) {
    await t.test(name, async () => {
      const sim = simulate({ flash, faults: { readFrame: { frame, length } } });
      const { loader } = await connect(sim);
      await assert.rejects(readFlashVerified(loader, 0, size, nodeMd5), { message: BAD_PACKET });
      assert.equal(sim.reads[0].acks.length, frame);
      await loader.transport.disconnect();
    });
  }
});

test("a digest that is missing, short, long or different fails verification", async (t) => {
  const { flash } = await fixtures();
  for (const kind of ["missing", "short", "long", "wrong"]) {
    await t.test(kind, async () => {
      const sim = simulate({ flash, faults: { digest: { kind } } });
      const { loader } = await connect(sim, { readTimeout: 300 });
      await assert.rejects(readFlashVerified(loader, 0x8000, 0xc00, nodeMd5), { message: BAD_DIGEST });
      await loader.transport.disconnect();
    });
  }
});

test("a read that cannot start", async (t) => {
  const { flash } = await fixtures();

  await t.test("without the flasher stub nothing is sent", async () => {
    const loader = { IS_STUB: false, checkCommand: () => assert.fail("no command without the stub") };
    await assert.rejects(readFlashVerified(loader, 0, 16, nodeMd5), {
      message: "The USB flash-reading helper did not start. No update was written.",
    });
  });

  await t.test("a non-zero answer to the read command", async () => {
    const sim = simulate({ flash, faults: { readResponseValue: 1 } });
    const { loader } = await connect(sim);
    await assert.rejects(readFlashVerified(loader, 0x8000, 0xc00, nodeMd5), {
      message: "Could not start the device backup.",
    });
    await loader.transport.disconnect();
  });

  await t.test("a failure status passes through with the library's message", async () => {
    const sim = simulate({ flash });
    const { loader } = await connect(sim);
    await assert.rejects(readFlashVerified(loader, 0xfff000, 0x2000, nodeMd5), /Failed to read flash failed with status/);
    await loader.transport.disconnect();
  });
});

test("a device lost part-way through a read ends in the transport's time-out", async () => {
  const { flash } = await fixtures();
  const sim = simulate({ flash, faults: { disconnectAfterReadBytes: 8192 } });
  const { loader } = await connect(sim, { readTimeout: 300 });
  await assert.rejects(readFlashVerified(loader, 0, 65536, nodeMd5), /Serial data stream stopped|No serial data/);
  assert.equal(sim.mode, "unplugged");
  assert.deepEqual(sim.reads[0].frames, [4096, 4096]);
  await loader.transport.disconnect();
});
