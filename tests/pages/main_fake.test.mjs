// The main page against a fake back end on a paused clock: shared formatting,
// start-up, cards and scanning, banners and the update schedule, folder
// filters, the search routine, filter tokens, the result list and the content
// row. Timers, races, stale replies and back-end errors live here; the real
// back end is exercised in main_real.test.js.
import test from 'node:test';
import assert from 'node:assert/strict';
import { WAIT_MS, launchBrowser, screenshot } from './harness.mjs';
import { FakeSession, calls } from './fake_page.mjs';

// One indexed folder with a result set of window.__total rows.
const BASE = `() => {
  const total = () => (window.__total === undefined ? 1200 : window.__total);
  return {
    list_volumes: () => [{ root: '/', label: '/', fs: 'ext4', ntfs: false, remote: false, unc: null, capacity: 1000, free: 500 }],
    list_indexed: () => [{ vol: 1, root: '/data', files: 90, dirs: 10, total_bytes: 4096, elapsed_ms: 50, method: 'WALK', live: false, restored: false }],
    search: (a) => ({ total: total(), bytes: window.__bytes === undefined ? 5 * 1048576 : window.__bytes, elapsed_ms: 12.66,
                      indexed: 100, sorted: window.__sorted !== false, roots: ['/data'] }),
    fetch_results: (a) => {
      const out = [];
      for (let i = a.offset; i < Math.min(a.offset + Math.min(a.count, 500), total()); i++)
        out.push({ path: '/data/f' + String(i).padStart(6, '0'), is_dir: i % 10 === 3, size: i === 0 ? 0 : i * 100, mtime_ms: i === 1 ? 0 : 1772000000000 });
      return out;
    },
    sort_results: (a) => ({ applied: a.key === 'path' && total() > 200000 ? 'name' : a.key, elapsed_ms: 1 }),
  };
}`;
const withBase = (extra) => `() => Object.assign((${BASE})(), (${extra})())`;

let browser, session;
test.before(async () => { browser = await launchBrowser(); session = new FakeSession(browser); });
test.after(async () => { await session.close(); await browser.close(); });

const open = (handlers, opts = {}) => session.open('index.html', { handlers, ...opts });
const text = (p, sel) => p.textContent(sel);
async function type(p, s) {
  await p.fill('#query', s);
}
async function settle(p, ms = 100) { await p.clock.runFor(ms); }

test('shared formatting and path functions', async () => {
  const p = await open(BASE);
  const got = await p.evaluate(() => {
    const r = {};
    r.human = [0, 1023, 1024, 1048575, 2 ** 50, 1536].map(human);
    r.fmt = fmt(1234567);
    r.fmtDate = [fmtDate(0), fmtDate(-5), fmtDate(new Date(2026, 0, 2, 3, 4).getTime())];
    r.eta = [89, 90, 5399, 5400].map(fmtEta);
    r.server = ['\\\\nas.local\\media', '//me@box._smb._tcp.local./x', '//Srv.LOCAL', 'C:\\x'].map(serverOf);
    SEP = '\\';
    r.joinWin = [joinPath('C:\\', 'x'), joinPath('C:\\Users', 'x')];
    r.shortWin = ['c:\\users\\me\\downloads', 'c:\\temp', '\\\\server\\share\\dir'].map(shortEx);
    exList = ['c:\\users\\me'];
    r.exState = ['c:\\users\\me', 'c:\\users\\me\\docs', 'c:\\users\\medical'].map(exState);
    SEP = '/';
    r.joinPosix = [joinPath('/', 'x'), joinPath('/home', 'x')];
    r.loc = ['/', 'Z:', '\\\\srv\\s', '/data/x'].map(locLabel);
    return r;
  });
  assert.deepEqual(got, {
    human: ['0 B', '1023 B', '1.0 KB', '1024.0 KB', '1024.0 TB', '1.5 KB'],
    fmt: '1,234,567',
    fmtDate: ['', '', '2026-01-02 03:04'],
    eta: ['89 s', '2 min', '90 min', '1.5 h'],
    server: ['nas', 'box', 'Srv', ''],
    joinWin: ['C:\\x', 'C:\\Users\\x'],
    shortWin: ['…\\downloads', 'c:\\temp', '…\\dir'],
    exState: ['direct', 'inherited', ''],
    joinPosix: ['/x', '/home/x'],
    loc: ['local disk', 'not connected', 'not connected', 'folder'],
  });
});

test('start-up asks in order, shows the banner without elevation or helper, and scans on a first run', async () => {
  const vols = `[
    { root: 'C:', label: 'C:', fs: 'ext4', ntfs: false, remote: false, unc: null, capacity: null, free: null },
    { root: 'D:', label: 'D:', fs: 'NTFS', ntfs: true, remote: false, unc: null, capacity: 100, free: 9 },
    { root: 'Z:', label: 'Z:', fs: 'network', ntfs: false, remote: true, unc: '\\\\\\\\nas\\\\m', capacity: null, free: null }]`;
  let p = await open(`() => ({ list_volumes: () => ${vols}, has_caches: () => false, helper_running: () => { throw 'x'; },
                               scan_drive: () => new Promise(() => {}) })`);
  const order = (await calls(p)).map((c) => c.command);
  assert.deepEqual(order, ['platform_info', 'is_elevated', 'helper_running', 'list_volumes', 'list_excludes',
    'list_indexed', 'has_caches', 'scan_drive', 'get_keeper_rules', 'get_launch_at_login']);
  assert.deepEqual((await calls(p, 'scan_drive'))[0].args, { drive: 'D' });
  assert.equal(await p.isVisible('#elevBanner'), true);
  assert.equal(await text(p, '#footVersion'), 'Vorlisk 0.9.31');
  const cards = await p.$$eval('#volumes .vol:not(#addCard)', (cs) => cs.map((c) => [
    c.querySelector('.drv').textContent, c.querySelector('.fs').textContent, c.querySelector('.stats').textContent,
    c.querySelector('.cap').textContent, c.querySelector('.cap').style.color]));
  assert.deepEqual(cards, [
    ['C:', 'local disk', 'Not scanned.', '', ''],
    ['D:', 'local disk', 'First run — scanning automatically...', '100 B disk · 91% full', 'var(--bad)'],
  ]);
  assert.deepEqual(await p.$$eval('#addCard .pill', (b) => b.map((x) => [x.textContent, x.title])),
    [['🖥 Z:', 'Scan \\\\nas\\m']]);
  assert.equal(await p.isDisabled('#query'), true);
  assert.equal(await text(p, '#footLeft'), 'Nothing scanned yet.');

  // only network drives: nothing to scan; elevated: no helper question, no banner
  p = await open(`() => ({ is_elevated: () => true, has_caches: () => false, list_volumes: () => [
    { root: 'Z:', label: 'Z:', fs: 'network', ntfs: false, remote: true, unc: null, capacity: null, free: null }] })`);
  assert.deepEqual((await calls(p)).map((c) => c.command).filter((c) => /scan|helper/.test(c)), []);
  assert.equal(await p.isVisible('#elevBanner'), false);

  // caches but nothing restored yet: no scan, the footer says so until a restore arrives
  p = await open(`() => ({ list_volumes: () => ${vols} })`);
  assert.equal(await text(p, '#footLeft'), 'Restoring cached indexes...');
  assert.equal((await calls(p, 'scan_drive')).length, 0);
  await p.evaluate(() => window.__fake.emit('index-restored', { vol: 4, root: 'D:', files: 1000, dirs: 234,
    total_bytes: 1536, elapsed_ms: 1234, method: 'MFT', live: true, restored: true }));
  assert.equal(await text(p, '#footLeft'), '1 location indexed — 1,234 files + folders in memory');
  assert.equal(await p.$eval('#volumes .vol[data-root="D:"] .stats', (s) => s.textContent),
    '1,000 files · 234 folders, 1.5 KB\nrestored from cache in 1,234 ms (MFT) ● live');
  assert.equal(await p.isDisabled('#query'), false);
  assert.equal(await p.getAttribute('#query', 'placeholder'), 'Type to search...');
  assert.equal(await p.evaluate(() => document.activeElement.id), 'query');
});

