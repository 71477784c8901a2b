// Names that would read as something they are not, on the main page against a
// fake back end: reordering (bidirectional) characters and the bytes of names
// that are not UTF-8 (U+F780..U+F7FF) show as marks in the result list, the
// Disk Space list, crumbs and map tooltips, the Collector and its
// confirmation, duplicates, the audit, the menu and the folder filters; the paths sent back to the
// commands are the ones the back end gave.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from './harness.mjs';
import { FakeSession, calls } from './fake_page.mjs';
import { tilePoint } from './map_points.mjs';

const RLO = '\u202e', RAW = '\uf7ff';
const NAMES = `() => {
  const rlo = '\\u202etxt.exe', raw = 'x\\uf7ff\\uf780y', iso = 'a\\u2066b\\u2069';
  const dir = 'sp\\u202ecod';
  const items = {
    5: [{ frn: 10, name: dir, is_dir: true, size: 3000, mtime_ms: 0 }, { frn: 11, name: rlo, is_dir: false, size: 2000, mtime_ms: 0 },
        { frn: 12, name: raw, is_dir: false, size: 1000, mtime_ms: 0 }],
    10: [{ frn: 20, name: iso, is_dir: false, size: 3000, mtime_ms: 0 }],
  };
  const crumbs = { 5: [{ frn: 5, name: '/data' }], 10: [{ frn: 5, name: '/data' }, { frn: 10, name: dir }] };
  const paths = ['/data/' + rlo, '/data/' + raw, '/data/' + dir + '/' + iso];
  return {
    list_volumes: () => [],
    list_excludes: () => ['/data/' + dir],
    list_indexed: () => [{ vol: 1, root: '/data', files: 3, dirs: 1, total_bytes: 6000, elapsed_ms: 5, method: 'WALK', live: false, restored: false }],
    set_space_gen: () => null,
    list_dir: (a) => { const f = a.frn == null ? 5 : a.frn; return { vol: 1, frn: f, path: f === 5 ? '/data' : '/data/' + dir, total: 6000, items: items[f] || [], truncated: false, crumbs: crumbs[f], capacity: null, free: null }; },
    dir_tree: () => ({ frn: 5, name: '/data', is_dir: true, size: 6000, mtime_ms: 0, truncated: 0, children: [] }),
    search: () => ({ total: 3, bytes: 6000, elapsed_ms: 1, indexed: 4, sorted: true, roots: ['/data'] }),
    fetch_results: (a) => paths.slice(a.offset, a.offset + a.count).map((p, i) => ({ path: p, is_dir: false, size: 1000 * (i + 1), mtime_ms: 0 })),
    find_duplicates: () => ({ total_groups: 1, total_reclaimable: 2000, scanned: 2, elapsed_ms: 1, groups: [
      { name: rlo, size: 2000, count: 2, reclaimable: 2000, files: [{ vol: 1, frn: 11, path: paths[0], mtime_ms: 1, managed: null }, { vol: 1, frn: 13, path: '/data/old/' + rlo, mtime_ms: 2, managed: null }] }] }),
    audit_folder: () => ({ total: 2, total_bytes: 3000, covered: 0, damaged_covered: 0, unique: [paths[0], paths[1]], mismatched: [], lost: [], safe_paths: [], elapsed_ms: 5 }),
  };
}`;

let browser, session;
test.before(async () => { browser = await launchBrowser(); session = new FakeSession(browser); });
test.after(async () => { await session.close(); await browser.close(); });

// Every text and tooltip on screen, and whether any reordering or raw-byte
// character is among them.
const rawOnScreen = (p) => p.evaluate(() => {
  const bad = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\uf780-\uf7ff]/;
  const found = [];
  if (bad.test(document.body.innerText)) found.push('text: ' + JSON.stringify(document.body.innerText.split('\n').filter((l) => bad.test(l))));
  for (const e of document.querySelectorAll('[title]')) if (bad.test(e.title)) found.push('title of ' + e.className + ': ' + JSON.stringify(e.title));
  return found;
});
const marks = (p, sel) => p.$$eval(sel + ' .nmark', (m) => m.map((x) => x.textContent));

