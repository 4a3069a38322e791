// Page texts in English and Simplified Chinese. English source texts are the
// keys everywhere; translation happens only when a text is shown, so a log
// line or an error keeps its English original for diagnostics.

const productName = 'Tavix 固件更新器';
const activityName = '更新记录';

/// English source text → Simplified Chinese. Keys match character for
/// character, including the typographic apostrophe and the ellipsis.
export const chinese = Object.freeze({
  // The page document.
  'Tavix Updater': productName,
  'Skip to firmware update': '跳到固件更新',
  'DEVICE': '设备',
  'CARE': '维护',
  'Interface language': '界面语言',
  'LOCAL & OFFLINE': '本地运行 · 无需联网',
  'Need a hand?': '需要帮助？',
  'THE TAVIX PIT STOP': 'TAVIX 维修站',
  '01 / UPDATER': '01 / 更新器',
  'Same Tavix.': '还是那台 Tavix。',
  'New possibilities.': '更多新可能。',
  'A quick update for everything that’s next.': '一次快速更新，为接下来的一切做好准备。',
  'Your next session starts here.': '下一次出发，从这里开始。',
  'TAVIX V2': 'TAVIX V2',
  'R4 CAD · SIMULATED SCREEN': 'R4 CAD · 模拟屏幕',
  'Ready for what’s next.': '为下一程做好准备。',
  'FIRMWARE UPDATE': '固件更新',
  'An easy update.': '轻松更新。',
  'A fresh start.': '焕然一新。',
  'Connect Tavix by USB. We’ll take it from here.': '用 USB 连接 Tavix，剩下的交给我们。',
  'CHOOSE YOUR FIRMWARE': '选择固件',
  'Drop your firmware here': '将固件拖放到这里',
  'or click to browse · .tavix files': '或点击浏览 · .tavix 文件',
  'Choose a .tavix firmware package': '选择 .tavix 固件包',
  'TO INSTALL': '待安装',
  'FILE SIZE': '文件大小',
  'Checked': '已检查',
  'Release notes (original language)': '版本说明（原文）',
  'CONNECT & UPDATE': '连接并更新',
  'Ready when you are': '准备就绪，随时开始',
  'Use a USB data cable to connect your Tavix.': '请用 USB 数据线连接你的 Tavix。',
  'Firmware update progress': '固件更新进度',
  'Connect': '连接',
  'Back up': '备份',
  'Install': '安装',
  'Verify': '校验',
  'Choose firmware to continue': '选择固件以继续',
  'A backup comes first. Your settings stay yours.': '先备份，再更新。你的设置原样保留。',
  'Before you update': '更新之前',
  '01 / BEFORE YOU CONNECT': '01 / 连接之前',
  'Finish your session.': '先结束本次行程。',
  'Stop recording and close other Tavix tools.': '停止记录，并关闭其他 Tavix 工具。',
  '02 / KEEP IT CONNECTED': '02 / 保持连接',
  'One cable. One open tab.': '一根数据线，一个标签页。',
  'Use Chrome or Edge until the update finishes.': '更新完成前，请一直使用 Chrome 或 Edge。',
  '03 / A LITTLE SUPPORT': '03 / 一点帮助',
  'Need a hand connecting?': '连接遇到问题？',
  'Try a USB data cable and a direct laptop USB port. Close serial monitors and other Tavix tools.':
    '请使用 USB 数据线，并直接连接笔记本电脑的 USB 接口。关闭串口监视器和其他 Tavix 工具。',
  'If Tavix is missing from the device picker, follow the BOOT/reset procedure supplied with your device. A blank device or an older partition layout needs the owner’s recovery tool.':
    '如果设备选择框中没有 Tavix，请按照设备随附的 BOOT/复位步骤操作。空白设备或旧版分区布局需要使用所有者提供的恢复工具。',
  'Update activity': activityName,
  'Device and system diagnostics are kept in their original language.': '设备和系统诊断信息保留原文。',
  'Save activity log': '保存更新记录',
  'MADE FOR THE DRIVE. READY FOR WHAT’S NEXT.': '为驾驶而生，为下一程而备。',
  'Close updater': '关闭更新器',

  // The page controller.
  'Ready for your next session.': '已为下一次出发做好准备。',
  'Let’s get you back on track.': '我们帮你重回正轨。',
  'A little progress. A little closer.': '每一点进展，都更近一步。',
  'Language preference could not be saved. Your choice applies to this session.':
    '无法保存语言偏好。你的选择仅在本次会话中有效。',
  'The local updater could not complete this step.': '本地更新器未能完成这一步。',
  'Checking firmware package…': '正在检查固件包…',
  'Checking firmware': '正在检查固件',
  'Validating the package and its compatibility.': '正在验证固件包及其兼容性。',
  'Choose a .tavix package supplied by the owner. Raw .bin files and source ZIPs are not supported.':
    '请选择所有者提供的 .tavix 固件包。不支持原始 .bin 文件和源代码 ZIP。',
  'This package is too large. Choose a Tavix firmware package under 6 MB.':
    '此固件包过大。请选择小于 6 MB 的 Tavix 固件包。',
  'No release notes supplied.': '未提供版本说明。',
  'This release is awaiting physical device acceptance.': '此版本尚待实机验收。',
  'Package checked · click to replace': '固件包已检查 · 点击更换',
  'Connect & update': '连接并更新',
  'Ready to update': '可以更新',
  'Connect Tavix by USB. Select its port when your browser asks.': '用 USB 连接 Tavix。浏览器询问时，请选择它的端口。',
  'Choose another firmware package': '请选择其他固件包',
  'Package not accepted': '固件包未通过',
  'Updating Tavix…': '正在更新 Tavix…',
  'Update complete': '更新完成',
  'Connecting to Tavix': '正在连接 Tavix',
  'Saving your backup': '正在保存备份',
  'Installing firmware': '正在安装固件',
  'Verifying installation': '正在校验安装',
  'Update another Tavix': '更新另一台 Tavix',
  'No device selected. Click below to try again.': '未选择设备。请点击下方按钮重试。',
  'Keep Tavix connected and retry with the same package on this laptop. Your original backup is retained.':
    '请保持 Tavix 连接，并在这台电脑上用同一个固件包重试。原始备份已保留。',
  'Update interrupted': '更新中断',
  'Update did not start': '更新未开始',
  'Try again': '重试',
  'Tavix Updater activity': `${productName}记录`,
  'Updater closed': '更新器已关闭',
  'You can close this browser tab.': '现在可以关闭此浏览器标签页。',
  'Updater unavailable': '更新器不可用',
  'Updater is not running': '更新器未在运行',
  'Open Tavix Updater again to continue.': `请重新打开 ${productName}以继续。`,
  'Open this page in Chrome or Edge': '请在 Chrome 或 Edge 中打开此页面',
  'This browser cannot access Tavix’s USB connection. Copy this page’s full address into desktop Chrome or Edge.':
    '此浏览器无法访问 Tavix 的 USB 连接。请将此页面的完整地址复制到桌面版 Chrome 或 Edge 中打开。',
  'Chrome or Edge required': '需要 Chrome 或 Edge',
  'Open Tavix Updater first': `请先打开 ${productName}`,
  'Launch the application to open a new local update session.': '请启动应用程序，以打开新的本地更新会话。',

  // The install sequence.
  'The USB flash-reading helper did not start. No update was written.': 'USB 闪存读取助手未能启动。未写入任何更新。',
  'Could not start the device backup.': '无法开始设备备份。',
  'Incomplete or invalid USB backup packet.': 'USB 备份数据包不完整或无效。',
  'USB backup verification failed. No firmware was written.': 'USB 备份校验失败。未写入任何固件。',
  'Select Tavix in the USB device picker.': '请在 USB 设备选择框中选择 Tavix。',
  'This updater needs an unlocked Tavix ESP32-S3. No changes were made.': '此更新器需要未锁定的 Tavix ESP32-S3。未做任何更改。',
  'Could not identify this device.': '无法识别此设备。',
  'This device needs a partition migration. Ask the owner to prepare it before updating. No changes were made.':
    '此设备需要迁移分区。请在更新前让所有者处理。未做任何更改。',
  'Reading a full device backup. Keep the USB cable connected.': '正在读取完整的设备备份。请保持 USB 线连接。',
  'Reading a full device backup…': '正在读取完整的设备备份…',
  'An interrupted update was detected. Retrying with the original good backup retained.':
    '检测到一次中断的更新。将重试，并保留原先完好的备份。',
  'Firmware changed after validation. Select the package again.': '固件在验证后发生了变化。请重新选择固件包。',
  'Installing firmware. Keep Tavix plugged in and this page open.': '正在安装固件。请保持 Tavix 连接，并保持此页面打开。',
  'Installing firmware…': '正在安装固件…',
  'Checking the firmware written to Tavix…': '正在检查写入 Tavix 的固件…',
  'Firmware read-back verification failed. Retry with the same package.': '固件回读校验失败。请用同一个固件包重试。',
  'Written firmware verified. Settings, partition table and bootloader were retained.':
    '已写入的固件校验通过。设置、分区表和引导程序均已保留。',
  'Firmware verified. Tavix is restarting. Check its screen before unplugging.':
    '固件校验通过。Tavix 正在重启。拔下前请查看它的屏幕。',
  'Firmware verified. Restart Tavix manually and check its screen.': '固件校验通过。请手动重启 Tavix 并查看它的屏幕。',

  // Error replies of the host.
  'Local requests only': '仅接受本机请求',
  'Open the updater using its launcher': '请通过启动程序打开更新器',
  'Firmware package is too large': '固件包过大',
  'Package exceeds the 6 MB limit': '固件包超过 6 MB 上限',
  'Select a .tavix firmware package, not a raw .bin or source ZIP': '请选择 .tavix 固件包，而不是原始 .bin 文件或源代码 ZIP',
  'Duplicate package entry': '固件包中有重复的文件',
  'Invalid firmware entry size': '固件文件大小无效',
  'Expanded package entry is too large': '固件包中的文件解压后过大',
  'Trailing manifest data': '清单末尾有多余数据',
  'Firmware checksum mismatch; download the package again': '固件校验和不匹配；请重新下载固件包',
  'Unsupported partition layout; this package needs the owner\'s migration tool': '不支持的分区布局；此固件包需要所有者提供的迁移工具',
  'The application is not the declared Tavix ESP32-S3 release': '应用程序不是所声明的 Tavix ESP32-S3 版本',
  'Missing or oversized installed-firmware compatibility list': '已安装固件兼容列表缺失或过大',
  'Invalid installed-firmware compatibility entry': '已安装固件兼容条目无效',
  'Select the firmware package again': '请重新选择固件包',
  'Invalid device identity': '设备标识无效',
  'Incomplete device backup; no firmware was written': '设备备份不完整；未写入任何固件',
  'Backup checksum mismatch': '备份校验和不匹配',
  'Backup read-back failed; update cancelled': '备份回读失败；更新已取消',
  'This device uses a different partition layout. Ask the owner to migrate it before using this updater':
    '此设备使用不同的分区布局。使用此更新器前，请让所有者为其迁移分区',
  'Installed firmware is not a recognized Tavix V2 release. No changes were made. Use the owner\'s USB recovery tool for a blank, modified or damaged device':
    '已安装的固件不是可识别的 Tavix V2 版本。未做任何更改。空白、修改过或损坏的设备请使用所有者提供的 USB 恢复工具',
  'Could not load the language preference': '无法读取语言偏好',
  'Could not save the language preference': '无法保存语言偏好',
  'Choose English or Simplified Chinese': '请选择英文或简体中文',
});

