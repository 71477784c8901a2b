// The Duplicates tab and the keeper rules against a fake back end on a paused
// clock: the first selection, verification by hashes, progress rows found by
// path, managed copies, the rule and its panel, and a screenshot.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from './harness.mjs';
import { FakeSession, calls } from './fake_page.mjs';

const BASE = `() => ({
  platform_info: () => ({ sep: '\\\\', os: 'windows', version: '0.9.31' }),
  list_indexed: () => [1, 2, 3].map((v) => ({ vol: v, root: ['C:', 'D:', 'E:'][v - 1], files: 9, dirs: 1, total_bytes: 4096, elapsed_ms: 5, method: 'MFT', live: false, restored: false })),
  set_space_gen: () => null,
  list_dir: () => ({ vol: 1, frn: 5, path: 'C:\\\\', total: 0, items: [], truncated: false, crumbs: [{ frn: 5, name: 'C:\\\\' }], capacity: null, free: null }),
  get_keeper_rules: () => window.__rules || [[], ''],
  set_keeper_rules: () => null,
  find_duplicates: () => ({ total_groups: 3, total_reclaimable: 3 * 1048576 * 5, scanned: 1234, elapsed_ms: 321, groups: [
    { name: 'movie"<i>.mkv', size: 5242880, count: 3, reclaimable: 10485760, files: [
      { vol: 1, frn: 1, path: 'C:\\\\Videos\\\\movie"<i>.mkv', mtime_ms: 1700000000000, managed: null },
      { vol: 2, frn: 2, path: 'D:\\\\Backup\\\\movie"<i>.mkv', mtime_ms: 1710000000000, managed: null },
      { vol: 3, frn: 3, path: 'E:\\\\Old\\\\movie"<i>.mkv', mtime_ms: 1600000000000, managed: null }] },
    { name: 'game.pak', size: 1048576, count: 3, reclaimable: 2097152, files: [
      { vol: 1, frn: 4, path: 'C:\\\\Games\\\\game.pak', mtime_ms: 1700000000000, managed: null },
      { vol: 2, frn: 5, path: 'D:\\\\Steam\\\\game.pak', mtime_ms: 1710000000000, managed: 'Steam · Foo' },
      { vol: 3, frn: 6, path: 'E:\\\\Steam\\\\game.pak', mtime_ms: 1720000000000, managed: 'Steam · Foo' }] },
    { name: 'all.dll', size: 2048, count: 2, reclaimable: 2048, files: [
      { vol: 1, frn: 7, path: 'C:\\\\A\\\\all.dll', mtime_ms: 1, managed: 'App Store · X' },
      { vol: 2, frn: 8, path: 'D:\\\\A\\\\all.dll', mtime_ms: 2, managed: 'App Store · X' }] }] }),
  hash_paths: (a) => new Promise((res) => { window.__hashDone = () => res(a.paths.map((p) =>
    p.startsWith('E:\\\\Old') ? [p, '', 'disk read error — the drive may be failing (code 23)'] :
    p.startsWith('E:') ? [p, 'bbbb000000000000', ''] : [p, 'aaaa000000000000', ''])); }),
})`;

let browser, session;
test.before(async () => { browser = await launchBrowser(); session = new FakeSession(browser); });
test.after(async () => { await session.close(); await browser.close(); });
const ticks = (p, i) => p.$$eval('.dgroup', (gs, i) => Array.from(gs[i].querySelectorAll('.dgfile')).map((r) => r.querySelector('input').checked), i);

