// The words of the pages on Linux against a fake back end on a paused clock:
// the desktop's names for its parts and keys (the other system's stay for it),
// what the helper brings on this machine and its errors, the age of each
// location's index, cards of folders inside or taken in by a larger location,
// and counts in the singular.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from './harness.mjs';
import { FakeSession, calls } from './fake_page.mjs';

const NOW = Date.parse('2026-03-01T10:00:01Z');   // the paused clock of fake_page.mjs
const WINDOWS = `() => ({ platform_info: () => ({ sep: '\\\\', os: 'windows', version: '0.9.31' }) })`;
const HOME = `() => ({
  list_volumes: () => [{ root: '/', label: '/', fs: 'ext4', ntfs: false, remote: false, unc: null, capacity: 1000, free: 500 },
                       { root: '/home', label: '/home', fs: 'btrfs', ntfs: false, remote: false, unc: null, capacity: 1000, free: 500 }],
  list_indexed: () => [{ vol: 1, root: '/home/ann', files: 1, dirs: 1, total_bytes: 4096, elapsed_ms: 50, method: 'WALK',
                         live: false, restored: true, scanned_ms: ${NOW} - 3 * 60000 }],
  set_space_gen: () => null,
  list_dir: (a) => ({ vol: 1, frn: 5, path: '/home/ann', total: 4096, items: [], truncated: false,
                      crumbs: [{ frn: 5, name: '/home/ann' }], capacity: 1000, free: 500 }),
})`;

let browser, session;
test.before(async () => { browser = await launchBrowser(); session = new FakeSession(browser); });
test.after(async () => { await session.close(); await browser.close(); });
const open = (handlers, opts = {}) => session.open('index.html', { handlers, ...opts });
const text = (p, sel) => p.textContent(sel);
const card = (root) => '#volumes .vol[data-root="' + root + '"]';

// Every text, tooltip and placeholder of the page, shown or not (its scripts aside).
const allWords = (p) => p.evaluate(() => {
  const out = [];
  const texts = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT,
    { acceptNode: (n) => (n.parentElement.closest('script, style') ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT) });
  for (let n = texts.nextNode(); n; n = texts.nextNode()) out.push(n.textContent);
  for (const e of document.querySelectorAll('[title]')) out.push(e.title);
  for (const e of document.querySelectorAll('[placeholder]')) out.push(e.placeholder);
  return out.join('\n');
});
const OTHER_SYSTEM = /Recycle Bin|Explorer|Windows|Finder|AppData|Program Files|NTFS master|MFT|⌘|⌥|\\\\server|D:\\folder/;

test('Linux: the Trash, the file manager and the system areas of this system; no word of the other one', async () => {
  const p = await open(HOME);
  await p.evaluate(() => { collectorAdd('/home/ann/a.txt', 2048); updateCollector(); });
  await p.click('#collectorBtn');
  await p.click('#cpDelete');
  assert.equal(await text(p, '#cmTitle'), 'Move 1 item (2.0 KB) to the Trash?');
  assert.equal(await text(p, '#cmOk'), 'Move to Trash');
  await screenshot(p, 'words-linux-confirm');
  await p.click('#cmCancel');
  assert.equal(await text(p, '#cpDelete'), 'Move to Trash…');
  await p.click('#collectorBtn');
  assert.equal(await text(p, '#openLocBtn'), 'Open in Files');
  assert.equal(await text(p, '#ctxmenu [data-act="reveal"]'), 'Show in Files');
  assert.match(await p.getAttribute('#sysToggle', 'title'), /^Include results from \/usr, \/var\/lib, \/etc, caches, the Trash, node_modules/);
  assert.equal(await p.getAttribute('#pathInput', 'placeholder'), '…or a path such as /mnt/share');
  assert.match(await text(p, '#allocExpl'), /as ls -l and Files show them/);
  assert.match(await p.evaluate(() => overheadHint('/home/ann')), /inode tables/);
  assert.match(await p.evaluate(() => overheadHint('\\\\srv\\share')), /server volume/, 'a share keeps its own hint');
  assert.equal(await text(p, '#relaunch'), 'Relaunch with administrator rights instead');
  const words = await allWords(p);
  assert.equal(OTHER_SYSTEM.exec(words), null, 'a word of the other system: ' + (OTHER_SYSTEM.exec(words) || [''])[0]);
  await p.click('#cogBtn');
  await screenshot(p, 'words-linux-settings');
  assert.deepEqual(session.errors, []);
});

