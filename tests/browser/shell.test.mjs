// The page shell in Chromium: document, style sheet, drawings, fonts and
// localisation, served by the host (or its static stand-in).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { artifactDir, controllerPresent, launchBrowser } from './lib/browser.mjs';
import { startHost } from './lib/host.mjs';
import { axeViolations, localizePage, openPage, settle } from './lib/page.mjs';

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

test('the page loads from its own origin with nothing blocked or failing', async (t) => {
  if (controllerPresent && host.kind !== 'host') {
    t.skip('the controller calls the host API: set TAVIX_UPDATER to the host program');
    return;
  }
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  const failed = [];
  const requested = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('request', (r) => requested.push(r.url()));
  page.on('requestfailed', (r) => failed.push(`${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.url()} ${r.status()}`); });
  await page.goto(host.url, { waitUntil: 'load' });
  await settle(page);
  // The controller's own imports: the flashing library must pass the
  // content-security policy and the nosniff type check as a module.
  const exports = await page.evaluate(async () => {
    const m = await import('/vendor/esptool-js-0.7.0.js');
    return [typeof m.ESPLoader, typeof m.Transport, typeof globalThis.SparkMD5?.ArrayBuffer?.hash];
  });
  assert.deepEqual(exports, ['function', 'function', 'function']);

  if (!controllerPresent) {
    // Until the controller lands, its module is the one expected 404.
    const appModule = `${host.origin}/app.js `;
    assert.ok(failed.includes(`${appModule}404`));
    assert.deepEqual(failed.filter((f) => !f.startsWith(appModule)), []);
    assert.equal(errors.length, 1);
    assert.match(errors[0], /404/);
  } else {
    assert.deepEqual(failed, []);
    assert.deepEqual(errors, []);
  }
  for (const url of requested) assert.equal(new URL(url).origin, host.origin, url);
  for (const path of ['/style.css', '/fonts/Montserrat-600.ttf', '/vendor/spark-md5-3.0.2.js', '/app.js', '/images/tavix-r4-cad.svg']) {
    assert.ok(requested.includes(host.origin + path), `${path} not requested`);
  }
  await context.close();
});

test('before the controller runs the page shows its idle state', async () => {
  const page = await openPage(browser, host.url);
  const state = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => getComputedStyle($(id)).display !== 'none';
    return {
      ids: [...document.body.querySelectorAll('[id]:not(svg *)')].map((e) => e.id),
      bodyState: document.body.dataset.state,
      lang: document.documentElement.lang,
      title: document.title,
      hiddenAttr: ['package', 'release-status', 'progress', 'progress-value', 'stages'].filter((id) => $(id).hidden),
      shown: ['package', 'release-status', 'progress', 'progress-value', 'stages', 'status-dot'].filter(shown),
      updateDisabled: $('update').disabled,
      pressed: [...document.querySelectorAll('[data-language]')].map((b) => `${b.dataset.language}=${b.getAttribute('aria-pressed')}`),
      notes: $('notes').textContent,
      log: $('log').textContent,
      texts: ['log-count', 'status-title', 'status-text', 'button-label', 'file-label', 'file-hint', 'app-version', 'scene-message']
        .map((id) => $(id).textContent),
      progress: [$('progress').value, $('progress').max],
      iconPath: document.querySelector('.status-icon path').getAttribute('d'),
      stages: [...$('stages').children].map((li) => li.textContent),
      heading: [$('update-heading').tabIndex, $('hero-title').innerHTML],
    };
  });
  assert.deepEqual(state.ids, ['hero-title', 'scene-message', 'update-heading', 'dropzone', 'file-label', 'file-hint',
    'firmware', 'package', 'version', 'size', 'release-status', 'notes', 'status-dot', 'status-title', 'status-text',
    'progress-value', 'progress', 'stages', 'update', 'button-label', 'support', 'log-count', 'log', 'export-log',
    'app-version', 'quit']);
  assert.equal(state.bodyState, 'idle');
  assert.equal(state.lang, 'en');
  assert.equal(state.title, 'Tavix Updater');
  assert.deepEqual(state.hiddenAttr, ['package', 'release-status', 'progress', 'progress-value', 'stages']);
  assert.deepEqual(state.shown, []);
  assert.equal(state.updateDisabled, true);
  assert.deepEqual(state.pressed, ['en=true', 'zh-CN=false']);
  assert.equal(state.notes, '');
  assert.equal(state.log, '');
  assert.deepEqual(state.texts, ['0 events', 'Ready when you are', 'Use a USB data cable to connect your Tavix.',
    'Choose firmware to continue', 'Drop your firmware here', 'or click to browse · .tavix files', 'Tavix Updater',
    'Ready for what’s next.']);
  assert.deepEqual(state.progress, [0, 100]);
  assert.equal(state.iconPath, 'M12 3v13m0-10 4 4m-4 3-4-4M8 5h8M9 19a3 3 0 1 0 6 0 3 3 0 0 0-6 0Z');
  assert.deepEqual(state.stages, ['Connect', 'Back up', 'Install', 'Verify']);
  assert.deepEqual(state.heading, [-1, 'Same Tavix.<br><span>New possibilities.</span>']);
  await page.context().close();
});