const has = (key) => Object.hasOwn(chinese, key);

// Texts that carry values, tried in order. The first eleven must match the
// whole text; the last three only look at its start and drop the detail,
// which is a system error text that stays in the log in English.
const patterns = [
  [/^Tavix Updater (\S+)$/, (m) => `${productName} ${m[1]}`],
  [/^(\d+) events?$/, (m) => `${m[1]} 条记录`],
  [/^Expected 16 MB flash, found (.+)\. No changes were made\.$/,
    (m) => `设备应有 16 MB 闪存，实际为${m[1] === 'an unknown size' ? '未知容量' : ` ${m[1]}`}。未做任何更改。`],
  [/^Connected to device (.+)\.$/, (m) => `已连接设备 ${m[1]}。`],
  [/^Package validated: Tavix (.+) \/ V2 Rev1\.1\.$/, (m) => `固件包已通过检查：Tavix ${m[1]} / V2 Rev1.1`],
  [/^Offline updater ready\. Backups: (.+)$/, (m) => `本地更新器已就绪。备份位置：${m[1]}`],
  [/^Installed firmware: (.+)\. Selected firmware: (.+)\.$/, (m) => `已安装固件：${m[1]}。所选固件：${m[2]}。`],
  [/^Backup saved: (.+)$/, (m) => `备份已保存：${m[1]}`],
  [/^Reusing verified pre-update backup: (.+)$/, (m) => `正在使用已校验的更新前备份：${m[1]}`],
  [/^Update complete: (.+)\. (Restart requested\.|Manual restart needed\.)$/,
    (m) => `更新完成：${m[1]}。${m[2] === 'Restart requested.' ? '已请求重启。' : '需要手动重启。'}`],
  [/^Unexpected package entry: (.+)$/, (m) => `固件包中有意外的文件：${m[1]}`],
  [/^Invalid package manifest: /, () => '固件包清单无效。请重新下载固件包。'],
  [/^Cannot create backup folder: /, () => '无法创建备份文件夹。请检查磁盘空间和文件夹权限。'],
  [/^Backup could not be saved; update cancelled: /, () => '无法保存备份，更新已取消。请检查磁盘空间和文件夹权限。'],
];