test('groups, first ticks, verify with progress found by path, collect, keeper rule', async () => {
  const p = await session.open('index.html', { handlers: BASE });
  await p.click('.tab[data-view="dupes"]');
  await p.click('#dupeScope .scopechip:nth-of-type(2)');
  await p.click('#dupeGo');
  await p.clock.runFor(10);
  assert.deepEqual((await calls(p, 'find_duplicates'))[0].args, { includeSystem: false, minBytes: 1048576, scope: [1, 3] });
  assert.equal(await p.textContent('#dupeMeta'), '3 duplicate groups · 15.0 MB reclaimable · scanned 1,234 files in 0.3s');
  assert.deepEqual(await p.$$eval('.dghead .dn', (d) => d.map((x) => x.textContent)), ['movie"<i>.mkv', 'game.pak', 'all.dll']);
  // nothing is ticked before verification has confirmed a copy
  assert.deepEqual([await ticks(p, 0), await ticks(p, 1), await ticks(p, 2)], [[false, false, false], [false, false, false], [false, false]]);
  assert.equal(await p.textContent('#dupeCollectAll'), 'Add all checked to Collector (0 of 0 verified)');
  await p.click('.dgroup:nth-child(1) .dghead');
  await p.click('.dgroup:nth-child(1) .dgbtns button:first-child');
  await p.evaluate(() => window.__fake.emit('hash-progress', { path: 'C:\\Videos\\movie"<i>.mkv', mb: 1200 }));
  assert.equal(await p.textContent('.dgroup:nth-child(1) .dgfile:nth-child(1) .badge'), '⏳ hashing… 1,200 MB');
  await p.evaluate(() => window.__hashDone());
  await p.clock.runFor(10);
  const badges = await p.$$eval('.dgroup:nth-child(1) .badge', (b) => b.map((x) => x.textContent));
  assert.deepEqual(badges, ['✓ identical', '✓ identical', '⚠ disk read error']);
  assert.deepEqual(await ticks(p, 0), [true, false, false]);
  assert.equal(await p.textContent('#dupeCollectAll'), 'Add all checked to Collector (1 of 1 verified)');
  assert.equal(await p.textContent('.dgroup:nth-child(1) .dgbtns button:first-child'), 'Verified');
  assert.equal(await p.getAttribute('.dgroup:nth-child(1) .dgfile:nth-child(3)', 'data-damaged'), '1');
  await screenshot(p, 'dupes-tab');
  await p.click('#dupeDamaged');
  assert.equal(await p.textContent('#dupeDamaged'), 'Collected 1 damaged ✓');
  // no saved rule: the button opens the panel
  await p.click('#dupeRuleAll');
  assert.equal(await p.isVisible('#keeperPanel'), true);
  assert.deepEqual(await p.$$eval('#kpList .rt', (r) => r.map((x) => x.textContent)), ['C:', 'D:', 'E:']);
  await p.click('#kpList .kpRow:nth-child(2) button:nth-of-type(1)');
  assert.deepEqual((await calls(p, 'set_keeper_rules')).at(-1).args, { priority: ['D:', 'C:', 'E:'], tiebreak: 'newest' });
  await screenshot(p, 'dupes-keeper-panel');
  await p.click('#kpClose');
  await p.click('#dupeRuleAll');
  assert.equal(await p.textContent('#dupeRuleAll'), 'Selected 1 in 1 groups (keeping D:) ✓');
  // movie: D: kept, C: ticked, damaged E: never; game: the C: copy is the only eligible one
  assert.deepEqual([await ticks(p, 0), await ticks(p, 1)], [[true, false, false], [false, false, false]]);
  assert.match(await p.getAttribute('#dupeRuleAll', 'title'), /^The rule: keep the copy in D: \(then C:, E:\); same location → keep newest\./);
  assert.deepEqual(session.errors, []);
});

test('saved rules: a lower-case root matches, tie-break oldest, rank of a path', async () => {
  const p = await session.open('index.html', { handlers: BASE, before: "window.__rules = [['e:', 'gone:'], 'oldest'];" });
  await p.clock.runFor(10);
  assert.deepEqual(await p.evaluate(() => keeperOrder()), ['e:', 'C:', 'D:']);
  assert.deepEqual(await p.evaluate(() => [locRank('E:\\x', keeperOrder()), locRank('C:data', ['C:']), locRank('C:\\Users', ['C:'])]), [0, 1, 0]);
});