// What each width band must show; h1 is the main heading's size in pixels.
const bands = [
  { width: 1440, pad: 44, masthead: 100, ratio: 1.14, h1: 61, edition: true, support: true, offline: true, brandLabel: true, footerNote: true, columns: 3, lang: 30, scene: 'static', device: true },
  { width: 1101, pad: 44, masthead: 100, ratio: 1.14, h1: 1101 * 0.0405, edition: true, support: true, offline: true, brandLabel: true, footerNote: true, columns: 3, lang: 30, scene: 'static', device: true },
  { width: 1100, pad: 28, masthead: 86, ratio: 1, h1: 43, edition: false, support: true, offline: true, brandLabel: true, footerNote: true, columns: 3, lang: 30, scene: 'static', device: true },
  { width: 781, pad: 28, masthead: 86, ratio: 1, h1: 43, edition: false, support: true, offline: true, brandLabel: true, footerNote: true, columns: 3, lang: 30, scene: 'static', device: true },
  { width: 780, pad: 20, masthead: 78, ratio: null, h1: 780 * 0.07, edition: true, support: false, offline: true, brandLabel: true, footerNote: false, columns: 3, lang: 34, scene: 0.42, device: true },
  { width: 480, pad: 16, masthead: 73, ratio: null, h1: 35, edition: true, support: false, offline: false, brandLabel: false, footerNote: false, columns: 1, lang: 38, scene: 0.3, device: false },
  { width: 320, pad: 16, masthead: 73, ratio: null, h1: 320 * 0.088, edition: true, support: false, offline: false, brandLabel: false, footerNote: false, columns: 1, lang: 38, scene: 0.3, device: false },
];

function measure() {
  const q = (s) => document.querySelector(s);
  const css = (s, pseudo) => getComputedStyle(q(s), pseudo);
  const shown = (s) => css(s).display !== 'none';
  const showcase = q('.showcase').getBoundingClientRect();
  const panel = q('.panel').getBoundingClientRect();
  const device = q('.device-body');
  return {
    pad: parseFloat(css('main').paddingLeft),
    masthead: q('.masthead').getBoundingClientRect().height,
    ratio: panel.top >= showcase.bottom - 0.5 ? null : showcase.width / panel.width,
    h1: parseFloat(css('#hero-title').fontSize),
    edition: shown('.edition'),
    support: shown('.support-link'),
    offline: shown('.offline'),
    brandLabel: shown('.brand-label') && shown('.brand-divider'),
    footerNote: shown('.footer-note'),
    columns: css('.essentials').gridTemplateColumns.split(' ').length,
    lang: parseFloat(css('.language-switch button').minHeight),
    scene: css('.product-scene').position === 'absolute' ? Number(css('.product-scene').opacity) : 'static',
    device: getComputedStyle(device).display !== 'none' && device.getBoundingClientRect().width > 0,
    scrollWidth: document.documentElement.scrollWidth,
  };
}