test('each card says how its location is kept current', async () => {
  const p = await open(`() => ({ list_volumes: () => [], has_caches: () => true })`);
  const restored = (vol, root, extra) => p.evaluate(([v, r, e]) => window.__fake.emit('index-restored', Object.assign(
    { vol: v, root: r, files: 10, dirs: 2, total_bytes: 2048, elapsed_ms: 20, method: 'WALK', restored: true }, e)),
    [vol, root, extra]);
  await restored(1, '/srv/feed', { live: true, live_mode: 'feed', live_reason: '', live_period_s: 0 });
  await restored(2, '/home/ann', { live: false, live_mode: 'revalidate', live_reason: '', live_period_s: 30 });
  await restored(3, '/mnt/overlay', { live: false, live_mode: 'off', live_reason: 'overlayfs offers no change feed',
    live_period_s: 0, scanned_ms: Date.now() });
  await restored(4, '/mnt/sv', { live: true, live_mode: 'feed', live_reason: '', live_period_s: 0,
    live_via: 'btrfs generations' });
  const stats = (root) => text(p, `#volumes .vol[data-root="${root}"] .stats`);
  assert.equal(await stats('/srv/feed'), '10 files · 2 folders, 2.0 KB\nrestored from cache in 20 ms (WALK) ● live');
  assert.equal(await stats('/home/ann'), '10 files · 2 folders, 2.0 KB\nrestored from cache in 20 ms (WALK) ◐ checked every 30 s');
  assert.equal(await stats('/mnt/overlay'),
    '10 files · 2 folders, 2.0 KB\nrestored from cache in 20 ms (WALK) · scanned just now\nlive updates off: overlayfs offers no change feed');
  // a btrfs subvolume the feed cannot mark says how it is kept live
  assert.equal(await stats('/mnt/sv'), '10 files · 2 folders, 2.0 KB\nrestored from cache in 20 ms (WALK) ● live (btrfs generations)');
  assert.match(await p.getAttribute('#volumes .vol[data-root="/mnt/sv"] .stats .good:last-child', 'title'), /searched every second/);
  await p.evaluate(() => window.__fake.emit('index-update', { vol: 4, root: '/mnt/sv', files: 11, dirs: 2, total_bytes: 3072, changes: 2 }));
  assert.equal(await stats('/mnt/sv'), '11 files · 2 folders, 3.0 KB\n● live (btrfs generations) — 2 changes applied');
  await screenshot(p, 'cards-live-modes');
  // changes found by the folder checks keep the card's own words
  await p.evaluate(() => window.__fake.emit('index-update', { vol: 2, root: '/home/ann', files: 11, dirs: 2, total_bytes: 3072, changes: 3 }));
  assert.equal(await stats('/home/ann'), '11 files · 2 folders, 3.0 KB\n◐ checked every 30 s — 3 changes applied');
});

test('a location restored while start-up runs keeps one card', async () => {
  const p = await open(`() => ({
    list_volumes: () => new Promise((res) => { window.__volsReply = res; }),
    list_indexed: () => [{ vol: 2, root: '/', files: 5, dirs: 1, total_bytes: 10, elapsed_ms: 3, method: 'WALK', live: false, restored: true }],
  })`);
  await p.evaluate(() => window.__fake.emit('index-restored', { vol: 2, root: '/', files: 5, dirs: 1, total_bytes: 10, elapsed_ms: 3, method: 'WALK', live: false, restored: true }));
  await p.evaluate(() => window.__volsReply([{ root: '/', label: '/', fs: 'ext4', ntfs: false, remote: false, unc: null, capacity: null, free: null }]));
  await settle(p, 10);
  assert.equal(await p.$$eval('#volumes .vol[data-root="/"]', (c) => c.length), 1);
  assert.equal(await p.$eval('#volumes .vol:last-child', (c) => c.id), 'addCard');
  // its Scan button scans the mount as a path
  await p.evaluate(() => window.__fake.hold('scan_path'));
  await p.click('#volumes .vol[data-root="/"] .scan');
  assert.deepEqual((await calls(p, 'scan_path'))[0].args, { path: '/' });
});

// df's figures: used is the host's (the blocks kept for root are neither used
// nor free) and the share full is used / (used + free), rounded up.
test('a disk card shows the share full as df does and names the blocks kept for root', async () => {
  const p = await open(`() => ({ list_indexed: () => [], list_volumes: () => [
    { root: '/', label: '/', fs: 'ext4', ntfs: false, remote: false, unc: null, capacity: 1000, free: 240, used: 460 },
    { root: '/srv', label: '/srv', fs: 'xfs', ntfs: false, remote: false, unc: null, capacity: 1000, free: 333, used: 667 }] })`);
  const cap = (root) => p.$eval('#volumes .vol[data-root="' + root + '"] .cap', (c) => [c.textContent, c.title, c.style.color]);
  assert.deepEqual(await cap('/'), ['1000 B disk · 66% full', '460 B used · 240 B free of 1000 B · 300 B kept for the system (root)', '']);
  assert.deepEqual(await cap('/srv'), ['1000 B disk · 67% full', '667 B used · 333 B free of 1000 B', '']);
  await screenshot(p, 'main-card-df-figures');
});

test('scan progress, the finished scan, live updates and forgetting', async () => {
  const p = await open(`() => ({ list_indexed: () => [], list_volumes: () => [
    { root: '/', label: '/', fs: 'ext4', ntfs: false, remote: false, unc: null, capacity: 1000, free: 240 }] })`);
  await p.evaluate(() => window.__fake.hold('scan_path'));
  const card = '#volumes .vol[data-root="/"]';
  assert.equal(await p.$eval(card + ' .cap', (c) => c.style.color), 'var(--warn)');
  await p.click(card + ' .scan');
  assert.equal(await text(p, card + ' .stats'), 'Starting scan...');
  assert.equal(await p.isDisabled(card + ' .scan'), true);
  const progress = async (payload) => {
    await p.evaluate((x) => window.__fake.emit('scan-progress', x), payload);
    return p.$eval(card + ' .stats', (s) => [s.textContent, !!s.querySelector('.pbar.indet'), !!s.querySelector('.pbar')]);
  };
  assert.deepEqual(await progress({ root: '/', entries: 12345, pct: 40, phase: 0, eta_s: 95, est: true }),
    ['Scanning... 12,345 entries found (~40% · about 2 min left)', false, true]);
  assert.equal(await p.$eval(card + ' .pbar .fill', (f) => f.style.width), '40%');
  assert.deepEqual(await progress({ root: '/', entries: 20000, pct: 255, phase: 0, eta_s: null, est: false }),
    ['Scanning... 20,000 entries found', true, true]);
  assert.deepEqual(await progress({ root: '/', entries: 30000, pct: 100, phase: 1, eta_s: null, est: false }),
    ['Building search index... 30,000 entries (100%)', false, true]);
  // a report for a root without a scanning card changes nothing
  await p.evaluate(() => window.__fake.emit('scan-progress', { root: '/other', entries: 1, pct: 1, phase: 0, eta_s: null, est: false }));

  await p.evaluate(() => window.__fake.release('scan_path', 0,
    { vol: 3, root: '/', files: 3000, dirs: 500, total_bytes: 1048576, elapsed_ms: 700, method: 'WALK', live: false, restored: false }));
  await settle(p, 10);
  assert.equal(await text(p, card + ' .stats'), '3,000 files · 500 folders, 1.0 MB\n700 ms (5,000/s, WALK)');
  assert.equal(await text(p, card + ' .scan'), 'Rescan');
  assert.equal(await p.isVisible(card + ' .explore'), true);
  assert.equal(await p.getAttribute(card + ' .x', 'title'), 'Remove from index (deletes its cache too)');

  await p.evaluate(() => window.__fake.emit('index-update', { vol: 3, drive: '/', files: 3001, dirs: 500, total_bytes: 1048577, changes: 1234 }));
  assert.equal(await text(p, card + ' .stats'), '3,001 files · 500 folders, 1.0 MB\n● live — 1,234 changes applied');
  assert.equal(await text(p, '#footLeft'), '1 location indexed — 3,501 files + folders in memory');

  // forgetting a local mount's card puts it back to "Not scanned."; a failure of the back end is ignored
  await p.evaluate(() => { window.__fake.handlers.forget_volume = () => { throw 'volume not found'; }; });
  await p.click(card + ' .x');
  await settle(p, 10);
  assert.deepEqual((await calls(p, 'forget_volume'))[0].args, { vol: 3 });
  assert.equal(await text(p, card + ' .stats'), 'Not scanned.');
  assert.equal(await text(p, card + ' .scan'), 'Scan');
  assert.equal(await p.isVisible(card + ' .x'), false);
  assert.equal(await text(p, '#footLeft'), 'Nothing scanned yet.');
});

