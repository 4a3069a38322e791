// The program icon drawn from the page icon at build time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { inflateSync } from 'node:zlib';
import { SIZES, iconFromSvg, parseSvg } from '../../cmake/windows/make-icon.mjs';

const mark = readFileSync(new URL('../../web/mark.svg', import.meta.url), 'utf8');

// The images of an .ico file of PNG entries, decoded to RGBA rows.
function readIco(bytes) {
  assert.equal(bytes.readUInt16LE(2), 1, 'an icon file');
  const images = [];
  for (let i = 0; i < bytes.readUInt16LE(4); i++) {
    const e = 6 + 16 * i;
    const declared = bytes[e] || 256;
    const png = bytes.subarray(bytes.readUInt32LE(e + 12), bytes.readUInt32LE(e + 12) + bytes.readUInt32LE(e + 8));
    assert.equal(png.toString('latin1', 1, 4), 'PNG');
    const size = png.readUInt32BE(16);
    assert.equal(size, declared);
    assert.equal(png[25], 6, 'RGBA');
    const idat = png.subarray(41, 41 + png.readUInt32BE(33)); // the one data chunk after IHDR
    const rows = inflateSync(idat);
    const pixel = (x, y) => {
      assert.equal(rows[y * (size * 4 + 1)], 0, 'unfiltered rows');
      const o = y * (size * 4 + 1) + 1 + x * 4;
      return [...rows.subarray(o, o + 4)];
    };
    images.push({ size, pixel });
  }
  return images;
}

test('the icon holds every size, drawn like the page icon', () => {
  const images = readIco(iconFromSvg(mark));
  assert.deepEqual(images.map((i) => i.size), SIZES);
  for (const { size, pixel } of images) {
    const at = (x, y) => pixel(Math.floor((x / 64) * size), Math.floor((y / 64) * size));
    assert.equal(at(0, 0)[3], 0, `${size}: the rounded corner is transparent`);
    assert.deepEqual(at(8, 40), [0x15, 0x16, 0x15, 255], `${size}: the dark tile`);
    assert.deepEqual(at(24, 30), [0xff, 0xb4, 0x4b, 255], `${size}: the stem of the mark`);
    assert.deepEqual(at(43, 20), [0xff, 0xb4, 0x4b, 255], `${size}: the square of the mark`);
    assert.deepEqual(at(43, 35), [0x15, 0x16, 0x15, 255], `${size}: the gap under the square`);
  }
});

test('shapes it cannot draw stop the build instead of drawing them wrong', () => {
  const svg = (body) => `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">${body}</svg>`;
  for (const [body, message] of [
    ['<circle cx="4" cy="4" r="2"/>', /<circle> is not supported/],
    ['<path d="M0 0C1 1 2 2 3 3z"/>', /unsupported path command "C"/],
    ['<rect width="4" height="4" transform="rotate(4)"/>', /attribute "transform"/],
    ['<rect width="4" height="4" fill="url(#g)"/>', /unsupported fill/],
    ['<g><rect width="4" height="4"/></g>', /<g> is not supported/],
  ]) {
    assert.throws(() => parseSvg(svg(body)), message, body);
  }
});
