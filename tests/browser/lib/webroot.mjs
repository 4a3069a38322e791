// Builds the web root into a fresh temporary folder, the way the host's
// build does.
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

export function buildWebRoot() {
  const out = join(mkdtempSync(join(tmpdir(), 'tavix-webroot-')), 'webroot');
  execFileSync(process.execPath, [join(repoRoot, 'tools', 'web', 'build-webroot.mjs'), out], { stdio: 'inherit' });
  return out;
}