test('the two marked scan errors offer their way out; other errors show as text', async () => {
  const p = await open(`() => ({ list_indexed: () => [], list_volumes: () => [
    { root: 'D:', label: 'D:', fs: 'NTFS', ntfs: true, remote: false, unc: null, capacity: null, free: null },
    { root: 'Z:', label: 'Z:', fs: 'network', ntfs: false, remote: true, unc: '\\\\\\\\server\\\\share', capacity: null, free: null }],
    scan_path: (a) => {
      if (a.path === 'D:\\\\Data') throw 'COVERED|D:|D:\\\\Data is already searchable inside the D: index. Rescan D: to refresh it.';
      if (a.path === '/bad') throw 'could not open <b>/bad</b> — "denied"';
      return new Promise(() => {});
    },
    scan_drive: (a) => a.drive === 'Z'
      ? Promise.reject('MAPPED|\\\\\\\\server\\\\share|Z: is a network drive mapped to \\\\\\\\server\\\\share.\\nline two')
      : new Promise(() => {}),
  })`);
  await p.fill('#pathInput', '  D:\\Data\\\\ ');
  await p.press('#pathInput', 'Enter');
  await settle(p, 10);
  const folder = '#volumes .vol[data-root="D:\\\\Data"]';
  assert.equal(await p.$eval(folder + ' .fs', (x) => x.textContent), 'folder');
  assert.equal(await p.$eval(folder + ' .stats .err', (x) => x.textContent),
    'D:\\Data is already searchable inside the D: index. Rescan D: to refresh it.');
  assert.equal(await p.getAttribute(folder + ' .x', 'title'), 'Dismiss');
  await p.click(folder + ' .stats button');
  await settle(p, 10);
  assert.equal(await p.$$eval(folder, (x) => x.length), 0);
  assert.deepEqual((await calls(p, 'scan_drive')).map((c) => c.args), [{ drive: 'D' }]);

  // a mapped-drive failure on a drive card: the card is tidied and the share scanned instead
  await p.evaluate(() => window.__fake.emit('index-restored', { vol: 9, root: 'Z:', files: 1, dirs: 1, total_bytes: 1, elapsed_ms: 1, method: 'WALK', live: false, restored: true }));
  await p.click('#volumes .vol[data-root="Z:"] .scan');
  await settle(p, 10);
  const z = '#volumes .vol[data-root="Z:"]';
  assert.equal(await p.$eval(z + ' .stats .err', (x) => x.textContent), 'Z: is a network drive mapped to \\\\server\\share.\nline two');
  assert.equal(await p.$eval(z + ' .stats button', (x) => x.textContent), 'Scan \\\\server\\share instead');
  await p.click(z + ' .stats button');
  await settle(p, 10);
  assert.equal(await p.$$eval(z, (x) => x.length), 0);   // not a local drive: removed
  const share = await p.$$eval('#volumes .vol', (cs) => cs.filter((c) => c.dataset.root === '\\\\server\\share')
    .map((c) => [c.querySelector('.fs').textContent, c.querySelector('.stats').textContent]));
  assert.deepEqual(share, [['not connected', 'Starting scan...']]);
  assert.deepEqual((await calls(p, 'scan_path')).at(-1).args, { path: '\\\\server\\share' });

  // any other error is shown unchanged, as text
  await p.fill('#pathInput', '/bad/');
  await p.click('#addCard .prow button');
  await settle(p, 10);
  assert.equal(await p.$eval('#volumes .vol[data-root="/bad"] .stats', (x) => x.textContent), 'could not open <b>/bad</b> — "denied"');
  assert.equal(await p.$$eval('#volumes b', (x) => x.length), 0);
  await p.click('#volumes .vol[data-root="/bad"] .x');
  assert.equal(await p.$$eval('#volumes .vol[data-root="/bad"]', (x) => x.length), 0);
});

test('elevation banner: a declined approval shows the error and can be retried', async () => {
  const p = await open(`() => ({ helper_running: () => false, helper_install: () => { throw 'administrator approval was declined'; } })`);
  await p.click('#enableHelper');
  await settle(p, 10);
  assert.equal(await text(p, '#elevText'), 'Could not turn on the helper: administrator approval was declined');
  assert.equal(await p.isDisabled('#enableHelper'), false);
  await p.evaluate(() => { window.__fake.handlers.helper_install = () => null; window.__fake.handlers.restart_app = () => new Promise(() => {}); });
  await p.click('#enableHelper');
  await settle(p, 10);
  assert.equal(await text(p, '#elevText'), 'Helper on — restarting Vorlisk to switch over…');
  assert.deepEqual((await calls(p)).map((c) => c.command).slice(-3), ['helper_install', 'helper_install', 'restart_app']);
});

test('update checks come 8 to 68 s after load, then every 5.5 to 6.5 h; Later defers the banner', async () => {
  for (const [u, first] of [[0, 8000], [0.99999, 67999]]) {
    const p = await open(`() => ({ check_update: () => ({ version: '1.0.0', current: '0.9.31', notes: '', date: null }) })`,
      { before: `Math.random = () => ${u};` });
    await p.clock.runFor(first - 2);
    assert.equal((await calls(p, 'check_update')).length, 0);
    await p.clock.runFor(2);
    assert.equal((await calls(p, 'check_update')).length, 1, 'first check at ' + first);
  }
  // random 0 puts the periodic checks at 6 h - 30 min
  const p = await open(`() => ({ check_update: () => ({ version: '1.0.0', current: '0.9.31', notes: '', date: null }),
                                 install_update: () => { throw 'Download request failed with status: 404'; } })`,
    { before: 'Math.random = () => 0;' });
  await p.clock.runFor(8000);
  assert.equal(await p.isVisible('#updateBanner'), true);
  assert.equal(await text(p, '#updateBannerText'), 'Vorlisk 1.0.0 is available — you have 0.9.31.');
  assert.equal(await text(p, '#updateMeta'), 'v1.0.0 available (you have v0.9.31)');
  assert.equal(await text(p, '#updateBtn'), 'Update to v1.0.0 & restart');
  assert.equal(await p.$eval('#cogBtn', (b) => b.classList.contains('has-update')), true);
  await p.click('#updateLater');
  assert.equal(await p.isVisible('#updateBanner'), false);
  await p.clock.runFor(19800000 - 8000 - 10);
  assert.equal(await p.isVisible('#updateBanner'), false);
  await p.clock.runFor(20);
  assert.equal(await p.isVisible('#updateBanner'), true);
  // install failure re-enables the buttons and reports where the user asked
  await p.click('#updateNow');
  await settle(p, 10);
  assert.equal(await text(p, '#updateBannerText'), 'Update failed: Download request failed with status: 404');
  assert.equal(await p.isDisabled('#updateNow'), false);
  // a manual check of an up-to-date program keeps the found update offered
  await p.evaluate(() => { window.__fake.handlers.check_update = () => null; doCheckUpdate(false); });
  await settle(p, 10);
  assert.equal(await text(p, '#updateMeta'), 'You’re on the latest version.');
  assert.equal(await text(p, '#updateBtn'), 'Update to v1.0.0 & restart');
});

