// Draws the page icon (web/mark.svg) into a Windows icon file:
//   node make-icon.mjs mark.svg out.ico
// The icon is plain geometry, so a small rasteriser of its own suffices:
// <rect> (with rounded corners) and <path> made of straight lines, filled
// with solid colours. Anything else in the file stops the build, so a
// changed mark is never drawn wrong in silence.
import { readFileSync, writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { deflateSync } from 'node:zlib';

// Sizes Windows picks from: the shell's small and large icons, the
// taskbar and the tiles of the file manager.
export const SIZES = [16, 20, 24, 32, 40, 48, 64, 256];
const SAMPLES = 4; // per pixel side, for smooth edges

function attributes(text) {
  const out = {};
  for (const m of text.matchAll(/([\w:-]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g)) out[m[1]] = m[2] ?? m[3];
  return out;
}

function colour(value, opacity) {
  if (value === undefined || value === '') value = '#000';
  if (value === 'none') return null;
  let m = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i.exec(value);
  if (m) value = `#${m[1]}${m[1]}${m[2]}${m[2]}${m[3]}${m[3]}`;
  m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(value);
  if (!m) throw new Error(`unsupported fill "${value}"`);
  return [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16), opacity];
}

function number(value, what) {
  const n = Number(value ?? 0);
  if (!Number.isFinite(n)) throw new Error(`bad ${what} "${value}"`);
  return n;
}

// Straight-line path data (M L H V Z, absolute or relative) as polygons.
function polygons(d) {
  const tokens = d.match(/[a-zA-Z]|-?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?/g) ?? [];
  const out = [];
  let cmd = null, x = 0, y = 0, startX = 0, startY = 0, current = null;
  let i = 0;
  const next = () => {
    if (i >= tokens.length || /[a-zA-Z]/.test(tokens[i])) throw new Error(`path "${d}" is short of numbers`);
    return Number(tokens[i++]);
  };
  while (i < tokens.length) {
    if (/[a-zA-Z]/.test(tokens[i])) cmd = tokens[i++];
    else if (cmd === null) throw new Error(`path "${d}" does not start with a command`);
    const rel = cmd === cmd.toLowerCase();
    switch (cmd.toUpperCase()) {
      case 'M': {
        const nx = next(), ny = next();
        x = rel ? x + nx : nx; y = rel ? y + ny : ny;
        startX = x; startY = y;
        current = [[x, y]];
        out.push(current);
        cmd = rel ? 'l' : 'L'; // further pairs are lines
        break;
      }
      case 'L': { const nx = next(), ny = next(); x = rel ? x + nx : nx; y = rel ? y + ny : ny; current.push([x, y]); break; }
      case 'H': { const n = next(); x = rel ? x + n : n; current.push([x, y]); break; }
      case 'V': { const n = next(); y = rel ? y + n : n; current.push([x, y]); break; }
      case 'Z': x = startX; y = startY; current = [[x, y]]; out.push(current); break;
      default: throw new Error(`unsupported path command "${cmd}" (only straight lines are drawn)`);
    }
    if (!current) throw new Error(`path "${d}" draws before moving`);
  }
  return out.filter((p) => p.length > 2);
}

function insidePolygons(polys, evenOdd, px, py) {
  let winding = 0;
  for (const poly of polys) {
    for (let k = 0; k < poly.length; k++) {
      const [x1, y1] = poly[k];
      const [x2, y2] = poly[(k + 1) % poly.length];
      if (y1 <= py) {
        if (y2 > py && (x2 - x1) * (py - y1) - (px - x1) * (y2 - y1) > 0) winding++;
      } else if (y2 <= py && (x2 - x1) * (py - y1) - (px - x1) * (y2 - y1) < 0) {
        winding--;
      }
    }
  }
  return evenOdd ? winding % 2 !== 0 : winding !== 0;
}

function insideRect(r, px, py) {
  if (px < r.x || py < r.y || px > r.x + r.w || py > r.y + r.h) return false;
  const cx = Math.min(Math.max(px, r.x + r.rx), r.x + r.w - r.rx);
  const cy = Math.min(Math.max(py, r.y + r.ry), r.y + r.h - r.ry);
  if (r.rx === 0 || r.ry === 0) return true;
  const dx = (px - cx) / r.rx, dy = (py - cy) / r.ry;
  return dx * dx + dy * dy <= 1;
}

/** The shapes of an SVG text, each with a point test and a colour. */
export function parseSvg(text) {
  text = text.replace(/<!--[\s\S]*?-->/g, '').replace(/<\?[\s\S]*?\?>/g, '');
  const root = /<svg\b([^>]*)>/.exec(text);
  if (!root) throw new Error('no <svg> element');
  const ra = attributes(root[1]);
  const box = (ra.viewBox ?? `0 0 ${ra.width} ${ra.height}`).trim().split(/[\s,]+/).map(Number);
  if (box.length !== 4 || box.some((n) => !Number.isFinite(n)) || box[2] <= 0 || box[3] <= 0)
    throw new Error('the <svg> element needs a viewBox or a width and height');
  const shapes = [];
  for (const m of text.slice(root.index + root[0].length).matchAll(/<(\/?)([\w:-]+)([^>]*?)(\/?)>/g)) {
    const [, closing, name, rest] = m;
    if (closing || name === 'svg' || name === 'title' || name === 'desc') continue;
    if (name !== 'rect' && name !== 'path') throw new Error(`<${name}> is not supported`);
    const a = attributes(rest);
    for (const key of Object.keys(a)) {
      if (!['x', 'y', 'width', 'height', 'rx', 'ry', 'd', 'fill', 'fill-opacity', 'opacity', 'fill-rule', 'id', 'class'].includes(key) &&
          !(key === 'stroke' && a[key] === 'none'))
        throw new Error(`<${name}> attribute "${key}" is not supported`);
    }
    const fill = colour(a.fill, number(a['fill-opacity'] ?? 1, 'fill-opacity') * number(a.opacity ?? 1, 'opacity'));
    if (name === 'rect') {
      const r = { x: number(a.x, 'x'), y: number(a.y, 'y'), w: number(a.width, 'width'), h: number(a.height, 'height') };
      const rx = a.rx ?? a.ry, ry = a.ry ?? a.rx;
      r.rx = Math.min(number(rx, 'rx'), r.w / 2);
      r.ry = Math.min(number(ry, 'ry'), r.h / 2);
      if (fill) shapes.push({ fill, inside: (px, py) => insideRect(r, px, py) });
    } else {
      const polys = polygons(a.d ?? '');
      const evenOdd = a['fill-rule'] === 'evenodd';
      if (fill) shapes.push({ fill, inside: (px, py) => insidePolygons(polys, evenOdd, px, py) });
    }
  }
  return { box, shapes };
}

/** RGBA pixels (straight alpha) of the drawing at `size` x `size`. */
export function rasterise({ box, shapes }, size) {
  const [bx, by, bw, bh] = box;
  const pixels = new Uint8Array(size * size * 4);
  const n = SAMPLES * SAMPLES;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      // Premultiplied sums over the samples of this pixel.
      let r = 0, g = 0, b = 0, alpha = 0;
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const x = bx + ((px + (sx + 0.5) / SAMPLES) / size) * bw;
          const y = by + ((py + (sy + 0.5) / SAMPLES) / size) * bh;
          let cr = 0, cg = 0, cb = 0, ca = 0;
          for (const s of shapes) {
            if (!s.inside(x, y)) continue;
            const a = s.fill[3];
            cr = s.fill[0] * a + cr * (1 - a);
            cg = s.fill[1] * a + cg * (1 - a);
            cb = s.fill[2] * a + cb * (1 - a);
            ca = a + ca * (1 - a);
          }
          r += cr; g += cg; b += cb; alpha += ca;
        }
      }
      const o = (py * size + px) * 4;
      if (alpha > 0) {
        pixels[o] = Math.round(r / alpha);
        pixels[o + 1] = Math.round(g / alpha);
        pixels[o + 2] = Math.round(b / alpha);
      }
      pixels[o + 3] = Math.round((alpha / n) * 255);
    }
  }
  return pixels;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