test('Windows keeps its own words', async () => {
  const p = await open(WINDOWS);
  await p.evaluate(() => { collectorAdd('D:\\a.txt', 2048); collectorAdd('D:\\b.txt', 1024); updateCollector(); });
  await p.click('#collectorBtn');
  await p.click('#cpDelete');
  assert.equal(await text(p, '#cmTitle'), 'Delete 2 items (3.0 KB) to the Recycle Bin?');
  assert.equal(await text(p, '#cmOk'), 'Delete to Recycle Bin');
  assert.equal(await text(p, '#openLocBtn'), 'Open in Explorer');
  assert.equal(await text(p, '#ctxmenu [data-act="reveal"]'), 'Reveal in Explorer');
  assert.match(await p.getAttribute('#sysToggle', 'title'), /Windows, Program Files, AppData, Recycle Bin/);
  assert.equal(await p.getAttribute('#pathInput', 'placeholder'), '…or \\\\server\\share or D:\\folder');
  assert.match(await text(p, '#elevText'), /one Windows approval/);
  assert.equal(await text(p, '#enableHelper'), 'Enable fast scans');
});

test('quick search: the reveal key is named as this desktop names it', async () => {
  const p = await session.open('spotlight.html', { handlers: '() => ({})' });
  await p.clock.runFor(10);
  assert.equal(await text(p, '#hint'), 'Type to search everything Vorlisk has indexed · ↑↓ to move · ⏎ open · Super+⏎ reveal · esc to close');
  assert.equal((await calls(p, 'platform_info')).length, 1);
  await screenshot(p, 'words-spotlight-hint');
  // a file of no bytes reads "0 B", as in the main window; a folder without a total shows none
  await p.evaluate(() => { window.__fake.handlers.quick_search = () => [
    { path: '/home/ann/empty.txt', is_dir: false, size: 0, mtime_ms: 0 }, { path: '/home/ann/dir', is_dir: true, size: 0, mtime_ms: 0 }]; });
  await p.fill('#q', 'e');
  await p.clock.runFor(200);
  assert.deepEqual(await p.$$eval('#results .row .sz', (s) => s.map((x) => x.textContent)), ['0 B', '']);
});

test('the helper banner says what the helper brings to this machine, and the real errors', async () => {
  const p = await open(`() => Object.assign((${HOME})(), {
    helper_running: () => false,
    helper_install: () => { throw 'pkexec, which asks for administrator rights, is not installed — install the pkexec package, or run "sudo /usr/bin/vorlisk --install-service" in a terminal'; },
    relaunch_elevated: () => { throw 'could not relaunch: pkexec was not found in /usr/bin, /bin, /usr/sbin or /sbin'; },
  })`);
  await p.clock.runFor(10);
  // One truth with the cards, which say "◐ checked every N s" without the helper.
  assert.equal(await text(p, '#elevText'), 'Vorlisk runs without administrator rights: scans walk folder by folder, and each location is ' +
    'checked for changes every few seconds instead of followed live. ' +
    'The helper, turned on once with one administrator approval, keeps /, /home live and scans / fast, reading the volume in one pass.');
  assert.equal(await text(p, '#enableHelper'), 'Turn on the helper');
  await screenshot(p, 'words-helper-banner');
  await p.click('#enableHelper');
  await p.clock.runFor(10);
  assert.equal(await text(p, '#elevText'), 'Could not turn on the helper: pkexec, which asks for administrator rights, is not installed — ' +
    'install the pkexec package, or run "sudo /usr/bin/vorlisk --install-service" in a terminal');
  await p.click('#relaunch');
  await p.clock.runFor(10);
  assert.equal(await text(p, '#elevText'), 'Could not relaunch: pkexec was not found in /usr/bin, /bin, /usr/sbin or /sbin');
  await screenshot(p, 'words-helper-error');

  // no volume it can read in one pass: no promise of fast scans
  const q = await open(`() => ({ helper_running: () => false, list_volumes: () => [
    { root: '/', label: '/', fs: 'overlay', ntfs: false, remote: false, unc: null, capacity: null, free: null }] })`);
  assert.match(await text(q, '#elevText'), /keeps \/ live; fast scans need a volume it can read in one pass \(ext2\/3\/4 or NTFS\), and this machine has none\.$/);
});