test('typing waits 80 ms (250 ms above 2,000,000 entries); a newer text goes out at once and stops the older search', async () => {
  const p = await open(BASE);
  await p.evaluate(() => window.__fake.hold('search'));
  for (const ch of 'repo') { await p.type('#query', ch); await p.clock.runFor(30); }
  await p.clock.runFor(49);
  assert.equal((await calls(p, 'search')).length, 0);
  await p.clock.runFor(1);
  // a new result asks for the rows of its view with it, and carries its number
  const view = await p.$eval('#results', (r) => Math.ceil(r.clientHeight / 24) + 1);
  const [{ seq: first, ...asked }] = (await calls(p, 'search')).map((c) => c.args);
  assert.deepEqual(asked, { query: 'repo', includeSystem: false, useAlloc: false, firstRows: view, firstOnly: true });
  assert.ok(Number.isSafeInteger(first) && first > 0, String(first));
  assert.equal(await text(p, '#searchMeta'), 'searching...');
  // typing while it is in flight sends each newer text after its pause, without
  // waiting, each numbered above the one before: the back end stops the older
  // evaluation at its next batch
  await p.type('#query', 'r');
  await p.clock.runFor(100);
  await p.type('#query', 't');
  await p.clock.runFor(100);
  const sent = (await calls(p, 'search')).map((c) => c.args);
  assert.deepEqual(sent.map((a) => a.query), ['repo', 'repor', 'report']);
  assert.ok(sent[0].seq < sent[1].seq && sent[1].seq < sent[2].seq, JSON.stringify(sent.map((a) => a.seq)));
  // the stopped search answers that it was overtaken; the one after it answers
  // late with hits of its text: neither touches the page
  await p.evaluate(() => window.__fake.release('search', 0, { superseded: true }));
  await p.clock.runFor(1);
  assert.equal(await text(p, '#searchMeta'), 'searching...');
  await p.evaluate(() => window.__fake.release('search', 1, { total: 7, bytes: 0, elapsed_ms: 1, indexed: 1, sorted: true, roots: ['/data'] }));
  await p.clock.runFor(1);
  assert.equal(await text(p, '#searchMeta'), 'searching...');
  assert.equal((await calls(p, 'search')).length, 3, 'a stopped or stale reply starts no search');
  await p.evaluate(() => window.__fake.release('search', 2, { total: 1204, bytes: 3650722202, elapsed_ms: 12.66,
    indexed: 1, sorted: true, roots: ['C:', 'D:'] }));
  await p.clock.runFor(1);
  assert.equal(await text(p, '#searchMeta'), '1,204 matches (3.4 GB in files) in 12.7 ms · searched C:, D: · system hidden · not indexed: /');
  await screenshot(p, 'search-newer-text-stops-older');

  // Escape empties the box and the list at once, without a command
  await p.evaluate(() => window.__fake.unhold('search'));
  await p.press('#query', 'Escape');
  assert.equal(await p.inputValue('#query'), '');
  assert.equal(await text(p, '#searchMeta'), '');
  assert.equal(await p.$eval('#spacer', (s) => s.style.height), '0px');
  assert.equal((await calls(p, 'search')).length, 3);

  // a large index pauses longer
  await p.evaluate(() => window.__fake.emit('index-update', { vol: 1, drive: '/', files: 2000000, dirs: 1, total_bytes: 1, changes: 1 }));
  await p.type('#query', 'x');
  await p.clock.runFor(249);
  assert.equal((await calls(p, 'search')).length, 3);
  await p.clock.runFor(1);
  assert.equal((await calls(p, 'search')).length, 4);
});

test('a first screen ahead of the count: its rows at once, nothing fetched, sorted or selected until the full reply', async () => {
  const p = await open(BASE);
  await p.evaluate(() => { window.__total = 4000000; window.__fake.hold('search'); });
  await type(p, 'item_');
  await settle(p);
  const view = await p.$eval('#results', (r) => Math.ceil(r.clientHeight / 24) + 1);
  const first = await p.evaluate((n) => {
    const rows = window.__fake.handlers.fetch_results({ offset: 0, count: n });
    window.__fake.release('search', 0, { partial: true, elapsed_ms: 0.2, rows });
    return rows.map((r) => r.path);
  }, view);
  await settle(p, 1);
  // the rows are drawn while the count is on its way; the full search goes
  // out at once, with the same arguments less the first-screen flag
  assert.deepEqual(await p.$$eval('.hit', (hs) => hs.map((h) => h.dataset.path)), first);
  assert.equal(await text(p, '#searchMeta'), 'searching...');
  const sent = (await calls(p, 'search')).map((c) => c.args);
  assert.equal(sent.length, 2);
  assert.equal(sent[0].firstOnly, true);
  const { firstOnly, ...rest } = sent[0];
  assert.deepEqual(sent[1], rest);
  assert.equal(await p.$eval('#spacer', (s) => s.style.height), view * 24 + 'px');
  await screenshot(p, 'search-first-screen-before-count');
  // the back end's result set is still the earlier one: the list asks it for nothing
  await p.$eval('#results', (r) => { r.scrollTop = r.scrollHeight; });
  await p.click('#resultsHead .h-size');
  await p.click('#resultsHead .h-cbx');
  await settle(p, 50);
  assert.equal((await calls(p, 'fetch_results')).length, 0);
  assert.equal((await calls(p, 'sort_results')).length, 0);
  assert.equal(await p.isVisible('#selBar'), false);
  // the count comes: the whole list, its margin fetched beyond the first screen
  await p.evaluate((n) => window.__fake.release('search', 1, { total: 4000000, bytes: 0, elapsed_ms: 140.2, indexed: 4000000,
    sorted: false, roots: ['/data'], rows: window.__fake.handlers.fetch_results({ offset: 0, count: n }) }), view);
  await settle(p, 50);
  assert.match(await text(p, '#searchMeta'), /^4,000,000 matches in 140\.2 ms · searched \/data/);
  assert.equal(await p.$eval('#spacer', (s) => parseFloat(s.style.height)), 15000000);
  const fetched = (await calls(p, 'fetch_results')).map((c) => c.args);
  assert.ok(fetched.length >= 1 && fetched.every((a) => a.offset >= view), JSON.stringify(fetched));
  assert.deepEqual((await p.$$eval('.hit', (hs) => hs.map((h) => h.dataset.path))).slice(0, view), first);
  await screenshot(p, 'search-first-screen-then-count');

  // a newer text while the first screen shows: the late full reply of the older one is dropped
  await type(p, 'item_9');
  await settle(p);
  await p.evaluate(() => window.__fake.release('search', 2, { partial: true, elapsed_ms: 0.1, rows: [{ path: '/data/old', is_dir: false, size: 1, mtime_ms: 1 }] }));
  await settle(p, 1);
  await type(p, 'item_99');
  await settle(p);
  await p.evaluate(() => window.__fake.release('search', 3, { total: 9, bytes: 0, elapsed_ms: 1, indexed: 1, sorted: true, roots: ['/data'] }));
  await settle(p, 1);
  assert.equal(await text(p, '#searchMeta'), 'searching...');
  assert.deepEqual((await calls(p, 'search')).slice(2).map((c) => [c.args.query, !!c.args.firstOnly]),
    [['item_9', true], ['item_9', false], ['item_99', true]]);
});

