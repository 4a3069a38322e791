// The USB install sequence: backup, write, verify and restart one Tavix over
// Web Serial. Every outside effect (port picker, esptool-js loader, host calls,
// MD5, progress and log) is injected, so the same module runs in the page and
// in Node against a simulated device.

export const FLASH_SIZE = 16 * 1024 * 1024;
export const APP_OFFSET = 0x10000;

const PARTITION_OFFSET = 0x8000;
const PARTITION_LENGTH = 0xc00;
const READ_PACKET_SIZE = 4096;
const READ_PACKETS_IN_FLIGHT = 64;
const DIGEST_LENGTH = 16;
const ACK_LENGTH = 4;

const HEX_DIGITS = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, "0"));

/** Decodes standard Base64 text into bytes. */
export function bytesFromBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** True when both byte arrays have the same length and contents. */
export function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i] !== b[i]) return false;
  }
  return true;
}

/** Lowercase hexadecimal text of the bytes, two digits each. */
export function hex(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i++) text += HEX_DIGITS[bytes[i]];
  return text;
}

/** SHA-256 of the bytes as lowercase hexadecimal text. */
export async function sha256(bytes) {
  return hex(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes)));
}

/**
 * Reads `size` bytes of flash from `address` through the flasher stub's read
 * protocol: one buffer of the final size, an acknowledgement of the running
 * total after every frame, then the stub's MD5 of what it sent.
 */
export async function readFlashVerified(loader, address, size, md5, onProgress = () => {}) {
  if (!loader.IS_STUB) {
    throw new Error("The USB flash-reading helper did not start. No update was written.");
  }
  const request = new Uint8Array(16);
  const words = new DataView(request.buffer);
  words.setUint32(0, address, true);
  words.setUint32(4, size, true);
  words.setUint32(8, READ_PACKET_SIZE, true);
  words.setUint32(12, READ_PACKETS_IN_FLIGHT, true);
  const value = await loader.checkCommand("read flash", loader.ESP_READ_FLASH, request);
  if (value !== 0) throw new Error("Could not start the device backup.");

  const transport = loader.transport;
  const result = new Uint8Array(size);
  let received = 0;
  while (received < size) {
    const frame = await transport.read(loader.FLASH_READ_TIMEOUT);
    if (
      !(frame instanceof Uint8Array) ||
      frame.length === 0 ||
      frame.length > READ_PACKET_SIZE ||
      received + frame.length > size ||
      (frame.length !== READ_PACKET_SIZE && received + frame.length !== size)
    ) {
      throw new Error("Incomplete or invalid USB backup packet.");
    }
    result.set(frame, received);
    received += frame.length;
    // The stub paces itself by the running total, not by the frame length.
    const ack = new Uint8Array(ACK_LENGTH);
    new DataView(ack.buffer).setUint32(0, received, true);
    await transport.write(ack);
    onProgress(received, size);
  }

  let digest;
  try {
    digest = await transport.read(loader.FLASH_READ_TIMEOUT);
  } catch {
    digest = null; // a digest that never comes is a failed verification
  }
  if (!(digest instanceof Uint8Array) || digest.length !== DIGEST_LENGTH || hex(digest) !== md5(result)) {
    throw new Error("USB backup verification failed. No firmware was written.");
  }
  return result;
}

function fail(message) {
  throw new Error(message);
}

function messageOf(error) {
  return error instanceof Error ? error.message : String(error);
}

// Errors leave with the two flags the caller's advice depends on; a value that
// cannot carry them (a primitive, a frozen object) is wrapped.
function flagged(error, updateStarted, verified) {
  let out = error;
  if (out === null || (typeof out !== "object" && typeof out !== "function") || !Object.isExtensible(out)) {
    out = new Error(messageOf(error), { cause: error });
  }
  out.updateStarted = updateStarted;
  out.verified = verified;
  return out;
}

/**
 * Runs one complete device update for the firmware record the host accepted.
 * Resolves to { record, restarted }; rejects with an error carrying
 * `updateStarted` and `verified`.
 */
