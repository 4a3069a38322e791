// Starts what serves the page for a browser test: the host program named by
// TAVIX_UPDATER when set (as ctest does), otherwise a static server over a
// freshly built web root with the host's security headers.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { serveFolder } from './static-server.mjs';
import { buildWebRoot } from './webroot.mjs';

const addressLine = /^http:\/\/(127\.0\.0\.1:\d+)\/#([0-9a-f]{48})$/;

async function startProgram(program) {
  const dir = mkdtempSync(join(tmpdir(), 'tavix-host-'));
  const child = spawn(program, ['--no-browser', '--listen', '127.0.0.1:0',
    '--backup-dir', join(dir, 'backups'), '--preferences-dir', join(dir, 'preferences')],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = createInterface({ input: child.stdout });
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the host printed no page address within 10 s')), 10_000);
    lines.on('line', (line) => {
      const m = addressLine.exec(line.trim());
      if (m) { clearTimeout(timer); resolve(m); }
    });
    exited.then((code) => { clearTimeout(timer); reject(new Error(`the host exited with ${code}`)); });
  });
  const [, host, token] = address;
  const origin = `http://${host}`;
  return {
    origin,
    token,
    url: `${origin}/#${token}`,
    kind: 'host',
    async stop() {
      try {
        await fetch(`${origin}/api/quit`, { method: 'POST', headers: { 'X-Tavix-Session': token } });
      } catch { /* already gone */ }
      const timer = setTimeout(() => child.kill('SIGKILL'), 3_000);
      await exited;
      clearTimeout(timer);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function startStatic() {
  const root = buildWebRoot();
  const server = await serveFolder(root);
  const token = '0'.repeat(48);
  return {
    origin: server.origin,
    token,
    url: `${server.origin}/#${token}`,
    kind: 'static',
    async stop() {
      await server.close();
      rmSync(join(root, '..'), { recursive: true, force: true });
    },
  };
}

/// Resolves to { origin, token, url, kind, stop }.
export function startHost() {
  const program = process.env.TAVIX_UPDATER;
  return program ? startProgram(program) : startStatic();
}