test('Escape during a search: the list ends empty even when a row fetch comes back late', async () => {
  const p = await open(BASE);
  await p.evaluate(() => { window.__fake.hold('search'); window.__fake.hold('fetch_results'); });
  await type(p, 'f');
  await settle(p);
  await p.press('#query', 'Escape');           // a search is in flight: the empty text clears the list at once
  await p.evaluate(() => window.__fake.release('search', 0, { total: 1200, bytes: 1, elapsed_ms: 1, indexed: 1, sorted: true, roots: ['/data'] }));
  await settle(p, 10);                         // the reply asked for rows, then the empty re-run cleared the list
  await p.evaluate(() => window.__fake.release('fetch_results', 0, [{ path: '/late', is_dir: false, size: 1, mtime_ms: 0 }]));
  await settle(p, 10);
  assert.equal(await p.$$eval('.hit', (h) => h.length), 0);
  assert.equal(await text(p, '#searchMeta'), '');
});

test('live updates refresh silently a second after the last one, never over a content result', async () => {
  const p = await open(withBase(`() => ({ content_search: () => ({ total: 2, scanned: 50, skipped: 1, skipped_cloud: 0, elapsed_ms: 2345 }) })`));
  await type(p, 'f');
  await settle(p);
  await p.click('#resultsHead .h-size');
  await settle(p, 10);
  await scrollList(p, 2400, true);
  await p.click('.hit[data-path="/data/f000101"] .cbx');
  const meta = await text(p, '#searchMeta');
  const before = (await calls(p, 'search')).length;
  for (let i = 0; i < 5; i++) {
    await p.evaluate((c) => window.__fake.emit('index-update', { vol: 1, drive: '/', files: 90, dirs: 10, total_bytes: 1, changes: c }), i);
    await p.clock.runFor(300);
  }
  assert.equal((await calls(p, 'search')).length, before);
  await p.clock.runFor(700);
  assert.equal((await calls(p, 'search')).length, before + 1);
  await settle(p, 10);
  // the sort is applied again, the scroll position, the selection and the meta line kept
  assert.deepEqual((await calls(p, 'sort_results')).map((c) => c.args), [
    { key: 'size', desc: true, useAlloc: false }, { key: 'size', desc: true, useAlloc: false }]);
  assert.equal(await p.$eval('#results', (r) => r.scrollTop), 2400);
  assert.equal(await text(p, '#selCount'), '1');
  assert.equal(await text(p, '#searchMeta'), meta);
  assert.equal(await text(p, '#resultsHead .h-size'), 'Size ▼');

  // a content result is left alone by the refresh
  await p.fill('#contentText', 'needle');
  await p.click('#contentGo');
  await settle(p, 10);
  assert.equal(await text(p, '#searchMeta'), '2 files containing "needle" · scanned 50 in 2.3 s · 1 skipped (>100 MB)');
  assert.equal(await text(p, '#contentMeta'), 'done — ✕ Clear to get the name matches back');
  assert.equal(await text(p, '#resultsHead .h-size'), 'Size');
  const n = (await calls(p, 'search')).length;
  await p.evaluate(() => window.__fake.emit('index-update', { vol: 1, drive: '/', files: 90, dirs: 10, total_bytes: 1, changes: 9 }));
  await p.clock.runFor(1100);
  assert.equal((await calls(p, 'search')).length, n);
  assert.equal(await p.$$eval('.hit', (h) => h.length), 2);
  // Enter in the emptied box brings the name matches back
  await p.fill('#contentText', '');
  await p.press('#contentText', 'Enter');
  await settle(p, 10);
  assert.equal((await calls(p, 'search')).length, n + 1);
  assert.equal(await p.isVisible('#contentClear'), false);
});

test('content row: no name result, back-end errors, cancel and progress', async () => {
  const p = await open(withBase(`() => ({ content_search: (a) => {
      if (a.text.length < 2) throw 'enter at least 2 characters';
      return new Promise((res, rej) => { window.__cancel = () => rej('cancelled'); });
    }, content_cancel: () => { window.__cancel(); return null; } })`));
  await p.fill('#contentText', 'ab');
  await p.click('#contentGo');
  assert.equal(await text(p, '#contentMeta'), 'search by name or filters first — contents are scanned within those results');
  assert.equal((await calls(p, 'content_search')).length, 0);
  await type(p, 'f');
  await settle(p);
  const metaBefore = await text(p, '#searchMeta');
  await p.fill('#contentText', 'a');
  await p.press('#contentText', 'Enter');
  await settle(p, 10);
  assert.equal(await text(p, '#contentMeta'), 'enter at least 2 characters');
  await p.fill('#contentText', 'abc');
  await p.click('#contentGo');
  assert.equal(await p.isVisible('#contentStop'), true);
  assert.equal(await p.isVisible('#contentGo'), false);
  await p.evaluate(() => window.__fake.emit('content-progress', { done: 1200, hits: 3, total: 5000 }));
  assert.equal(await text(p, '#contentMeta'), 'scanning 1,200 / 5,000 files · 3 hits');
  await p.evaluate(() => window.__fake.emit('content-progress', { done: 1300, hits: 1, total: 5000 }));
  assert.equal(await text(p, '#contentMeta'), 'scanning 1,300 / 5,000 files · 1 hit', 'one hit, not "1 hits"');
  await p.click('#contentStop');
  await settle(p, 10);
  assert.equal(await text(p, '#contentMeta'), 'cancelled');
  assert.equal(await text(p, '#searchMeta'), metaBefore);
  assert.equal(await p.isVisible('#contentGo'), true);
  // progress after the scan ended is ignored
  await p.evaluate(() => window.__fake.emit('content-progress', { done: 1, hits: 1, total: 1 }));
  assert.equal(await text(p, '#contentMeta'), 'cancelled');
});

test('filter controls rewrite the query tokens and read them back', async () => {
  const p = await open(BASE);
  await type(p, 'invoice mtime:>2024-01-01  pdf');
  await p.click('#cogBtn');
  assert.equal(await text(p, '#datePresets .on'), 'Custom…');
  assert.equal(await p.inputValue('#dateAfter'), '2024-01-01');
  await p.click('#datePresets [data-age="6m"]');
  assert.equal(await p.inputValue('#query'), 'invoice pdf modified:<6m');
  await p.click('#datePresets [data-age=""]');
  assert.equal(await p.inputValue('#query'), 'invoice pdf');
  await p.click('#typePresets [data-kind="dir"]');
  assert.equal(await p.inputValue('#query'), 'invoice pdf type:dir');
  // custom size waits for a value
  await p.click('#sizePresets [data-min="custom"]');
  assert.equal(await p.inputValue('#query'), 'invoice pdf type:dir');
  await p.fill('#sizeMin', '2.5');
  await p.selectOption('#sizeMinUnit', 'gb');
  await p.fill('#sizeMax', '10');
  await p.dispatchEvent('#sizeMax', 'change');
  assert.equal(await p.inputValue('#query'), 'invoice pdf type:dir size:>2.5gb size:<10mb');

  const readBack = async (q) => {
    await p.click('#spClose');
    await type(p, q);
    await p.click('#cogBtn');
    return p.evaluate(() => ({
      date: document.querySelector('#datePresets .on').textContent,
      size: document.querySelector('#sizePresets .on').textContent,
      type: document.querySelector('#typePresets .on').textContent,
      min: document.getElementById('sizeMin').value, unit: document.getElementById('sizeMinUnit').value,
      customShown: !document.getElementById('sizeCustom').classList.contains('hidden'),
    }));
  };
  const cases = [
    ['x size:>1mb', { size: '> 1 MB', customShown: false }],
    ['x size:>1MB', { size: '> 1 MB' }],
    ['x size:>2mb', { size: 'Custom…', min: '2', unit: 'mb', customShown: true }],
    ['x size:>3tb', { size: 'Custom…', min: '3', unit: '' }],
    ['x size:>1mb size:<5gb', { size: 'Custom…', min: '1', unit: 'mb' }],
    ['a type:folder', { type: 'Folders' }],
    ['a type:dir type:file', { type: 'Files' }],
    ['a modified:<7D', { date: 'Last 7 days' }],
    ['a modified:<8d', { date: 'Custom…' }],
    ['a modified:', { date: 'Any time' }],
  ];
  for (const [q, want] of cases) {
    const got = await readBack(q);
    for (const k of Object.keys(want)) assert.equal(got[k], want[k], q + ' ' + k);
  }
  // with tb the select has no unit, and applying writes plain bytes
  await readBack('x size:>3tb');
  await p.fill('#sizeMin', '3');
  await p.dispatchEvent('#sizeMin', 'change');
  assert.equal(await p.inputValue('#query'), 'x size:>3');
  // a click outside the panel closes it; one on the cog's icon toggles it instead
  await p.click('#footer');
  assert.equal(await p.isVisible('#settingsPanel'), false);
  await p.click('#cogBtn svg');
  assert.equal(await p.isVisible('#settingsPanel'), true);
});

