// installFirmware end to end: the real esptool-js 0.7.0 bundle against the
// simulated Tavix, checking the device afterwards as well as the run's output.

import assert from "node:assert/strict";
import { test } from "node:test";

import { APP_OFFSET, FLASH_SIZE, installFirmware, sha256 } from "../../web/core.js";
import { nodeMd5 } from "../sim/node.js";
import { DEVICE_ID, INSTALLED_VERSION, NEW_VERSION, fixtures, installDeps, simulate } from "./harness.mjs";

const UNLOCKED = "This updater needs an unlocked Tavix ESP32-S3. No changes were made.";
const MIGRATION =
  "This device needs a partition migration. Ask the owner to prepare it before updating. No changes were made.";
const WRITTEN = "Written firmware verified. Settings, partition table and bootloader were retained.";

// The original flash with the new image written at 0x10000: padded to a
// multiple of 4 with 0xFF, and the rest of its last sector erased.
function expectedFlash(original, image) {
  const flash = new Uint8Array(original);
  const end = APP_OFFSET + Math.ceil(image.length / 4) * 4;
  flash.fill(0xff, APP_OFFSET + image.length, Math.ceil(end / 4096) * 4096);
  flash.set(image, APP_OFFSET);
  return flash;
}

function sameFlash(actual, expected) {
  assert.equal(actual.length, FLASH_SIZE);
  assert.ok(Buffer.compare(Buffer.from(actual), Buffer.from(expected)) === 0, "flash contents differ");
}

// Bootloader, partition table and settings: everything below the application.
function assertSystemAreaKept(flash, original) {
  assert.ok(Buffer.compare(Buffer.from(flash.subarray(0, APP_OFFSET)), Buffer.from(original.subarray(0, APP_OFFSET))) === 0);
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("the run succeeded");
}

test("a run backs up the whole flash, writes only the application, verifies it and restarts the device", async () => {
  const { flash, image, firmware } = await fixtures();
  const sim = simulate({ flash });
  // The library's own Transport throughout, slow frame reader included.
  const { deps, events } = installDeps(sim, { loader: { fastRead: false } });

  const result = await installFirmware(firmware, deps);

  assert.equal(result.restarted, true);
  assert.equal(result.record.path, "/home/tavix/Documents/Tavix Backups/tavix-7cdfa10b2e94-20250101T120000Z-0a1b2c3d.bin");
  sameFlash(sim.flash, expectedFlash(flash, image));
  assert.equal(sim.mode, "app");
  assert.deepEqual(sim.bootedApp, { version: NEW_VERSION, project: "tavix" });
  assert.equal(sim.port.isOpen, false);

  // The host got the untouched device image with its identity and digest.
  assert.equal(events.backups.length, 1);
  const [backup] = events.backups;
  assert.equal(backup.device, DEVICE_ID);
  sameFlash(backup.bytes, flash);
  assert.equal(backup.sha, await sha256(flash));

  // Partition table: one 3,072-byte frame. Whole flash: 4,096 frames of 4096
  // bytes, each acknowledged with the running total, then the digest.
  const [tableRead, fullRead] = sim.reads;
  assert.equal(sim.reads.length, 2);
  assert.deepEqual([tableRead.address, tableRead.size, tableRead.frames], [0x8000, 0xc00, [3072]]);
  assert.deepEqual([fullRead.address, fullRead.size], [0, FLASH_SIZE]);
  assert.equal(fullRead.frames.length, 4096);
  assert.ok(fullRead.frames.every((length) => length === 4096));
  assert.equal(fullRead.acks.length, 4096);
  assert.ok(fullRead.acks.every((ack, i) => Buffer.from(ack).readUInt32LE(0) === (i + 1) * 4096 && ack.length === 4));
  assert.deepEqual(fullRead.acks[2], new Uint8Array([0x00, 0x30, 0x00, 0x00]));
  assert.equal(fullRead.digestSent, true);

  // One compressed write of the padded image; the device hashed 1,000,004 bytes.
  assert.deepEqual(
    sim.writes.map(({ offset, size, finished }) => ({ offset, size, finished })),
    [{ offset: APP_OFFSET, size: 1_000_004, finished: true }],
  );
  const padded = new Uint8Array(1_000_004).fill(0xff);
  padded.set(image);
  assert.equal(firmware.md5, nodeMd5(padded));
  const hashed = sim.commands.filter((c) => c.name === "spi_flash_md5").map((c) => c.words.slice(0, 2));
  assert.deepEqual(hashed.at(-1), [APP_OFFSET, 1_000_004]);
  const writers = new Set(["flash_begin", "flash_data", "erase_flash", "erase_region", "flash_defl_begin"]);
  assert.equal(sim.commands.filter((c) => writers.has(c.name)).length, 1);

  assert.deepEqual(events.log, [
    "Connected to device 7cdfa10b2e94.",
    "Backup saved: " + result.record.path,
    "Installed firmware: 1.2.0. Selected firmware: 1.3.0.",
    WRITTEN,
  ]);

  const backupSteps = Array.from({ length: 4096 }, (_, i) => [
    "backup",
    5 + (50 * (i + 1) * 4096) / FLASH_SIZE,
    "Reading a full device backup…",
  ]);
  const blocks = sim.writes[0].blocks;
  const installSteps = events.progress.filter(([stage, , message]) => stage === "install" && message === "Installing firmware…");
  assert.equal(installSteps.length, blocks + 1);
  assert.equal(installSteps[0][1], 56);
  assert.equal(installSteps.at(-1)[1], 93);
  assert.ok(installSteps.every(([, percent], i) => i === 0 || percent > installSteps[i - 1][1]));
  assert.deepEqual(events.progress, [
    ["connect", 0, "Select Tavix in the USB device picker."],
    ["backup", 5, "Reading a full device backup. Keep the USB cable connected."],
    ...backupSteps,
    ["install", 56, "Installing firmware. Keep Tavix plugged in and this page open."],
    ...installSteps,
    ["verify", 94, "Checking the firmware written to Tavix…"],
    ["done", 100, "Firmware verified. Tavix is restarting. Check its screen before unplugging."],
  ]);
});

