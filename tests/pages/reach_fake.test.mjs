// The main page at real window sizes with five indexed locations: each
// floating panel leaves the button that opens it (and the rest of that
// button's row) in reach, and the Disk Space map gets the room of the window.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from './harness.mjs';
import { FakeSession } from './fake_page.mjs';

const FIVE = `() => {
  const roots = ['/', '/home', '/srv/media', '/mnt/backup', '/data/projects'];
  const kids = Array.from({ length: 30 }, (_, i) => ({ frn: 100 + i, name: 'folder' + i, is_dir: true, size: (40 - i) * 1e9, mtime_ms: 1772000000000 }));
  return {
    list_volumes: () => roots.slice(0, 2).map((r) => ({ root: r, label: r, fs: 'ext4', ntfs: false, remote: false, unc: null, capacity: 2e12, free: 5e11 })),
    list_indexed: () => roots.map((r, i) => ({ vol: i + 1, root: r, files: 123456 * (i + 1), dirs: 2345 * (i + 1), total_bytes: 4e11, elapsed_ms: 900, method: 'WALK', live: false, restored: false })),
    set_space_gen: () => null,
    get_keeper_rules: () => [[], ''],
    list_dir: (a) => ({ vol: a.vol, frn: a.frn == null ? 5 : a.frn, path: roots[a.vol - 1], total: 1.2e12, items: kids, truncated: false,
                        crumbs: [{ frn: 5, name: roots[a.vol - 1] }], capacity: null, free: null }),
  };
}`;

let browser, session;
test.before(async () => { browser = await launchBrowser(); session = new FakeSession(browser); });
test.after(async () => { await session.close(); await browser.close(); });

// Whether a click at the middle of the element would land on it.
const reachable = (p, sel) => p.$eval(sel, (e) => {
  const r = e.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return r.width > 0 && !!hit && (hit === e || e.contains(hit));
});

for (const [w, h] of [[1480, 940], [1920, 1080], [760, 560]]) {
  test(`at ${w}x${h} every open panel leaves its button and its row in reach`, async () => {
    const p = await session.open('index.html', { handlers: FIVE, viewport: { width: w, height: h } });
    const panels = [
      ['#cogBtn', '#settingsPanel', ['#cogBtn', '#sysToggle', '#filterBtn', '#query'], 'search'],
      ['#filterBtn', '#filterPanel', ['#filterBtn', '#query', '#sysToggle', '#cogBtn'], 'search'],
      ['#collectorBtn', '#collectorPanel', ['#collectorBtn', '.tab[data-view="space"]'], 'search'],
      ['#keeperBtn', '#keeperPanel', ['#keeperBtn', '#dupeGo'], 'dupes'],
    ];
    for (const [button, panel, keep, tab] of panels) {
      await p.click(`.tab[data-view="${tab}"]`);
      await p.click(button);
      assert.equal(await p.isVisible(panel), true, panel + ' opens');
      for (const sel of keep) assert.ok(await reachable(p, sel), `${sel} in reach with ${panel} open`);
      const box = await p.$eval(panel, (e) => { const r = e.getBoundingClientRect(); return [r.top, r.bottom, r.height]; });
      assert.ok(box[1] <= h && box[2] >= 100, panel + ' inside the window with room: ' + box);
      await screenshot(p, `reach-${w}x${h}-${panel.slice(1)}`);
      await p.click(button);   // the same button closes it again
      assert.equal(await p.isVisible(panel), false, panel + ' closes from its button');
    }
    assert.deepEqual(session.errors, []);
  });
}

for (const [w, h, least] of [[1480, 940, 0.5], [1100, 700, 0.4]]) {
  test(`at ${w}x${h} with five locations the Disk Space map takes at least ${least * 100}% of the window's height`, async (t) => {
    const p = await session.open('index.html', { handlers: FIVE, viewport: { width: w, height: h } });
    await p.click('.tab[data-view="space"]');
    await p.clock.runFor(600);
    const mapH = await p.$eval('#treemap', (c) => c.getBoundingClientRect().height);
    await screenshot(p, `reach-${w}x${h}-space`);
    t.diagnostic(`map ${mapH} px of ${h}`);
    assert.ok(mapH >= least * h, `the map is ${mapH} px high`);
    // every card is still there to scan or explore from, and the list shows rows
    assert.equal(await p.$$eval('#volumes .vol:not(#addCard)', (c) => c.length), 5);
    assert.ok(await p.$eval('#children', (c) => c.clientHeight) >= 4 * 24, 'the list shows a few rows');
    // the other tabs keep their full cards
    await p.click('.tab[data-view="search"]');
    assert.equal(await p.$eval('#volumes', (v) => getComputedStyle(v).flexWrap), 'wrap');
    assert.deepEqual(session.errors, []);
  });
}
