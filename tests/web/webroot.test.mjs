import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative, sep } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { Blob, Face } from 'harfbuzzjs';
import { fontCodePoints } from '../../tools/web/fonts.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const scratch = mkdtempSync(join(tmpdir(), 'tavix-webroot-test-'));
const build = (name) => {
  const out = join(scratch, name);
  execFileSync(process.execPath, [join(repo, 'tools/web/build-webroot.mjs'), out]);
  return out;
};
const walk = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
  e.isDirectory() ? walk(join(dir, e.name)) : [join(dir, e.name)]);
const files = (root) => walk(root).map((f) => relative(root, f).split(sep).join('/')).sort();
const sha256 = (data) => createHash('sha256').update(data).digest('hex');

let root;
before(() => { root = build('a'); });
after(() => rmSync(scratch, { recursive: true, force: true }));

test('the web root holds the page files as they are plus the generated fonts and libraries', () => {
  const page = files(join(repo, 'web'));
  const generated = [
    'fonts/Montserrat-500.ttf', 'fonts/Montserrat-600.ttf', 'fonts/Montserrat-700.ttf', 'fonts/OFL.txt',
    'vendor/SHA256SUMS.json', 'vendor/atob-lite-LICENSE.txt', 'vendor/esptool-js-0.7.0.js',
    'vendor/esptool-js-LICENSE.txt', 'vendor/pako-LICENSE.txt', 'vendor/spark-md5-3.0.2.js',
    'vendor/spark-md5-LICENSE.txt',
  ];
  assert.deepEqual(files(root), [...page, ...generated].sort());
  for (const f of page) assert.ok(readFileSync(join(root, f)).equals(readFileSync(join(repo, 'web', f))), f);
});

test('two builds are byte for byte the same', () => {
  const again = build('b');
  for (const f of files(root)) assert.ok(readFileSync(join(root, f)).equals(readFileSync(join(again, f))), f);
});

test('the digest list names the six library files with their SHA-256', () => {
  const sums = JSON.parse(readFileSync(join(root, 'vendor/SHA256SUMS.json'), 'utf8'));
  const names = files(join(root, 'vendor')).filter((f) => f !== 'SHA256SUMS.json');
  assert.deepEqual(Object.keys(sums).sort(), names);
  for (const [name, digest] of Object.entries(sums)) {
    assert.match(digest, /^[0-9a-f]{64}$/);
    assert.equal(digest, sha256(readFileSync(join(root, 'vendor', name))), name);
  }
  const esptool = readFileSync(join(root, 'vendor/esptool-js-0.7.0.js'), 'utf8');
  assert.match(esptool, /export\{[^}]*\bas ESPLoader\b/);
  assert.match(esptool, /export\{[^}]*\bas Transport\b/);
  assert.match(readFileSync(join(root, 'vendor/spark-md5-3.0.2.js'), 'utf8'), /SparkMD5/);
});

test('each font is Montserrat 9.000 cut to exactly the page character set', () => {
  const want = [...fontCodePoints].sort((a, b) => a - b);
  assert.equal(want.length, 232);
  for (const [weight, style] of [[500, 'Medium'], [600, 'SemiBold'], [700, 'Bold']]) {
    const face = new Face(new Blob(readFileSync(join(root, `fonts/Montserrat-${weight}.ttf`))), 0);
    assert.deepEqual([...face.collectUnicodes()].sort((a, b) => a - b), want, `weight ${weight}`);
    assert.equal(face.getName(5, 'en'), 'Version 9.000');
    assert.match(face.getName(4, 'en'), new RegExp(`^Montserrat ${style === 'Bold' ? 'Bold' : style}$`));
  }
  assert.match(readFileSync(join(root, 'fonts/OFL.txt'), 'utf8'), /SIL OPEN FONT LICENSE Version 1\.1/);
});

test('the drawings carry no styles, scripts or outside references and the note matches the illustration', () => {
  for (const f of ['mark.svg', 'images/tavix-r4-cad.svg']) {
    const svg = readFileSync(join(repo, 'web', f), 'utf8');
    assert.doesNotMatch(svg, /<style|\sstyle=|<script|<image|href="(?!#)/, f);
  }
  const svg = readFileSync(join(repo, 'web/images/tavix-r4-cad.svg'), 'utf8');
  const note = JSON.parse(readFileSync(join(repo, 'web/images/tavix-r4-cad-source.json'), 'utf8'));
  assert.equal(note.source_picture, null);
  const viewBox = svg.match(/viewBox="([^"]+)"/)[1].split(' ').map(Number);
  assert.deepEqual(viewBox, note.view_box);
  const outline = svg.match(/<clipPath id="case"><polygon points="([^"]+)"/)[1]
    .split(' ').map((p) => p.split(',').map(Number));
  assert.deepEqual(outline, note.clip_outline);
  const ratio = viewBox[2] / viewBox[3];
  assert.ok(ratio > 1.85 && ratio < 1.95, `aspect ${ratio}`);
});
