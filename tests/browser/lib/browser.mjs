// Debian's Chromium through playwright-core, headless, never a downloaded
// browser. Playwright gives each launch a fresh temporary profile.
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { repoRoot } from './webroot.mjs';

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

/// Folder for screenshots: TAVIX_ARTIFACTS, else test-artifacts/ (ignored by git).
export function artifactDir(name) {
  const dir = join(process.env.TAVIX_ARTIFACTS ?? join(repoRoot, 'test-artifacts'), name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

/// True when the page controller has landed in the source tree.
export const controllerPresent = existsSync(join(repoRoot, 'web', 'app.js'));