test("a cancelled port picker ends the run with its error and touches nothing", async () => {
  const { flash, firmware } = await fixtures();
  const sim = simulate({ flash });
  const cancelled = new DOMException("No port selected by the user.", "NotFoundError");
  const { deps, events } = installDeps(sim, { choosePort: async () => Promise.reject(cancelled) });

  const error = await rejection(installFirmware(firmware, deps));

  assert.equal(error, cancelled);
  assert.equal(error.name, "NotFoundError");
  assert.equal(error.updateStarted, false);
  assert.equal(error.verified, false);
  assert.equal(events.loaders.length, 0);
  assert.equal(sim.port.opens, 0);
  assert.deepEqual(events.progress, [["connect", 0, "Select Tavix in the USB device picker."]]);
  assert.deepEqual(events.log, []);
});

test("a failure before the write resets the device into its installed firmware", async (t) => {
  const { flash, firmware } = await fixtures();
  const otherTable = new Uint8Array(flash);
  otherTable[0x8000 + 40] ^= 0x01; // one byte of the "phy_init" entry
  const refusal = new Error("Backup checksum mismatch");

  const cases = [
    { name: "another chip", sim: { chip: "ESP32-C3" }, message: UNLOCKED },
    { name: "Secure Download Mode", sim: { secureDownload: true }, message: UNLOCKED },
    {
      name: "8 MB of flash",
      sim: { flashId: { capacity: 0x17 } },
      message: "Expected 16 MB flash, found 8MB. No changes were made.",
    },
    {
      name: "an unknown flash capacity",
      sim: { flashId: { capacity: 0x42 } },
      message: "Expected 16 MB flash, found an unknown size. No changes were made.",
    },
    {
      name: "a MAC that is not 12 hexadecimal digits",
      deps: { readMac: async () => "7c:df:a1:0b:2e:9g" },
      message: "Could not identify this device.",
    },
    {
      // The identity is taken in lower case, before the table check stops the run.
      name: "a partition table one byte off, on a device reporting its MAC in capitals",
      sim: { flash: otherTable },
      deps: { readMac: async () => "7C:DF:A1:0B:2E:94" },
      message: MIGRATION,
      log: ["Connected to device 7cdfa10b2e94."],
      reads: 1,
    },
    {
      name: "the host refuses the backup",
      deps: { saveBackup: async () => Promise.reject(refusal) },
      error: refusal,
      reads: 2,
    },
    {
      name: "the image no longer matches its digest",
      firmware: { ...firmware, manifest: { ...firmware.manifest, app_sha256: "0".repeat(64) } },
      message: "Firmware changed after validation. Select the package again.",
      log: ["Connected to device 7cdfa10b2e94.", /^Backup saved: /, /^Installed firmware: /],
    },
    {
      name: "the device is lost during the backup",
      sim: { faults: { disconnectAfterReadBytes: 3072 + 8192 } },
      message: /Serial data stream stopped|No serial data/,
      lost: true,
    },
  ];

  for (const c of cases) {
    await t.test(c.name, async () => {
      const sim = simulate({ flash, ...c.sim });
      const { deps, events } = installDeps(sim, c.deps);
      const error = await rejection(installFirmware(c.firmware ?? firmware, deps));

      if (c.error) assert.equal(error, c.error);
      else if (c.message instanceof RegExp) assert.match(error.message, c.message);
      else assert.equal(error.message, c.message);
      assert.equal(error.updateStarted, false);
      assert.equal(error.verified, false);

      assert.equal(sim.writes.length, 0);
      sameFlash(sim.flash, c.sim?.flash ?? flash);
      assert.equal(sim.port.isOpen, false);
      if (c.lost) {
        assert.equal(sim.mode, "unplugged");
      } else {
        assert.equal(sim.mode, "app");
        assert.equal(sim.boots.at(-1).app?.version, INSTALLED_VERSION);
      }
      if (c.reads !== undefined) assert.equal(sim.reads.length, c.reads);
      if (c.log) {
        assert.equal(events.log.length, c.log.length);
        c.log.forEach((line, i) => (line instanceof RegExp ? assert.match(events.log[i], line) : assert.equal(events.log[i], line)));
      }
      assert.ok(!events.log.some((line) => line.startsWith("USB connection released")));
    });
  }
});

