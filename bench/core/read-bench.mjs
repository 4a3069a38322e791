// Benchmark of the page's flash read and of a whole install, against the
// simulated Tavix with the real esptool-js 0.7.0 bundle.
//
//   node bench/core/read-bench.mjs          every case (several minutes)
//   node bench/core/read-bench.mjs --quick  skips the library's own readFlash
//   node bench/core/read-bench.mjs --only TEXT  the cases whose name holds TEXT
//
// Each case runs in a fresh Node process with the same simulator set-up, so
// that peak memory is its own. CPU time covers the read only (the simulated
// device runs in the same thread and is included).

import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

import { FLASH_SIZE, installFirmware, readFlashVerified } from "../../web/core.js";
import { buildAppImage, buildFirmwareRecord, buildFlash, buildPartitionTable } from "../../tests/sim/fixtures.js";
import { nodeMd5 } from "../../tests/sim/node.js";
import { connect, installDeps, simulate } from "../../tests/core/harness.mjs";

const USB_FULL_SPEED = { bytesPerSecond: 1_100_000, latencyMs: 1 };
// As fast as the simulator goes, in the at most 255-byte chunks a browser's
// serial port hands over (esptool-js leaves bufferSize at its default).
const BROWSER_CHUNKS = { chunkBytes: 255 };

const CASES = {
  "ours, library transport": { run: "ours", transport: "library", link: BROWSER_CHUNKS },
  "esptool-js readFlash, library transport": { run: "esptool", transport: "library", link: BROWSER_CHUNKS, slow: true },
  "ours, queued one-pass frame reader": { run: "ours", transport: "fast", link: BROWSER_CHUNKS },
  "esptool-js readFlash, queued one-pass frame reader": {
    run: "esptool",
    transport: "fast",
    link: BROWSER_CHUNKS,
    slow: true,
  },
  "ours over USB full speed, library transport": { run: "ours", transport: "library", link: USB_FULL_SPEED },
  "ours over USB full speed, library transport, 255-byte chunks": {
    run: "ours",
    transport: "library",
    link: { ...USB_FULL_SPEED, chunkBytes: 255 },
  },
  "ours over USB full speed, queued one-pass frame reader": { run: "ours", transport: "fast", link: USB_FULL_SPEED },
  "install of a 4 MiB image over USB full speed, library transport": {
    run: "install",
    transport: "library",
    link: USB_FULL_SPEED,
  },
  "install of a 4 MiB image over USB full speed, queued one-pass frame reader": {
    run: "install",
    transport: "fast",
    link: USB_FULL_SPEED,
  },
};

function flashWith(app) {
  return buildFlash({ md5: nodeMd5, app, partition: buildPartitionTable(nodeMd5) });
}

// Samples memory while `work` runs; reports growth over the level before it.
async function measure(work) {
  globalThis.gc?.();
  const base = process.memoryUsage();
  let peakBuffers = 0;
  let peakHeap = 0;
  const sample = () => {
    const now = process.memoryUsage();
    peakBuffers = Math.max(peakBuffers, now.arrayBuffers - base.arrayBuffers);
    peakHeap = Math.max(peakHeap, now.heapUsed - base.heapUsed);
  };
  const timer = setInterval(sample, 5);
  const cpu = process.cpuUsage();
  const started = performance.now();
  const result = await work();
  const wall = performance.now() - started;
  const used = process.cpuUsage(cpu);
  sample();
  clearInterval(timer);
  return {
    result,
    wallMs: wall,
    cpuMs: (used.user + used.system) / 1000,
    peakBuffersMiB: peakBuffers / 2 ** 20,
    peakHeapMiB: peakHeap / 2 ** 20,
    maxRssMiB: process.resourceUsage().maxRSS / 1024,
  };
}

