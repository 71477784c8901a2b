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
  assert.equal(await p.textContent('#dupeMeta'), '3 duplicate group(s) · 15.0 MB reclaimable · scanned 1,234 files in 0.3s');
  assert.deepEqual(await p.$$eval('.dghead .dn', (d) => d.map((x) => x.textContent)), ['movie"<i>.mkv', 'game.pak', 'all.dll']);
  assert.deepEqual([await ticks(p, 0), await ticks(p, 1), await ticks(p, 2)], [[true, false, true], [false, false, false], [false, false]]);
  await p.click('.dgroup:nth-child(1) .dghead');
  await p.click('.dgroup:nth-child(1) .dgbtns button:first-child');
  await p.evaluate(() => window.__fake.emit('hash-progress', { path: 'C:\\Videos\\movie"<i>.mkv', mb: 1200 }));
  assert.equal(await p.textContent('.dgroup:nth-child(1) .dgfile:nth-child(1) .badge'), '⏳ hashing… 1,200 MB');
  await p.evaluate(() => window.__hashDone());
  await p.clock.runFor(10);
  const badges = await p.$$eval('.dgroup:nth-child(1) .badge', (b) => b.map((x) => x.textContent));
  assert.deepEqual(badges, ['✓ identical', '✓ identical', '⚠ disk read error']);
  assert.deepEqual(await ticks(p, 0), [true, false, false]);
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