// Managed copies after verification, re-sorting, chips, the "showing top" line,
// "any size", and a hash_paths call failing as a whole.
const EDGE = `() => {
  const f = (vol, frn, path, mtime, managed) => ({ vol, frn, path, mtime_ms: mtime, managed: managed || null });
  const groups = [
    { name: 'tool.dll', size: 4096, count: 2, reclaimable: 4096, files: [f(1, 1, 'C:\\\\A\\\\tool.dll', 1, 'App Store · X'), f(2, 2, 'D:\\\\A\\\\tool.dll', 2, 'App Store · X')] },
    { name: 'level.pak', size: 9000, count: 3, reclaimable: 18000, files: [f(1, 3, 'C:\\\\G\\\\level.pak', 10), f(2, 4, 'D:\\\\G\\\\level.pak', 20), f(3, 5, 'E:\\\\Steam\\\\level.pak', 30, 'Steam · G')] },
    { name: 'zz.bin', size: 50000, count: 2, reclaimable: 50000, files: [f(1, 6, 'C:\\\\zz.bin', 1), f(2, 7, 'D:\\\\zz.bin', 2)] },
  ];
  return {
    platform_info: () => ({ sep: '\\\\', os: 'windows', version: '0.9.31' }),
    list_indexed: () => [1, 2, 3].map((v) => ({ vol: v, root: ['C:', 'D:', 'E:'][v - 1], files: 9, dirs: 1, total_bytes: 4096, elapsed_ms: 5, method: 'MFT', live: false, restored: false })),
    set_space_gen: () => null,
    list_dir: () => ({ vol: 1, frn: 5, path: 'C:\\\\', total: 0, items: [], truncated: false, crumbs: [{ frn: 5, name: 'C:\\\\' }], capacity: null, free: null }),
    get_keeper_rules: () => [[], ''],
    find_duplicates: () => ({ total_groups: 2345, total_reclaimable: 72096, scanned: 99, elapsed_ms: 40, groups }),
    // every copy of a group hashes alike, except that zz.bin's call fails as a whole
    hash_paths: (a) => { if (a.paths[0].endsWith('zz.bin')) throw 'hashing failed: worker pool gone'; return a.paths.map((p) => [p, 'aaaa000000000000', '']); },
  };
}`;

test('edge cases: managed copies after verifying, re-sort, chips, showing top, any size, a failed hash call', async () => {
  const p = await session.open('index.html', { handlers: EDGE });
  await p.click('.tab[data-view="dupes"]');
  // the last lit chip cannot be switched off; with all lit no scope is sent
  await p.click('#dupeScope .scopechip:nth-of-type(1)');
  await p.click('#dupeScope .scopechip:nth-of-type(2)');
  await p.click('#dupeScope .scopechip:nth-of-type(3)');
  assert.equal(await p.$$eval('#dupeScope .scopechip.on', (c) => c.length), 1);
  await p.click('#dupeScope .scopechip:nth-of-type(1)');
  await p.click('#dupeScope .scopechip:nth-of-type(2)');
  await p.selectOption('#dupeMin', '1');
  await p.click('#dupeGo');
  await p.clock.runFor(10);
  assert.deepEqual((await calls(p, 'find_duplicates'))[0].args, { includeSystem: false, minBytes: 1 });
  assert.match(await p.textContent('#dupeMeta'), / · showing top 3 by size$/);
  assert.deepEqual(await p.$$eval('.dghead .dn', (d) => d.map((x) => x.textContent)), ['zz.bin', 'level.pak', 'tool.dll']);
  assert.equal(await p.textContent('.dgroup:nth-child(3) .dghead .mtag'), 'app-managed');

  await p.click('#dupeVerifyAll');
  await p.clock.runFor(10);
  // zz.bin's call failed: counted and skipped, its button can be pressed again, badges wait
  assert.equal(await p.textContent('#dupeMeta'), 'verified 2 groups · 2 with real duplicates');
  assert.deepEqual(await p.$$eval('.dgroup:nth-child(1) .badge', (b) => b.map((x) => x.textContent)), ['⏳ hashing…', '⏳ hashing…']);
  assert.deepEqual(await p.$eval('.dgroup:nth-child(1) .dgbtns button', (b) => [b.textContent, b.disabled]), ['Verify failed', false]);
  // level.pak's newest copy is managed: both unmanaged copies are ticked, the managed one never
  assert.deepEqual([await ticks(p, 1), await ticks(p, 2)], [[true, true, false], [false, false]]);

  // re-sorting rebuilds the list without marks; "confirmed only" then shows nothing
  await p.check('#dupeOnly');
  assert.equal(await p.$$eval('.dgroup', (gs) => gs.filter((g) => g.offsetParent !== null).length), 2);
  await p.selectOption('#dupeSort', 'name');
  assert.deepEqual(await p.$$eval('.dghead .dn', (d) => d.map((x) => x.textContent)), ['level.pak', 'tool.dll', 'zz.bin']);
  assert.equal(await p.$$eval('.dgroup.verified', (g) => g.length), 0);
  assert.equal(await p.$$eval('.dgroup', (gs) => gs.filter((g) => g.offsetParent !== null).length), 0);
  assert.deepEqual(session.errors, []);
});