test("a failure once the write was requested leaves the device in the flasher stub", async (t) => {
  const { flash, image, firmware } = await fixtures();
  const cases = [
    { name: "a block the device cannot write", faults: { failWriteBlock: 2 }, message: /^Failed to write compressed data to flash after seq 2/ },
    {
      // The first attempt fails with the lost port; the library's retries then
      // write to a port without a writable stream and time out waiting.
      name: "the device is lost during the write",
      faults: { disconnectAfterWriteBytes: 20_000 },
      message: "Serial data stream stopped: Possible serial noise or corruption.",
      lost: true,
    },
    { name: "the library's own MD5 check", faults: { corruptWrite: true }, message: "MD5 of file does not match data in flash!" },
    {
      name: "the device's MD5 of the written region",
      faults: { wrongMd5: 2 },
      message: "Firmware read-back verification failed. Retry with the same package.",
    },
  ];

  for (const c of cases) {
    await t.test(c.name, async () => {
      const sim = simulate({ flash, faults: c.faults });
      const { deps, events } = installDeps(sim);
      const error = await rejection(installFirmware(firmware, deps));

      if (c.message instanceof RegExp) assert.match(error.message, c.message);
      else assert.equal(error.message, c.message);
      assert.equal(error.updateStarted, true);
      assert.equal(error.verified, false);

      // Not reset: the last boot is still the one into download mode.
      assert.equal(sim.mode, c.lost ? "unplugged" : "stub");
      assert.equal(sim.boots.at(-1).mode, "download");
      assert.equal(sim.port.isOpen, false);
      assertSystemAreaKept(sim.flash, flash);
      assert.ok(!events.log.includes(WRITTEN));
      assert.equal(events.progress.at(-1)[0], c.name.includes("MD5 of the written") ? "verify" : "install");
      if (c.faults.failWriteBlock !== undefined) {
        // What reached the device before the failing block is on the flash.
        assert.ok(sim.writes[0].written > 0);
        assert.deepEqual(
          sim.flash.subarray(APP_OFFSET, APP_OFFSET + sim.writes[0].written),
          image.subarray(0, sim.writes[0].written),
        );
      }
    });
  }
});

