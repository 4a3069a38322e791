// Builds the flash contents of a Tavix V2 (bootloader, partition table, settings,
// an application of a given release) and the firmware record the host would send
// for a package. Plain ES module: `md5` is injected, SHA-256 comes from Web Crypto.

export const FLASH_SIZE = 0x1000000;
export const PARTITION_OFFSET = 0x8000;
export const PARTITION_LENGTH = 0xc00;
export const APP_OFFSET = 0x10000;
export const APP_PARTITION_SIZE = 0x400000;

/** The product's one partition layout. */
export const TAVIX_PARTITIONS = Object.freeze([
  { label: "nvs", type: 0x01, subtype: 0x02, offset: 0x9000, size: 0x6000 },
  { label: "phy_init", type: 0x01, subtype: 0x01, offset: 0xf000, size: 0x1000 },
  { label: "factory", type: 0x00, subtype: 0x00, offset: 0x10000, size: 0x400000 },
  { label: "coredump", type: 0x01, subtype: 0x03, offset: 0x410000, size: 0x40000 },
]);

/** A 3,072-byte ESP-IDF partition table: entries, the MD5 entry, then erased flash. */
export function buildPartitionTable(md5, entries = TAVIX_PARTITIONS) {
  const table = new Uint8Array(PARTITION_LENGTH).fill(0xff);
  const view = new DataView(table.buffer);
  entries.forEach((entry, n) => {
    const at = 32 * n;
    table[at] = 0xaa;
    table[at + 1] = 0x50;
    table[at + 2] = entry.type;
    table[at + 3] = entry.subtype;
    view.setUint32(at + 4, entry.offset, true);
    view.setUint32(at + 8, entry.size, true);
    table.fill(0, at + 12, at + 28);
    table.set(new TextEncoder().encode(entry.label).subarray(0, 16), at + 12);
    view.setUint32(at + 28, entry.flags ?? 0, true);
  });
  const end = 32 * entries.length;
  table[end] = 0xeb;
  table[end + 1] = 0xeb;
  table.set(fromHex(md5(table.subarray(0, end))), end + 16);
  return table;
}

/**
 * An ESP32-S3 application image of `size` bytes (at least 288) whose
 * esp_app_desc carries `version` and `project`; the body is deterministic
 * per version and only partly compressible, like real code.
 */
export function buildAppImage({ version, size, project = "tavix", chipId = 9 }) {
  if (size < 288) throw new Error("an application image holds at least 288 bytes");
  const image = new Uint8Array(size);
  fillBody(image, seedOf("app " + version + " " + size));
  const view = new DataView(image.buffer);
  image.set([0xe9, 1, 0x02, 0x4f], 0); // magic, one segment, DIO, 16 MB at 80 MHz
  view.setUint32(4, 0x40375000, true); // entry point
  image.set([0xee, 0, 0, 0], 8);
  view.setUint16(12, chipId, true);
  image.fill(0, 14, 24);
  view.setUint16(17, 99, true); // max chip revision v0.99
  view.setUint32(24, 0x3c020020, true); // first segment: DROM, holding the app description
  view.setUint32(28, size - 32, true);
  view.setUint32(32, 0xabcd5432, true);
  image.fill(0, 36, 288);
  writeText(image, 48, 32, version);
  writeText(image, 80, 32, project);
  writeText(image, 112, 16, "12:00:00");
  writeText(image, 128, 16, "Jan  1 2025");
  writeText(image, 144, 32, "v5.1.2");
  return image;
}

/**
 * The 16 MiB flash of a device: a bootloader, `partition` at 0x8000, settings
 * in the NVS and PHY partitions, `app` at 0x10000, erased flash elsewhere.
 */
export function buildFlash({ md5, app, partition = buildPartitionTable(md5) }) {
  const flash = new Uint8Array(FLASH_SIZE).fill(0xff);
  const bootloader = new Uint8Array(0x5200);
  fillBody(bootloader, seedOf("bootloader"));
  bootloader.set([0xe9, 3, 0x02, 0x4f], 0);
  bootloader.set([9, 0], 12);
  flash.set(bootloader, 0);
  flash.set(partition, PARTITION_OFFSET);
  const settings = new Uint8Array(0x2400);
  fillBody(settings, seedOf("settings"));
  settings.set([0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0xfe], 0); // an active NVS page header
  flash.set(settings, 0x9000);
  const phy = new Uint8Array(0x80);
  fillBody(phy, seedOf("phy"));
  flash.set(phy, 0xf000);
  flash.set(app, APP_OFFSET);
  return flash;
}

/**
 * The firmware record in the JSON form the host sends for an accepted package.
 * `id` stands in for the package digest; `installed` are the images the
 * compatibility list names.
 */
export async function buildFirmwareRecord({ md5, image, partition, version, installed = [] }) {
  const padded = new Uint8Array(Math.ceil(image.length / 4) * 4).fill(0xff);
  padded.set(image);
  const compatible = [];
  for (const { version: v, image: app } of installed) {
    compatible.push({ version: v, size: app.length, sha256: await sha256Hex(app) });
  }
  return {
    id: await sha256Hex(new TextEncoder().encode("tavix package " + version + " " + image.length)),
    manifest: {
      format: "tavix-update",
      schema: 2,
      version,
      board_profile: "v2",
      target: "esp32s3",
      flash_size: FLASH_SIZE,
      app_offset: APP_OFFSET,
      app_sha256: await sha256Hex(image),
      partition_sha256: await sha256Hex(partition),
      compatible_apps: compatible,
      release_notes: "Test release " + version + ".",
      hardware_tested: true,
    },
    image: base64FromBytes(image),
    partition: base64FromBytes(partition),
    md5: md5(padded),
  };
}

export function base64FromBytes(bytes) {
  let binary = "";
  for (let at = 0; at < bytes.length; at += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
  }
  return btoa(binary);
}

export async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

function writeText(bytes, at, width, text) {
  bytes.fill(0, at, at + width);
  bytes.set(new TextEncoder().encode(text).subarray(0, width), at);
}

function fromHex(text) {
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(text.substr(i * 2, 2), 16);
  return out;
}

function seedOf(text) {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619);
  return h >>> 0 || 1;
}

// Xorshift bytes, masked every other run so that deflate finds some structure.
function fillBody(bytes, seed) {
  let x = seed;
  for (let i = 0; i < bytes.length; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    bytes[i] = (i & 0x40 ? x & 0x0f : x) & 0xff;
  }
}
