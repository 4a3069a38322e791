// Cuts the Montserrat static instances down to the Latin set the page uses.
// Chinese text and symbols outside the set come from the fallback fonts, so
// the three files stay small enough to load with the page.
import { readFileSync, writeFileSync, mkdirSync, copyFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';

const require = createRequire(import.meta.url);

export const fontPackage = '@expo-google-fonts/montserrat';
export const fontPackageVersion = '0.4.2';

// Source file of each weight inside the font package.
const weights = {
  500: '500Medium/Montserrat_500Medium.ttf',
  600: '600SemiBold/Montserrat_600SemiBold.ttf',
  700: '700Bold/Montserrat_700Bold.ttf',
};

// Basic Latin, Latin-1 (no soft hyphen), a few more Latin letters and
// combining accents, and common punctuation and signs: 232 code points.
export const fontCodePoints = (() => {
  const points = [0x00, 0x0d];
  for (let c = 0x20; c <= 0x7e; c++) points.push(c);
  for (let c = 0xa0; c <= 0xff; c++) if (c !== 0xad) points.push(c);
  points.push(
    0x102, 0x131, 0x152, 0x153, 0x2bb, 0x2bc, 0x2c6, 0x2da, 0x2dc,
    0x300, 0x301, 0x303, 0x304, 0x308, 0x309, 0x323, 0x329,
    0x2009, 0x200b, 0x2013, 0x2014, 0x2018, 0x2019, 0x201a, 0x201c, 0x201d,
    0x201e, 0x2022, 0x2026, 0x2032, 0x2033, 0x2039, 0x203a, 0x2044, 0x20ac,
    0x2122, 0x2191, 0x2193, 0x2212, 0x2215);
  return Object.freeze(points);
})();

// Layout features worth keeping: shaping, kerning, ligatures and the
// tabular figures of the progress value. Stylistic sets, case forms and the
// other numeral styles would double the files for glyphs the page never
// shows.
const keepFeatures = ['ccmp', 'locl', 'mark', 'mkmk', 'kern', 'liga', 'calt', 'rvrn', 'tnum'];

function packageRoot() {
  const root = dirname(require.resolve(`${fontPackage}/package.json`));
  const { version } = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));
  if (version !== fontPackageVersion) {
    throw new Error(`${fontPackage} ${version} installed, ${fontPackageVersion} expected; run npm ci`);
  }
  return root;
}

/// Writes fonts/Montserrat-<weight>.ttf for 500, 600 and 700 and fonts/OFL.txt
/// into outDir.
export async function buildFonts(outDir) {
  const subsetFont = require('subset-font');
  const root = packageRoot();
  const text = String.fromCodePoint(...fontCodePoints);
  mkdirSync(outDir, { recursive: true });
  for (const [weight, file] of Object.entries(weights)) {
    const source = readFileSync(join(root, file));
    const cut = await subsetFont(source, text, { targetFormat: 'truetype', keepFeatures });
    writeFileSync(join(outDir, `Montserrat-${weight}.ttf`), cut);
  }
  copyFileSync(join(root, 'LICENSE_FONT'), join(outDir, 'OFL.txt'));
}