export async function installFirmware(firmware, deps) {
  const { choosePort, createLoader, saveBackup, md5, progress, log } = deps;
  let loader = null;
  let transport = null;
  let wrote = false;
  let verified = false;
  try {
    progress("connect", 0, "Select Tavix in the USB device picker.");
    const port = await choosePort();
    ({ loader, transport } = createLoader(port));
    await loader.main();

    if (loader.chip?.CHIP_NAME !== "ESP32-S3" || loader.IS_STUB !== true || loader.secureDownloadMode !== false) {
      fail("This updater needs an unlocked Tavix ESP32-S3. No changes were made.");
    }
    const flashSize = await loader.detectFlashSize();
    if (flashSize !== "16MB") {
      const found = typeof flashSize === "string" && flashSize !== "" ? flashSize : "an unknown size";
      fail("Expected 16 MB flash, found " + found + ". No changes were made.");
    }
    const device = String(await loader.chip.readMac(loader)).replaceAll(":", "").toLowerCase();
    if (!/^[0-9a-f]{12}$/.test(device)) fail("Could not identify this device.");
    log("Connected to device " + device + ".");

    const partition = await readFlashVerified(loader, PARTITION_OFFSET, PARTITION_LENGTH, md5);
    if (!sameBytes(partition, bytesFromBase64(firmware.partition))) {
      fail("This device needs a partition migration. Ask the owner to prepare it before updating. No changes were made.");
    }

    progress("backup", 5, "Reading a full device backup. Keep the USB cable connected.");
    const backup = await readFlashVerified(loader, 0, FLASH_SIZE, md5, (received, total) =>
      progress("backup", 5 + (50 * received) / total, "Reading a full device backup…"),
    );
    const record = await saveBackup(backup, device, await sha256(backup));
    const reused = record.reused === true;
    log((reused ? "Reusing verified pre-update backup" : "Backup saved") + ": " + record.path);
    log("Installed firmware: " + record.installed_version + ". Selected firmware: " + firmware.manifest.version + ".");
    if (reused) log("An interrupted update was detected. Retrying with the original good backup retained.");

    const image = bytesFromBase64(firmware.image);
    if ((await sha256(image)) !== firmware.manifest.app_sha256) {
      fail("Firmware changed after validation. Select the package again.");
    }

    progress("install", 56, "Installing firmware. Keep Tavix plugged in and this page open.");
    wrote = true;
    await loader.writeFlash({
      fileArray: [{ data: image, address: APP_OFFSET }],
      flashSize: "keep",
      flashMode: "keep",
      flashFreq: "keep",
      eraseAll: false,
      compress: true,
      calculateMD5Hash: (bytes) => md5(bytes),
      reportProgress: (fileIndex, written, total) =>
        progress("install", 56 + (37 * written) / total, "Installing firmware…"),
    });

    progress("verify", 94, "Checking the firmware written to Tavix…");
    const deviceMd5 = await loader.flashMd5sum(APP_OFFSET, Math.ceil(image.length / 4) * 4);
    if (deviceMd5 !== firmware.md5) {
      fail("Firmware read-back verification failed. Retry with the same package.");
    }
    verified = true;
    log("Written firmware verified. Settings, partition table and bootloader were retained.");

    let restarted = true;
    try {
      await loader.after("hard_reset");
    } catch (error) {
      restarted = false;
      log("Firmware verified, but automatic restart was unavailable: " + messageOf(error));
    }
    progress(
      "done",
      100,
      restarted
        ? "Firmware verified. Tavix is restarting. Check its screen before unplugging."
        : "Firmware verified. Restart Tavix manually and check its screen.",
    );
    return { record, restarted };
  } catch (error) {
    throw flagged(error, wrote, verified);
  } finally {
    // Once the write was requested the device stays in the flasher stub: a
    // reset could boot a partly written application.
    if (loader && !wrote) {
      try {
        await loader.after("hard_reset");
      } catch {
        // the run's outcome is already decided
      }
    }
    if (transport) {
      try {
        await transport.disconnect();
      } catch (error) {
        log("USB connection released: " + messageOf(error));
      }
    }
  }
}