test('each width band lays the page out as designed', async () => {
  const shots = artifactDir('page-shell');
  for (const band of bands) {
    const page = await openPage(browser, host.url, { viewport: { width: band.width, height: 900 } });
    await settle(page);
    const got = await page.evaluate(measure);
    const label = `at ${band.width}px`;
    for (const key of ['pad', 'masthead', 'edition', 'support', 'offline', 'brandLabel', 'footerNote', 'columns', 'lang', 'scene', 'device']) {
      assert.deepEqual(got[key], band[key], `${key} ${label}`);
    }
    if (band.ratio === null) assert.equal(got.ratio, null, `one column ${label}`);
    else assert.ok(Math.abs(got.ratio - band.ratio) < 0.01, `columns ${got.ratio} ${label}`);
    assert.ok(Math.abs(got.h1 - band.h1) < 0.05, `heading ${got.h1} ${label}`);
    assert.equal(got.scrollWidth, band.width, `no sideways scrolling ${label}`);
    await page.screenshot({ path: join(shots, `${band.width}-en.png`), fullPage: true });
    await localizePage(page, 'zh-CN');
    await settle(page);
    await page.screenshot({ path: join(shots, `${band.width}-zh-CN.png`), fullPage: true });
    await page.context().close();
  }
});

test('under 320 pixels the page scrolls sideways instead of shrinking', async () => {
  const page = await openPage(browser, host.url, { viewport: { width: 300, height: 700 } });
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 320);
  await page.context().close();
});

test('localize renders Chinese with its typography and restores English exactly', async () => {
  const page = await openPage(browser, host.url, { viewport: { width: 1440, height: 900 } });
  const english = await page.evaluate(() => document.body.innerText);
  await localizePage(page, 'zh-CN');
  await settle(page);
  const zh = await page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const css = (s) => getComputedStyle(q(s));
    const h1 = q('#hero-title');
    return {
      lang: document.documentElement.lang,
      title: document.title,
      h1: [...h1.children].map((e) => `${e.localName}${e.dataset.i18n ? `[${e.dataset.i18n}]` : ''}=${e.textContent}`),
      h1Colours: [getComputedStyle(h1.children[0]).color, getComputedStyle(h1.children[2]).color, css('#hero-title').color],
      h1Spacing: [css('#hero-title').letterSpacing, parseFloat(css('#hero-title').lineHeight) / parseFloat(css('#hero-title').fontSize)],
      panelSpacing: css('#update-heading').letterSpacing,
      labelSpacing: [css('.eyebrow').letterSpacing, css('.essential-number').letterSpacing, css('.footer-note').letterSpacing],
      bodyFont: css('body').fontFamily,
      wordmarkFont: css('.wordmark').fontFamily,
      languageFont: css('.language-switch button').fontFamily,
      unbound: [...document.querySelectorAll('.language-switch button, #notes, #log')].filter((e) => e.hasAttribute('data-i18n')).length,
      switchLabel: q('.language-switch').getAttribute('aria-label'),
      logLabel: q('#log').getAttribute('aria-label'),
      fileInputLabel: q('#firmware').getAttribute('aria-label'),
      stages: [...document.querySelectorAll('#stages li')].map((li) => li.textContent),
      offline: q('.offline').textContent,
      buttons: [...document.querySelectorAll('.language-switch button')].map((b) => b.textContent),
    };
  });
  assert.equal(zh.lang, 'zh-CN');
  assert.equal(zh.title, 'Tavix 固件更新器');
  assert.deepEqual(zh.h1, ['span[Same Tavix.]=还是那台 Tavix。', 'br=', 'span[New possibilities.]=更多新可能。']);
  // The wrapped first line keeps the heading colour; only the second is amber.
  assert.equal(zh.h1Colours[0], zh.h1Colours[2]);
  assert.equal(zh.h1Colours[1], 'rgb(241, 181, 90)');
  assert.equal(zh.h1Spacing[0], '-1.5px');
  assert.ok(Math.abs(zh.h1Spacing[1] - 1.25) < 0.01);
  assert.equal(zh.panelSpacing, '0.2px');
  assert.deepEqual(zh.labelSpacing, ['1px', '1px', '1px']);
  assert.match(zh.bodyFont, /^"PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif$/);
  assert.match(zh.wordmarkFont, /^Montserrat,/);
  assert.match(zh.languageFont, /^Montserrat, "PingFang SC", "Microsoft YaHei", sans-serif$/);
  assert.equal(zh.unbound, 0);
  assert.equal(zh.switchLabel, '界面语言');
  assert.equal(zh.logLabel, '更新记录');
  assert.equal(zh.fileInputLabel, '选择 .tavix 固件包');
  assert.deepEqual(zh.stages, ['连接', '备份', '安装', '校验']);
  assert.equal(zh.offline, '本地运行 · 无需联网');
  assert.deepEqual(zh.buttons, ['EN', '中文']);

  await localizePage(page, 'en');
  const back = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    bound: [...document.querySelectorAll('[data-i18n]')].every((e) => e.textContent === e.dataset.i18n),
    labels: [...document.querySelectorAll('[data-i18n-aria-label]')].every((e) => e.getAttribute('aria-label') === e.dataset.i18nAriaLabel),
    text: document.body.innerText,
  }));
  assert.equal(back.lang, 'en');
  assert.equal(back.title, 'Tavix Updater');
  assert.ok(back.bound);
  assert.ok(back.labels);
  assert.equal(back.text, english);
  await page.context().close();
});