async function runCase(name) {
  const setup = CASES[name];
  const fastRead = setup.transport === "fast";
  if (setup.run === "install") {
    const image = buildAppImage({ version: "1.3.0", size: 4 * 1024 * 1024 });
    const installed = buildAppImage({ version: "1.2.0", size: 1_234_567 });
    const partition = buildPartitionTable(nodeMd5);
    const firmware = await buildFirmwareRecord({ md5: nodeMd5, image, partition, version: "1.3.0" });
    const sim = simulate({ flash: flashWith(installed), link: setup.link });
    const { deps, events } = installDeps(sim, { loader: { fastRead, readTimeout: 100_000 } });
    const marks = [];
    const progress = deps.progress;
    deps.progress = (stage, percent, message) => {
      if (!marks.some(([s]) => s === stage)) marks.push([stage, performance.now()]);
      progress(stage, percent, message);
    };
    const m = await measure(() => installFirmware(firmware, deps));
    const stages = Object.fromEntries(marks.map(([stage, at], i) => [stage, (marks[i + 1]?.[1] ?? at) - at]));
    return {
      ...m,
      result: undefined,
      compressed: sim.writes[0].received,
      stagesMs: stages,
      restarted: m.result.restarted,
      bootedApp: sim.bootedApp?.version,
      logLines: events.log.length,
    };
  }
  const sim = simulate({ flash: flashWith(buildAppImage({ version: "1.2.0", size: 1_234_567 })), link: setup.link });
  const { loader, transport } = await connect(sim, { fastRead, readTimeout: 100_000 });
  const m = await measure(() =>
    setup.run === "ours" ? readFlashVerified(loader, 0, FLASH_SIZE, nodeMd5) : loader.readFlash(0, FLASH_SIZE),
  );
  const same = Buffer.compare(Buffer.from(m.result), Buffer.from(sim.flash)) === 0;
  await transport.disconnect().catch(() => {});
  const out = { ...m, result: undefined, same };
  if (setup.link?.bytesPerSecond) out.linkFraction = FLASH_SIZE / (m.wallMs / 1000) / setup.link.bytesPerSecond;
  return out;
}

function row(name, r) {
  const parts = [
    `wall ${(r.wallMs / 1000).toFixed(1)} s`,
    `cpu ${(r.cpuMs / 1000).toFixed(1)} s`,
    `peak +${r.peakBuffersMiB.toFixed(0)} MiB buffers, +${r.peakHeapMiB.toFixed(0)} MiB heap, max RSS ${r.maxRssMiB.toFixed(0)} MiB`,
  ];
  if (r.linkFraction !== undefined) parts.push(`${(100 * r.linkFraction).toFixed(1)} % of the link rate`);
  if (r.same === false) parts.push("DATA DIFFERS");
  if (r.stagesMs) {
    parts.push(
      "stages " +
        Object.entries(r.stagesMs)
          .map(([s, ms]) => `${s} ${(ms / 1000).toFixed(1)} s`)
          .join(", "),
    );
    parts.push(`${(r.compressed / 2 ** 20).toFixed(2)} MiB sent compressed, restarted ${r.restarted}, booted ${r.bootedApp}`);
  }
  return `${name}\n    ${parts.join("\n    ")}`;
}

const args = process.argv.slice(2);
if (args[0] === "--case") {
  // Transport traces go to console.log; keep stdout for the result.
  console.log = () => {};
  const result = await runCase(args[1]);
  process.stdout.write(JSON.stringify(result) + "\n");
  process.exit(0);
}

const quick = args.includes("--quick");
const only = args.includes("--only") ? args[args.indexOf("--only") + 1] : null;
const self = fileURLToPath(import.meta.url);
const results = {};
for (const name of Object.keys(CASES)) {
  if ((quick && CASES[name].slow) || (only && !name.includes(only))) continue;
  const child = spawnSync(process.execPath, ["--expose-gc", self, "--case", name], {
    encoding: "utf8",
    maxBuffer: 1 << 20,
  });
  if (child.status !== 0) {
    console.log(`${name}\n    failed: ${child.stderr.trim().split("\n").slice(-3).join(" | ")}`);
    continue;
  }
  results[name] = JSON.parse(child.stdout.trim().split("\n").at(-1));
  console.log(row(name, results[name]));
}

const ours = results["ours, library transport"];
const theirs = results["esptool-js readFlash, library transport"];
if (ours && theirs) {
  console.log(`\nreadFlash / readFlashVerified CPU time, library transport: ${(theirs.cpuMs / ours.cpuMs).toFixed(1)}x`);
}
const oursFast = results["ours, queued one-pass frame reader"];
const theirsFast = results["esptool-js readFlash, queued one-pass frame reader"];
if (oursFast && theirsFast) {
  console.log(`readFlash / readFlashVerified CPU time, queued one-pass frame reader: ${(theirsFast.cpuMs / oursFast.cpuMs).toFixed(1)}x`);
}