test('"Search in:" chips narrow the scope; at least one stays on', async () => {
  const p = await open(withBase(`() => ({ list_indexed: () => [1, 2, 3].map((v) => ({ vol: v, root: '/r' + v,
    files: 1, dirs: 1, total_bytes: 1, elapsed_ms: 1, method: 'WALK', live: false, restored: false })) })`));
  assert.deepEqual(await p.$$eval('#scopeRow .scopechip', (c) => c.map((x) => x.textContent)), ['✓ /r1', '✓ /r2', '✓ /r3']);
  await type(p, 'f');
  await settle(p);
  await p.click('#scopeRow .scopechip >> nth=0');
  await p.click('#scopeRow .scopechip >> nth=2');
  await p.click('#scopeRow .scopechip >> nth=1');   // the last one on: nothing
  await settle(p, 10);
  assert.deepEqual(await p.$$eval('#scopeRow .scopechip', (c) => c.map((x) => x.textContent)), ['/r1', '✓ /r2', '/r3']);
  assert.deepEqual((await calls(p, 'search')).map((c) => c.args.scope), [undefined, [2, 3], [2]]);
  await p.click('#scopeRow .scopechip >> nth=0');
  await p.click('#scopeRow .scopechip >> nth=2');
  await settle(p, 10);
  assert.equal((await calls(p, 'search')).at(-1).args.scope, undefined);
  // one location: the row hides
  await p.evaluate(() => { dropVolUi(2, '/r2'); dropVolUi(3, '/r3'); });
  assert.equal(await p.isVisible('#scopeRow'), false);
});

test('result rows: cells, text-only names, sorting heads and the full-path fallback', async () => {
  const p = await open(withBase(`() => ({ fetch_results: (a) => [
    { path: '/d/<img src=x onerror="window.__owned=1">', is_dir: false, size: 0, mtime_ms: 0 },
    { path: '/d/&amp; "quoted" \\'s\\nnext', is_dir: true, size: 2048, mtime_ms: new Date(2026, 1, 3, 4, 5).getTime() }] })`));
  await p.evaluate(() => { window.__total = 2; });
  await type(p, 'x');
  await settle(p);
  const rows = await p.$$eval('.hit', (hs) => hs.map((h) => [h.className, h.dataset.path, h.dataset.size,
    Array.from(h.children).slice(1).map((c) => c.textContent), h.style.top]));
  assert.deepEqual(rows, [
    ['hit odd', '/d/<img src=x onerror="window.__owned=1">', '0', ['0 B', '', '📄 /d/<img src=x onerror="window.__owned=1">'], '0px'],
    ['hit dir', '/d/&amp; "quoted" \'s\nnext', '2048', ['2.0 KB', '2026-02-03 04:05', '📁 /d/&amp; "quoted" \'s\nnext'], '24px'],
  ]);
  assert.equal(await p.$$eval('#results img', (x) => x.length), 0);
  assert.equal(await p.evaluate(() => window.__owned), undefined);

  await p.click('#resultsHead .h-size');
  await settle(p, 10);
  assert.equal(await text(p, '#resultsHead .sorted'), 'Size ▼');
  await p.click('#resultsHead .h-size');
  await settle(p, 10);
  assert.equal(await text(p, '#resultsHead .sorted'), 'Size ▲');
  await p.click('#resultsHead .h-path');
  await settle(p, 10);
  assert.equal(await text(p, '#resultsHead .sorted'), 'Name & path ▲');
  assert.deepEqual((await calls(p, 'sort_results')).map((c) => [c.args.key, c.args.desc]), [['size', true], ['size', false], ['path', false]]);

  // over 200,000 hits the back end sorts by name; the tail is written once
  await p.evaluate(() => { window.__total = 250000; window.__fake.handlers.fetch_results = undefined; delete window.__fake.handlers.fetch_results; });
  await type(p, 'y');
  await settle(p);
  assert.equal(await p.$$eval('#resultsHead .sorted', (x) => x.length), 0);   // an ordinary search forgets the sort
  await p.click('#resultsHead .h-path');
  await settle(p, 10);
  await p.click('#resultsHead .h-path');
  await settle(p, 10);
  const meta = await text(p, '#searchMeta');
  assert.ok(meta.endsWith(' · sorted by name (too many rows for full-path sort)'), meta);
  assert.equal(meta.split(' · sorted').length, 2);
  assert.equal(await text(p, '#resultsHead .sorted'), 'Name & path ▼');
  // with no rows a head click sorts nothing
  await p.press('#query', 'Escape');
  await p.click('#resultsHead .h-size');
  assert.equal((await calls(p, 'sort_results')).length, 5);
});

// Scroll events come with the next rendered frame, in real time: wait for the
// fetch they cause (or, when none is expected, long enough to see none).
async function scrollList(p, y, expectFetch) {
  const n = (await calls(p, 'fetch_results')).length;
  await p.evaluate((v) => { document.getElementById('results').scrollTop = v; }, y);
  for (const end = Date.now() + (expectFetch ? WAIT_MS : 100); Date.now() < end;) {
    await new Promise((r) => setTimeout(r, 10));
    if ((await calls(p, 'fetch_results')).length > n) break;
  }
  await p.clock.runFor(1);
  return (await calls(p, 'fetch_results')).length - n;
}