test('text wrappers leave the look unchanged', async () => {
  const page = await openPage(browser, host.url, { viewport: { width: 1440, height: 900 } });
  const look = () => page.evaluate(() => {
    const style = (e) => { const s = getComputedStyle(e); return `${s.fontSize} ${s.color} ${s.marginLeft} ${s.transform}`; };
    const part = (sel) => [...document.querySelector(sel).childNodes]
      .filter((n) => n.nodeType === 3 ? n.nodeValue.trim() : n.localName === 'span')
      .map((n) => (n.nodeType === 3 ? style(n.parentElement) : style(n)));
    return {
      essential: part('.essential p'),
      support: part('.support-link'),
      quit: part('#quit'),
      sceneLabel: part('.scene-label'),
      lede: part('.lede'),
    };
  });
  const before = await look();
  await localizePage(page, 'en');
  const after = await look();
  assert.deepEqual(after, before);
  // And the parts that differ do so on purpose.
  assert.notEqual(before.essential[0], before.essential[1]);
  assert.notEqual(before.support[0], before.support[1]);
  assert.notEqual(before.sceneLabel[0], before.sceneLabel[1]);
  assert.equal(before.sceneLabel[0], before.sceneLabel[2]);
  await page.context().close();
});

test('page states drive the course, the status icon and the stage markers', async () => {
  const page = await openPage(browser, host.url, { viewport: { width: 1440, height: 900 } });
  await settle(page);
  const read = (state, finish = true) => page.evaluate(async ([s, fin]) => {
    document.body.dataset.state = s;
    const li = document.querySelectorAll('#stages li');
    li[0].className = 'done';
    li[1].className = 'active';
    document.getElementById('stages').hidden = false;
    await new Promise(requestAnimationFrame);
    if (fin) document.getAnimations().filter((a) => a.effect.getComputedTiming().iterations !== Infinity).forEach((a) => a.finish());
    const course = document.querySelector('.course-active');
    const path = document.querySelector('.status-icon path');
    const css = getComputedStyle(course);
    const named = (el) => el.getAnimations().map((a) => `${a.animationName} ${a.effect.getTiming().duration}`);
    return {
      dash: css.strokeDasharray,
      offset: css.strokeDashoffset,
      stroke: css.stroke,
      courseAnimations: named(course),
      iconAnimations: named(path),
      icon: `${getComputedStyle(document.querySelector('.status-icon')).color} on ${getComputedStyle(document.querySelector('.status-icon')).backgroundColor}`,
      title: getComputedStyle(document.getElementById('status-title')).color,
      stages: [...li].map((e) => { const b = getComputedStyle(e, '::before'); return `${getComputedStyle(e).color} ${b.transform} ${b.borderRadius}`; }),
    };
  }, [state, finish]);

  const idle = await read('idle');
  assert.equal(idle.dash, '7px, 93px');
  assert.equal(idle.offset, '-63px');
  assert.equal(idle.icon, 'rgb(105, 121, 87) on rgb(232, 236, 223)');
  assert.deepEqual(idle.stages, [
    'rgb(72, 96, 57) matrix(0.707107, 0.707107, -0.707107, 0.707107, 0, 0) 0px',
    'rgb(134, 88, 17) none 50%',
    'rgb(96, 109, 85) none 50%',
    'rgb(96, 109, 85) none 50%',
  ]);

  const busy = await read('busy');
  assert.equal(busy.dash, '10px, 90px');
  assert.deepEqual(busy.courseAnimations, ['lap 4000']);
  assert.deepEqual(busy.iconAnimations, ['soft-pulse 1600']);
  assert.equal(busy.icon, 'rgb(139, 95, 32) on rgb(243, 230, 202)');

  const success = await read('success');
  assert.equal(success.dash, '100px, 0px');
  assert.equal(success.offset, '0px');
  assert.equal(success.stroke, 'rgb(173, 202, 139)');
  assert.deepEqual(success.courseAnimations, []);
  assert.equal(success.icon, 'rgb(61, 92, 40) on rgb(223, 233, 209)');

  const error = await read('error');
  assert.equal(error.dash, '7px, 93px');
  assert.equal(error.icon, 'rgb(154, 77, 53) on rgb(242, 224, 216)');
  assert.equal(error.title, 'rgb(141, 73, 50)');
  await page.context().close();
});

