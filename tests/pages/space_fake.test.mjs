// The Disk Space tab against a fake back end on a paused clock: navigation,
// crumbs, the typed path, the listing's pseudo rows, stale and superseded
// listings, the treemap and sunburst drawings and their hit tests, the reclaim
// filter and the results map.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from './harness.mjs';
import { FakeSession, calls } from './fake_page.mjs';

// A small location /data (vol 1) served from one node table; list_dir and
// dir_tree answer as the back end shapes them.
const TREE = `() => {
  const N = {
    5: { name: '/data', dir: true, kids: [10, 11, 12, 13] },
    10: { name: 'photos', dir: true, kids: [20, 21, 22], mtime: 1772000000000 },
    11: { name: 'music', dir: true, kids: [23], mtime: 1700000000000 },
    12: { name: 'big.iso', size: 1000, mtime: 1600000000000 },
    13: { name: 'empty.txt', size: 0 },
    20: { name: '2024', dir: true, kids: [24], mtime: 1772000000000 },
    21: { name: 'a.jpg', size: 2000, mtime: 1772000000000 },
    22: { name: 'b.jpg', size: 600, mtime: 1772000000000 },
    23: { name: 'song.flac', size: 3000, mtime: 1700000000000 },
    24: { name: 'c.raw', size: 3400, mtime: 1772000000000 },
  };
  for (let i = 0; i < 100; i++) { N[1000 + i] = { name: 'f' + String(i).padStart(3, '0'), size: 1000 + i }; }
  N[30] = { name: 'many', dir: true, kids: Array.from({ length: 100 }, (_, i) => 1000 + i) };
  N[5].kids.push(30);
  const size = (f) => N[f].dir ? N[f].kids.reduce((s, k) => s + size(k), 0) : N[f].size;
  const parent = {};
  for (const [f, n] of Object.entries(N)) for (const k of n.kids || []) parent[k] = Number(f);
  const path = (f) => f === 5 ? '/data' : path(parent[f]) + '/' + N[f].name;
  const crumbs = (f) => (f === 5 ? [] : crumbs(parent[f])).concat([{ frn: f, name: f === 5 ? '/data' : N[f].name }]);
  const item = (f) => ({ frn: f, name: N[f].name, is_dir: !!N[f].dir, size: size(f), mtime_ms: N[f].mtime || 0 });
  const kids = (f) => (N[f].kids || []).map(item).filter((i) => i.size > 0 || !i.is_dir).sort((a, b) => b.size - a.size || (a.name < b.name ? -1 : 1));
  const filtered = (a) => a.olderDays || a.youngerDays || a.minBytes;
  const node = (f, depth, per) => {
    const all = kids(f).filter((k) => k.size > 0);
    const kept = all.slice(0, per);
    return Object.assign(item(f), { truncated: all.slice(per).reduce((s, k) => s + k.size, 0),
                                    children: depth > 0 ? kept.map((k) => node(k.frn, depth - 1, per)) : [] });
  };
  window.__cap = window.__cap === undefined ? 200000 : window.__cap;
  return {
    __N: N,
    list_volumes: () => [{ root: '/', label: '/', fs: 'ext4', ntfs: false, remote: false, unc: null, capacity: 1000, free: 500 }],
    list_indexed: () => [{ vol: 1, root: '/data', files: 90, dirs: 10, total_bytes: 4096, elapsed_ms: 50, method: 'WALK', live: false, restored: false }],
    set_space_gen: () => null,
    list_dir: (a) => {
      const f = a.frn === null || a.frn === undefined ? 5 : a.frn;
      const root = f === 5 && !filtered(a);
      return { vol: a.vol, frn: f, path: path(f), total: size(f), items: kids(f), truncated: false, crumbs: crumbs(f),
               capacity: root ? window.__cap : null, free: root ? 15000 : null };
    },
    dir_tree: (a) => { const t = node(a.frn === null || a.frn === undefined ? 5 : a.frn, a.depth, a.perNode); t.name = path(t.frn); t.mtime_ms = 0; return t; },
    locate_path: (a) => {
      const p = a.path.replace(/\\/+$/, '');
      if (p === '/data') return [1, null];
      for (const f of Object.keys(N)) if (path(Number(f)) === p) return [1, Number(f)];
      throw 'folder not found in the index — it may have been deleted or moved';
    },
    top_files: (a) => [{ path: '/data/music/song.flac', is_dir: false, size: 3000, mtime_ms: 0 }, { path: '/data/photos/2024/c.raw', is_dir: false, size: 3400, mtime_ms: 0 }],
  };
}`;

let browser, session;
test.before(async () => { browser = await launchBrowser(); session = new FakeSession(browser); });
test.after(async () => { await session.close(); await browser.close(); });