test('every location card tells the age of its index, or that it is live', async () => {
  const p = await open(HOME);
  assert.equal(await text(p, card('/home/ann') + ' .stats'), '1 file · 1 folder, 4.0 KB\nrestored from cache in 50 ms (WALK) · scanned 3 min ago');
  await p.evaluate((now) => window.__fake.emit('index-restored', { vol: 2, root: '/srv', files: 1, dirs: 0, total_bytes: 1,
    elapsed_ms: 1, method: 'WALK', live: true, restored: true, scanned_ms: now - 86400000 }), NOW);
  assert.match(await text(p, card('/srv') + ' .stats'), /● live$/);
  await screenshot(p, 'words-card-age');
  await p.clock.runFor(60 * 60000);
  assert.match(await text(p, card('/home/ann') + ' .stats'), / · scanned 1 hour ago$/);
  await p.clock.runFor(2 * 24 * 60 * 60000);
  assert.match(await text(p, card('/home/ann') + ' .stats'), / · scanned 2 days ago$/);
});

test('folder cards: taken in by a larger location, inside an indexed one', async () => {
  const p = await open(`() => Object.assign((${HOME})(), {
    scan_path: (a) => { throw 'COVERED|/home/ann|' + a.path + ' is already searchable inside the /home/ann index. Rescan /home/ann to refresh it.'; },
  })`);
  // a folder inside the indexed one: no Rescan of its own, the covering location's instead
  await p.fill('#pathInput', '/home/ann/docs');
  await p.press('#pathInput', 'Enter');
  await p.clock.runFor(10);
  assert.equal(await p.isVisible(card('/home/ann/docs') + ' .scan'), false);
  assert.deepEqual(await p.$$eval(card('/home/ann/docs') + ' button:not(.hidden)', (b) => b.map((x) => x.textContent)),
    ['Rescan /home/ann', '✕']);
  await screenshot(p, 'words-card-covered');
  // a location taken in by a larger one says so on its card
  await p.evaluate(() => window.__fake.emit('index-removed', { vol: 1, root: '/home/ann', into: '/home' }));
  assert.equal(await text(p, card('/home/ann') + ' .stats'), 'Now part of /home — its files are searched and explored there.');
  assert.equal(await p.isVisible(card('/home/ann') + ' .scan'), false);
  await screenshot(p, 'words-card-absorbed');
  // once /home goes, the card has nothing to point to
  await p.evaluate(() => window.__fake.emit('index-removed', { vol: 3, root: '/home' }));
  assert.equal(await p.$$eval(card('/home/ann'), (c) => c.length), 0);
  assert.equal(await text(p, card('/home') + ' .stats'), 'Not scanned.');
});

test('one is singular: a match, a safe file, an item, a location; an empty file is 0 B everywhere', async () => {
  const p = await open(`() => Object.assign((${HOME})(), {
    search: () => ({ total: 1, bytes: 0, elapsed_ms: 1, indexed: 2, sorted: true, roots: ['/home/ann'] }),
    fetch_results: () => [{ path: '/home/ann/empty.txt', is_dir: false, size: 0, mtime_ms: 0 }],
    audit_folder: () => ({ total: 1, total_bytes: 10, covered: 1, damaged_covered: 0, unique: ['/home/ann/u'], mismatched: [], lost: [],
                           safe_paths: [['/home/ann/s', 10]], elapsed_ms: 5 }),
  })`);
  assert.equal(await text(p, '#footLeft'), '1 location indexed — 2 files + folders in memory');
  await p.fill('#query', 'empty');
  await p.clock.runFor(400);
  assert.match(await text(p, '#searchMeta'), /^1 match in /);
  assert.equal(await text(p, '#spacer .hit .sz'), '0 B');
  await p.evaluate(() => { collectorAdd('/home/ann/empty.txt', 0); updateCollector(); });
  await p.click('#collectorBtn');
  assert.equal(await text(p, '#cpList .cpRow .sz'), '0 B');
  assert.match(await text(p, '#cpTotal'), /^1 item · 0 B/);
  await p.click('#collectorBtn');
  await screenshot(p, 'words-one-match');
  await p.evaluate(() => runAudit('/home/ann'));
  await p.clock.runFor(10);
  assert.equal(await text(p, '#apCollectSafe'), 'Collect 1 safe file (10 B)');
  assert.equal(await text(p, '#apVerdict'), '✓ Safe to delete — its one file (10 B) has a verified copy elsewhere');
  await screenshot(p, 'words-one-safe-file');
  assert.deepEqual(session.errors, []);
});
