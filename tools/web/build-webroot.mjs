// Assembles the web root that is compiled into the host: the files under
// web/ as they are, plus what is generated at build time.
//   node tools/web/build-webroot.mjs <output folder>
import { cpSync, mkdirSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const top = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const out = process.argv[2];
if (!out) {
  console.error('usage: build-webroot.mjs <output folder>');
  process.exit(2);
}

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
cpSync(join(top, 'web'), out, { recursive: true });