test("a retry after an interrupted write reuses the earlier backup and completes", async () => {
  const { flash, image, firmware } = await fixtures();
  const sim = simulate({ flash, faults: { failWriteBlock: 1 } });
  const first = installDeps(sim);
  await rejection(installFirmware(firmware, first.deps));
  const interrupted = new Uint8Array(sim.flash);
  assert.notDeepEqual(interrupted.subarray(APP_OFFSET, APP_OFFSET + 4096), flash.subarray(APP_OFFSET, APP_OFFSET + 4096));

  sim.faults = {};
  const path = "/home/tavix/Documents/Tavix Backups/tavix-7cdfa10b2e94-20250101T115500Z-99aa88bb.bin";
  const { deps, events } = installDeps(sim, { record: { reused: true, path } });
  const result = await installFirmware(firmware, deps);

  assert.equal(result.restarted, true);
  assert.equal(result.record.reused, true);
  sameFlash(events.backups[0].bytes, interrupted);
  sameFlash(sim.flash, expectedFlash(flash, image));
  assert.deepEqual(sim.bootedApp, { version: NEW_VERSION, project: "tavix" });
  assert.deepEqual(events.log, [
    "Connected to device 7cdfa10b2e94.",
    "Reusing verified pre-update backup: " + path,
    "Installed firmware: 1.2.0. Selected firmware: 1.3.0.",
    "An interrupted update was detected. Retrying with the original good backup retained.",
    WRITTEN,
  ]);
});

test("a restart that fails after verification still ends in success", async () => {
  const { flash, image, firmware } = await fixtures();
  const sim = simulate({ flash, faults: { failReset: true } });
  const { deps, events } = installDeps(sim);

  const result = await installFirmware(firmware, deps);

  assert.equal(result.restarted, false);
  assert.deepEqual(events.log.slice(-2), [
    WRITTEN,
    "Firmware verified, but automatic restart was unavailable: Failed to set control signals.",
  ]);
  assert.deepEqual(events.progress.at(-1), ["done", 100, "Firmware verified. Restart Tavix manually and check its screen."]);
  assert.equal(sim.mode, "stub");
  sameFlash(sim.flash, expectedFlash(flash, image));
  assert.equal(sim.port.isOpen, false);
});

test("a port that cannot be released adds a log line and changes nothing else", async (t) => {
  const { flash, firmware } = await fixtures();
  const otherTable = new Uint8Array(flash);
  otherTable[0x8000 + 40] ^= 0x01;
  // At 115200 baud the library never reopens the port, so the only close is the release.
  const loader = { baudrate: 115200 };

  await t.test("after a failed run", async () => {
    const sim = simulate({ flash: otherTable, faults: { closeFails: true } });
    const { deps, events } = installDeps(sim, { loader });
    const error = await rejection(installFirmware(firmware, deps));
    assert.equal(error.message, MIGRATION);
    assert.equal(error.updateStarted, false);
    assert.equal(sim.mode, "app");
    assert.deepEqual(events.log, ["Connected to device 7cdfa10b2e94.", "USB connection released: Failed to close serial port."]);
  });

  await t.test("after a successful run", async () => {
    const sim = simulate({ flash, faults: { closeFails: true } });
    const { deps, events } = installDeps(sim, { loader });
    const result = await installFirmware(firmware, deps);
    assert.equal(result.restarted, true);
    assert.deepEqual(events.log.slice(-2), [WRITTEN, "USB connection released: Failed to close serial port."]);
    assert.equal(sim.mode, "app");
  });
});
