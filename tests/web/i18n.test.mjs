import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import {
  chinese, detectLanguage, normalizeLanguage, translate, translateError,
} from '../../web/i18n.js';

const page = readFileSync(new URL('../../web/index.html', import.meta.url), 'utf8');

// Static texts of the page that stay the same in every language.
const untranslated = new Set(['TAVIX', '+', '↗', '/', '01', '02', 'V2 · REV 1.1', 'EN', '中文', '0', '%', '0 events']);

function pageTexts() {
  const body = page.slice(page.indexOf('<body'));
  const texts = [...body.matchAll(/>([^<]+)</g)]
    .map((m) => m[1].replace(/&amp;/g, '&').trim())
    .filter((t) => t !== '');
  const labels = [...body.matchAll(/aria-label="([^"]*)"/g)].map((m) => m[1]);
  return [...texts, ...labels];
}

test('the catalogue holds 138 distinct texts, each with a Chinese rendering', () => {
  const keys = Object.keys(chinese);
  assert.equal(keys.length, 138);
  for (const key of keys) {
    assert.equal(key, key.trim(), `key with surrounding space: ${key}`);
    if (key !== 'TAVIX V2') assert.match(chinese[key], /[\u4e00-\u9fff]/, `no Chinese for ${key}`);
  }
  assert.ok(Object.isFrozen(chinese));
});