// Verified groups with a unique copy, two sets of identical copies in one
// group, and a group not verified yet; the saved order keeps D: first.
const RULE = `() => {
  const f = (vol, frn, path, mtime) => ({ vol, frn, path, mtime_ms: mtime, managed: null });
  const groups = [
    { name: 'photo.jpg', size: 4096, count: 3, reclaimable: 8192, files: [f(1, 1, 'C:\\\\P\\\\photo.jpg', 3), f(2, 2, 'D:\\\\P\\\\photo.jpg', 2), f(3, 3, 'E:\\\\P\\\\photo.jpg', 1)] },
    { name: 'notes.txt', size: 2048, count: 4, reclaimable: 6144, files: [f(1, 4, 'C:\\\\N\\\\notes.txt', 1), f(2, 5, 'D:\\\\N\\\\notes.txt', 1), f(3, 6, 'E:\\\\N\\\\notes.txt', 2), f(1, 7, 'C:\\\\M\\\\notes.txt', 1)] },
    { name: 'later.bin', size: 1024, count: 2, reclaimable: 1024, files: [f(1, 8, 'C:\\\\L\\\\later.bin', 1), f(2, 9, 'D:\\\\L\\\\later.bin', 2)] },
  ];
  // photo.jpg: E: differs from the others (unique); notes.txt: C:\\N and E: alike, D: and C:\\M alike
  const hashes = { 'E:\\\\P\\\\photo.jpg': 'bbbb', 'E:\\\\N\\\\notes.txt': 'cccc', 'C:\\\\N\\\\notes.txt': 'cccc', 'D:\\\\N\\\\notes.txt': 'dddd', 'C:\\\\M\\\\notes.txt': 'dddd' };
  return {
    platform_info: () => ({ sep: '\\\\', os: 'windows', version: '0.9.31' }),
    list_indexed: () => [1, 2, 3].map((v) => ({ vol: v, root: ['C:', 'D:', 'E:'][v - 1], files: 9, dirs: 1, total_bytes: 4096, elapsed_ms: 5, method: 'MFT', live: false, restored: false })),
    set_space_gen: () => null,
    list_dir: () => ({ vol: 1, frn: 5, path: 'C:\\\\', total: 0, items: [], truncated: false, crumbs: [{ frn: 5, name: 'C:\\\\' }], capacity: null, free: null }),
    get_keeper_rules: () => [['D:', 'C:', 'E:'], 'newest'],
    set_keeper_rules: () => null,
    find_duplicates: () => ({ total_groups: 3, total_reclaimable: 15360, scanned: 9, elapsed_ms: 4, groups }),
    hash_paths: (a) => a.paths.map((p) => [p, (hashes[p] || 'aaaa') + '000000000000', '']),
  };
}`;

test('the rule ticks only copies verified identical, one keeper per set; unique and unverified copies stay', async () => {
  const p = await session.open('index.html', { handlers: RULE });
  await p.click('.tab[data-view="dupes"]');
  await p.click('#dupeGo');
  await p.clock.runFor(10);
  for (const i of [1, 2]) {
    await p.click(`.dgroup:nth-child(${i}) .dghead`);
    await p.click(`.dgroup:nth-child(${i}) .dgbtns button:first-child`);
    await p.clock.runFor(10);
  }
  assert.deepEqual(await p.$$eval('.dgroup:nth-child(1) .badge', (b) => b.map((x) => x.textContent)), ['✓ identical', '✓ identical', '◆ unique']);
  // the user ticks the unique copy; the unverified group has no ticks
  await p.check('.dgroup:nth-child(1) .dgfile:nth-child(3) input');
  assert.deepEqual(await ticks(p, 2), [false, false]);
  await p.click('#dupeRuleAll');
  // photo.jpg: D: kept, C: ticked, the unique E: copy never
  // notes.txt: set cccc (C:\N, E:) keeps C:\N; set dddd (D:, C:\M) keeps D:
  // later.bin: not verified, nothing ticked
  assert.deepEqual([await ticks(p, 0), await ticks(p, 1), await ticks(p, 2)],
    [[true, false, false], [false, false, true, true], [false, false]]);
  assert.equal(await p.textContent('#dupeRuleAll'), 'Selected 3 in 2 groups (keeping D:) ✓');
  await p.click('#dupeCollectAll');
  assert.deepEqual(await p.evaluate(() => Array.from(collector.keys())),
    ['C:\\P\\photo.jpg', 'E:\\N\\notes.txt', 'C:\\M\\notes.txt']);
  await screenshot(p, 'dupes-rule-verified-only');
  assert.deepEqual(session.errors, []);
});