const open = (handlers = TREE, opts = {}) => session.open('index.html', { handlers, ...opts });
async function settle(p, ms = 50) { await p.clock.runFor(ms); }
async function toSpace(p) { await p.click('.tab[data-view="space"]'); await settle(p, 400); }
const rows = (p) => p.$$eval('#children .row', (rs) => rs.map((r) => [r.querySelector('.nm').textContent, r.dataset.path || null, r.querySelector('.sz').textContent, r.querySelector('.pc').textContent]));
const crumbs = (p) => p.$$eval('#crumbs > span', (cs) => cs.map((c) => c.textContent));
// a canvas point inside a tile or arc, in page coordinates
async function tilePoint(p, name) {
  return p.evaluate((n) => {
    const t = tiles.find((x) => x.item.name === n);
    const r = $('treemap').getBoundingClientRect();
    return t && [r.left + t.x + t.w / 2, r.top + t.y + t.h / 2];
  }, name);
}
async function arcPoint(p, name) {
  return p.evaluate((n) => {
    const a = sbArcs.find((x) => x.name === n);
    const r = $('treemap').getBoundingClientRect();
    const m = (a.a0 + a.a1) / 2, rr = (a.r0 + a.r1) / 2;
    return [r.left + sbGeom.cx + Math.cos(m) * rr, r.top + sbGeom.cy + Math.sin(m) * rr];
  }, name);
}

test('root listing: free and overhead rows, crumbs, click, crumbs and Backspace navigate', async () => {
  const p = await open();
  await toSpace(p);
  const first = (await calls(p, 'list_dir'))[0].args;
  assert.equal(first.frn, null);
  assert.equal(first.byAge, false);
  assert.ok(first.gen > 1700000000000, 'generation starts from the clock');
  assert.deepEqual(await crumbs(p), ['/data']);
  assert.equal(await p.isDisabled('#upBtn'), true);
  const r = await rows(p);
  const pc = (n) => (n / 200000 * 100).toFixed(1) + '%';
  assert.deepEqual(r, [
    ['📁 many', '/data/many', human(104950), pc(104950)],
    ['📁 photos', '/data/photos', human(6000), pc(6000)],
    ['📁 music', '/data/music', human(3000), pc(3000)],
    ['📄 big.iso', '/data/big.iso', human(1000), pc(1000)],
    ['📄 empty.txt', '/data/empty.txt', '0 B', '0.0%'],
    ['🟩 Free space (8%)', null, human(15000), pc(15000)],
    ['⬛ System & hidden space', null, human(70050), pc(70050)],
  ]);
  assert.match(await p.getAttribute('#children .row:nth-child(7)', 'title'), /^Space used by files Vorlisk was not allowed to read/);
  assert.equal(await p.textContent('#spaceMeta'), human(185000) + ' used · ' + human(15000) + ' free of ' + human(200000));
  assert.equal(await p.$eval('#spaceMeta span', (s) => s.style.color), 'rgb(224, 96, 96)');
  await p.click('#children .row.dir >> text=photos');
  await settle(p);
  assert.deepEqual(await crumbs(p), ['/data', '/', 'photos']);
  await p.click('#children .row.dir >> text=2024');
  await settle(p);
  assert.deepEqual(await crumbs(p), ['/data', '/', 'photos', '/', '2024']);
  await p.keyboard.press('Backspace');
  await settle(p);
  assert.deepEqual(await crumbs(p), ['/data', '/', 'photos']);
  await p.click('#crumbs .crumb >> text=/data');
  await settle(p);
  assert.deepEqual(await crumbs(p), ['/data']);
  // Backspace typed in the go-to box edits the text only
  await p.fill('#gotoInput', '/data/photos/2024x');
  await p.press('#gotoInput', 'Backspace');
  await settle(p);
  assert.deepEqual(await crumbs(p), ['/data']);
  await p.press('#gotoInput', 'Enter');
  await settle(p, 400);
  assert.deepEqual(await crumbs(p), ['/data', '/', 'photos', '/', '2024']);
  await p.fill('#gotoInput', '/nowhere');
  await p.press('#gotoInput', 'Enter');
  await settle(p);
  assert.equal(await p.getAttribute('#gotoInput', 'class'), 'bad');
  assert.equal(await p.getAttribute('#gotoInput', 'title'), 'folder not found in the index — it may have been deleted or moved');
  await settle(p, 2100);
  assert.equal(await p.getAttribute('#gotoInput', 'class'), '');
  assert.deepEqual(session.errors, []);
});

// human() of the page, for expectations
function human(b) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = b, u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return (u === 0 ? String(v) : v.toFixed(1)) + ' ' + units[u];
}