test('drop-zone classes combine: a chosen package keeps its surface under a drag', async () => {
  const page = await openPage(browser, host.url, { viewport: { width: 1440, height: 900 } });
  await settle(page);
  const zone = (classes) => page.evaluate(async (c) => {
    const z = document.getElementById('dropzone');
    z.className = `dropzone ${c}`;
    z.getAnimations({ subtree: true }).forEach((a) => a.finish());
    const s = getComputedStyle(z);
    return [s.backgroundColor, s.borderTopColor, s.borderTopStyle, s.boxShadow, s.transform, s.opacity, s.pointerEvents].join(' | ');
  }, classes);
  const none = 'none | none | 1 | auto';
  assert.equal(await zone(''), `rgb(240, 240, 231) | rgb(166, 174, 151) | dashed | ${none}`);
  assert.equal(await zone('drag'), 'rgb(246, 229, 197) | rgb(150, 106, 36) | dashed | rgb(150, 106, 36) 0px 0px 0px 1px inset | matrix(1.012, 0, 0, 1.012, 0, 0) | 1 | auto');
  assert.equal(await zone('selected drag'), 'rgb(237, 240, 229) | rgb(182, 193, 165) | solid | rgb(150, 106, 36) 0px 0px 0px 1px inset | matrix(1.012, 0, 0, 1.012, 0, 0) | 1 | auto');
  assert.equal(await zone('rejected drag'), 'rgb(248, 235, 227) | rgb(174, 96, 80) | dashed | rgb(150, 106, 36) 0px 0px 0px 1px inset | matrix(1.012, 0, 0, 1.012, 0, 0) | 1 | auto');
  assert.equal(await zone('selected'), `rgb(237, 240, 229) | rgb(182, 193, 165) | solid | ${none}`);
  assert.match(await zone('locked'), / \| 0\.7 \| none$/);
  await page.context().close();
});

test('forced colours keep the main controls and the showcase outlined', async () => {
  const page = await openPage(browser, host.url, { viewport: { width: 1440, height: 900 }, forcedColors: 'active' });
  const borders = await page.evaluate(() => ['.primary', '.dropzone', '.showcase', '.file-action'].map((s) => {
    const c = getComputedStyle(document.querySelector(s));
    return `${c.borderTopWidth} ${c.borderTopStyle}`;
  }));
  assert.deepEqual(borders, Array(4).fill('1px solid'));
  await page.context().close();
});

test('with reduced motion everything is in place at once and nothing moves', async () => {
  const page = await openPage(browser, host.url, { viewport: { width: 1440, height: 900 }, reducedMotion: 'reduce' });
  const still = await page.evaluate(async () => {
    const entering = ['.showcase-top', '.intro', '.product-scene', '.showcase-bottom', '.panel-head', '#update-heading', '.panel-intro'];
    const first = {
      animations: document.getAnimations().length,
      entering: entering.map((s) => { const c = getComputedStyle(document.querySelector(s)); return `${c.opacity} ${c.transform}`; }),
    };
    document.body.dataset.state = 'busy';
    document.getElementById('package').hidden = false;
    await new Promise(requestAnimationFrame);
    return {
      ...first,
      busyAnimations: document.getAnimations().length,
      dash: getComputedStyle(document.querySelector('.course-active')).strokeDasharray,
    };
  });
  assert.equal(still.animations, 0);
  assert.deepEqual(still.entering, Array(7).fill('1 none'));
  assert.equal(still.busyAnimations, 0);
  assert.equal(still.dash, '10px, 90px');
  await page.context().close();
});

test('axe finds no serious or critical accessibility problems', async () => {
  for (const [width, language] of [[1440, 'en'], [480, 'zh-CN']]) {
    const page = await openPage(browser, host.url, { viewport: { width, height: 900 } });
    await settle(page);
    await localizePage(page, language);
    assert.deepEqual(await axeViolations(page), [], `${width}px ${language}`);
    await page.context().close();
  }
});