test('the list draws the rows in view and a margin, and fetches the next window before the margin runs out', async () => {
  const p = await open(BASE, { viewport: { width: 1480, height: 940 } });
  await p.evaluate(() => { window.__total = 100000; });
  await type(p, 'f');
  await settle(p);
  const [view, over, refill, lead] = await p.evaluate(() => [document.getElementById('results').clientHeight, OVERSCAN, REFILL, LEAD]);
  assert.ok(refill * 24 > 400 && 2 * refill < lead && lead < 2 * over, 'a 400 px wheel step stays within the margin, ahead and behind');
  // at the top, the margin that would lie above the first row lies below the view
  const drawn = Math.ceil(view / 24) + 2 * over + 1;
  assert.equal(await p.$$eval('.hit', (h) => h.length), drawn);
  assert.equal(await p.$eval('#spacer', (s) => s.getBoundingClientRect().height), 2400000);
  // a new result asks for the rows in view first, then for their margin
  const ranges = (cs) => cs.map((c) => [c.args.offset, c.args.offset + c.args.count - 1]);
  assert.deepEqual(ranges(await calls(p, 'fetch_results')), [[0, Math.ceil(view / 24)], [Math.ceil(view / 24) + 1, drawn - 1]]);
  // the view scrolls on into the margin: no fetch until fewer than 2 * REFILL rows are left below it
  const room = (2 * over - 2 * refill) * 24;
  // the window fetched at y while the list scrolls down (up): LEAD rows below (above) the view
  const down = (y) => [Math.floor(y / 24) - (2 * over - lead), Math.ceil((y + view) / 24) + lead];
  const up = (y) => [Math.floor(y / 24) - lead, Math.ceil((y + view) / 24) + (2 * over - lead)];
  const asked = async () => ranges([(await calls(p, 'fetch_results')).at(-1)])[0];
  // rows that stay in the window stay on the page as they are: only the new ones are asked for and built
  const mark = (path) => p.evaluate((want) => { document.querySelector(`.hit[data-path="${want}"]`).__kept = true; }, path);
  const still = (path) => p.evaluate((want) => !!document.querySelector(`.hit[data-path="${want}"]`)?.__kept, path);
  assert.equal(await scrollList(p, 5, false), 0);
  assert.equal(await scrollList(p, room, false), 0);
  await mark('/data/f000100');
  assert.equal(await scrollList(p, room + 24, true), 1);
  assert.deepEqual(await asked(), [drawn, down(room + 24)[1]]);
  assert.equal(await still('/data/f000100'), true);
  assert.equal(await p.$eval('.hit', (h) => h.dataset.path), '/data/f' + String(down(room + 24)[0]).padStart(6, '0'));
  // a jump asks for the whole window
  assert.equal(await scrollList(p, 24 * 500, true), 1);
  assert.deepEqual(await asked(), down(24 * 500));
  assert.equal(await p.$eval('.hit', (h) => h.dataset.path), '/data/f' + String(down(24 * 500)[0]).padStart(6, '0'));
  // a row back up: fewer than 2 * REFILL rows lie above, so the window turns to lean up; the rows above come
  await mark('/data/f000520');
  assert.equal(await scrollList(p, 24 * 499, true), 1);
  assert.deepEqual(await asked(), [up(24 * 499)[0], down(24 * 500)[0] - 1]);
  assert.equal(await still('/data/f000520'), true);
  assert.deepEqual(await p.$$eval('.hit', (hs) => [hs.length, hs[0].dataset.path, hs.at(-1).dataset.path]),
                   [up(24 * 499)[1] - up(24 * 499)[0] + 1, '/data/f' + String(up(24 * 499)[0]).padStart(6, '0'),
                    '/data/f' + String(up(24 * 499)[1]).padStart(6, '0')]);
  await screenshot(p, 'main-results-scrolled');
  assert.equal(await scrollList(p, 24 * 498, false), 0);
  // while a window is on its way that holds the view, a further scroll asks for nothing
  await p.evaluate(() => window.__fake.hold('fetch_results'));
  assert.equal(await scrollList(p, 24 * 1000, true), 1);
  assert.equal(await scrollList(p, 24 * 1000 + 100, false), 0);
  // fast scrolling: a fetch overtaken by a newer one is dropped
  assert.equal(await scrollList(p, 24 * 9000, true), 1);
  const mk = (off) => Array.from({ length: 30 }, (_, i) => ({ path: '/z' + (off + i), is_dir: false, size: 1, mtime_ms: 0 }));
  await p.evaluate((r) => window.__fake.release('fetch_results', 1, r), mk(8990));
  await p.evaluate((r) => window.__fake.release('fetch_results', 0, r), mk(990));
  await settle(p, 10);
  assert.equal(await p.$eval('.hit', (h) => h.dataset.path), '/z8990');
  // a reply shorter than asked (hits gone since the search) is not asked for again
  await p.evaluate(() => {
    window.__fake.unhold('fetch_results');
    const full = window.__fake.handlers.fetch_results;
    window.__fake.handlers.fetch_results = (a) => full(a).slice(0, 30);
  });
  assert.equal(await scrollList(p, 24 * 20000, true), 1);
  assert.equal(await scrollList(p, 24 * 20000 + 30, false), 0);
});

test('a row fetch on its way leaves the view three 400 px wheel steps of drawn rows, down and up', async () => {
  const p = await open(BASE, { viewport: { width: 1480, height: 940 } });
  await p.evaluate(() => { window.__total = 100000; });
  await type(p, 'f');
  await settle(p);
  const max = await p.$eval('#results', (r) => r.scrollHeight - r.clientHeight);
  const covered = () => p.evaluate(() => {
    const top = virtualTop(), first = Math.floor(top / ROW);
    const last = Math.min(resultTotal - 1, Math.floor((top + $('results').clientHeight - 1) / ROW));
    return renderedRange.first <= first && renderedRange.last >= last;
  });
  // from the top down, and from the bottom up
  for (const [label, from, step] of [['down from the top', 0, 400], ['up from the bottom', max, -400]]) {
    if (from > 0) {
      assert.equal(await scrollList(p, from, true), 1, label);
      await settle(p, 10);
    }
    await p.evaluate(() => window.__fake.hold('fetch_results'));
    const held = await p.evaluate(() => window.__fake.heldCount('fetch_results'));
    let y = from, steps = 0;
    while (await scrollList(p, y += step, false) === 0) assert.ok(++steps < 20, label + ': no fetch after 20 steps');
    for (let k = 1; k <= 3; k++) {
      assert.equal(await scrollList(p, y += step, false), 0, label + ': the window on its way holds the view');
      assert.ok(await covered(), label + ': ' + k + ' steps after the fetch was asked for, the view is drawn');
    }
    await p.evaluate((i) => {
      window.__fake.unhold('fetch_results');
      window.__fake.release('fetch_results', i, window.__fake.handlers.fetch_results(window.__fake.callsOf('fetch_results').at(-1).args));
    }, held);
    await settle(p, 10);
    assert.ok(await covered(), label + ': the window came');
  }
});

test('a result set taller than the browser can draw still scrolls to its last row', async () => {
  const p = await open(BASE, { viewport: { width: 1480, height: 940 } });
  await p.evaluate(() => { window.__total = 5000000; });
  await type(p, 'f');
  await settle(p);
  const max = await p.$eval('#results', (r) => r.scrollHeight - r.clientHeight);
  assert.equal(await scrollList(p, max, true), 1);
  const last = await p.$$eval('.hit', (hs) => {
    const box = document.getElementById('results').getBoundingClientRect();
    const h = hs[hs.length - 1];
    const r = h.getBoundingClientRect();
    return { path: h.dataset.path, inView: r.bottom <= box.bottom + 1 && r.top >= box.top };
  });
  assert.deepEqual(last, { path: '/data/f4999999', inView: true });
  // a scroll of three pixel rows moves the scaled list some 24 rows, within the
  // drawn margin: nothing is fetched, and the drawn rows follow the new position
  assert.equal(await scrollList(p, max - 72, false), 0);
  const atTop = await p.evaluate(() => {
    const top = document.getElementById('results').scrollTop;
    const h = Array.from(document.querySelectorAll('.hit')).find((r) => r.offsetTop <= top && top < r.offsetTop + 24);
    return [h && h.dataset.path, '/data/f' + String(Math.floor(virtualTop() / 24)).padStart(6, '0')];
  });
  assert.equal(atTop[0], atTop[1]);
});

