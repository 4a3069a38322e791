// Copies the two browser libraries and their licence texts into the web
// root's vendor folder, with a digest list for anyone auditing the build.
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';

const require = createRequire(import.meta.url);

// [package, version the file names promise, source file, name in vendor/]
const files = [
  ['esptool-js', '0.7.0', 'bundle.js', 'esptool-js-0.7.0.js'],
  ['esptool-js', '0.7.0', 'LICENSE', 'esptool-js-LICENSE.txt'],
  ['pako', null, 'LICENSE', 'pako-LICENSE.txt'],
  ['atob-lite', null, 'LICENSE.md', 'atob-lite-LICENSE.txt'],
  ['spark-md5', '3.0.2', 'spark-md5.min.js', 'spark-md5-3.0.2.js'],
  ['spark-md5', '3.0.2', 'LICENSE', 'spark-md5-LICENSE.txt'],
];

function packageRoot(name, version) {
  // pako and atob-lite are esptool-js's own dependencies and may sit below it.
  const from = name === 'pako' || name === 'atob-lite'
    ? createRequire(require.resolve('esptool-js/package.json'))
    : require;
  const root = dirname(from.resolve(`${name}/package.json`));
  const installed = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')).version;
  if (version && installed !== version) {
    throw new Error(`${name} ${installed} installed, ${version} expected; run npm ci`);
  }
  return root;
}

/// Writes the six library files and SHA256SUMS.json into outDir.
export function buildVendor(outDir) {
  mkdirSync(outDir, { recursive: true });
  const sums = {};
  for (const [name, version, source, target] of files) {
    const data = readFileSync(join(packageRoot(name, version), source));
    writeFileSync(join(outDir, target), data);
    sums[target] = createHash('sha256').update(data).digest('hex');
  }
  const sorted = Object.fromEntries(Object.keys(sums).sort().map((k) => [k, sums[k]]));
  writeFileSync(join(outDir, 'SHA256SUMS.json'), JSON.stringify(sorted, null, 2) + '\n');
}