test('marks in the result list, Disk Space, Collector, duplicates, audit and menu; paths go back unchanged', async () => {
  const p = await session.open('index.html', { handlers: NAMES });
  // the hidden-folder chip and the folder filters' tree
  assert.equal(await p.textContent('#exChips .exchip'), '/data/sp⟨U+202E⟩cod ✕');
  await p.click('#filterBtn');
  await p.click('#fpTree .tname');
  await p.clock.runFor(10);
  assert.deepEqual(await p.$$eval('#fpTree .tkids .tname', (t) => t.map((x) => x.textContent)), ['📁 sp⟨U+202E⟩cod']);
  assert.deepEqual(await rawOnScreen(p), []);
  await p.click('#fpClose');
  await p.fill('#query', 'x');
  await p.clock.runFor(400);
  assert.deepEqual(await p.$$eval('#spacer .hit .p', (r) => r.map((x) => x.textContent)),
    ['📄 /data/⟨U+202E⟩txt.exe', '📄 /data/x\\xFF\\x80y', '📄 /data/sp⟨U+202E⟩cod/a⟨U+2066⟩b⟨U+2069⟩']);
  assert.deepEqual(await marks(p, '#spacer .hit:nth-child(2)'), ['\\xFF', '\\x80']);
  assert.deepEqual(await rawOnScreen(p), []);
  // the row keeps the path itself: opening it sends that
  await p.dblclick('#spacer .hit:nth-child(2) .p');
  await p.clock.runFor(10);
  assert.equal((await calls(p, 'open_path')).at(-1).args.path, '/data/x\uf7ff\uf780y');
  // the menu names the folder with its marks, the Collector lists the path so
  await p.click('#spacer .hit:nth-child(3) .p', { button: 'right' });
  assert.equal(await p.textContent('#ctxExclude'), 'Hide "sp⟨U+202E⟩cod" from results');
  assert.deepEqual(await rawOnScreen(p), []);
  await p.click('#ctxmenu [data-act="collect"]');
  await p.click('#collectorBtn');
  assert.equal(await p.textContent('#cpList .nm'), '📄 /data/sp⟨U+202E⟩cod/a⟨U+2066⟩b⟨U+2069⟩');
  await p.click('#cpDelete');
  assert.equal(await p.textContent('#cmBody'), '/data/sp⟨U+202E⟩cod/a⟨U+2066⟩b⟨U+2069⟩');
  assert.deepEqual(await rawOnScreen(p), []);
  await screenshot(p, 'names-collector');
  await p.click('#cmCancel');
  await p.click('#collectorBtn');

  // Disk Space: the list, the crumbs, the map's tooltip and labels
  await p.click('.tab[data-view="space"]');
  await p.clock.runFor(400);
  assert.deepEqual(await p.$$eval('#children .row .nm', (r) => r.map((x) => x.textContent)),
    ['📁 sp⟨U+202E⟩cod', '📄 ⟨U+202E⟩txt.exe', '📄 x\\xFF\\x80y']);
  assert.equal(await p.getAttribute('#children .row:nth-child(2)', 'data-path'), '/data/' + RLO + 'txt.exe');
  assert.equal(await p.evaluate(() => tiles.map((t) => t.label).join('|')), 'sp⟨U+202E⟩cod|⟨U+202E⟩txt.exe|x\\xFF\\x80y');
  await p.mouse.move(...(await tilePoint(p, 'x' + RAW + '\uf780y')));
  assert.equal(await p.getAttribute('#treemap', 'title'), 'x\\xFF\\x80y — 1000 B');
  await p.click('#children .row.dir');
  await p.clock.runFor(400);
  assert.deepEqual(await p.$$eval('#crumbs .crumb', (c) => c.map((x) => x.textContent)), ['/data', 'sp⟨U+202E⟩cod']);
  assert.deepEqual(await rawOnScreen(p), []);
  await screenshot(p, 'names-space');

  // duplicates: the group's name and each copy's path
  await p.click('.tab[data-view="dupes"]');
  await p.click('#dupeGo');
  await p.clock.runFor(10);
  await p.click('.dgroup .dghead');
  assert.equal(await p.textContent('.dghead .dn'), '⟨U+202E⟩txt.exe');
  assert.deepEqual(await p.$$eval('.dgfile .dp', (d) => d.map((x) => x.textContent)), ['/data/⟨U+202E⟩txt.exe', '/data/old/⟨U+202E⟩txt.exe']);
  assert.deepEqual(await rawOnScreen(p), []);
  await screenshot(p, 'names-dupes');

  // the audit: the folder and the files that exist only there
  await p.evaluate(() => runAudit('/data/sp\u202ecod'));
  await p.clock.runFor(10);
  assert.equal(await p.textContent('#apPath'), '/data/sp⟨U+202E⟩cod');
  assert.deepEqual(await p.$$eval('#apList .ap', (l) => l.map((x) => x.textContent)), ['/data/⟨U+202E⟩txt.exe', '/data/x\\xFF\\x80y']);
  assert.deepEqual(await rawOnScreen(p), []);
  assert.equal((await calls(p, 'audit_folder')).at(-1).args.path, '/data/sp' + RLO + 'cod');
  await screenshot(p, 'names-audit');
  assert.deepEqual(session.errors, []);
});

// A mapped NTFS drive's name that holds "\" (U+F75C in the path the back end
// gives): the result list shows the "\" as a mark, so it reads apart from the
// separators, and the path goes back to the commands as it came.
const DRIVE_NAME = `() => {
  const path = 'Z:\\\\Docs\\\\a\\uf75cb.txt';
  return {
    list_volumes: () => [],
    list_excludes: () => [],
    list_indexed: () => [{ vol: 1, root: 'Z:', files: 1, dirs: 1, total_bytes: 6000, elapsed_ms: 5, method: 'MFT', live: false, restored: false }],
    set_space_gen: () => null,
    search: () => ({ total: 1, bytes: 6000, elapsed_ms: 1, indexed: 2, sorted: true, roots: ['Z:'] }),
    fetch_results: (a) => [path].slice(a.offset, a.offset + a.count).map((p) => ({ path: p, is_dir: false, size: 6000, mtime_ms: 0 })),
  };
}`;

test('a drive name holding a backslash shows it as a mark; its path goes back unchanged', async () => {
  const p = await session.open('index.html', { handlers: DRIVE_NAME });
  await p.fill('#query', 'b.txt');
  await p.clock.runFor(400);
  assert.deepEqual(await p.$$eval('#spacer .hit .p', (r) => r.map((x) => x.textContent)), ['📄 Z:\\Docs\\a\\b.txt']);
  assert.deepEqual(await marks(p, '#spacer .hit'), ['\\']);
  assert.equal(await p.evaluate(() => /\uf75c/.test(document.body.innerText)), false);
  await screenshot(p, 'names-drive-backslash');
  await p.dblclick('#spacer .hit .p');
  await p.clock.runFor(10);
  assert.equal((await calls(p, 'open_path')).at(-1).args.path, 'Z:\\Docs\\a\uf75cb.txt');
  assert.deepEqual(session.errors, []);
});