// One folder scanned at two paths (a bind mount) and a hard link: rows of one
// identity are one file. The rule keeps /loc2's path of same.bin, so /loc1's
// path of the very same file is never ticked; of linked.bin's two names one is
// ticked, once.
const IDENTITY = `() => {
  const f = (vol, frn, path, identity) => ({ vol, frn, path, mtime_ms: 5, managed: null, identity });
  const groups = [
    { name: 'same.bin', size: 4096, count: 2, reclaimable: 4096, files: [
      f(1, 101, '/loc1/F/y/same.bin', '2049:100'), f(2, 101, '/loc2/m/y/same.bin', '2049:100'), f(3, 102, '/loc3/same.bin', '2049:300')] },
    { name: 'linked.bin', size: 2048, count: 2, reclaimable: 2048, files: [
      f(1, 103, '/loc1/a/linked.bin', '2049:7'), f(1, 104, '/loc1/b/linked.bin', '2049:7'), f(3, 105, '/loc3/linked.bin', '2049:8')] },
  ];
  return {
    platform_info: () => ({ sep: '/', os: 'linux', version: '0.9.31' }),
    list_indexed: () => [1, 2, 3].map((v) => ({ vol: v, root: '/loc' + v, files: 9, dirs: 1, total_bytes: 4096, elapsed_ms: 5, method: 'WALK', live: false, restored: false })),
    set_space_gen: () => null,
    list_dir: () => ({ vol: 1, frn: 5, path: '/loc1', total: 0, items: [], truncated: false, crumbs: [{ frn: 5, name: '/loc1' }], capacity: null, free: null }),
    get_keeper_rules: () => [['/loc2', '/loc3', '/loc1'], 'newest'],
    set_keeper_rules: () => null,
    find_duplicates: () => ({ total_groups: 2, total_reclaimable: 6144, scanned: 6, elapsed_ms: 4, groups }),
    hash_paths: (a) => a.paths.map((p) => [p, 'aaaa000000000000', '']),
  };
}`;

test('copies are grouped by file identity: the keeper\'s own file is never ticked, another file once', async () => {
  const p = await session.open('index.html', { handlers: IDENTITY });
  await p.click('.tab[data-view="dupes"]');
  await p.click('#dupeGo');
  await p.clock.runFor(10);
  assert.deepEqual(await p.$$eval('.dghead .dm', (d) => d.map((x) => x.textContent)), ['4.0 KB × 2', '2.0 KB × 2']);
  for (const i of [1, 2]) {
    await p.click(`.dgroup:nth-child(${i}) .dghead`);
    await p.click(`.dgroup:nth-child(${i}) .dgbtns button:first-child`);
    await p.clock.runFor(10);
  }
  // the first selection after verifying keeps the newest (the first met of equal
  // times) and never ticks its other path
  assert.deepEqual([await ticks(p, 0), await ticks(p, 1)], [[false, false, true], [false, false, true]]);
  await p.click('#dupeRuleAll');
  assert.deepEqual([await ticks(p, 0), await ticks(p, 1)], [[false, false, true], [true, false, false]]);
  assert.equal(await p.textContent('#dupeRuleAll'), 'Selected 2 in 2 groups (keeping /loc2) ✓');
  assert.equal(await p.textContent('#dupeCollectAll'), 'Add all checked to Collector (2 of 2 verified)');
  await p.click('#dupeCollectAll');
  assert.deepEqual(await p.evaluate(() => Array.from(collector.keys())), ['/loc3/same.bin', '/loc1/a/linked.bin']);
  await screenshot(p, 'dupes-identity');
  assert.deepEqual(session.errors, []);
});

// Identical copies that are all one file are no duplicates.
test('a set of identical rows of one file is no duplicate', async () => {
  const ONE = IDENTITY.replace("f(3, 102, '/loc3/same.bin', '2049:300')", "f(1, 106, '/loc1/G/same.bin', '2049:100')");
  const p = await session.open('index.html', { handlers: ONE });
  await p.click('.tab[data-view="dupes"]');
  await p.click('#dupeGo');
  await p.clock.runFor(10);
  await p.click('.dgroup:nth-child(1) .dghead');
  await p.click('.dgroup:nth-child(1) .dgbtns button:first-child');
  await p.clock.runFor(10);
  assert.deepEqual(await p.$$eval('.dgroup:nth-child(1) .badge', (b) => b.map((x) => x.textContent)), ['◆ same file', '◆ same file', '◆ same file']);
  assert.equal(await p.textContent('.dgroup:nth-child(1) .dgbtns button:first-child'), 'No real duplicates');
  await p.click('#dupeRuleAll');
  assert.deepEqual(await ticks(p, 0), [false, false, false]);
  assert.deepEqual(session.errors, []);
});
