// Assembles the web root that is compiled into the host: the files under
// web/ as they are, plus the fonts and library files made at build time.
//   node tools/web/build-webroot.mjs <output folder>
import { cpSync, mkdirSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildFonts } from './fonts.mjs';
import { buildVendor } from './vendor.mjs';

const top = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const out = process.argv[2];
if (!out) {
  console.error('usage: build-webroot.mjs <output folder>');
  process.exit(2);
}

try {
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  cpSync(join(top, 'web'), out, { recursive: true });
  await buildFonts(join(out, 'fonts'));
  buildVendor(join(out, 'vendor'));
} catch (err) {
  console.error(`build-webroot: ${err.message}`);
  process.exit(1);
}
