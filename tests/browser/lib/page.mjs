// Opening the page for a test, in the state the document has before its
// controller runs, and bringing it to rest.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

/// Opens the page in a new context. With stubController the controller
/// module is answered with an empty module, so the document stays exactly
/// as served (the case of a browser where the controller fails to load).
export async function openPage(browser, url, { stubController = true, ...contextOptions } = {}) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  if (stubController) {
    await page.route(/\/app\.js$/, (route) => route.fulfill({
      status: 200, contentType: 'text/javascript; charset=utf-8', body: 'export {};\n',
    }));
  }
  await page.goto(url, { waitUntil: 'load' });
  return page;
}

/// Waits for the fonts and every finite animation and transition.
export async function settle(page) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    const finite = document.getAnimations()
      .filter((a) => a.effect.getComputedTiming().iterations !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
  });
}

/// Binds and renders the page in a language through the page's own module.
export function localizePage(page, language) {
  return page.evaluate(async (lang) => {
    const i18n = await import('/i18n.js');
    if (!document.body.querySelector('[data-i18n]')) i18n.annotate(document);
    i18n.localize(document, lang);
  }, language);
}

/// Serious and critical findings of axe-core on the page as it is now.
export async function axeViolations(page) {
  // Evaluated through the debugging protocol, which the page's content
  // security policy does not govern; no inline script enters the page.
  await page.evaluate(readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8'));
  const result = await page.evaluate(() => globalThis.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}
