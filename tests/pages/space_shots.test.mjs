// Screenshots of the Disk Space tab (treemap, sunburst with callouts and with
// the side list) at 1480 x 940, at device pixel ratio 1 and 2, on a fake
// location with a realistic spread of folder sizes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from './harness.mjs';
import { FakeSession } from './fake_page.mjs';

const HOME = `() => {
  const names = ['Videos', 'Games', 'Photos', 'Projects', 'Downloads', 'Music', 'Documents', 'Backups', '.cache', 'Applications', 'Desktop', 'Mail', 'tmp', 'node_modules', 'Books', 'Fonts'];
  let next = 100;
  const N = { 5: { name: 'C:\\\\', dir: true, kids: [] } };
  const mk = (parent, name, size, depth) => {
    const f = next++;
    const dir = depth < 3 && size > 3e8;
    N[f] = { name, dir, size: dir ? 0 : size, kids: [], mtime: 1772000000000 - (f * 7919 % 900) * 86400000 };
    N[parent].kids.push(f);
    if (dir) {
      let left = size;
      for (let i = 0; i < 9 && left > 1e6; i++) { const s = Math.round(left * (i === 8 ? 1 : 0.45)); mk(f, name.toLowerCase() + '-' + (i + 1), s, depth + 1); left -= s; }
    }
  };
  names.forEach((n, i) => mk(5, n, Math.round(4.2e11 / Math.pow(1.55, i)), 0));
  for (let i = 0; i < 12; i++) mk(5, 'file' + i + '.bin', 2e8 / (i + 1), 3);
  const size = (f) => N[f].dir ? N[f].kids.reduce((s, k) => s + size(k), 0) : N[f].size;
  const parent = {};
  for (const [f, n] of Object.entries(N)) for (const k of n.kids) parent[k] = Number(f);
  const path = (f) => f === 5 ? 'C:\\\\' : (parent[f] === 5 ? 'C:\\\\' : path(parent[f]) + '\\\\') + N[f].name;
  const crumbs = (f) => (f === 5 ? [] : crumbs(parent[f])).concat([{ frn: f, name: f === 5 ? 'C:\\\\' : N[f].name }]);
  const item = (f) => ({ frn: f, name: N[f].name, is_dir: N[f].dir, size: size(f), mtime_ms: N[f].mtime || 0 });
  const kids = (f) => N[f].kids.map(item).sort((a, b) => b.size - a.size);
  const node = (f, depth, per) => {
    const all = kids(f).filter((k) => k.size > 0);
    return Object.assign(item(f), { truncated: all.slice(per).reduce((s, k) => s + k.size, 0),
      children: depth > 0 ? all.slice(0, per).map((k) => node(k.frn, depth - 1, per)) : [] });
  };
  return {
    platform_info: () => ({ sep: '\\\\', os: 'windows', version: '0.9.31' }),
    list_volumes: () => [{ root: 'C:', label: 'C:', fs: 'NTFS', ntfs: true, remote: false, unc: null, capacity: 2e12, free: 3.1e11 }],
    list_indexed: () => [{ vol: 1, root: 'C:\\\\', files: 812345, dirs: 90211, total_bytes: 1.2e12, elapsed_ms: 2400, method: 'MFT', live: true, restored: false }],
    set_space_gen: () => null,
    list_dir: (a) => { const f = a.frn == null ? 5 : a.frn; const root = f === 5 && !(a.olderDays || a.youngerDays || a.minBytes);
      return { vol: 1, frn: f, path: path(f), total: size(f), items: kids(f), truncated: false, crumbs: crumbs(f), capacity: root ? 2e12 : null, free: root ? 3.1e11 : null }; },
    dir_tree: (a) => { const t = node(a.frn == null ? 5 : a.frn, a.depth, a.perNode); t.name = path(t.frn); t.mtime_ms = 0; return t; },
  };
}`;

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