// Error texts that no rule knows, by what they say (letter case ignored).
// "Followed later" may span lines, since library errors can carry several.
const errorClasses = [
  [/disconnect|device[\s\S]*lost|USB disconnected/i, 'USB 连接已断开。请检查数据线，然后重新连接 Tavix。'],
  [/open[\s\S]*serial|port[\s\S]*open|port[\s\S]*busy|already[\s\S]*open|access[\s\S]*denied/i,
    '无法打开 USB 串口。请关闭其他串口工具，检查访问权限后重试。'],
  [/timed?\s*out|No serial data|Serial data stream stopped/i, 'USB 通信超时。请检查数据线，重新连接 Tavix 后重试。'],
  [/Failed to fetch|Network request|NetworkError/i, '无法连接本地更新器。请重新打开更新器应用程序。'],
];
const errorFallback = `操作未完成。请查看“${activityName}”中的原始诊断信息，然后重试。`;

/// "zh-CN" or "en" when the value is exactly that code, otherwise null.
export function normalizeLanguage(value) {
  return value === 'zh-CN' || value === 'en' ? value : null;
}

/// The page language for a browser's ordered language tags: the first tag
/// that is Chinese or English decides; "en" when none does.
export function detectLanguage(tags = []) {
  for (const tag of Array.isArray(tags) ? tags : []) {
    const t = String(tag).toLowerCase();
    if (t === 'zh' || t.startsWith('zh-')) return 'zh-CN';
    if (t === 'en' || t.startsWith('en-')) return 'en';
  }
  return 'en';
}