/** A PNG file of RGBA pixels. */
export function png(pixels, size) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bits per channel
  header[9] = 6; // RGBA
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) Buffer.from(pixels.buffer, y * size * 4, size * 4).copy(rows, y * (size * 4 + 1) + 1);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** An .ico file holding one PNG image per size. */
export function ico(images) {
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2); // icon
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach(({ size, data }, i) => {
    const e = 6 + 16 * i;
    head[e] = size >= 256 ? 0 : size;
    head[e + 1] = size >= 256 ? 0 : size;
    head.writeUInt16LE(1, e + 4); // planes
    head.writeUInt16LE(32, e + 6); // bits per pixel
    head.writeUInt32LE(data.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([head, ...images.map((i) => i.data)]);
}

export function iconFromSvg(text) {
  const drawing = parseSvg(text);
  return ico(SIZES.map((size) => ({ size, data: png(rasterise(drawing, size), size) })));
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [input, output] = process.argv.slice(2);
  if (!input || !output) {
    console.error('usage: node make-icon.mjs mark.svg out.ico');
    process.exit(2);
  }
  try {
    writeFileSync(output, iconFromSvg(readFileSync(input, 'utf8')));
  } catch (e) {
    console.error(`make-icon: ${input}: ${e.message}`);
    process.exit(1);
  }
}