test('every static page text is a catalogue key, typographic punctuation included', () => {
  const texts = pageTexts().filter((t) => !untranslated.has(t));
  const missing = texts.filter((t) => !Object.hasOwn(chinese, t));
  assert.deepEqual(missing, []);
  assert.equal(new Set(texts).size, 54);
  for (const t of texts) {
    assert.doesNotMatch(t, /'|\.\.\./, `straight apostrophe or three dots in "${t}"`);
  }
});

test('detectLanguage takes the first Chinese or English tag', () => {
  const cases = [
    [['zh-CN'], 'zh-CN'],
    [['ZH-tw', 'en-US'], 'zh-CN'],
    [['de-DE', 'zh'], 'zh-CN'],
    [['fr', 'EN-gb', 'zh-CN'], 'en'],
    [['en'], 'en'],
    [['eng', 'zh-Hant'], 'zh-CN'],
    [['zht', 'enx'], 'en'],
    [['de', 'fr'], 'en'],
    [[], 'en'],
    [undefined, 'en'],
  ];
  for (const [tags, want] of cases) assert.equal(detectLanguage(tags), want, JSON.stringify(tags));
  assert.equal(detectLanguage(), 'en');
});

test('normalizeLanguage accepts the two exact codes only', () => {
  assert.equal(normalizeLanguage('zh-CN'), 'zh-CN');
  assert.equal(normalizeLanguage('en'), 'en');
  for (const v of ['zh-cn', 'ZH-CN', 'EN', 'zh', 'en-US', '', null, undefined, 1]) {
    assert.equal(normalizeLanguage(v), null, String(v));
  }
});

test('English and unknown languages return every text unchanged and untrimmed', () => {
  for (const lang of ['en', 'fr', undefined, 'zh-cn']) {
    assert.equal(translate('  Connect  ', lang), '  Connect  ');
    assert.equal(translate('12 events', lang), '12 events');
    assert.equal(translateError('Device lost', lang), 'Device lost');
  }
  assert.equal(translate(42), '42');
  assert.equal(translate('constructor', 'zh-CN'), 'constructor');
});

test('Chinese finds keys with surrounding white space', () => {
  assert.equal(translate('\n  Connect  ', 'zh-CN'), '连接');
  assert.equal(translate('Update activity', 'zh-CN'), '更新记录');
  assert.equal(translate('LOCAL & OFFLINE', 'zh-CN'), '本地运行 · 无需联网');
  assert.equal(translate('Tavix Updater', 'zh-CN'), 'Tavix 固件更新器');
});

test('texts with values render through the patterns', () => {
  const cases = [
    ['Tavix Updater 1.3.0', 'Tavix 固件更新器 1.3.0'],
    ['Tavix Updater  1.3.0', 'Tavix Updater  1.3.0'],
    ['12 events', '12 条记录'],
    ['1 event', '1 条记录'],
    ['event', 'event'],
    ['Expected 16 MB flash, found an unknown size. No changes were made.', '设备应有 16 MB 闪存，实际为未知容量。未做任何更改。'],
    ['Expected 16 MB flash, found 8MB. No changes were made.', '设备应有 16 MB 闪存，实际为 8MB。未做任何更改。'],
    ['Connected to device 7cdfa1b2c3d4.', '已连接设备 7cdfa1b2c3d4。'],
    ['Package validated: Tavix 2.4.0 / V2 Rev1.1.', '固件包已通过检查：Tavix 2.4.0 / V2 Rev1.1'],
    ['Offline updater ready. Backups: C:\\Users\\a\\Documents', '本地更新器已就绪。备份位置：C:\\Users\\a\\Documents'],
    ['Installed firmware: 2.3.1. Selected firmware: 2.4.0.', '已安装固件：2.3.1。所选固件：2.4.0。'],
    ['Backup saved: /b/x.bin', '备份已保存：/b/x.bin'],
    ['Reusing verified pre-update backup: /b/x.bin', '正在使用已校验的更新前备份：/b/x.bin'],
    ['Update complete: 2.4.0. Restart requested.', '更新完成：2.4.0。已请求重启。'],
    ['Update complete: 2.4.0. Manual restart needed.', '更新完成：2.4.0。需要手动重启。'],
    ['Update complete: 2.4.0. Restart maybe.', 'Update complete: 2.4.0. Restart maybe.'],
    ['Unexpected package entry: extra.txt', '固件包中有意外的文件：extra.txt'],
    ['Invalid package manifest: unknown field "x"', '固件包清单无效。请重新下载固件包。'],
    ['Cannot create backup folder: permission denied', '无法创建备份文件夹。请检查磁盘空间和文件夹权限。'],
    ['Backup could not be saved; update cancelled: disk full', '无法保存备份，更新已取消。请检查磁盘空间和文件夹权限。'],
    // Whole-text rules do not cross a line break.
    ['Backup saved: a\nb', 'Backup saved: a\nb'],
    // Patterns see the text as it is, not trimmed.
    [' 12 events', ' 12 events'],
  ];
  for (const [text, want] of cases) assert.equal(translate(text, 'zh-CN'), want, text);
});

test('unknown error texts fall into their class, the first that fits', () => {
  const cases = [
    ['The device has been lost.', 'USB 连接已断开。请检查数据线，然后重新连接 Tavix。'],
    ['NetworkError: USB DISCONNECTED', 'USB 连接已断开。请检查数据线，然后重新连接 Tavix。'],
    ['Failed to execute \'open\' on \'SerialPort\': Failed to open serial port.', '无法打开 USB 串口。请关闭其他串口工具，检查访问权限后重试。'],
    ['Access is denied.', '无法打开 USB 串口。请关闭其他串口工具，检查访问权限后重试。'],
    ['The port is busy', '无法打开 USB 串口。请关闭其他串口工具，检查访问权限后重试。'],
    ['No serial data received.', 'USB 通信超时。请检查数据线，重新连接 Tavix 后重试。'],
    ['Read timeout exceeded', 'USB 通信超时。请检查数据线，重新连接 Tavix 后重试。'],
    ['Timed Out waiting for packet header', 'USB 通信超时。请检查数据线，重新连接 Tavix 后重试。'],
    ['Failed to fetch', '无法连接本地更新器。请重新打开更新器应用程序。'],
    ['Signature verification failed', '操作未完成。请查看“更新记录”中的原始诊断信息，然后重试。'],
    // Fits classes 2 and 3: the earlier class wins.
    ['Port open timed out', '无法打开 USB 串口。请关闭其他串口工具，检查访问权限后重试。'],
  ];
  for (const [text, want] of cases) assert.equal(translateError(text, 'zh-CN'), want, text);
});

test('known error texts keep their own translation', () => {
  assert.equal(translateError('Local requests only', 'zh-CN'), '仅接受本机请求');
  // Mentions an open port, but the catalogue knows it.
  assert.equal(translateError('Open the updater using its launcher', 'zh-CN'), '请通过启动程序打开更新器');
  assert.equal(translateError('Backup could not be saved; update cancelled: timed out', 'zh-CN'),
    '无法保存备份，更新已取消。请检查磁盘空间和文件夹权限。');
});