for (const dpr of [1, 2]) {
  test('Disk Space screenshots at device pixel ratio ' + dpr, async () => {
    const session = new FakeSession(browser, { deviceScaleFactor: dpr });
    try {
      for (const [view, label, colour] of [['treemap', 'callout', 'size'], ['sunburst', 'callout', 'size'], ['sunburst', 'side', 'age']]) {
        const p = await session.open('index.html', { handlers: HOME, storage: { vlSpaceView: view, vlLabelMode: label, vlColorMode: colour } });
        await p.click('.tab[data-view="space"]');
        await p.clock.runFor(600);
        const px = await p.evaluate(() => [$('treemap').width, parseInt($('treemap').style.width, 10), devicePixelRatio]);
        assert.equal(px[0], px[1] * dpr, 'canvas holds device pixels');
        await screenshot(p, `space-${view}-${label}-${colour}-dpr${dpr}`);
        assert.deepEqual(session.errors, []);
      }
      // a folder one level down, hovered on a ring-1 arc
      const p = await session.open('index.html', { handlers: HOME, storage: { vlSpaceView: 'sunburst' } });
      await p.click('.tab[data-view="space"]');
      await p.clock.runFor(600);
      const pt = await p.evaluate(() => {
        const a = sbArcs.find((x) => x.depth === 1);
        const r = $('treemap').getBoundingClientRect(), m = (a.a0 + a.a1) / 2, rr = (a.r0 + a.r1) / 2;
        return [r.left + sbGeom.cx + Math.cos(m) * rr, r.top + sbGeom.cy + Math.sin(m) * rr];
      });
      await p.mouse.move(pt[0], pt[1]);
      await p.clock.runFor(50);
      await screenshot(p, `space-sunburst-hover-dpr${dpr}`);
    } finally { await session.close(); }
  });
}

test('Duplicates tab and audit panel screenshots at device pixel ratio 2', async () => {
  const session = new FakeSession(browser, { deviceScaleFactor: 2 });
  const H = `() => ({
    platform_info: () => ({ sep: '\\\\', os: 'windows', version: '0.9.31' }),
    find_duplicates: () => ({ total_groups: 2, total_reclaimable: 3e9, scanned: 81234, elapsed_ms: 1321, groups: [
      { name: 'holiday-2023.mp4', size: 1.5e9, count: 3, reclaimable: 3e9, files: [
        { vol: 1, frn: 1, path: 'C:\\\\Users\\\\me\\\\Videos\\\\holiday-2023.mp4', mtime_ms: 1700000000000, managed: null },
        { vol: 2, frn: 2, path: 'D:\\\\Backup\\\\2023\\\\Videos\\\\holiday-2023.mp4', mtime_ms: 1710000000000, managed: null },
        { vol: 2, frn: 3, path: 'D:\\\\Steam\\\\steamapps\\\\common\\\\Foo\\\\holiday-2023.mp4', mtime_ms: 1600000000000, managed: 'Steam · Foo' }] },
      { name: 'setup.exe', size: 4e6, count: 2, reclaimable: 4e6, files: [
        { vol: 1, frn: 4, path: 'C:\\\\Downloads\\\\setup.exe', mtime_ms: 1700000000000, managed: null },
        { vol: 2, frn: 5, path: 'D:\\\\Installers\\\\setup.exe', mtime_ms: 1710000000000, managed: null }] }] }),
    audit_folder: () => ({ total: 12, total_bytes: 4.4e9, covered: 9, damaged_covered: 1, unique: ['D:\\\\Backup\\\\notes.txt'], mismatched: ['D:\\\\Backup\\\\cv.docx'], lost: [],
      safe_paths: Array.from({ length: 10 }, (_, i) => ['D:\\\\Backup\\\\f' + i, 4e8]), elapsed_ms: 5400 }),
  })`;
  try {
    const p = await session.open('index.html', { handlers: H });
    await p.click('.tab[data-view="dupes"]');
    await p.click('#dupeGo');
    await p.clock.runFor(10);
    await p.click('.dgroup:nth-child(1) .dghead');
    await screenshot(p, 'dupes-tab-dpr2');
    await p.evaluate(() => { runAudit('D:\\Backup'); });
    await p.clock.runFor(10);
    await screenshot(p, 'audit-panel-dpr2');
    assert.deepEqual(session.errors, []);
  } finally { await session.close(); }
});