/// The text to show for a source text; unknown texts and every text in
/// English come back unchanged.
export function translate(source, language = 'en') {
  const text = String(source);
  if (language !== 'zh-CN') return text;
  const key = text.trim();
  if (has(key)) return chinese[key];
  for (const [pattern, render] of patterns) {
    const m = pattern.exec(text);
    if (m) return render(m);
  }
  return text;
}

/// Like translate, but in Chinese an error text that no rule knows is
/// replaced by the message of its class, so no English error reaches the
/// status panel.
export function translateError(text, language = 'en') {
  const source = String(text);
  const shown = translate(source, language);
  if (language !== 'zh-CN' || shown !== source) return shown;
  for (const [pattern, message] of errorClasses) {
    if (pattern.test(source)) return message;
  }
  return errorFallback;
}

function inExcludedElement(element) {
  for (let e = element; e; e = e.parentElement) {
    const name = e.localName;
    if (name === 'script' || name === 'style') return true;
    if (e.hasAttribute('data-i18n')) return true;
    if (e.id === 'notes' || e.id === 'log') return true;
    if (e.classList && e.classList.contains('language-switch')) return true;
  }
  return false;
}

function collectText(node, into) {
  for (const child of node.childNodes) {
    if (child.nodeType === 3) into.push(child);
    else collectText(child, into);
  }
  return into;
}

/// Binds the static texts and accessible labels of a document to their
/// catalogue keys, so that localize can re-render them. Runs once, before
/// the first localize.
export function annotate(doc = globalThis.document) {
  if (!doc) return;
  const root = doc.body ?? doc;
  const owner = root.ownerDocument ?? root;
  // Collected first: binding below replaces nodes in the tree.
  for (const node of collectText(root, [])) {
    const parent = node.parentElement;
    if (!parent) continue;
    const key = node.nodeValue.trim();
    if (!has(key) || inExcludedElement(parent)) continue;
    if (parent.childNodes.length === 1) {
      parent.setAttribute('data-i18n', key);
    } else {
      // A wrapper keeps drawings and markers beside the text untouched.
      const span = owner.createElement('span');
      span.setAttribute('data-i18n', key);
      span.textContent = node.nodeValue;
      parent.replaceChild(span, node);
    }
  }
  for (const element of root.querySelectorAll('[aria-label]')) {
    const label = element.getAttribute('aria-label');
    if (has(label)) element.setAttribute('data-i18n-aria-label', label);
  }
}

/// Binds one element to a source text and shows its translation.
export function setText(element, source, language = 'en') {
  const text = String(source);
  element.setAttribute('data-i18n', text);
  element.textContent = translate(text, language);
}

/// Re-renders every bound text and label, the document language and title.
export function localize(doc = globalThis.document, language = 'en') {
  const lang = normalizeLanguage(language) ?? 'en';
  for (const element of doc.querySelectorAll('[data-i18n]')) {
    element.textContent = translate(element.getAttribute('data-i18n'), lang);
  }
  for (const element of doc.querySelectorAll('[data-i18n-aria-label]')) {
    element.setAttribute('aria-label', translate(element.getAttribute('data-i18n-aria-label'), lang));
  }
  doc.documentElement.setAttribute('lang', lang);
  doc.title = translate('Tavix Updater', lang);
}