test('selection: ticks, select all in pages of 500, the 100,000 question, the bar', async () => {
  let dialog = null;
  const p = await open(BASE, { onDialog: (d) => { dialog = d.message(); (dialog.includes('150,000') && p.__accept ? d.accept() : d.dismiss()); } });
  await type(p, 'f');
  await settle(p);
  await p.click('.hit >> nth=2 >> .cbx');
  assert.equal(await text(p, '#selBar'), '1 selected' + 'Add to Collector' + 'Clear');
  assert.equal(await p.$eval('#resultsHead .h-cbx', (c) => c.indeterminate), true);
  const n0 = (await calls(p, 'fetch_results')).length;
  await p.click('#resultsHead .h-cbx');
  await settle(p, 10);
  assert.deepEqual((await calls(p, 'fetch_results')).slice(n0, n0 + 3).map((c) => [c.args.offset, c.args.count]), [[0, 500], [500, 500], [1000, 200]]);
  assert.equal(await text(p, '#selCount'), '1,200');
  assert.equal(await p.$eval('#resultsHead .h-cbx', (c) => [c.checked, c.indeterminate].join()), 'true,false');
  assert.equal(await p.$$eval('.hit.sel', (h) => h.length), await p.$$eval('.hit', (h) => h.length));
  // a double click on a row opens it; its checkbox click selects nothing else
  await p.dblclick('.hit >> nth=1 >> .p');
  assert.deepEqual((await calls(p, 'open_path')).map((c) => c.args.path), ['/data/f000001']);
  await p.click('#selCollect');
  assert.equal(await text(p, '#selCount'), '0');
  assert.equal(await p.isVisible('#selBar'), false);
  assert.match(await text(p, '#collectorBtn'), /1,200/);

  await p.evaluate(() => { window.__total = 150000; });
  await type(p, 'g');
  await settle(p);
  const before = (await calls(p, 'fetch_results')).length;
  await p.click('#resultsHead .h-cbx');
  await settle(p, 10);
  assert.equal(dialog, 'This search has 150,000 results — select the first 100,000?');
  assert.equal((await calls(p, 'fetch_results')).length, before);
  assert.equal(await p.$eval('#resultsHead .h-cbx', (c) => [c.checked, c.indeterminate].join()), 'false,false');
  p.__accept = true;
  await p.click('#resultsHead .h-cbx');
  await settle(p, 50);
  assert.equal(await text(p, '#selCount'), '100,000');
  assert.equal(await p.$eval('#resultsHead .h-cbx', (c) => c.indeterminate), true);
  // an ordinary search clears the selection
  await type(p, 'h');
  await settle(p);
  assert.equal(await text(p, '#selCount'), '0');
});

test('columns reorder by dragging and the order lasts; a bad stored order is ignored', async () => {
  const order = (p) => p.$$eval('#resultsHead .hcell', (c) => c.map((x) => x.dataset.col));
  let p = await open(BASE);
  await p.dragAndDrop('#resultsHead .h-path', '#resultsHead .h-size');
  assert.deepEqual(await order(p), ['path', 'size', 'date']);
  await p.dragAndDrop('#resultsHead .h-date', '#resultsHead .h-date');
  assert.deepEqual(await order(p), ['path', 'size', 'date']);
  assert.equal(await p.evaluate(() => localStorage.getItem('vlColOrder')), '["path","size","date"]');
  p = await open(BASE, { keepStorage: true });
  assert.deepEqual(await order(p), ['path', 'size', 'date']);
  await type(p, 'f');
  await settle(p);
  assert.deepEqual(await p.$eval('.hit', (h) => Array.from(h.children).map((c) => c.className)), ['cbx', 'p', 'sz', 'dt']);
  await p.dragAndDrop('#resultsHead .h-size', '#resultsHead .h-path');
  assert.deepEqual(await order(p), ['size', 'path', 'date']);
  for (const bad of ['["size","date"]', '["size","date","name"]', 'not json']) {
    p = await open(BASE, { storage: { vlColOrder: bad } });
    assert.deepEqual(await order(p), ['size', 'date', 'path'], bad);
  }
  // the two stored search settings
  p = await open(BASE, { storage: { includeSystem: '1', searchAllocSizes: '1' } });
  await type(p, 'f');
  await settle(p);
  const { seq, ...asked } = (await calls(p, 'search'))[0].args;
  assert.deepEqual(asked, { query: 'f', includeSystem: true, useAlloc: true,
    firstRows: await p.$eval('#results', (r) => Math.ceil(r.clientHeight / 24) + 1), firstOnly: true });
  assert.ok(seq > 0);
  assert.equal(await p.$eval('#sysToggle', (t) => t.classList.contains('on')), true);
  assert.equal((await calls(p, 'fetch_results'))[0].args.useAlloc, true);
});

test('meta line: folders only, nothing found, many locations', async () => {
  const p = await open(withBase(`() => ({ list_indexed: () => [1, 2, 3, 4].map((v) => ({ vol: v, root: '/some/long/root/' + v,
    files: 1, dirs: 1, total_bytes: 1, elapsed_ms: 1, method: 'WALK', live: false, restored: false })) })`));
  await p.evaluate(() => { window.__bytes = 0; window.__sorted = false; window.__total = 0;
    window.__fake.handlers.search = () => ({ total: 0, bytes: 0, elapsed_ms: 0.04, indexed: 8, sorted: false,
      roots: [1, 2, 3, 4].map((v) => '/some/long/root/' + v) }); });
  await p.click('#sysToggle');
  await type(p, 'nothing');
  await settle(p);
  assert.equal(await text(p, '#searchMeta'), '0 matches in 0.0 ms · searched 4 locations · not indexed: / · name order');
  assert.equal(await p.isVisible('#mapBtn'), false);
});

test('folder filters: chips, the tree and hiding from it', async () => {
  const p = await open(withBase(`() => ({
    list_excludes: () => ['/data/a/b/c'],
    list_dir: (a) => a.frn === undefined
      ? { vol: 1, frn: 5, path: '/data', total: 1, items: [
          { frn: 10, name: 'Docs', is_dir: true, size: 9, mtime_ms: 0 },
          { frn: 11, name: 'x.txt', is_dir: false, size: 5, mtime_ms: 0 },
          { frn: 12, name: '<i>odd</i>', is_dir: true, size: 1, mtime_ms: 0 }] }
      : a.frn === 12 ? Promise.reject('folder gone <b>x</b>') : { items: [] },
    add_exclude: (a) => (window.__ex = [...new Set([...(window.__ex || ['/data/a/b/c']), a.term])]),
    remove_exclude: (a) => (window.__ex = (window.__ex || ['/data/a/b/c']).filter((t) => t !== a.term)),
  })`));
  assert.equal(await text(p, '#exChips'), ' · hidden:…/c ✕');
  assert.equal(await p.getAttribute('#exChips .exchip', 'title'), '/data/a/b/c — click to show again');
  await p.click('#filterBtn');
  assert.equal(await p.$eval('#filterBtn', (b) => b.classList.contains('on')), true);
  await p.click('#fpTree .tname');
  await settle(p, 10);
  const names = await p.$$eval('#fpTree .tkids .tname', (n) => n.map((x) => x.textContent));
  assert.deepEqual(names, ['📁 Docs', '📁 <i>odd</i>']);
  assert.equal(await p.$$eval('#fpTree i', (x) => x.length), 0);
  // roots have no hide button
  assert.equal(await p.$$eval('#fpTree > .tnode > .trow .hidebtn', (x) => x.length), 0);
  await p.click('#fpTree .tkids .tnode >> nth=0 >> .hidebtn');
  await settle(p, 10);
  assert.deepEqual((await calls(p, 'add_exclude')).map((c) => c.args), [{ term: '/data/Docs' }]);
  assert.equal(await p.$eval('#fpTree .tkids .tnode', (n) => [n.className, n.querySelector('.hidebtn').textContent].join()), 'tnode excluded,show');
  assert.equal(await text(p, '#exChips'), ' · hidden:…/c ✕/data/Docs ✕');
  // a failed listing shows its text
  await p.click('#fpTree .tkids .tnode >> nth=1 >> .tname');
  await settle(p, 10);
  assert.equal(await p.$$eval('#fpTree .tkids .tnode', (ns) => ns[1].querySelector('.tkids').textContent), 'folder gone <b>x</b>');
  // a chip click shows the folder again and rebuilds the tree collapsed
  await p.click('#exChips .exchip >> nth=1');
  await settle(p, 10);
  assert.deepEqual((await calls(p, 'remove_exclude')).map((c) => c.args), [{ term: '/data/Docs' }]);
  assert.equal(await p.$$eval('#fpTree .tkids', (x) => x.length), 0);
  await p.click('#fpClose');
  assert.equal(await p.isVisible('#filterPanel'), false);
});
